// What a session that can be resumed keeps of its resume, shared by the files of the session.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "proxy/end_cause.hpp"
#include "proxy/resume/resume_settings.hpp"
#include "proxy/resume/seat_table.hpp"
#include "proxy/session/handed_session.hpp"
#include "proxy/session/session.hpp"

namespace proxy {

// A session's resume: its seat in the process's table, whether it is held, and a claim waiting
// for the writer toward the game server to finish.
struct Session::ResumeState {
    explicit ResumeState(const ResumeSettings& s) : settings(s) {}

    const ResumeSettings& settings;
    std::shared_ptr<Seat> seat;  // none once closed
    unsigned resumes = 0;
    bool held = false;
    bool handedOver = false;  // the session goes on on another connection: this one is a shell
    std::optional<net::steady_timer> window;  // while held
    std::optional<ClaimReply> claim;
    std::uint64_t claimReceived = 0;
    EndCause lost = EndCause::None;  // why the client's connection was lost, while held
};

}  // namespace proxy
