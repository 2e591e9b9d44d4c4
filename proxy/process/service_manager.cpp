#include "proxy/process/service_manager.hpp"

#include <systemd/sd-daemon.h>

namespace proxy {
namespace {

// The notification socket stays in the environment: a process that takes over from this one
// needs it as much as this one does.
void notify(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace

void notifyReady(const std::string& status) { notify("READY=1\nSTATUS=" + status); }

void notifyStopping(const std::string& status) { notify("STOPPING=1\nSTATUS=" + status); }

void notifyStatus(const std::string& status) { notify("STATUS=" + status); }

void notifyMainPid(pid_t pid) { notify("MAINPID=" + std::to_string(pid)); }

StatusReporter::StatusReporter(boost::asio::io_context& loop, std::function<std::string()> describe)
    : timer_(loop), describe_(std::move(describe)), last_(describe_()) {
    tick();
}

void StatusReporter::silence() {
    silent_ = true;
    timer_.cancel();
}

void StatusReporter::tick() {
    timer_.expires_after(STATUS_INTERVAL);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || silent_) return;
        if (std::string now = describe_(); now != last_) {
            last_ = std::move(now);
            notifyStatus(last_);
        }
        tick();
    });
}

}  // namespace proxy
