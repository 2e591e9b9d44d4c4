// The token that lets a client take its session back on a new connection. It is two parts of
// OpenSSL's random generator: an id that finds the session (not secret: a lookup by it may take
// as long as it likes) and a 128-bit secret, compared in constant time, that proves the client
// is the one the token was given to. On the wire both are one URL-safe base64 string without
// padding, so it fits a JSON string and a URL alike. A token is never logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy {

class ResumeToken {
public:
    static constexpr std::size_t ID_BYTES = 8;
    static constexpr std::size_t SECRET_BYTES = 16;
    static constexpr std::size_t TEXT_SIZE = 32;  // base64 of 24 bytes, unpadded

    // A new token; none when the random generator fails (it then has no entropy to give).
    static std::optional<ResumeToken> fresh();
    // The token `text` spells; none when it is not a token's spelling at all.
    static std::optional<ResumeToken> parse(std::string_view text);

    std::uint64_t id() const { return id_; }
    // True when `other` holds this token's secret; takes as long whatever the secrets hold.
    bool sameSecret(const ResumeToken& other) const;
    std::string text() const;

private:
    std::uint64_t id_ = 0;
    std::array<unsigned char, SECRET_BYTES> secret_{};
};

}  // namespace proxy
