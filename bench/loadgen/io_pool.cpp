/*
 * Runs one thread per io_context and hands contexts out in turn; work guards keep idle threads
 * running until the destructor stops them.
 */
#include "bench/loadgen/io_pool.hpp"

namespace loadgen {

IoPool::IoPool(std::size_t threads) {
    const std::size_t n = threads == 0 ? 1 : threads;
    contexts_.reserve(n);
    guards_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // One thread per context: Asio may skip its internal locking.
        contexts_.push_back(std::make_unique<net::io_context>(1));
        guards_.push_back(net::make_work_guard(*contexts_.back()));
    }
    // Started only once contexts_ is complete, since each thread keeps a reference to its element.
    for (auto& ioc : contexts_) threads_.emplace_back([&ioc] { ioc->run(); });
}

IoPool::~IoPool() {
    for (auto& g : guards_) g.reset();
    for (auto& ioc : contexts_) ioc->stop();
    for (auto& t : threads_) t.join();
}

net::io_context& IoPool::next() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace loadgen
