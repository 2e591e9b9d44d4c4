// The control messages of a session that can be resumed: text WebSocket messages of one JSON
// object each, beside the binary envelopes.
//
//   bridge, first on a new session:  {"resume":"TOKEN","window_ms":30000[,"bridge":"NAME"]}
//   client, first on a resuming one: {"resume":"TOKEN","received":N}
//   bridge, its answer:              {"resumed":true,"received":M,"resume":"NEWTOKEN"}
//
// N and M count binary messages over the whole session, across resumes: N those the client has
// received, M those the bridge has received from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy {

inline constexpr const char* RESUME_SUBPROTOCOL = "halvane.resume.v1";

// The close codes of a refused resume.
inline constexpr std::uint16_t RESUME_UNKNOWN = 4404;  // no such token, used, or its window over
inline constexpr std::uint16_t RESUME_GONE = 4410;     // what the client missed is no longer held
inline constexpr std::uint16_t RESUME_MALFORMED = 4400;  // no well-formed resume, or a bad count

std::string greetingMessage(std::string_view token, std::chrono::milliseconds window,
                            std::string_view instance);
std::string resumedMessage(std::uint64_t received, std::string_view token);

struct ResumeRequest {
    std::string token;  // as sent; not yet known to be one
    std::uint64_t received = 0;
};

// A client's first text message as a resume: a JSON object with the string "resume" and the
// count "received", a whole number from 0 up; other members are left alone. Nothing when it is
// not one.
std::optional<ResumeRequest> parseResumeRequest(std::string_view text);

}  // namespace proxy
