/*
 * Answers plain HTTP requests about the process: whether it is draining, and its counters as text.
 * adminLoop accepts connections and starts a detached serve coroutine for each, which reads
 * requests one after another and sends back what answer builds. They share one AdminState by
 * reference, so it must outlive the accept loop and every connection still open.
 */
#include "proxy/admin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>

namespace proxy {
namespace {

namespace http = beast::http;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// A scrape or a probe is one short request; a peer that takes longer is dropped.
constexpr std::chrono::seconds REQUEST_LIMIT{10};
constexpr std::size_t MAX_HEAD = 8 * 1024;

http::response<http::string_body> answer(const http::request<http::empty_body>& req,
                                         const AdminState& state) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    const bool get = req.method() == http::verb::get;
    if (get && req.target() == "/healthz") {
        const bool draining = state.draining.load();
        res.result(draining ? http::status::service_unavailable : http::status::ok);
        res.body() = draining ? "draining" : "ok";
    } else if (get && req.target() == "/metrics") {
        res.set(http::field::content_type, "text/plain; version=0.0.4");
        res.body() = metricsText(state.facts);
    } else {
        res.result(http::status::not_found);
        res.body() = "not found";
    }
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it has to follow the last change to the body.
    res.prepare_payload();
    return res;
}

net::awaitable<void> serve(tcp::socket socket, const AdminState& state) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across the loop's passes because a read may already take in bytes of the next pipelined
    // request.
    beast::flat_buffer buffer(MAX_HEAD);
    while (true) {
        // A parser takes one message, hence a new one each pass. With empty_body, a request that
        // carries a body is a read error and ends the connection unanswered.
        http::request_parser<http::empty_body> parser;
        parser.header_limit(MAX_HEAD);
        // One deadline covers the wait for a request, its reading and the write of its answer, so
        // an idle kept-alive connection ends with it too.
        stream.expires_after(REQUEST_LIMIT);
        auto [readEc, readN] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (readEc) break;
        const auto res = answer(parser.get(), state);
        auto [writeEc, writeN] = co_await http::async_write(stream, res, use_tuple);
        if (writeEc || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

net::awaitable<void> adminLoop(tcp::acceptor& acceptor, const AdminState& state) {
    net::steady_timer pause(acceptor.get_executor());
    while (acceptor.is_open()) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        // Closing the acceptor aborts the pending accept and so ends the loop; connections already
        // spawned run on.
        if (ec == net::error::operation_aborted || !acceptor.is_open()) break;
        if (ec) {  // out of descriptors, say: try again shortly rather than spin
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        net::co_spawn(acceptor.get_executor(), serve(std::move(socket), state), net::detached);
    }
}

}  // namespace proxy
