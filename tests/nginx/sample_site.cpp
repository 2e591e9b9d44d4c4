/*
 * Turns a sample nginx site into a configuration that a test can run on loopback. makeCertificate
 * has to succeed first, since sampleSite writes the paths of its files into the text. sampleSite
 * reads the sample and rewrites it by plain substitution, without parsing it, so a pattern the
 * sample does not spell exactly is left unreplaced.
 */
#include "tests/nginx/sample_site.hpp"

#include <fstream>
#include <iterator>

namespace integration {

::testing::AssertionResult makeCertificate(Certificate& out) {
    auto [dir, dirErr] = devserver::TempDir::make("nginx-cert");
    if (dirErr) return ::testing::AssertionFailure() << dirErr.text;
    out.dir = std::move(dir);
    auto [files, err] = devserver::makeSelfSignedCertificate(out.dir.path(), "front");
    if (err) return ::testing::AssertionFailure() << err.text;
    out.files = files;
    return ::testing::AssertionSuccess();
}

namespace {
const std::string SAMPLES = std::string(BRIDGE_SOURCE_DIR) + "/contrib/nginx/";
}

std::string readSample(const std::string& name) {
    std::ifstream in(SAMPLES + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again. `from` must not be empty: it would be found without end.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string sampleSite(const std::string& name, const Certificate& cert, std::uint16_t listenPort,
                       const std::vector<std::pair<std::string, std::string>>& replacements) {
    std::string text = readSample(name);
    if (text.empty()) return text;
    replaceAll(text, "/etc/ssl/certs/game.example.pem", cert.files.certFile);
    replaceAll(text, "/etc/ssl/private/game.example.key", cert.files.keyFile);
    replaceAll(text, "listen [::]:443 ssl;", "");
    replaceAll(text, "listen 443 ssl;", "listen " + loopback(listenPort) + " ssl;");
    replaceAll(text, "include snippets/", "include " + SAMPLES);
    // The caller's pairs come last and in order, so each also sees the text put in before it.
    for (const auto& [from, to] : replacements) replaceAll(text, from, to);
    return text;
}

}  // namespace integration
