// The process log: one line per call on standard error, in one of two formats chosen once at
// start (setLogFormat):
//   text  YYYY/MM/DD HH:MM:SS file.cpp:LINE: [ID] message
//         in local time, with the base name of the logging source file and the line of the LOG
//         statement; "[ID] " only on the lines of a connection (see LogContext). The level is not
//         written.
//   json  {"time":"2026-12-21T09:00:00.123Z","level":"info","message":"...",
//          "source":"file.cpp:LINE","session":"s3"}
//         one object per line, the time in UTC; "session" only on a connection's lines, and the
//         end line of a session carries its figures too (see SessionEndFields).
// Operands are printed in their plain form with one blank between them; a bool prints as
// "true"/"false". Each line goes out in one write, so lines stay whole under concurrency.
//
//   LOG(...), LOG_WARNING(...), LOG_ERROR(...)          a line of the process
//   SESSION_LOG(ctx, ...), SESSION_LOG_WARNING(ctx, ...), SESSION_LOG_ERROR(ctx, ...)
//                                                       a line of the connection `ctx`
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace proxy {

enum class LogFormat { Text, Json };
enum class LogLevel { Info, Warning, Error };

// Called once, before the first line; without it the log is text.
void setLogFormat(LogFormat format);

// What names a connection in the log, from its accept to its end: its id, "s" and a number no
// other connection of the process has had. The connection's steps and, once it is a session,
// every part of the session log through it, so that an operator can pick one session's lines
// out of many interleaved ones. Fixed size: copying or logging it allocates nothing.
class LogContext {
public:
    // A context with the next id of the process.
    static LogContext next();

    std::string_view id() const { return {id_.data(), size_}; }

private:
    std::array<char, 24> id_{};
    std::uint8_t size_ = 0;
};

// The figures of a session's end line, beside its message.
struct SessionEndFields {
    std::string_view client;  // as the "client address" line names it
    std::string_view cause;   // causeLabel()
    double durationSeconds = 0;
    std::uint64_t toServerMessages = 0;
    std::uint64_t toServerBytes = 0;
    std::uint64_t toClientMessages = 0;
    std::uint64_t toClientBytes = 0;
    int resumes = -1;  // times the session was resumed; below 0: a session that cannot be
};

// One line before it is formatted.
struct LogLine {
    LogLevel level = LogLevel::Info;
    std::string_view file;  // the base name of the source file
    int line = 0;
    std::string_view message;
    const LogContext* context = nullptr;    // null: a line of the process
    const SessionEndFields* end = nullptr;  // non-null: a session's end line
};

// `line` as `format` writes it at `when`, line feed included. A message that is not valid UTF-8
// has each byte outside a valid sequence replaced by U+FFFD in the JSON format, so that the line
// stays parseable; the text format writes it as it is.
std::string formatLogLine(LogFormat format, const LogLine& line,
                          std::chrono::system_clock::time_point when);

// Formats `line` now in the process's format and writes it in one write.
void writeLogLine(const LogLine& line);

// `value`, a string from outside the process (a request header), in double quotes for a log
// line: printable ASCII stays, a quote or backslash gets a backslash before it, and every other
// byte (control characters, bytes of 0x7f and above) is written as \xNN, so that no value can
// end a line or pass for another field.
std::string quotedForLog(std::string_view value);

constexpr std::string_view sourceBaseName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

template <class... Operands>
void logOperands(LogLevel level, const LogContext* context, std::string_view file, int line,
                 const Operands&... operands) {
    std::ostringstream out;
    out << std::boolalpha;
    const char* sep = "";
    ((out << sep << operands, sep = " "), ...);
    const std::string message = std::move(out).str();
    writeLogLine({level, file, line, message, context, nullptr});
}

}  // namespace proxy

#define PROXY_LOG_AT(level, context, ...)                                                      \
    ::proxy::logOperands(::proxy::LogLevel::level, context, ::proxy::sourceBaseName(__FILE__), \
                         __LINE__, __VA_ARGS__)

#define LOG(...) PROXY_LOG_AT(Info, nullptr, __VA_ARGS__)
#define LOG_WARNING(...) PROXY_LOG_AT(Warning, nullptr, __VA_ARGS__)
#define LOG_ERROR(...) PROXY_LOG_AT(Error, nullptr, __VA_ARGS__)

// `ctx` is a LogContext (not a pointer): a session's line never goes out without its id.
#define SESSION_LOG(ctx, ...) PROXY_LOG_AT(Info, &(ctx), __VA_ARGS__)
#define SESSION_LOG_WARNING(ctx, ...) PROXY_LOG_AT(Warning, &(ctx), __VA_ARGS__)
#define SESSION_LOG_ERROR(ctx, ...) PROXY_LOG_AT(Error, &(ctx), __VA_ARGS__)
