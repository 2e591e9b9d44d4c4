// One thread of the relay: an epoll instance of its own and the connection pairs handed to it.
// Bytes read from one side of a pair are written to the other side at once, in the same pass;
// only what that side does not take is kept, and reading the first side waits until it has
// gone, so a slow reader holds back its writer instead of filling the relay's memory.
//
// Each socket is registered once, edge-triggered, for reading and writing alike: moving a message
// costs one epoll_wait, one read and one write, and no epoll_ctl.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"

namespace relay {

using transform::Error;

class RelayLoop {
public:
    static std::pair<std::unique_ptr<RelayLoop>, Error> make();
    ~RelayLoop();

    RelayLoop(const RelayLoop&) = delete;
    RelayLoop& operator=(const RelayLoop&) = delete;

    // Hands over an accepted client socket and the socket dialled toward the game server for it,
    // both non-blocking; the loop owns them from here on. Safe from any thread.
    void adopt(int client, int upstream);

    // Moves bytes until stop(); on the loop's own thread. An error of epoll itself ends it early.
    Error run();

    // Safe from any thread; run() returns soon after.
    void stop();

    struct Pair;

private:
    RelayLoop(int epoll, int wake) : epoll_(epoll), wake_(wake) {}

    void takeAdopted();
    void handle(Pair& pair, int side, unsigned events);
    void release(Pair& pair);

    const int epoll_;
    const int wake_;  // an eventfd: new pairs, or the stop
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::pair<int, int>> adopted_;  // under mutex_
    std::unordered_set<Pair*> live_;
    std::vector<Pair*> finished_;  // freed once the pass that ended them is over
};

}  // namespace relay
