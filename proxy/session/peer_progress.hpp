// What the kernel knows of a TCP peer's progress: the bytes it has taken (acknowledged), and
// those the socket still holds for it. The bridge's own writes say little of either: a kernel
// send buffer of several MB takes them for tens of seconds from a peer that reads nothing, and
// a slow reader makes room in bulk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace proxy {

// A count of the bytes the peer on the TCP socket `fd` has taken, which grows only when it takes
// some: the kernel's count of acknowledged bytes (TCP_INFO, Linux 4.1 on) where it keeps one, else
// `written`, the bytes handed to the socket so far, less what the socket still holds. Only
// comparable with itself, for the same socket and `written` counted alike. nullopt when the kernel
// answers neither.
std::optional<std::uint64_t> bytesTakenBy(int fd, std::uint64_t written);
// The fallback alone: `written` less what the socket still holds.
std::optional<std::uint64_t> bytesTakenByHeld(int fd, std::uint64_t written);

// The bytes the socket `fd` still holds for its peer, unsent or unacknowledged; 0 when unknown.
std::size_t bytesHeldFor(int fd);

// Whether the peer on `fd` has ended its stream (its FIN, seen even with bytes before it still
// unread) or the connection has failed (a reset, an error). Asked without waiting.
bool peerHasHungUp(int fd);

}  // namespace proxy
