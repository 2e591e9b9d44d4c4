/*
 * Ties a directory's lifetime to path_: while it is non-empty, this object owns that directory and
 * must delete it. Moves empty the source, so one owner remains.
 */
#include "devserver/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace devserver {

std::pair<TempDir, transform::Error> TempDir::make(std::string_view prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {TempDir(), transform::Error{"no temporary directory: " + ec.message()}};
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the six X's in place, so `pattern` must be writable and afterwards holds
    // the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {TempDir(), transform::Error{"mkdtemp " + pattern + ": " + std::strerror(errno)}};
    }
    TempDir dir;
    dir.path_ = std::move(pattern);
    return {std::move(dir), transform::Error{}};
}

TempDir::~TempDir() { remove(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // Deletes the directory held so far before its path is overwritten and lost.
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

std::string TempDir::file(std::string_view name) const {
    return (std::filesystem::path(path_) / name).string();
}

void TempDir::remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code overload keeps filesystem errors from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

}  // namespace devserver
