#include "proxy/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>

#include "proxy/log.hpp"

namespace proxy {
namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::chrono::milliseconds RESOURCE_PAUSE{100};

bool isResourceError(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec == std::errc::too_many_files_open_in_system;
}

}  // namespace

Route setupRoutes() {
    return [](Socket client, const EndpointContext& ctx) {
        return varoEndpoint(std::move(client), ctx);
    };
}

net::awaitable<void> acceptLoop(IoThreads& loops, tcp::acceptor& acceptor, Route route,
                                const EndpointContext& ctx) {
    net::steady_timer pause(acceptor.get_executor());
    while (acceptor.is_open()) {
        Socket socket(loops.next());
        auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
        // A connection accepted just before the listener closed (a drain, a hand-over) is
        // served all the same: dropping it would reset a player who was already let in.
        if (ec == net::error::operation_aborted || (ec && !acceptor.is_open())) break;
        if (ec) {
            LOG("accept:", ec.message());
            if (isResourceError(ec)) {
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
