#include "proxy/session/keep_alive.hpp"

#include "proxy/log.hpp"
#include "proxy/session/session.hpp"

namespace proxy {

void KeepAlive::tick() {
    Session& s = d_.session();
    if (s.stopping() || s.held() || s.moved()) return;
    if (heard_ || !d_.listening()) {
        heard_ = false;
        silentTicks_ = 0;
    } else if (++silentTicks_ >= 2 * KEEPALIVE_TICKS) {
        SESSION_LOG(s.log(),
                    "the client is gone: nothing from it, and no answer to pings, for two "
                    "intervals");
        s.clientLost(EndCause::ClientGone);
        return;
    }
    if (--ticksToPing_ > 0) return;
    ticksToPing_ = KEEPALIVE_TICKS;
    // Framed into the corked output like any message, whatever else is in flight.
    beast::error_code ignored;
    s.client().ping({}, ignored);
}

}  // namespace proxy
