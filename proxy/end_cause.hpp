// Why a session ended, and everything that follows from it, in one table: the label the metrics
// and the end line give it, the close code the client gets, and whether the client still takes
// what is queued for it (its side is closed cleanly) or not (its socket closes at once). The first
// cause recorded stands. Kept free of the network libraries, so that the counters and the
// registry, which name a cause and nothing more, include none of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace proxy {

enum class EndCause {
    None,
    ClientClosed,
    ClientTooBig,
    ClientRefused,
    ClientWriteFailed,
    ClientGone,
    ClientStalled,
    ServerEnded,
    ServerFailed,
    ServerWriteFailed,
    ServerStalled,
    Shutdown,
    Drained,
    ClientProtocolError,
    ClientFlood,
    ResumeWindowOver,
    HeldFull,
    ResumeFailed,
};

struct EndCauseFacts {
    EndCause cause;
    const char* label;     // bridge_session_ends_total{cause=...} and the end line
    std::uint16_t close;   // the close code the bridge sends; 0: none of its own (see below)
    bool clientStands;     // the client still takes what is queued for it
    const char* meaning;
};

inline constexpr std::array<EndCauseFacts, 18> END_CAUSE_FACTS{{
    {EndCause::None, "none", 0, true, "the session runs"},
    {EndCause::ClientClosed, "client_closed", 0, false,
     "close frame or broken connection: nothing more reaches the client"},
    {EndCause::ClientTooBig, "client_too_big", 0, false,
     "a message over upgrader.maxMessageSize; the WebSocket layer has sent 1009"},
    {EndCause::ClientRefused, "client_refused", 1003, true, "a message the translator refused"},
    {EndCause::ClientWriteFailed, "client_write_failed", 0, false,
     "a write failed: nothing more reaches the client"},
    {EndCause::ClientGone, "client_gone", 0, false,
     "nothing arrived from the client for two ping intervals"},
    {EndCause::ClientStalled, "client_stalled", 0, false,
     "the client took nothing for --stall-timeout while bytes waited for it"},
    {EndCause::ServerEnded, "server_ended", 1000, true, "the game server ended its stream"},
    {EndCause::ServerFailed, "server_failed", 1011, true, "a refused packet or a read error"},
    {EndCause::ServerWriteFailed, "server_write_failed", 1011, true,
     "a write to the game server failed"},
    {EndCause::ServerStalled, "server_stalled", 1011, true,
     "the game server took nothing for --stall-timeout while bytes waited for it"},
    {EndCause::Shutdown, "shutdown", 1001, true, "the process is stopping"},
    {EndCause::Drained, "drained", 1001, true, "the process's drain has ended"},
    {EndCause::ClientProtocolError, "client_protocol_error", 0, false,
     "a frame or close code against the protocol; the bridge has answered 1002"},
    {EndCause::ClientFlood, "client_flood", 1008, true, "messages beyond --client-rate"},
    {EndCause::ResumeWindowOver, "resume_window_over", 0, false,
     "held after its client's connection was lost, and not resumed within --resume-window"},
    {EndCause::HeldFull, "held_full", 0, false,
     "held, and the game server sent more than the direction's budget holds"},
    {EndCause::ResumeFailed, "resume_failed", 0, false,
     "a resume that could not be served: what the client missed was gone, or its count wrong"},
}};

inline constexpr std::size_t END_CAUSES = END_CAUSE_FACTS.size();

constexpr const EndCauseFacts& factsOf(EndCause cause) {
    return END_CAUSE_FACTS[static_cast<std::size_t>(cause)];
}

// The table lists every cause in the enum's order.
constexpr bool tableInOrder() {
    for (std::size_t i = 0; i < END_CAUSES; ++i) {
        if (static_cast<std::size_t>(END_CAUSE_FACTS[i].cause) != i) return false;
    }
    return true;
}
static_assert(tableInOrder());
static_assert(static_cast<std::size_t>(EndCause::ResumeFailed) + 1 == END_CAUSES);

// A cause whose client no longer stands gets no close frame of the bridge's making, and one
// that stands always gets one.
constexpr bool closeCodesFit() {
    for (const EndCauseFacts& f : END_CAUSE_FACTS) {
        if (f.cause != EndCause::None && f.clientStands != (f.close != 0)) return false;
    }
    return true;
}
static_assert(closeCodesFit());

// "client_closed", "server_ended", ...
constexpr const char* causeLabel(EndCause cause) { return factsOf(cause).label; }

}  // namespace proxy
