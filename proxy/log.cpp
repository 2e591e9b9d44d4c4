#include "proxy/log.hpp"

// Boost.JSON's definitions, for the whole of proxy_core: this is its one source that includes
// them.
#include <boost/json/src.hpp>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace proxy {
namespace {

std::atomic<LogFormat> processFormat{LogFormat::Text};

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Error:
            return "error";
        default:
            return "info";
    }
}

void appendNumber(std::string& out, std::uint64_t n) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, r.ptr);
}

// Seconds with three decimals: Boost.JSON would write a double in exponent form (2.31E0), which
// any parser reads but an operator reading the line does not expect.
void appendSeconds(std::string& out, double seconds) {
    char digits[32];
    const auto r =
        std::to_chars(digits, digits + sizeof digits, seconds, std::chars_format::fixed, 3);
    out.append(digits, r.ptr);
}

// The length of the valid UTF-8 sequence at the front of `s`; 0 when it does not start with one
// (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t validSequence(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

// `s` itself when it is valid UTF-8, which is the common case; else a copy in `repaired` with
// U+FFFD for each byte outside a valid sequence. Boost.JSON escapes what JSON requires but
// passes bytes of 0x80 and above through as they are.
std::string_view validUtf8(std::string_view s, std::string& repaired) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = validSequence(s.substr(i));
        if (n == 0) break;
        i += n;
    }
    if (i == s.size()) return s;
    repaired.assign(s.substr(0, i));
    while (i < s.size()) {
        const std::size_t n = validSequence(s.substr(i));
        if (n == 0) {
            repaired.append("\xEF\xBF\xBD");
            ++i;
        } else {
            repaired.append(s.substr(i, n));
            i += n;
        }
    }
    return repaired;
}

// `s` as a JSON string, quotes included, escaped by Boost.JSON.
void appendJsonString(std::string& out, std::string_view s) {
    std::string repaired;
    boost::json::serializer serializer;
    serializer.reset(validUtf8(s, repaired));
    char chunk[256];
    while (!serializer.done()) out.append(serializer.read(chunk));
}

void appendJsonField(std::string& out, std::string_view key, std::string_view value) {
    out.push_back(',');
    appendJsonString(out, key);
    out.push_back(':');
    appendJsonString(out, value);
}

void appendJsonField(std::string& out, std::string_view key, std::uint64_t value) {
    out.push_back(',');
    appendJsonString(out, key);
    out.push_back(':');
    appendNumber(out, value);
}

std::string textLine(const LogLine& line, std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    const std::size_t stampLen = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

    std::string text;
    text.reserve(stampLen + line.file.size() + line.message.size() + 32);
    text.append(stamp, stampLen);
    text.append(line.file);
    text.push_back(':');
    appendNumber(text, static_cast<std::uint64_t>(line.line));
    text.append(": ");
    if (line.context != nullptr) {
        text.push_back('[');
        text.append(line.context->id());
        text.append("] ");
    }
    text.append(line.message);
    text.push_back('\n');
    return text;
}

std::string jsonLine(const LogLine& line, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch());
    const std::time_t seconds = duration_cast<std::chrono::seconds>(sinceEpoch).count();
    const auto millis = static_cast<int>(sinceEpoch.count() - seconds * 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[40];
    const std::size_t stampLen = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(stamp + stampLen, sizeof stamp - stampLen, ".%03dZ", millis);

    std::string source(line.file);
    source.push_back(':');
    appendNumber(source, static_cast<std::uint64_t>(line.line));

    std::string text;
    text.reserve(line.message.size() + source.size() + 128);
    text.push_back('{');
    appendJsonString(text, "time");
    text.push_back(':');
    appendJsonString(text, stamp);
    appendJsonField(text, "level", levelName(line.level));
    appendJsonField(text, "message", line.message);
    appendJsonField(text, "source", source);
    if (line.context != nullptr) appendJsonField(text, "session", line.context->id());
    if (const SessionEndFields* end = line.end) {
        appendJsonField(text, "client", end->client);
        appendJsonField(text, "cause", end->cause);
        text.append(",\"duration_s\":");
        appendSeconds(text, end->durationSeconds);
        appendJsonField(text, "to_server_messages", end->toServerMessages);
        appendJsonField(text, "to_server_bytes", end->toServerBytes);
        appendJsonField(text, "to_client_messages", end->toClientMessages);
        appendJsonField(text, "to_client_bytes", end->toClientBytes);
        if (end->resumes >= 0) {
            appendJsonField(text, "resumes", static_cast<std::uint64_t>(end->resumes));
        }
    }
    text.append("}\n");
    return text;
}

void writeWhole(const std::string& text) {
    // One write is whole for short lines; the lock keeps long ones (and partial writes) whole too.
    static std::mutex writing;
    const std::lock_guard<std::mutex> lock(writing);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to report it
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void setLogFormat(LogFormat format) { processFormat.store(format, std::memory_order_relaxed); }

LogContext LogContext::next() {
    static std::atomic<std::uint64_t> issued{0};
    LogContext context;
    context.id_[0] = 's';
    const std::uint64_t n = issued.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto r =
        std::to_chars(context.id_.data() + 1, context.id_.data() + context.id_.size(), n);
    context.size_ = static_cast<std::uint8_t>(r.ptr - context.id_.data());
    return context;
}

std::string formatLogLine(LogFormat format, const LogLine& line,
                          std::chrono::system_clock::time_point when) {
    return format == LogFormat::Json ? jsonLine(line, when) : textLine(line, when);
}

void writeLogLine(const LogLine& line) {
    writeWhole(formatLogLine(processFormat.load(std::memory_order_relaxed), line,
                             std::chrono::system_clock::now()));
}

std::string quotedForLog(std::string_view value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(c);
        } else {
            out.append("\\x");
            out.push_back(DIGITS[byte >> 4]);
            out.push_back(DIGITS[byte & 0xF]);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace proxy
