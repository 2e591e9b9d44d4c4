// A directory of its own under the system's temporary directory ($TMPDIR when it is set), made
// when the object is and removed with everything in it when the object goes: the run's key and
// certificate live there, and must not outlive it.
#pragma once

#include <string>
#include <utility>

#include "Nimbrel/transform/bytes.hpp"

namespace loadgen {

using transform::Error;

class TempDir {
public:
    // A fresh directory, mode 0700, named `prefix` and a random suffix.
    static std::pair<TempDir, Error> make(const std::string& prefix);

    TempDir() = default;
    ~TempDir();
    TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // `name` inside the directory.
    std::string file(const std::string& name) const;

private:
    explicit TempDir(std::string path) : path_(std::move(path)) {}
    void remove();

    std::string path_;  // empty: nothing to remove
};

}  // namespace loadgen
