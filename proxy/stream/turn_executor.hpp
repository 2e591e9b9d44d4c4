// Where a session's reads complete when their result is already at hand.
//
// The WebSocket layer reads a whole burst of frames from the socket at once and hands them out
// one message per read. Every read after the first completes without the socket, and the layer
// then posts the completion rather than call it inside the read that asked for it. A posted
// handler goes through the event loop's queue, and a loop with handlers queued polls its sockets
// once more before it runs them: one more system call, returning nothing, per message.
//
// TurnExecutor is the executor of the session's reads. What it is asked to run later while one
// of the session's turns is under way waits in the session's TurnQueue and runs as soon as that
// turn is over, one handler after another: after the handler that posted it has returned, as a
// post promises, but before the loop's next poll. Outside a turn it posts to the loop as usual.
// What it is asked to run at once (the completions of the socket's own reads) runs at once.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/require.hpp>

#include <new>
#include <type_traits>
#include <utility>

#include "proxy/net_names.hpp"

namespace proxy {

// The handlers posted during a session's turns, first in, first out.
class TurnQueue {
public:
    TurnQueue() = default;
    TurnQueue(const TurnQueue&) = delete;
    TurnQueue& operator=(const TurnQueue&) = delete;
    ~TurnQueue() {
        while (Node* n = pop()) n->destroy();
    }

    // True while a turn is under way or the queue is being run: what is posted then runs
    // before the loop polls again.
    bool open() const { return open_; }
    bool empty() const { return first_ == nullptr; }
    void setOpen(bool open) { open_ = open; }

    template <class F>
    void push(F&& f) {
        Node* n = NodeOf<std::decay_t<F>>::make(std::forward<F>(f));
        if (last_ != nullptr) {
            last_->next = n;
        } else {
            first_ = n;
        }
        last_ = n;
    }

    // Runs the handler longest in the queue; false when it is empty.
    bool runOne() {
        Node* n = pop();
        if (n == nullptr) return false;
        n->runAndDestroy();
        return true;
    }

private:
    // Nodes come from the thread's recycled blocks, as the loop's own posted handlers do: a
    // message handed out this way costs no call into the heap.
    struct Node {
        virtual void runAndDestroy() = 0;
        virtual void destroy() = 0;
        Node* next = nullptr;

    protected:
        ~Node() = default;
    };
    template <class F>
    struct NodeOf final : Node {
        using Allocator = net::recycling_allocator<NodeOf>;

        template <class G>
        static NodeOf* make(G&& fn) {
            Allocator a;
            NodeOf* p = a.allocate(1);
            return new (p) NodeOf(std::forward<G>(fn));
        }
        template <class G>
        explicit NodeOf(G&& fn) : f(std::forward<G>(fn)) {}

        void destroy() override {
            Allocator a;
            this->~NodeOf();
            a.deallocate(this, 1);
        }
        // The memory is free again before the handler runs, so that it can use it.
        void runAndDestroy() override {
            F local(std::move(f));
            destroy();
            std::move(local)();
        }
        F f;
    };

    Node* pop() {
        Node* n = first_;
        if (n == nullptr) return nullptr;
        first_ = n->next;
        if (first_ == nullptr) last_ = nullptr;
        return n;
    }

    Node* first_ = nullptr;
    Node* last_ = nullptr;
    bool open_ = false;
};

class TurnExecutor {
public:
    using Inner = net::io_context::executor_type;

    TurnExecutor(Inner inner, TurnQueue& queue) noexcept : inner_(inner), queue_(&queue) {}

    net::io_context& query(net::execution::context_t) const noexcept { return inner_.context(); }
    net::execution::blocking_t query(net::execution::blocking_t) const noexcept {
        if (later_) return net::execution::blocking.never;
        return net::execution::blocking.possibly;
    }
    TurnExecutor require(net::execution::blocking_t::possibly_t) const noexcept {
        return {inner_, *queue_, false};
    }
    TurnExecutor require(net::execution::blocking_t::never_t) const noexcept {
        return {inner_, *queue_, true};
    }

    template <class F>
    void execute(F&& f) const {
        if (!later_ && inner_.running_in_this_thread()) {
            std::forward<F>(f)();
        } else if (later_ && queue_->open() && inner_.running_in_this_thread()) {
            queue_->push(std::forward<F>(f));
        } else {
            // The loop's own executor, told directly: a post would look for f's executor again.
            net::execution::execute(net::require(inner_, net::execution::blocking.never),
                                    std::forward<F>(f));
        }
    }

    friend bool operator==(const TurnExecutor& a, const TurnExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.queue_ == b.queue_ && a.later_ == b.later_;
    }
    friend bool operator!=(const TurnExecutor& a, const TurnExecutor& b) noexcept {
        return !(a == b);
    }

private:
    TurnExecutor(Inner inner, TurnQueue& queue, bool later) noexcept
        : inner_(inner), queue_(&queue), later_(later) {}

    Inner inner_;
    TurnQueue* queue_;
    bool later_ = false;  // blocking.never: run after the caller has returned
};

}  // namespace proxy
