// demo-client [--port PORT] [--name NAME] [--game ID] [--password TEXT]: joins a room through the
// bridge as a browser client would, and prints every envelope the bridge sends back, decoded.
// Ends after the room's rules and the greeting have arrived, or after 10 seconds.
#include <CLI/CLI.hpp>
#include <google/protobuf/text_format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tabrenpb/halvane.pb.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr int EXPECTED_ENVELOPES = 2;  // the room's rules and the greeting

// Serializes one message into one binary WebSocket message and blocks until it is written. A
// failed write throws, because no error_code is passed, and ends up in main's catch.
void sendEnvelope(websocket::stream<tcp::socket>& ws, const tabren::VaroCtosMsg& m) {
    const std::string bytes = m.SerializeAsString();
    // Serialized protobuf is arbitrary bytes, while a WebSocket text message has to be valid
    // UTF-8, so the message type must be binary.
    ws.binary(true);
    ws.write(net::buffer(bytes));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Joins a room through the bridge and prints what comes back."};
    std::uint16_t port = 8000;
    std::string name = "Player";
    std::int32_t game = 1;
    std::string password;
    app.add_option("--port", port, "the bridge's port on 127.0.0.1")->capture_default_str();
    app.add_option("--name", name, "the player's name")->capture_default_str();
    app.add_option("--game", game, "the game id to join")->capture_default_str();
    app.add_option("--password", password, "the room's password");
    // On a bad option, and on --help, this macro returns from main, so the timer thread below is
    // not started and nothing connects.
    CLI11_PARSE(app, argc, argv);

    // A silent bridge must not hold the demo forever.
    std::thread([] {
        // The timer starts before the connect, so its 10 seconds cover the connect, the upgrade
        // and both reads. These calls block and set no deadline of their own.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::fputs("demo-client: no answer within 10 seconds\n", stderr);
        // The main thread may be stuck in a blocking read at this point, so the process ends here
        // without unwinding it or running destructors.
        std::_Exit(1);
    }).detach();

    try {
        net::io_context ioc;
        websocket::stream<tcp::socket> ws(ioc);
        tcp::resolver resolver(ioc);
        net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        ws.handshake("127.0.0.1:" + std::to_string(port), "/");
        std::printf("connected to ws://127.0.0.1:%u/\n", static_cast<unsigned>(port));

        tabren::VaroCtosMsg info;
        info.mutable_ctos_player_info()->set_name(name);
        // The name has to go out before the join: the dev game server builds its greeting from the
        // name it holds when the join arrives.
        sendEnvelope(ws, info);
        tabren::VaroCtosMsg join;
        join.mutable_ctos_join_game()->set_version(1);
        join.mutable_ctos_join_game()->set_gameid(game);
        join.mutable_ctos_join_game()->set_passwd(password);
        sendEnvelope(ws, join);
        std::printf("sent player info (%s) and join game (%d)\n", name.c_str(), game);

        for (int i = 0; i < EXPECTED_ENVELOPES; ++i) {
            // A read appends to the buffer it is given, so each envelope gets a fresh one; a
            // reused buffer would put the first envelope's bytes in front of the second's.
            beast::flat_buffer buffer;
            ws.read(buffer);
            tabren::VaroStocMsg m;
            const auto data = buffer.cdata();
            if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
                std::fputs("demo-client: an envelope that does not decode\n", stderr);
                return 1;
            }
            std::string text;
            google::protobuf::TextFormat::PrintToString(m, &text);
            std::printf("received:\n%s", text.c_str());
        }
        // Sends a close frame and waits for the bridge's own, still under the 10-second timer.
        ws.close(websocket::close_code::normal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo-client: %s\n", e.what());
        return 1;
    }
    return 0;
}
