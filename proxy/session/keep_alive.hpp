// Keeps a client's session alive while its client is, and only then. Every ping interval the bridge
// pings the client (browsers answer by themselves), so fronts that cut silent connections (nginx's
// proxy_read_timeout, load balancers' idle limits) see traffic; a client from which nothing at all
// has arrived for two intervals (no message, no pong, no frame) is gone, and its session ends.
// Silence counts only while the bridge listens: a client held back by a slow game server is not
// read, so it cannot be heard.
//
// It belongs to the way toward the game server, which reads the client, and runs on its loop's
// keep-alive ticker, KEEPALIVE_TICKS ticks per interval, so a silent client is found between two
// intervals and two intervals and one tick after its last byte.
#pragma once

#include "proxy/process/ticker.hpp"

namespace proxy {

inline constexpr int KEEPALIVE_TICKS = 8;

class TowardServer;

class KeepAlive final : public Ticker::Entry {
public:
    explicit KeepAlive(TowardServer& d) : Entry(LoopTickers::current().keepAlive), d_(d) {}

    // Something arrived from the client.
    void heard() { heard_ = true; }
    void tick() override;

private:
    TowardServer& d_;
    bool heard_ = true;
    int silentTicks_ = 0;
    int ticksToPing_ = KEEPALIVE_TICKS;
};

}  // namespace proxy
