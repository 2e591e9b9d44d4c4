/*
 * Saves a command's arguments and allowed origins to a file, and takes them back once. Both
 * directions share one layout of NUL-ended records, so a change to what saveNextCommand() writes
 * needs the same change in takeNextCommand(), and a new FORMAT. Reading is strict: a record too
 * many, too few or cut short refuses the whole file.
 */
#include "proxy/process/next_command.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace proxy {
namespace {

// Records end in NUL, which no argument or environment value can hold:
//   FORMAT, the count of arguments, the arguments, "1" and the origins or "0" and nothing.
constexpr const char* FORMAT = "halvane-bridge hand-over 1";
// 1048576 bytes. A longer file is not split into records at all, and so is refused as malformed.
constexpr std::size_t MAX_FILE = 1 << 20;

}  // namespace

std::string saveNextCommand(const std::string& path, const NextCommand& next) {
    std::string data;
    const auto record = [&data](const std::string& r) {
        data += r;
        data.push_back('\0');
    };
    record(FORMAT);
    record(std::to_string(next.args.size()));
    for (const std::string& a : next.args) record(a);
    record(next.allowedOrigins ? "1" : "0");
    // Written even when unset, so there are always four records beside the arguments; the flag
    // before it tells unset from set but empty.
    record(next.allowedOrigins.value_or(""));
    const std::string temporary = path + ".new";
    {
        // The block ends the stream's life, so the file is flushed and closed before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) return temporary + ": " + std::strerror(errno);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        // Put into words before std::remove, which may change errno.
        const std::string why = path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return why;
    }
    return {};
}

std::optional<NextCommand> takeNextCommand(const std::string& path, std::string& error) {
    error.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data;
    data.assign(std::istreambuf_iterator<char>(in), {});
    in.close();
    // Removed before it is parsed, so a malformed file is not met again at the next call.
    std::remove(path.c_str());
    std::vector<std::string> records;
    std::size_t start = 0;
    while (start < data.size() && data.size() <= MAX_FILE) {
        const auto end = data.find('\0', start);
        if (end == std::string::npos) break;
        records.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    const auto malformed = [&] {
        error = path + ": not a command a check wrote";
        return std::nullopt;
    };
    if (start != data.size() || records.size() < 4 || records[0] != FORMAT) return malformed();
    std::size_t count = 0;
    const std::string& n = records[1];
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
    // The end check refuses "2x", where from_chars stops at the x. Two arguments need 6 records,
    // with the flag at index 4 and the origins at 5. As at least 4 records exist, even a count
    // that wraps in the sum cannot pass, and the indexes below stay in range.
    if (ec != std::errc() || end != n.data() + n.size() || records.size() != count + 4) {
        return malformed();
    }
    NextCommand next;
    next.args.assign(records.begin() + 2, records.begin() + 2 + static_cast<long>(count));
    const std::string& set = records[count + 2];
    if (set != "0" && set != "1") return malformed();
    if (set == "1") next.allowedOrigins = records[count + 3];
    return next;
}

}  // namespace proxy
