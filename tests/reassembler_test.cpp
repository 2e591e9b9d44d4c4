#include "Nimbrel/transform/reassembler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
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

// Gives `chunk` to `r` through next() until it is used up and appends every frame handed out to
// `got`.
Error give(FrameReassembler& r, ByteView chunk, std::vector<Bytes>& got) {
    while (true) {
        auto [frame, err] = r.next(chunk);
        if (err) return err;
        if (frame.empty()) {
            EXPECT_TRUE(chunk.empty()) << "next() stopped before its input's end";
            return {};
        }
        got.emplace_back(frame.begin(), frame.end());
    }
}

// Gives the stream cut at `cuts` (increasing offsets inside it) and returns every frame handed
// out. Where each frame comes from is checked too: one that lies inside a chunk is handed out in
// place, and the chunk's rest starts right behind every frame. So a chunk's bytes are never kept
// past a frame they complete, and the frames' contents show that what is kept at a chunk's end
// is the whole of the incomplete frame there, and nothing else.
std::vector<Bytes> feedCut(const Stream& s, const std::vector<std::size_t>& cuts) {
    FrameReassembler r;
    std::vector<Bytes> got;
    std::size_t from = 0;
    auto feedTo = [&](std::size_t to) {
        ByteView rest = ByteView(s.bytes).subspan(from, to - from);
        while (true) {
            auto [frame, err] = r.next(rest);
            ASSERT_FALSE(err) << err.text;
            if (frame.empty()) break;
            const std::size_t i = got.size();
            ASSERT_LT(i, s.frames.size()) << "more frames than the stream has";
            const std::size_t start = s.starts[i];
            const std::size_t frameEnd = start + s.frames[i].size();
            ASSERT_GT(frameEnd, from) << "frame " << i << " handed out again";
            EXPECT_EQ(rest.data(), s.bytes.data() + frameEnd) << "after frame " << i;
            if (start >= from) {
                EXPECT_EQ(frame.data(), s.bytes.data() + start) << "frame " << i << " in place";
            }
            got.emplace_back(frame.begin(), frame.end());
        }
        EXPECT_TRUE(rest.empty()) << "next() stopped before the end of the chunk up to " << to;
        from = to;
    };
    for (const std::size_t cut : cuts) feedTo(cut);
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
    for (std::size_t n = 1; n <= 70; ++n) sizes.push_back(n);
    // Several frames per chunk, the pump's buffer, one frame and more, the whole stream.
    for (const std::size_t n : {100, 1000, 4096, 65536, 65537, 65538, 100000}) sizes.push_back(n);
    sizes.push_back(s.bytes.size());
    for (const std::size_t n : sizes) {
        SCOPED_TRACE("chunk size " + std::to_string(n));
        const std::vector<std::size_t> cuts = everyN(n, s.bytes.size());
        ASSERT_EQ(feedCut(s, cuts), s.frames);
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
            at += kind == 0 ? 0 : kind < 9 ? 1 + rng() % 16 : rng() % 9000;
            if (at >= s.bytes.size()) break;
            cuts.push_back(at);
        }
        ASSERT_EQ(feedCut(s, cuts), s.frames);
    }
}

TEST(FrameReassembler, SameFramesForEveryTwoCutsOfAShortStream) {
    const Stream s = makeStream({1, 2, 1, 5, 3, 1}, 2);
    for (std::size_t a = 0; a <= s.bytes.size(); ++a) {
        for (std::size_t b = a; b <= s.bytes.size(); ++b) {
            SCOPED_TRACE("cuts at " + std::to_string(a) + " and " + std::to_string(b));
            ASSERT_EQ(feedCut(s, {a, b}), s.frames);
        }
    }
}

TEST(FrameReassembler, HandsOutAFrameThatLiesInOneChunkInPlace) {
    const Bytes chunk = hex("01 00 19 02 00 12 AA 03");
    ByteView in = chunk;
    FrameReassembler r;
    std::vector<const std::uint8_t*> at;
    while (true) {
        auto [frame, err] = r.next(in);
        ASSERT_FALSE(err) << err.text;
        if (frame.empty()) break;
        at.push_back(frame.data());
    }
    EXPECT_EQ(at, (std::vector<const std::uint8_t*>{chunk.data(), chunk.data() + 3}));
    // The one byte behind them was kept: it is the front of the frame the next chunk completes.
    std::vector<Bytes> got;
    EXPECT_FALSE(give(r, hex("00 19 AB CD"), got));
    EXPECT_EQ(got, (std::vector<Bytes>{hex("03 00 19 AB CD")}));
}

TEST(FrameReassembler, ZeroPacketLenIsAStickyError) {
    // Frames before the zero length are handed out, nothing after it, however the bytes are cut.
    const Bytes stream = hex("01 00 19 03 00 19 01 00 00 00 19 01 00 19");
    const std::vector<Bytes> before = {hex("01 00 19"), hex("03 00 19 01 00")};
    for (std::size_t n = 1; n <= stream.size(); ++n) {
        SCOPED_TRACE("chunk size " + std::to_string(n));
        FrameReassembler r;
        std::vector<Bytes> got;
        Error err;
        for (std::size_t at = 0; at < stream.size() && !err; at += n) {
            const std::size_t len = std::min(n, stream.size() - at);
            err = give(r, ByteView(stream).subspan(at, len), got);
        }
        EXPECT_EQ(err.text, "Packet len is zero");
        EXPECT_EQ(got, before);
        // Nothing is taken, nor kept, once the error is there.
        const Bytes frame = hex("01 00 19");
        ByteView in = frame;
        auto [none, again] = r.next(in);
        EXPECT_EQ(again.text, "Packet len is zero");
        EXPECT_TRUE(none.empty());
        EXPECT_EQ(in.size(), frame.size());
        EXPECT_EQ(give(r, frame, got).text, "Packet len is zero");
        EXPECT_EQ(give(r, {}, got).text, "Packet len is zero");
        EXPECT_EQ(got, before);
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

    const Bytes second = hex("19 AA 01 00 19 03");
    in = second;
    auto [held, err2] = r.next(in);
    EXPECT_FALSE(err2);
    EXPECT_EQ(Bytes(held.begin(), held.end()), hex("02 00 19 AA"));
    EXPECT_EQ(in.data(), second.data() + 2);

    auto [inPlace, err3] = r.next(in);
    EXPECT_FALSE(err3);
    EXPECT_EQ(inPlace.data(), second.data() + 2);
    EXPECT_EQ(inPlace.size(), 3u);
    EXPECT_EQ(in.size(), 1u);

    auto [rest, err4] = r.next(in);
    EXPECT_FALSE(err4);
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(in.empty());

    // Only the last byte was kept, not the frame handed out before it.
    const Bytes third = hex("00 19 AB CD");
    in = third;
    auto [last, err5] = r.next(in);
    EXPECT_FALSE(err5);
    EXPECT_EQ(Bytes(last.begin(), last.end()), hex("03 00 19 AB CD"));
    EXPECT_TRUE(in.empty());
}

// A caller may stop after any frame and go on later from a copy of its input's rest, the input's
// own bytes gone: the server pump does so while its client has no room.
std::vector<Bytes> feedStoppingAfter(const Stream& s, std::size_t n, std::size_t stopAfter) {
    FrameReassembler r;
    std::vector<Bytes> got;
    for (std::size_t at = 0; at < s.bytes.size(); at += n) {
        const ByteView read = ByteView(s.bytes).subspan(at, std::min(n, s.bytes.size() - at));
        Bytes chunk(read.begin(), read.end());
        ByteView in = chunk;
        while (true) {
            auto [frame, err] = r.next(in);
            EXPECT_FALSE(err) << err.text;
            if (err || frame.empty()) break;
            got.emplace_back(frame.begin(), frame.end());
            if (got.size() == stopAfter) {
                const std::size_t used = static_cast<std::size_t>(in.data() - chunk.data());
                EXPECT_EQ(at + used, s.starts[stopAfter - 1] + s.frames[stopAfter - 1].size())
                    << "the rest starts right behind the frame";
                Bytes copy(in.begin(), in.end());
                std::fill(chunk.begin(), chunk.end(), std::uint8_t{0xEE});
                chunk.swap(copy);
                in = chunk;
            }
        }
    }
    return got;
}

TEST(FrameReassembler, StopsAfterAFrameAndGoesOnFromACopyOfTheRest) {
    const Stream& s = mixedStream();
    const std::size_t stopAfter = 21;  // the frame after the 65535 one
    for (const std::size_t n :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, s.bytes.size()}) {
        SCOPED_TRACE("chunk size " + std::to_string(n));
        EXPECT_EQ(feedStoppingAfter(s, n, stopAfter), s.frames);
    }
}

TEST(FrameReassembler, StopsAfterAFrameCompletedFromHeldBytes) {
    FrameReassembler r;
    std::vector<Bytes> got;
    EXPECT_FALSE(give(r, hex("02 00"), got));
    Bytes chunk = hex("19 AA 01 00 19");
    ByteView in = chunk;
    auto [held, err] = r.next(in);
    EXPECT_FALSE(err);
    EXPECT_EQ(Bytes(held.begin(), held.end()), hex("02 00 19 AA"));
    EXPECT_EQ(in.data(), chunk.data() + 2);
    Bytes copy(in.begin(), in.end());
    std::fill(chunk.begin(), chunk.end(), std::uint8_t{0xEE});
    EXPECT_FALSE(give(r, copy, got));
    EXPECT_EQ(got, (std::vector<Bytes>{hex("01 00 19")}));
}

TEST(FrameReassembler, HoldsAtMostOneLargestFrame) {
    const Stream s = makeStream({65535, 65535}, 3);
    FrameReassembler r;
    std::vector<Bytes> got;
    // A frame less its last byte, then that byte with all but the last byte of the next frame:
    // each frame comes out whole and alone, so what was kept is one frame's bytes at a time.
    EXPECT_FALSE(give(r, ByteView(s.bytes).first(65536), got));
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(give(r, ByteView(s.bytes).subspan(65536, 65537), got));
    EXPECT_EQ(got, (std::vector<Bytes>{s.frames[0]}));
    EXPECT_FALSE(give(r, ByteView(s.bytes).subspan(131073), got));
    EXPECT_EQ(got, s.frames);
}

}  // namespace
}  // namespace transform
