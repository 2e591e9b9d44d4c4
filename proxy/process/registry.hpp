// The connections the process serves, so that a signal can close every one of them. Each entry's
// shutdown action is set and run on its connection's event loop; the registry's lock guards only the
// set of entries, taken when a connection starts and ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "proxy/end_cause.hpp"
#include "proxy/net_names.hpp"

namespace proxy {

struct ConnectionEntry {
    explicit ConnectionEntry(net::any_io_executor ex) : loop(std::move(ex)) {}

    net::any_io_executor loop;  // the event loop that serves the connection
    std::function<void(EndCause)> onShutdown;  // on the loop only
    bool shuttingDown = false;                 // on the loop only
    bool handshaking = true;  // on the loop only: until the upgrade request is accepted
    bool evicted = false;     // on the loop only: closed in its handshake to make room
    EndCause shutdownCause = EndCause::Shutdown;
};

class ConnectionRegistry {
public:
    std::shared_ptr<ConnectionEntry> add(net::any_io_executor loop);
    void remove(const std::shared_ptr<ConnectionEntry>& entry);

    // Runs every entry's shutdown action on its loop, with `cause`; later entries are shut down
    // at once.
    void shutdownAll(EndCause cause);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::shared_ptr<ConnectionEntry>> entries_;
    std::atomic<bool> shuttingDown_{false};
    EndCause cause_ = EndCause::Shutdown;  // guarded by mutex_
};

// Registers a connection for as long as it lives; moves with the connection from the steps before
// its session to the session.
class Registration {
public:
    Registration(ConnectionRegistry& registry, net::any_io_executor loop)
        : registry_(&registry), entry_(registry.add(std::move(loop))) {}
    Registration(Registration&& other) noexcept = default;
    Registration& operator=(Registration&&) = delete;
    // On the connection's loop, so a shutdown posted earlier finds no action left to run.
    ~Registration() {
        if (!entry_) return;
        entry_->onShutdown = nullptr;
        registry_->remove(entry_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    ConnectionEntry& entry() { return *entry_; }
    ConnectionRegistry& registry() const { return *registry_; }
    const std::shared_ptr<ConnectionEntry>& shared() const { return entry_; }

private:
    ConnectionRegistry* registry_;
    std::shared_ptr<ConnectionEntry> entry_;
};

}  // namespace proxy
