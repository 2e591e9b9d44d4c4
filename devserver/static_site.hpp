// The files that dev-web-server serves: a directory, and single files from elsewhere mounted at
// paths of their own (the envelope schema lives beside the C++ sources, not under web/, and is
// served as it is so that the page and the bridge always read the same one).
//
// Only GET and HEAD are answered. A path with a ".." segment, or one naming a hidden file
// (".npmrc", ".package-lock.json"), is 404 like a missing file, so nothing outside the root and
// the mounts can be reached. Files are read anew for each request: an edit shows at a reload.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace devserver {

namespace http = boost::beast::http;

// The Content-Type for a file name, by its extension; application/octet-stream when unknown.
std::string_view contentTypeFor(std::string_view fileName);

class StaticSite {
public:
    explicit StaticSite(std::filesystem::path root) : root_(std::move(root)) {}

    // Serves `file` at `urlPath` ("/halvane.proto"), before anything of the root.
    void mount(std::string urlPath, std::filesystem::path file);

    http::response<http::string_body> answer(const http::request<http::string_body>& req) const;

private:
    // The file for a request target, or an empty path when there is none to serve.
    std::filesystem::path fileFor(std::string_view target) const;

    std::filesystem::path root_;
    std::map<std::string, std::filesystem::path, std::less<>> mounts_;
};

}  // namespace devserver
