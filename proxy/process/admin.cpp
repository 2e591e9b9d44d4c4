#include "proxy/process/admin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "proxy/use_tuple.hpp"

namespace proxy {
namespace {

namespace http = beast::http;
// A scrape or a probe is one short request; a peer that takes longer is dropped.
constexpr std::chrono::seconds REQUEST_LIMIT{10};
constexpr std::size_t MAX_HEAD = 8 * 1024;

// The admin connections of the process, on the admin listener's loop.
class AdminConnections {
public:
    struct Entry {
        beast::tcp_stream* stream;
        bool waiting = false;  // for its next request
    };
    using Handle = std::list<Entry>::iterator;

    // Room for one more: true when there was or when a waiting connection was closed for it.
    bool makeRoom() {
        if (entries_.size() < MAX_ADMIN_CONNECTIONS) return true;
        for (Entry& e : entries_) {  // oldest first
            if (e.waiting) {
                e.waiting = false;
                beast::error_code ignored;
                e.stream->socket().close(ignored);
                return true;
            }
        }
        return false;
    }
    Handle add(beast::tcp_stream& stream) { return entries_.insert(entries_.end(), {&stream}); }
    void remove(Handle h) { entries_.erase(h); }

private:
    std::list<Entry> entries_;
};

// Why the bridge is not ready for new players; empty when it is. A drain comes first: a bridge
// that takes no one has no need of its game server.
net::awaitable<std::string> unreadiness(AdminState& state) {
    if (state.draining.load()) co_return "draining";
    if (!state.gameServer) co_return "";
    const GameServerReachability::Outcome last = co_await state.gameServer->fresh();
    if (last.known && !last.reachable) co_return "game server unreachable: " + last.error;
    co_return "";
}

// The answer as to a GET; a HEAD is sent its head alone.
net::awaitable<http::response<http::string_body>> answer(
    const http::request<http::empty_body>& req, AdminState& state) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    const bool read = req.method() == http::verb::get || req.method() == http::verb::head;
    if (read && req.target() == "/healthz") {
        const bool draining = state.draining.load();
        res.result(draining ? http::status::service_unavailable : http::status::ok);
        res.body() = draining ? "draining" : "ok";
    } else if (read && req.target() == "/readyz") {
        std::string reason = co_await unreadiness(state);
        res.result(reason.empty() ? http::status::ok : http::status::service_unavailable);
        res.body() = reason.empty() ? "ready" : std::move(reason);
    } else if (read && req.target() == "/metrics") {
        res.set(http::field::content_type, "text/plain; version=0.0.4");
        res.body() = metricsText(state.facts,
                                 state.gameServer ? &state.gameServer->reachability() : nullptr);
    } else {
        res.result(http::status::not_found);
        res.body() = "not found";
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_return res;
}

// `connections` is shared: a connection may outlast the loop that accepted it (a hand-over closes
// the listener while a scrape is answered).
net::awaitable<void> serve(tcp::socket socket, AdminState& state,
                           std::shared_ptr<AdminConnections> connections) {
    beast::tcp_stream stream(std::move(socket));
    const AdminConnections::Handle self = connections->add(stream);
    beast::flat_buffer buffer(MAX_HEAD);
    while (true) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(MAX_HEAD);
        stream.expires_after(REQUEST_LIMIT);
        self->waiting = true;
        auto [readEc, readN] = co_await http::async_read(stream, buffer, parser, use_tuple);
        self->waiting = false;
        if (readEc) break;
        const bool head = parser.get().method() == http::verb::head;
        auto res = co_await answer(parser.get(), state);
        const bool keepAlive = res.keep_alive();
        beast::error_code writeEc;
        if (head) {  // Content-Length stays that of the body a GET would get
            http::response<http::empty_body> headOnly{std::move(res.base())};
            std::tie(writeEc, std::ignore) =
                co_await http::async_write(stream, headOnly, use_tuple);
        } else {
            std::tie(writeEc, std::ignore) = co_await http::async_write(stream, res, use_tuple);
        }
        if (writeEc || !keepAlive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connections->remove(self);
}

}  // namespace

net::awaitable<void> adminLoop(tcp::acceptor& acceptor, AdminState& state) {
    net::steady_timer pause(acceptor.get_executor());
    const auto connections = std::make_shared<AdminConnections>();
    while (acceptor.is_open()) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec == net::error::operation_aborted || (ec && !acceptor.is_open())) break;
        if (ec) {  // out of descriptors, say: try again shortly rather than spin
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        if (!connections->makeRoom()) continue;  // the new socket closes here
        net::co_spawn(acceptor.get_executor(), serve(std::move(socket), state, connections),
                      net::detached);
    }
}

}  // namespace proxy
