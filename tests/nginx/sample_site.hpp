// The sample sites of contrib/nginx/ as a test runs them: on a loopback port, with a certificate
// the test made, the snippet taken from where it lies in the tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "devserver/temp_dir.hpp"
#include "devserver/tls_files.hpp"

namespace integration {

inline std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A certificate for 127.0.0.1, made in a directory the test owns.
struct Certificate {
    devserver::TempDir dir;
    devserver::TlsFiles files;
};

::testing::AssertionResult makeCertificate(Certificate& out);

// The text of contrib/nginx/`name`, empty when it cannot be read.
std::string readSample(const std::string& name);

// Every `from` of `text` replaced by `to`.
void replaceAll(std::string& text, const std::string& from, const std::string& to);

// The sample `name` with what a machine of the test does not have put in: `cert`, the front's
// port `listenPort` for every `listen 443 ssl;` (the IPv6 listen left out), the snippets' own
// directory; then each of `replacements` (from, to): the addresses of the bridges, say. Empty
// when the sample cannot be read.
std::string sampleSite(const std::string& name, const Certificate& cert, std::uint16_t listenPort,
                       const std::vector<std::pair<std::string, std::string>>& replacements = {});

}  // namespace integration
