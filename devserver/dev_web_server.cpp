// dev-web-server [--listen HOST:PORT] [--root DIR] [--mount PATH=FILE]...: serves the web page of
// web/ (and what it loads) over plain HTTP, for `make demo` and the browser test. A development
// tool: it is meant for loopback, which is also its default.
//
// Once listening it prints "dev-web-server: serving DIR on http://HOST:PORT/" on standard error,
// with the port it got (port 0 asks for a free one), and one line per request after that. Serves
// until SIGINT or SIGTERM, then exits 0. A bad command line exits 2, a listener that cannot be
// opened 1.
#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devserver/dev_game_server.hpp"
#include "devserver/static_site.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

constexpr int EXIT_USAGE = 2;
// A browser keeps idle connections for a while; one that says nothing for this long is closed.
constexpr std::chrono::seconds IDLE_LIMIT{30};

int failLine(std::string text, int status) {
    for (char& ch : text) {
        if (ch == '\n') ch = ' ';
    }
    std::fprintf(stderr, "dev-web-server: %s\n", text.c_str());
    return status;
}

void logLine(const std::string& text) {
    const std::string whole = "dev-web-server: " + text + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
}

std::string hostText(const tcp::endpoint& ep) {
    const auto address = ep.address();
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

net::awaitable<void> serve(tcp::socket socket, const devserver::StaticSite& site) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        stream.expires_after(IDLE_LIMIT);
        devserver::http::request<devserver::http::string_body> req;
        auto [readEc, n] =
            co_await devserver::http::async_read(stream, buffer, req, tuple_awaitable);
        if (readEc) break;
        auto res = site.answer(req);
        logLine(std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                std::to_string(res.result_int()));
        const bool keepAlive = res.keep_alive();
        auto [writeEc, m] = co_await devserver::http::async_write(stream, res, tuple_awaitable);
        if (writeEc || !keepAlive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> acceptLoop(tcp::acceptor& acceptor, const devserver::StaticSite& site) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
        if (ec == net::error::operation_aborted) co_return;
        if (ec) {
            // Out of descriptors and the like: keep serving those already connected.
            logLine("accept failed: " + ec.message());
            continue;
        }
        net::co_spawn(acceptor.get_executor(), serve(std::move(socket), site), net::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Serves the bridge's web page and the files it loads, for development."};
    std::string listen = "127.0.0.1:8080";
    std::string root = "web";
    std::vector<std::string> mounts;
    app.add_option("--listen", listen, "address to listen on, HOST:PORT (port 0: a free one)")
        ->capture_default_str();
    app.add_option("--root", root, "directory whose files are served")->capture_default_str();
    app.add_option("--mount", mounts, "PATH=FILE: serve FILE at the URL path PATH; repeatable");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        return failLine(e.what(), EXIT_USAGE);
    }
    const auto [address, err] = devserver::parseListenAddress(listen);
    if (err) return failLine(err.text, EXIT_USAGE);

    devserver::StaticSite site(root);
    for (const std::string& m : mounts) {
        const auto eq = m.find('=');
        if (eq == std::string::npos || eq == 0 || m.front() != '/' || eq + 1 == m.size()) {
            return failLine("invalid mount \"" + m + "\": expected /PATH=FILE", EXIT_USAGE);
        }
        site.mount(m.substr(0, eq), m.substr(eq + 1));
    }

    try {
        net::io_context ioc;
        const tcp::endpoint endpoint(net::ip::make_address(address.host), address.port);
        tcp::acceptor acceptor(ioc);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        const auto local = acceptor.local_endpoint();
        logLine("serving " + root + " on http://" + hostText(local) + ":" +
                std::to_string(local.port()) + "/");

        net::signal_set signals(ioc, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& ec, int signal) {
            if (ec) return;
            logLine("signal " + std::to_string(signal) + ", stopping");
            ioc.stop();
        });
        net::co_spawn(ioc, acceptLoop(acceptor, site), net::detached);
        ioc.run();
    } catch (const boost::system::system_error& e) {
        return failLine(e.what(), EXIT_FAILURE);
    }
    return EXIT_SUCCESS;
}
