/*
 * Creates a uniquely named directory with mkdtemp and deletes it, contents included, when its
 * owner is destroyed or assigned over. An empty path_ marks an object that owns nothing, so
 * default, failed and moved-from objects leave the disk alone.
 */
#include "bench/loadgen/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace loadgen {

std::pair<TempDir, Error> TempDir::make(const std::string& prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {TempDir(), Error{"no temporary directory: " + ec.message()}};
    const std::string pattern = (base / (prefix + "XXXXXX")).string();
    // mkdtemp writes the chosen suffix over the six X's, so it needs a writable copy ending in a
    // null.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        return {TempDir(),
                Error{"making a directory like " + pattern + ": " + std::strerror(errno)}};
    }
    return {TempDir(std::string(name.data())), Error{}};
}

TempDir::~TempDir() { remove(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    // Without this check, self-assignment would delete the directory still in use.
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

std::string TempDir::file(const std::string& name) const {
    return (std::filesystem::path(path_) / name).string();
}

void TempDir::remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

}  // namespace loadgen
