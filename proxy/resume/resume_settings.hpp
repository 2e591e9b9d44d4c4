// What sessions that can be resumed share: how long a lost client's session is held, the name
// the bridge gives itself to a front that routes resumes, and the process's seats.
#pragma once

#include <chrono>
#include <string>

#include "proxy/resume/seat_table.hpp"

namespace proxy {

struct ResumeSettings {
    std::chrono::milliseconds window;
    std::string instance;  // --instance; empty: none
    mutable SeatTable seats;  // locks on its own: shared by every loop
};

}  // namespace proxy
