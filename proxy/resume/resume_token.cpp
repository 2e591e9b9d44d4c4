#include "proxy/resume/resume_token.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

namespace proxy {
namespace {

constexpr std::size_t RAW_BYTES = ResumeToken::ID_BYTES + ResumeToken::SECRET_BYTES;
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

}  // namespace

std::optional<ResumeToken> ResumeToken::fresh() {
    std::array<unsigned char, RAW_BYTES> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
    ResumeToken t;
    std::memcpy(&t.id_, raw.data(), ID_BYTES);
    std::memcpy(t.secret_.data(), raw.data() + ID_BYTES, SECRET_BYTES);
    OPENSSL_cleanse(raw.data(), raw.size());
    return t;
}

// 24 bytes are 32 characters of six bits each, no padding.
std::optional<ResumeToken> ResumeToken::parse(std::string_view text) {
    if (text.size() != TEXT_SIZE) return std::nullopt;
    std::array<unsigned char, RAW_BYTES> raw{};
    for (std::size_t group = 0; group < TEXT_SIZE / 4; ++group) {
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int v = valueOf(text[group * 4 + i]);
            if (v < 0) return std::nullopt;
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
        }
        raw[group * 3] = static_cast<unsigned char>(bits >> 16);
        raw[group * 3 + 1] = static_cast<unsigned char>(bits >> 8);
        raw[group * 3 + 2] = static_cast<unsigned char>(bits);
    }
    ResumeToken t;
    std::memcpy(&t.id_, raw.data(), ID_BYTES);
    std::memcpy(t.secret_.data(), raw.data() + ID_BYTES, SECRET_BYTES);
    return t;
}

bool ResumeToken::sameSecret(const ResumeToken& other) const {
    return CRYPTO_memcmp(secret_.data(), other.secret_.data(), SECRET_BYTES) == 0;
}

std::string ResumeToken::text() const {
    std::array<unsigned char, RAW_BYTES> raw{};
    std::memcpy(raw.data(), &id_, ID_BYTES);
    std::memcpy(raw.data() + ID_BYTES, secret_.data(), SECRET_BYTES);
    std::string out;
    out.reserve(TEXT_SIZE);
    for (std::size_t group = 0; group < RAW_BYTES / 3; ++group) {
        const std::uint32_t bits = (std::uint32_t{raw[group * 3]} << 16) |
                                   (std::uint32_t{raw[group * 3 + 1]} << 8) | raw[group * 3 + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(ALPHABET[(bits >> shift) & 63]);
    }
    OPENSSL_cleanse(raw.data(), raw.size());
    return out;
}

}  // namespace proxy
