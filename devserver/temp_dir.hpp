// A directory of its own under the temporary directory (TMPDIR, else the system default), made when
// the object is and removed with everything in it when the object goes, so that a test or a
// benchmark run leaves no files behind (a throw-away key above all).
//
// Movable, not copyable.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "Nimbrel/transform/bytes.hpp"

namespace devserver {

class TempDir {
public:
    // A fresh directory named `prefix` and a random suffix; an error when none could be made.
    static std::pair<TempDir, transform::Error> make(std::string_view prefix);

    TempDir() = default;
    ~TempDir();
    TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty for a default-made or moved-from object.
    const std::string& path() const { return path_; }
    // `name` inside the directory.
    std::string file(std::string_view name) const;

private:
    void remove();

    std::string path_;
};

}  // namespace devserver
