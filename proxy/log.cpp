#include "proxy/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace proxy {

void writeLogLine(std::string_view file, int line, std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const std::size_t stampLen = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

    std::string text;
    text.reserve(stampLen + file.size() + message.size() + 16);
    text.append(stamp, stampLen);
    text.append(file);
    text.push_back(':');
    text.append(std::to_string(line));
    text.append(": ");
    text.append(message);
    text.push_back('\n');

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

}  // namespace proxy
