#include "proxy/admission/listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <string>

#include "proxy/log.hpp"
#include "proxy/use_tuple.hpp"

namespace proxy {
namespace {

constexpr std::chrono::milliseconds RESOURCE_PAUSE{100};
// A peer that makes accepting fail, over and over, gets one line in this time, with a count.
constexpr std::chrono::seconds ACCEPT_LOG_INTERVAL{10};

bool isResourceError(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

bool outOfDescriptors(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == std::errc::too_many_files_open_in_system;
}

// One descriptor kept back for the moment the process has none left. Given up, it lets the
// listener take the connection that waits and close it at once: its peer learns so at once,
// instead of waiting in the listen queue for a connection that would time out, and the queue does
// not fill. Then it is taken back. Used by the accept loops, all on the main loop's thread.
class SpareDescriptor {
public:
    // True when a waiting connection was taken and closed.
    bool shed(tcp::acceptor& acceptor) {
        if (fd_ < 0) return false;
        ::close(fd_);
        const int connection = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) ::close(connection);
        fd_ = open();
        return connection >= 0;
    }

private:
    static int open() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
    int fd_ = open();
};

SpareDescriptor& spare() {
    static SpareDescriptor s;
    return s;
}

// The accept failures, one line per ACCEPT_LOG_INTERVAL at most.
class AcceptFailures {
public:
    void note(const beast::error_code& ec, bool shed) {
        ++failures_;
        shed_ += shed ? 1 : 0;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastLine_ < ACCEPT_LOG_INTERVAL && lastLine_.time_since_epoch().count() != 0) {
            return;
        }
        lastLine_ = now;
        LOG_WARNING("accept:", ec.message() + ";", failures_, "failures,", shed_,
                    "waiting connections closed at once, in the last",
                    std::to_string(ACCEPT_LOG_INTERVAL.count()) + " s at most");
        failures_ = 0;
        shed_ = 0;
    }

private:
    std::chrono::steady_clock::time_point lastLine_{};
    unsigned long failures_ = 0;
    unsigned long shed_ = 0;
};

}  // namespace

Route setupRoutes() {
    return [](Socket client, const EndpointContext& ctx) {
        return varoEndpoint(std::move(client), ctx);
    };
}

net::awaitable<void> acceptLoop(IoThreads& loops, tcp::acceptor& acceptor, Route route,
                                const EndpointContext& ctx) {
    net::steady_timer pause(acceptor.get_executor());
    AcceptFailures failures;
    spare();  // opened now, while there are descriptors to open it with
    while (acceptor.is_open()) {
        Socket socket(loops.next());
        auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
        // A connection accepted just before the listener closed (a drain, a hand-over) is
        // served all the same: dropping it would reset a player who was already let in.
        if (ec == net::error::operation_aborted || (ec && !acceptor.is_open())) break;
        if (ec) {
            const bool shed = outOfDescriptors(ec) && spare().shed(acceptor);
            failures.note(ec, shed);
            if (!shed && isResourceError(ec)) {
                pause.expires_after(RESOURCE_PAUSE);
                co_await pause.async_wait(use_tuple);
            }
            continue;
        }
        const auto loop = socket.get_executor();
        net::co_spawn(loop, route(std::move(socket), ctx),
                      [](std::exception_ptr e) {
                          if (!e) return;
                          try {
                              std::rethrow_exception(e);
                          } catch (const std::exception& ex) {
                              LOG("session ended by an exception:", ex.what());
                          }
                      });
    }
}

}  // namespace proxy
