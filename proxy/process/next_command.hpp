// The settings a hand-over starts the new bridge with. `halvane-bridge --check --hand-over-command
// FILE ...` writes the arguments it has checked, and the ALLOWED_ORIGINS it saw, to FILE; a
// bridge started with the same --hand-over-command takes them from FILE on its next hand-over,
// so that `systemctl reload` applies the environment file as it is now. Only the arguments and
// that one variable come from the file: the program is always the one this bridge was started
// as, so the file cannot choose what runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace proxy {

struct NextCommand {
    std::vector<std::string> args;  // after the program
    std::optional<std::string> allowedOrigins;  // ALLOWED_ORIGINS, when it was set
};

// Writes `next` to `path` whole (a new file renamed over it); empty on success, else why not.
std::string saveNextCommand(const std::string& path, const NextCommand& next);

// Reads `path` and removes it. Nothing, with `error` empty, when there is no such file; nothing,
// with `error` saying why, when it does not read as one.
std::optional<NextCommand> takeNextCommand(const std::string& path, std::string& error);

}  // namespace proxy
