// dev-game-server [--listen HOST:PORT] [--log-frame-bytes] [--numbered-chat-every MS]: the stand-in game server of
// dev_game_server.hpp as a process, for running the bridge without the real game. Serves until
// SIGINT or SIGTERM, then exits 0. A bad command line exits 2, a listener that cannot be opened 1,
// each with one line on standard error.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devserver/dev_game_server.hpp"

namespace {

constexpr int EXIT_USAGE = 2;

int failLine(std::string text, int status) {
    for (char& ch : text) {
        if (ch == '\n') ch = ' ';
    }
    std::fprintf(stderr, "dev-game-server: %s\n", text.c_str());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Stand-in for the card game's server: greets each player that joins a game."};
    std::string listen = "127.0.0.1:" + std::to_string(devserver::DEFAULT_PORT);
    app.add_option("--listen", listen, "address to listen on, HOST:PORT (IPv6: [HOST]:PORT)")
        ->capture_default_str();
    devserver::DevGameServerOptions options;
    app.add_flag("--log-frame-bytes", options.logFrameBytes,
                 "also log each frame received, as hex");
    unsigned chatEveryMs = 0;
    app.add_option("--numbered-chat-every", chatEveryMs,
                   "after a join game, send a chat line \"line N\" every MS milliseconds")
        ->check(CLI::Range(1u, 3'600'000u));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help arrives as a "parse error" with exit code 0; CLI11 prints the help for it.
        if (e.get_exit_code() == 0) return app.exit(e);
        return failLine(e.what(), EXIT_USAGE);
    }
    options.numberedChatInterval = std::chrono::milliseconds(chatEveryMs);
    const auto [address, err] = devserver::parseListenAddress(listen);
    if (err) return failLine(err.text, EXIT_USAGE);

    // Made before the server's thread exists, so that the signals are ours from the start.
    boost::asio::io_context signalsIo;
    boost::asio::signal_set signals(signalsIo, SIGINT, SIGTERM);
    int caught = 0;
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (!ec) caught = signal;
    });

    try {
        // The server's thread starts with the stop signals blocked, so that they always come to
        // this thread, which waits for them (a sanitizer's runtime may otherwise hold a signal
        // sent to a thread that sits in a system call).
        sigset_t stopSignals;
        sigset_t before;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stopSignals, &before);
        devserver::DevGameServer server(options, address.host, address.port);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        signalsIo.run();
        std::fprintf(stderr, "dev-game-server: signal %d, stopping\n", caught);
        server.stop();
    } catch (const boost::system::system_error& e) {
        return failLine(e.what(), EXIT_FAILURE);
    }
    return EXIT_SUCCESS;
}
