/*
 * Builds one complete HTTP response from disk for each request. After the method check, answer()
 * has fileFor() map the request target to a file, trying the mounts before the root, then loads
 * that file whole and labels it by its extension. Refusals are built by plain(). The root and the
 * mounts are the shared state, which answer() just reads, so mounts belong in place before serving
 * starts.
 */
#include "devserver/static_site.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <utility>

namespace devserver {
namespace {

struct TypeOfExtension {
    std::string_view extension;
    std::string_view type;
};

// Browsers run a module script only when it comes as JavaScript, so .js and .mjs must be right.
constexpr std::array<TypeOfExtension, 11> CONTENT_TYPES{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".proto", "text/plain; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
}};

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// True when no segment of `path` climbs out ("..") or names a hidden file. Percent escapes are
// not decoded, so "%2e%2e" is a plain (and missing) name rather than a way around this.
bool isServablePath(std::string_view path) {
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        // One test covers both cases, since ".." also starts with a dot: "a/.git/x" passes "a" and
        // fails at ".git".
        if (!segment.empty() && segment.front() == '.') return false;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return true;
}

http::response<http::string_body> plain(const http::request<http::string_body>& req,
                                        http::status status, std::string body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    // Derives Content-Length from the body, so it has to follow the body assignment.
    res.prepare_payload();
    return res;
}

}  // namespace

std::string_view contentTypeFor(std::string_view fileName) {
    for (const auto& [extension, type] : CONTENT_TYPES) {
        // The dot is part of the match, so "x.mjs" does not hit ".js". Case matters: "X.JS" gets
        // the fallback type.
        if (endsWith(fileName, extension)) return type;
    }
    return "application/octet-stream";
}

void StaticSite::mount(std::string urlPath, std::filesystem::path file) {
    // Mounting the same path again replaces the earlier file.
    mounts_[std::move(urlPath)] = std::move(file);
}

std::filesystem::path StaticSite::fileFor(std::string_view target) const {
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path.empty() || path.front() != '/') return {};
    // An exact match on the path without its query, made before the hidden-name check, so a mount
    // may have a dotted name.
    if (const auto it = mounts_.find(path); it != mounts_.end()) return it->second;
    path.remove_prefix(1);
    if (!isServablePath(path)) return {};
    std::filesystem::path file = root_ / std::filesystem::path(path);
    std::error_code ec;
    // "/" leaves an empty path and gives index.html in the root; a directory "/docs" gives
    // docs/index.html. With `ec`, a missing file yields false instead of throwing.
    if (path.empty() || std::filesystem::is_directory(file, ec)) file /= "index.html";
    return file;
}

http::response<http::string_body> StaticSite::answer(
    const http::request<http::string_body>& req) const {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        auto res = plain(req, http::status::method_not_allowed, "only GET and HEAD\n");
        res.set(http::field::allow, "GET, HEAD");
        return res;
    }
    const std::filesystem::path file = fileFor(req.target());
    std::error_code ec;
    if (file.empty() || !std::filesystem::is_regular_file(file, ec)) {
        return plain(req, http::status::not_found, "not found\n");
    }
    std::ifstream in(file, std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that exists but cannot be opened leaves failbit set without eofbit, and ends here.
    if (!in.good() && !in.eof()) {
        return plain(req, http::status::internal_server_error, "cannot read the file\n");
    }

    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, contentTypeFor(file.filename().string()));
    // The page is edited while it is served; a reload must never show a stale copy.
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    // Cleared after prepare_payload, so a HEAD answer still carries the Content-Length that GET
    // would have.
    if (req.method() == http::verb::head) res.body().clear();
    return res;
}

}  // namespace devserver
