// An integer socket option at a level and a name, for the options Asio gives no type of its own
// (the TCP keep-alive's timings, SO_REUSEPORT): it meets Asio's public requirements of a
// settable socket option, so that no type of the library's internals is used.
#pragma once

#include <cstddef>

namespace proxy {

template <int Level, int Name>
class IntegerOption {
public:
    explicit IntegerOption(int value) : value_(value) {}

    template <class Protocol>
    int level(const Protocol&) const {
        return Level;
    }
    template <class Protocol>
    int name(const Protocol&) const {
        return Name;
    }
    template <class Protocol>
    const int* data(const Protocol&) const {
        return &value_;
    }
    template <class Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof value_;
    }

private:
    int value_;
};

}  // namespace proxy
