// The process log: one line per call on standard error,
//   YYYY/MM/DD HH:MM:SS file.cpp:LINE: message
// in local time, with the base name of the logging source file and the line of the LOG statement.
// Operands are printed in their plain form with one blank between them; a bool prints as
// "true"/"false". Each line goes out in one write, so lines stay whole under concurrency.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace proxy {

constexpr std::string_view sourceBaseName(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void writeLogLine(std::string_view file, int line, std::string_view message);

template <class... Operands>
void logOperands(std::string_view file, int line, const Operands&... operands) {
    std::ostringstream out;
    out << std::boolalpha;
    const char* sep = "";
    ((out << sep << operands, sep = " "), ...);
    writeLogLine(file, line, out.str());
}

}  // namespace proxy

#define LOG(...) ::proxy::logOperands(::proxy::sourceBaseName(__FILE__), __LINE__, __VA_ARGS__)
