// A fixed set of threads, each running an io_context of its own. Every handler of a connection
// runs on the one thread of the context it was created on, so a connection's state needs neither
// a lock nor a strand. Connections are spread over the contexts round-robin.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace loadgen {

namespace net = boost::asio;

class IoPool {
public:
    explicit IoPool(std::size_t threads);
    // Stops every context and joins its thread; the contexts then destroy what is still pending.
    ~IoPool();

    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    net::io_context& next();
    std::size_t size() const { return contexts_.size(); }

private:
    using Guard = net::executor_work_guard<net::io_context::executor_type>;

    std::vector<std::unique_ptr<net::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace loadgen
