#include "proxy/session/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

using proxy::BoundedQueue;
using transform::Bytes;

Bytes of(std::size_t n, std::uint8_t fill = 0) { return Bytes(n, fill); }

TEST(BoundedQueue, KeepsOrderAndCountsItsBytes) {
    BoundedQueue q(8, 1000);
    // Item i is i + 1 bytes long and filled with i, so a swap shows in both length and content;
    // the lengths add up to 1 + 2 + ... + 8 = 36.
    for (std::uint8_t i = 0; i < 8; ++i) q.push(of(i + 1u, i));
    EXPECT_EQ(q.size(), 8u);
    EXPECT_EQ(q.bytes(), 36u);
    for (std::uint8_t i = 0; i < 8; ++i) {
        const Bytes item = q.take();
        ASSERT_EQ(item, of(i + 1u, i));
    }
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.bytes(), 0u);
}

// An item fits while the queue has a free slot and the bytes held in its direction, queued and
// beyond the queue, stay within the budget; into an empty direction anything fits.
TEST(BoundedQueue, FitsWithinItsCapacityAndItsByteBudget) {
    struct Case {
        const char* name;
        std::size_t queuedItems;
        std::size_t itemBytes;
        std::size_t heldBeyond;
        std::size_t offered;
        bool fits;
    };
    // Against 4 slots and 1000 bytes: 2 * 250 queued and 500 offered make exactly 1000 and fit,
    // while one byte held beyond the queue makes 1001 and does not.
    const Case cases[] = {
        {"empty direction, item over the budget", 0, 0, 0, 5000, true},
        {"empty queue, bytes held beyond it", 0, 0, 600, 500, false},
        {"empty queue, within the budget with what is beyond", 0, 0, 500, 500, true},
        {"exactly the budget", 2, 250, 0, 500, true},
        {"one byte over the budget", 2, 250, 1, 500, false},
        {"item count at capacity", 4, 1, 0, 1, false},
        {"one slot left", 3, 1, 0, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedQueue q(4, 1000);
        for (std::size_t i = 0; i < c.queuedItems; ++i) q.push(of(c.itemBytes));
        EXPECT_EQ(q.fits(c.offered, c.heldBeyond), c.fits);
    }
}

TEST(BoundedQueue, ClearDropsWhatIsQueued) {
    BoundedQueue q(4096, 1 << 20);
    for (int i = 0; i < 100; ++i) q.push(of(10));
    EXPECT_EQ(q.size(), 100u);
    EXPECT_EQ(q.take(), of(10));
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.bytes(), 0u);
    // Usable again after clear: storage is made anew.
    q.push(of(3, 7));
    EXPECT_EQ(q.take(), of(3, 7));
}

// A queue filled and drained many times, interleaved, across its storage's growth and release.
TEST(BoundedQueue, InterleavedFillAndDrainLosesAndReordersNothing) {
    BoundedQueue q(64, 1 << 20);
    std::uint32_t next = 0;
    std::uint32_t expected = 0;
    for (int round = 0; round < 200; ++round) {
        // Runs through every count from 0 to 64, the capacity, as 7 and 65 share no factor. Round
        // 1 pushes 7 and drains 5, so items carry over between rounds.
        const int fill = (round * 7) % 65;
        for (int i = 0; i < fill && q.size() < q.capacity(); ++i) {
            Bytes b(4);
            // The running number, lowest byte first: 258 is stored as 2, 1, 0, 0.
            for (int k = 0; k < 4; ++k) b[k] = static_cast<std::uint8_t>(next >> (8 * k));
            q.push(std::move(b));
            ++next;
        }
        const int drain = (round * 5) % 70;
        for (int i = 0; i < drain && !q.empty(); ++i) {
            const Bytes b = q.take();
            std::uint32_t v = 0;
            for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(b[k]) << (8 * k);
            ASSERT_EQ(v, expected++);
        }
    }
    EXPECT_EQ(q.bytes(), 4 * q.size());
}

}  // namespace
