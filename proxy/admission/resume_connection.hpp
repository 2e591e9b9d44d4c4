// The steps of a connection that speaks the resume subprotocol, between the WebSocket accept and
// its session. Its client speaks first: a binary message (an envelope) begins a new session, a
// text message asks to take back a session that was held for it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "Nimbrel/transform/bytes.hpp"
#include "proxy/log.hpp"
#include "proxy/resume/resume_settings.hpp"
#include "proxy/session/handed_session.hpp"
#include "proxy/session/session_types.hpp"

namespace proxy {

struct FirstMessage {
    transform::Bytes bytes;
    bool text = false;
};

// The client's first message, within UPGRADE_TIME_LIMIT; nothing when the connection ended or
// the time passed (the connection is then closed).
net::awaitable<std::optional<FirstMessage>> readFirstMessage(Ws& ws, const LogContext& log);

// What a resume comes to: the session, and how many of its messages the client has; or the close
// code it is refused with.
struct SeatTaken {
    std::unique_ptr<HandedSession> session;
    std::uint64_t received = 0;
    std::uint16_t refusal = 0;
};

// The resume that `text` asks for, counted by outcome; its lines go out as `log`'s. The token is
// never logged.
net::awaitable<SeatTaken> takeSeat(std::string_view text, ResumeSettings& settings,
                                   const LogContext& log);

}  // namespace proxy
