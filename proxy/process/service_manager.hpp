// What the bridge tells its service manager (systemd's notification socket, when it runs under
// one; nothing otherwise): ready once it listens, stopping when a drain begins, its session count
// as status, and which process is the service's main one after a hand-over.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace proxy {

void notifyReady(const std::string& status);
void notifyStopping(const std::string& status);
void notifyStatus(const std::string& status);
// After a hand-over: `pid` is the service's main process from now on.
void notifyMainPid(pid_t pid);

// Sends the status that `describe` gives every STATUS_INTERVAL, when it has changed, until
// silence(): a process that handed over is no longer the one the service manager listens to.
class StatusReporter {
public:
    static constexpr std::chrono::seconds STATUS_INTERVAL{2};

    StatusReporter(boost::asio::io_context& loop, std::function<std::string()> describe);
    void silence();

private:
    void tick();

    boost::asio::steady_timer timer_;
    std::function<std::string()> describe_;
    std::string last_;
    bool silent_ = false;
};

}  // namespace proxy
