/*
 * Tests that a byte stream cut at arbitrary points comes out as the same frames, whether the
 * reassembler pushes them to a callback through feed() or gives them one by one through next().
 * Most tests build a repeatable stream that remembers its frames and their offsets, cut it in some
 * way, and compare both the frames and the number of bytes held back. The others look at single
 * properties: frames handed out in place, errors that persist, and the largest amount held.
 */
#include "Nimbrel/transform/reassembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "test_bytes.hpp"

namespace transform {
namespace {

using test::concat;
using test::hex;

// A stream of frames of many lengths, from the shortest (PacketLen 1) to the longest (65535),
// each with its own bytes so that a frame handed out of order or mixed up shows.
struct Stream {
    Bytes bytes;
    std::vector<Bytes> frames;
    std::vector<std::size_t> starts;  // offset of each frame in `bytes`
};

// Each entry gives a frame of len + 2 bytes: the little-endian length, then len random bytes, the
// first of which stands where the kind byte goes. The fixed seed makes the content the same in
// each run, so a failure can be repeated.
Stream makeStream(const std::vector<std::uint16_t>& packetLens, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Stream s;
    for (const std::uint16_t len : packetLens) {
        Bytes frame = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8)};
        for (std::size_t i = 0; i < len; ++i) frame.push_back(static_cast<std::uint8_t>(rng()));
        // The offset is taken before the frame is appended, when the stream's size is still the
        // frame's start.
        s.starts.push_back(s.bytes.size());
        s.bytes.insert(s.bytes.end(), frame.begin(), frame.end());
        s.frames.push_back(std::move(frame));
    }
    return s;
}

// Built once and shared, as the tests only read it. Lengths on both sides of 256, 1024 and 4096
// are included, as are the two largest.
const Stream& mixedStream() {
    static const Stream s =
        makeStream({1,    1,    2,    3, 17,   18,   1,     40, 48, 255,   256, 257, 1,
                    1023, 1024, 1025, 2, 4095, 4096, 65535, 1,  3,  65534, 500, 1},
                   1);
    return s;
}

// Bytes of the incomplete frame at the end of the first `fed` bytes of the stream.
std::size_t expectedPending(const Stream& s, std::size_t fed) {
    // Finds the last frame that starts at or before fed. Stepping back one is valid because the
    // first frame starts at 0, which is never greater than fed.
    const auto next = std::upper_bound(s.starts.begin(), s.starts.end(), fed);
    const std::size_t start = *(next - 1);
    const std::size_t frameLen =
        s.frames[static_cast<std::size_t>(next - 1 - s.starts.begin())].size();
    // At a boundary between frames the difference is already 0, because the next frame starts
    // there. Only the stream's end needs the comparison: with frames of 3 and 4 bytes, fed = 5
    // leaves 2 pending, while fed = 7 is a complete last frame and leaves 0.
    return fed - start == frameLen ? 0 : fed - start;
}

// The two ways to drive a reassembler: feed() with a callback, or next() in a loop.
enum class Driver { Feed, Next };

// Gives `chunk` to `r` and appends every frame it completes to `got`.
Error give(FrameReassembler& r, Driver driver, ByteView chunk, std::vector<Bytes>& got) {
    if (driver == Driver::Feed) {
        return r.feed(chunk, [&](ByteView f) {
            // The view is copied because the frames are compared only after later chunks have been
            // fed.
            got.emplace_back(f.begin(), f.end());
            return Error{};
        });
    }
    while (true) {
        auto [frame, err] = r.next(chunk);
        // The error is tested first, since an empty frame without one means that more input is
        // wanted. No real frame is empty: the shortest has 3 bytes.
        if (err) return err;
        if (frame.empty()) {
            EXPECT_TRUE(chunk.empty()) << "next() stopped before its input's end";
            return {};
        }
        got.emplace_back(frame.begin(), frame.end());
    }
}

// Gives the stream cut at `cuts` (increasing offsets inside it) and returns every frame handed
// out, checking after each chunk that only the incomplete frame at its end is held.
std::vector<Bytes> feedCut(const Stream& s, const std::vector<std::size_t>& cuts, Driver driver) {
    FrameReassembler r;
    std::vector<Bytes> got;
    std::size_t from = 0;
    // Feeds the bytes from the previous cut up to `to`. Two equal cuts give an empty chunk, which
    // must change nothing.
    auto feedTo = [&](std::size_t to) {
        const Error err = give(r, driver, ByteView(s.bytes).subspan(from, to - from), got);
        EXPECT_FALSE(err) << err.text;
        EXPECT_EQ(r.pending(), expectedPending(s, to)) << "after " << to << " bytes";
        from = to;
    };
    for (const std::size_t cut : cuts) feedTo(cut);
    // The cuts don't have to include the end, so the remainder is fed here.
    feedTo(s.bytes.size());
    return got;
}

// A cut that would fall on total is left out: everyN(3, 9) gives 3 and 6. n must not be 0, or the
// loop would never advance.
std::vector<std::size_t> everyN(std::size_t n, std::size_t total) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = n; at < total; at += n) cuts.push_back(at);
    return cuts;
}

TEST(FrameReassembler, SameFramesForEveryFixedChunkSize) {
    const Stream& s = mixedStream();
    std::vector<std::size_t> sizes;
    // The sizes up to 70 let the cuts fall at many different places in the length fields and small
    // frames. The larger ones include 65537, the size of the largest frame, with a neighbour on
    // each side.
    for (std::size_t n = 1; n <= 70; ++n) sizes.push_back(n);
    // Several frames per chunk, the pump's buffer, one frame and more, the whole stream.
    for (const std::size_t n : {100, 1000, 4096, 65536, 65537, 65538, 100000}) sizes.push_back(n);
    sizes.push_back(s.bytes.size());
    for (const std::size_t n : sizes) {
        SCOPED_TRACE("chunk size " + std::to_string(n));
        const std::vector<std::size_t> cuts = everyN(n, s.bytes.size());
        ASSERT_EQ(feedCut(s, cuts, Driver::Feed), s.frames);
        ASSERT_EQ(feedCut(s, cuts, Driver::Next), s.frames);
    }
}

TEST(FrameReassembler, SameFramesForRandomCuts) {
    const Stream& s = mixedStream();
    for (std::uint32_t seed = 1; seed <= 100; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // Small cuts mostly, some empty chunks, now and then one that spans many frames.
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0;;) {
            const auto kind = rng() % 10;
            // One step in ten is empty, eight in ten are 1 to 16 bytes, and the last is anything
            // up to 8999.
            at += kind == 0 ? 0 : kind < 9 ? 1 + rng() % 16 : rng() % 9000;
            if (at >= s.bytes.size()) break;
            cuts.push_back(at);
        }
        ASSERT_EQ(feedCut(s, cuts, Driver::Feed), s.frames);
        ASSERT_EQ(feedCut(s, cuts, Driver::Next), s.frames);
    }
}

TEST(FrameReassembler, SameFramesForEveryTwoCutsOfAShortStream) {
    // The stream is 13 counted bytes plus six length fields, 25 bytes in all, short enough to try
    // all 351 ordered pairs of cuts.
    const Stream s = makeStream({1, 2, 1, 5, 3, 1}, 2);
    for (std::size_t a = 0; a <= s.bytes.size(); ++a) {
        // Starting b at a includes equal cuts, and with them an empty chunk in the middle.
        for (std::size_t b = a; b <= s.bytes.size(); ++b) {
            SCOPED_TRACE("cuts at " + std::to_string(a) + " and " + std::to_string(b));
            ASSERT_EQ(feedCut(s, {a, b}, Driver::Feed), s.frames);
            ASSERT_EQ(feedCut(s, {a, b}, Driver::Next), s.frames);
        }
    }
}

TEST(FrameReassembler, HandsOutAFrameThatLiesInOneChunkInPlace) {
    const Bytes chunk = hex("01 00 19 02 00 12 AA 03");
    std::vector<const std::uint8_t*> at;
    FrameReassembler r;
    EXPECT_FALSE(r.feed(chunk, [&](ByteView f) {
        at.push_back(f.data());
        return Error{};
    }));
    // The addresses show that nothing was copied: the frames begin at offsets 0 and 3 of the chunk
    // itself. The final 03 is half a length field and stays pending.
    EXPECT_EQ(at, (std::vector<const std::uint8_t*>{chunk.data(), chunk.data() + 3}));
    EXPECT_EQ(r.pending(), 1u);
}

TEST(FrameReassembler, ZeroPacketLenIsAStickyError) {
    // Frames before the zero length are handed out, nothing after it, however the bytes are cut.
    const Bytes stream = hex("01 00 19 03 00 19 01 00 00 00 19 01 00 19");
    const std::vector<Bytes> before = {hex("01 00 19"), hex("03 00 19 01 00")};
    for (const Driver driver : {Driver::Feed, Driver::Next}) {
        for (std::size_t n = 1; n <= stream.size(); ++n) {
            SCOPED_TRACE("chunk size " + std::to_string(n));
            FrameReassembler r;
            std::vector<Bytes> got;
            Error err;
            // Feeding stops at the first error, which comes from the zero length at offset 8,
            // after frames of 3 and 5 bytes.
            for (std::size_t at = 0; at < stream.size() && !err; at += n) {
                const std::size_t len = std::min(n, stream.size() - at);
                err = give(r, driver, ByteView(stream).subspan(at, len), got);
            }
            EXPECT_EQ(err.text, "Packet len is zero");
            EXPECT_EQ(got, before);
            EXPECT_EQ(r.pending(), 0u);
            // The error persists whichever way the reassembler is driven next, even for a valid
            // frame or an empty chunk, and no further frame is added.
            EXPECT_EQ(give(r, Driver::Feed, hex("01 00 19"), got).text, "Packet len is zero");
            EXPECT_EQ(give(r, Driver::Next, hex("01 00 19"), got).text, "Packet len is zero");
            EXPECT_EQ(give(r, driver, {}, got).text, "Packet len is zero");
            EXPECT_EQ(got, before);
        }
    }
}

TEST(FrameReassembler, NextAdvancesItsInputPastEachFrame) {
    FrameReassembler r;
    const Bytes first = hex("02 00");
    ByteView in = first;
    auto [none, err] = r.next(in);
    EXPECT_FALSE(err);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(r.pending(), 2u);

    const Bytes second = hex("19 AA 01 00 19 03");
    in = second;
    // The two held bytes and the first two of this chunk make the frame. The input moves on by 2,
    // not 4, because only those came from it.
    auto [held, err2] = r.next(in);
    EXPECT_FALSE(err2);
    EXPECT_EQ(r.pending(), 0u) << "a frame handed out is no longer pending";
    EXPECT_EQ(Bytes(held.begin(), held.end()), hex("02 00 19 AA"));
    EXPECT_EQ(in.data(), second.data() + 2);

    auto [inPlace, err3] = r.next(in);
    EXPECT_FALSE(err3);
    EXPECT_EQ(inPlace.data(), second.data() + 2);
    EXPECT_EQ(inPlace.size(), 3u);
    EXPECT_EQ(in.size(), 1u);

    // The last byte can't make a frame, so it is taken in and held, and the empty view says that
    // the input is used up.
    auto [rest, err4] = r.next(in);
    EXPECT_FALSE(err4);
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(r.pending(), 1u);
}

TEST(FrameReassembler, ErrorFromOnFrameStopsAndSticks) {
    const Stream& s = mixedStream();
    const std::size_t failAt = 20;  // the frame after the 65535 one
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, s.bytes.size()}) {
        SCOPED_TRACE("chunk size " + std::to_string(n));
        FrameReassembler r;
        std::size_t calls = 0;
        auto onFrame = [&](ByteView f) {
            EXPECT_EQ(Bytes(f.begin(), f.end()), s.frames[calls]);
            // Before the increment, calls is the index of the current frame; after it, the number
            // of frames seen. The callback therefore fails at its 21st call.
            return ++calls == failAt + 1 ? Error{"client gone"} : Error{};
        };
        Error err;
        for (std::size_t at = 0; at < s.bytes.size() && !err; at += n) {
            err = r.feed(ByteView(s.bytes).subspan(at, std::min(n, s.bytes.size() - at)), onFrame);
        }
        EXPECT_EQ(err.text, "client gone");
        EXPECT_EQ(calls, failAt + 1);
        // Bytes behind the failing frame are dropped, not held, even when the whole stream came in
        // one chunk.
        EXPECT_EQ(r.pending(), 0u);
        EXPECT_EQ(r.feed(s.frames[0], onFrame).text, "client gone");
        EXPECT_EQ(calls, failAt + 1);
    }
}

TEST(FrameReassembler, ErrorFromOnFrameForAFrameCompletedFromHeldBytes) {
    FrameReassembler r;
    int calls = 0;
    auto onFrame = [&](ByteView) {
        ++calls;
        return Error{"stop"};
    };
    EXPECT_FALSE(r.feed(hex("02 00"), onFrame));
    EXPECT_EQ(r.pending(), 2u);
    // This chunk completes the held frame and brings another whole one, which the callback must
    // not see after its error.
    EXPECT_EQ(r.feed(hex("19 AA 01 00 19"), onFrame).text, "stop");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.pending(), 0u);
    EXPECT_EQ(r.feed(hex("01 00 19"), onFrame).text, "stop");
    EXPECT_EQ(calls, 1);
}

TEST(FrameReassembler, HoldsAtMostOneLargestFrame) {
    const Stream s = makeStream({65535, 65535}, 3);
    FrameReassembler r;
    std::size_t frames = 0;
    auto count = [&](ByteView f) {
        EXPECT_EQ(f.size(), 65537u);
        ++frames;
        return Error{};
    };
    // A frame less its last byte, then that byte with all but the last byte of the next frame.
    EXPECT_FALSE(r.feed(ByteView(s.bytes).first(65536), count));
    EXPECT_EQ(r.pending(), 65536u);
    // Each frame is 65537 bytes. One byte of this chunk finishes the first, and the other 65536
    // are held, so the held bytes never add up across frames.
    EXPECT_FALSE(r.feed(ByteView(s.bytes).subspan(65536, 65537), count));
    EXPECT_EQ(frames, 1u);
    EXPECT_EQ(r.pending(), 65536u);
    EXPECT_FALSE(r.feed(ByteView(s.bytes).subspan(131073), count));
    EXPECT_EQ(frames, 2u);
    EXPECT_EQ(r.pending(), 0u);
}

}  // namespace
}  // namespace transform
