// What a soak client's join-game message asks of the fake game server, carried in its gameid:
//
//   bits 0-19   the message's number within its session, 0, 1, 2, ... (checked for order)
//   bits 20-27  how many chat frames to answer it with: 0 for none, 1 for a round trip, more for
//               a burst toward the client
//
// The server numbers its chats within a connection 0, 1, 2, ..., so the client checks each one
// against the next number it expects.
#pragma once

#include <cstdint>

namespace loadgen {

inline constexpr unsigned SOAK_SEQ_BITS = 20;
inline constexpr std::uint32_t SOAK_MAX_SEQ = (1u << SOAK_SEQ_BITS) - 1;
inline constexpr std::uint32_t SOAK_MAX_ANSWERS = 0xFF;

constexpr std::uint32_t soakGameid(std::uint32_t seq, std::uint32_t answers) {
    return (seq & SOAK_MAX_SEQ) | (answers & SOAK_MAX_ANSWERS) << SOAK_SEQ_BITS;
}
constexpr std::uint32_t soakSeq(std::uint32_t gameid) { return gameid & SOAK_MAX_SEQ; }
constexpr std::uint32_t soakAnswers(std::uint32_t gameid) {
    return gameid >> SOAK_SEQ_BITS & SOAK_MAX_ANSWERS;
}

}  // namespace loadgen
