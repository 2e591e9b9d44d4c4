/*
 * Holds the live connections in a set under one mutex and passes a shutdown to each by a post to
 * its own loop, so no action runs while the lock is held.
 */
#include "proxy/process/registry.hpp"

namespace proxy {

namespace {
void runShutdown(const std::shared_ptr<ConnectionEntry>& entry, EndCause cause) {
    net::post(entry->loop, [entry, cause] {
        entry->shuttingDown = true;
        entry->shutdownCause = cause;
        if (entry->onShutdown) entry->onShutdown(cause);
    });
}
}  // namespace

std::shared_ptr<ConnectionEntry> ConnectionRegistry::add(net::any_io_executor loop) {
    auto entry = std::make_shared<ConnectionEntry>(std::move(loop));
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.insert(entry);
    // The flag is read under the lock that shutdownAll() holds, so a new connection is either in
    // the set it walks or sees the flag here, never neither.
    if (shuttingDown_) runShutdown(entry, cause_);
    return entry;
}

void ConnectionRegistry::remove(const std::shared_ptr<ConnectionEntry>& entry) {
    const std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(entry);
}

void ConnectionRegistry::shutdownAll(EndCause cause) {
    const std::lock_guard<std::mutex> lock(mutex_);
    shuttingDown_ = true;
    cause_ = cause;
    for (const auto& entry : entries_) runShutdown(entry, cause);
}

std::size_t ConnectionRegistry::size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace proxy
