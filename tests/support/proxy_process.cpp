#include "tests/support/proxy_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds POLL_INTERVAL{10};
// Enough of a report for its two stacks; the rest is the same again for the next race.
constexpr std::size_t REPORT_SHOWN = 16 * 1024;

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An empty file of its own in the temporary directory; returns its descriptor, or -1.
int makeTempFile(const std::string& role, std::string& path) {
    // mkstemp writes the chosen name over the X's, so it needs a writable string. `path` is set
    // only on success: an empty path means that there is no file to read or remove.
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("proxy-process-" + role + "-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) path = pattern;
    return fd;
}

}  // namespace

std::optional<std::string> threadSanitizerReport(std::string_view stderrText) {
    const auto at = stderrText.find("WARNING: ThreadSanitizer:");
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(stderrText.substr(at, REPORT_SHOWN));
}

ProxyProcess::~ProxyProcess() {
    // Killed first, so that the report is read whole.
    kill();
    if (auto report = threadSanitizerReport(stderrText())) {
        ADD_FAILURE() << executable_ << " (pid " << pid() << ") reported:\n" << *report;
    }
    std::error_code ignored;
    if (!stdoutPath_.empty()) std::filesystem::remove(stdoutPath_, ignored);
    if (!stderrPath_.empty()) std::filesystem::remove(stderrPath_, ignored);
}

transform::Error ProxyProcess::start(std::string executable, std::vector<std::string> args,
                                     Environment env) {
    if (pid() > 0) return {"already started"};
    if (!executable.starts_with('/')) executable = besideThisExecutable(executable);
    std::error_code ignored;
    for (std::string* path : {&stdoutPath_, &stderrPath_}) {
        if (!path->empty()) std::filesystem::remove(*path, ignored);
        path->clear();
    }

    const int outFd = makeTempFile("stdout", stdoutPath_);
    const int errFd = makeTempFile("stderr", stderrPath_);
    if (outFd < 0 || errFd < 0) {
        if (outFd >= 0) ::close(outFd);
        if (errFd >= 0) ::close(errFd);
        return {std::string("temporary file: ") + std::strerror(errno)};
    }
    transform::Error err = ChildProcess::start(
        {.executable = executable, .args = std::move(args), .env = std::move(env),
         .stdoutFd = outFd, .stderrFd = errFd});
    ::close(outFd);
    ::close(errFd);
    if (!err) executable_ = std::move(executable);
    return err;
}

std::string ProxyProcess::stderrText() const {
    return stderrPath_.empty() ? std::string() : readWholeFile(stderrPath_);
}

std::string ProxyProcess::stdoutText() const {
    return stdoutPath_.empty() ? std::string() : readWholeFile(stdoutPath_);
}

// "a\nb\nc" gives "a" and "b"; "c" may be half written and appears in a later call, once its line
// feed has arrived.
std::vector<std::string> ProxyProcess::logLines() const {
    const std::string text = stderrText();
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// Each round searches the whole log from its start, so a line written before the call counts, and
// calling again with the same substring returns the same line.
std::optional<std::string> ProxyProcess::waitForLogLine(std::string_view substring,
                                                        std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Checked before reading, so that the last lines of a child that has just ended count.
        const bool ended = !isRunning();
        for (std::string& line : logLines()) {
            if (line.find(substring) != std::string::npos) return std::move(line);
        }
        if (ended || Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

}  // namespace testsupport
