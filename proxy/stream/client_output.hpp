// The bytes on their way to the client once its handshake is done, corked: frames written in one
// turn of the event loop are gathered and handed to the socket together, one system call for a
// burst instead of one per frame. Writes of the WebSocket layer itself (control frames, the close
// frame) go through the same output, so the wire order is the order of the writes.
//
// The output lives in its stream, and its pending operations keep their owner alive as every
// other operation of the owner does: the owner hands it its hold and release (holdOwnerWith), and
// each handler of the output carries a hold. Before an owner is set (the steps before a session)
// whoever writes awaits every operation it starts, so nothing is pending when the stream goes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "proxy/net_names.hpp"

namespace proxy {

template <class Socket>
class ClientOutput {
public:
    // Room left to a burst: beyond this the writer waits for the client (see backlog()).
    static constexpr std::size_t HIGH_WATER = 64 * 1024;
    // Buffer space kept between bursts; more is released once it has gone out.
    static constexpr std::size_t KEEP_CAPACITY = 4096;

    explicit ClientOutput(Socket& socket) : socket_(socket), progress_(socket.get_executor()) {
        progress_.expires_at(net::steady_timer::time_point::max());
    }
    ClientOutput(const ClientOutput&) = delete;
    ClientOutput& operator=(const ClientOutput&) = delete;

    // From now on the output's handlers hold `owner` alive: hold(owner) as each begins to wait,
    // release(owner) as it ends.
    void holdOwnerWith(void (*hold)(void*), void (*release)(void*), void* owner) {
        hold_ = hold;
        release_ = release;
        owner_ = owner;
    }

    // Queues `buffers` behind everything written before; they go out at the end of this turn.
    template <class ConstBufferSequence>
    std::size_t append(const ConstBufferSequence& buffers, beast::error_code& ec) {
        if (failed_) {
            ec = failed_;
            return 0;
        }
        ec = {};
        const std::size_t n = net::buffer_size(buffers);
        const std::size_t old = pending_.size();
        pending_.resize(old + n);
        net::buffer_copy(net::buffer(pending_.data() + old, n), buffers);
        appended_ += n;
        if (!busy_) {
            busy_ = true;
            flushDue_ = true;
            if (flushWanted_ != nullptr) {
                flushWanted_(flushContext_);
            } else {
                net::post(progress_.get_executor(), [this, h = OwnerHold(*this)] { flush(); });
            }
        }
        return n;
    }

    // `hook(context)` runs when bytes are queued and no write is due: its owner then calls
    // flush() once the frames of its turn are written. Without a hook a posted handler does.
    void onFlushWanted(void (*hook)(void*), void* context) {
        flushWanted_ = hook;
        flushContext_ = context;
    }

    // Hands what is queued to the socket, unless a write is already under way.
    void flush() {
        if (!flushDue_) return;
        flushDue_ = false;
        startWrite();
    }

    // Bytes not yet taken by the socket.
    std::size_t backlog() const { return static_cast<std::size_t>(appended_ - written_); }
    // Nothing queued, nothing in flight, no failure and no closing under way.
    bool idle() const { return backlog() == 0 && !busy_ && !flushDue_ && !failed_ && !closeTimer_; }
    std::uint64_t appended() const { return appended_; }
    std::uint64_t written() const { return written_; }
    const beast::error_code& failed() const { return failed_; }
    net::any_io_executor executor() { return progress_.get_executor(); }

    // Completes whenever bytes have gone out or a write failed; the waiter then looks again at
    // what it waits for. A waiter holds its owner, so the output outlives every wait.
    template <class WaitToken>
    auto onProgress(WaitToken&& token) {
        return progress_.async_wait(std::forward<WaitToken>(token));
    }

    // Closes the socket once `limit` has passed, unless closeDone() comes first: the owner says
    // so once it has closed the connection itself. Only with an owner: before one, the WebSocket
    // layer's own closing limit bounds the closing.
    void closeAfter(std::chrono::steady_clock::duration limit) {
        if (owner_ == nullptr || closeTimer_) return;
        closeTimer_ = std::make_unique<net::steady_timer>(progress_.get_executor(), limit);
        closeTimer_->async_wait([this, h = OwnerHold(*this)](const beast::error_code& ec) {
            if (ec) return;
            beast::error_code ignored;
            socket_.close(ignored);
        });
    }
    // The connection is closed: the limit is not needed.
    void closeDone() {
        if (closeTimer_) closeTimer_->cancel();
    }

private:
    // A hold on the owner for as long as a handler waits; nothing before an owner is set.
    class OwnerHold {
    public:
        explicit OwnerHold(const ClientOutput& o) : release_(o.release_), owner_(o.owner_) {
            if (owner_ != nullptr) o.hold_(owner_);
        }
        OwnerHold(OwnerHold&& other) noexcept
            : release_(other.release_), owner_(std::exchange(other.owner_, nullptr)) {}
        OwnerHold& operator=(OwnerHold&&) = delete;
        ~OwnerHold() {
            if (owner_ != nullptr) release_(owner_);
        }

    private:
        void (*release_)(void*);
        void* owner_;
    };

    void startWrite() {
        if (failed_ || pending_.empty()) {
            busy_ = false;
            return;
        }
        writing_.swap(pending_);
        offset_ = 0;
        writeSome();
    }

    void writeSome() {
        // A socket that can be written without waiting takes the bytes now, and the write
        // completes in this turn; only what it does not take waits for the socket.
        if constexpr (requires(beast::error_code& e) {
                          socket_.tryWriteSome(net::const_buffer(), e);
                      }) {
            beast::error_code ec;
            const std::size_t n = socket_.tryWriteSome(
                net::buffer(writing_.data() + offset_, writing_.size() - offset_), ec);
            if (ec != net::error::would_block && ec != net::error::try_again) {
                onWritten(ec, n);
                return;
            }
        }
        socket_.async_write_some(
            net::buffer(writing_.data() + offset_, writing_.size() - offset_),
            [this, h = OwnerHold(*this)](const beast::error_code& ec, std::size_t n) {
                onWritten(ec, n);
            });
    }

    void onWritten(const beast::error_code& ec, std::size_t n) {
        written_ += n;
        offset_ += n;
        if (ec) {
            failed_ = ec;
            busy_ = false;
            release(writing_);
            release(pending_);
            progress_.cancel();
            return;
        }
        if (offset_ < writing_.size()) {
            writeSome();
            return;
        }
        writing_.clear();
        if (writing_.capacity() > KEEP_CAPACITY) release(writing_);
        progress_.cancel();
        // What was written meanwhile is the next burst.
        startWrite();
    }

    static void release(std::vector<std::uint8_t>& v) { std::vector<std::uint8_t>().swap(v); }

    Socket& socket_;
    net::steady_timer progress_;
    std::unique_ptr<net::steady_timer> closeTimer_;  // made when the connection starts closing
    std::vector<std::uint8_t> pending_;  // written by the session, not yet handed to the socket
    std::vector<std::uint8_t> writing_;  // handed to the socket, from offset_ on not yet taken
    std::size_t offset_ = 0;
    std::uint64_t appended_ = 0;
    std::uint64_t written_ = 0;
    bool busy_ = false;  // a write is in flight or about to start
    bool flushDue_ = false;  // bytes were queued and no write is under way yet
    void (*flushWanted_)(void*) = nullptr;
    void* flushContext_ = nullptr;
    void (*hold_)(void*) = nullptr;
    void (*release_)(void*) = nullptr;
    void* owner_ = nullptr;  // null: no owner yet
    beast::error_code failed_;
};

}  // namespace proxy
