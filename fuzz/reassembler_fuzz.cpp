// Arbitrary bytes as the game server's stream, cut into reads in a way the input itself picks.
// Input: [stop][n][n read sizes][stream]. `stop` > 0 makes the frame callback refuse the
// stop-th frame in one more run; the read sizes are used in turn until the stream is given.
//
// Whatever the cutting, and for both ways of driving the reassembler (feed and next), the
// frames handed out, the first error and the bytes held after each read are those of one plain
// pass over the whole stream: frames laid end to end, a PacketLen of 0 ending it with an error.
// Every read lives in a heap buffer of its own size, freed once the reassembler has had it, so
// ASan sees a read past a read's end and a frame handed out of bytes that are gone. After an
// error every call returns it again and hands out nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Nimbrel/transform/reassembler.hpp"
#include "fuzz/property.hpp"

namespace {

using transform::Bytes;
using transform::ByteView;
using transform::Error;
using transform::FrameReassembler;

const std::string ZERO_LENGTH = "Packet len is zero";
const std::string STOPPED = "onFrame stopped";

struct Outcome {
    std::vector<Bytes> frames;
    std::string error;

    bool operator==(const Outcome&) const = default;
};

// The plain pass: frame ends, in order, and the error.
struct Reference {
    Outcome outcome;
    std::vector<std::size_t> frameEnds;
    std::size_t zeroAt = SIZE_MAX;  // offset of the zero PacketLen, if any

    // Bytes of an incomplete frame held once the first `fed` bytes have been given.
    std::size_t pendingAfter(std::size_t fed) const {
        if (fed >= zeroAt && fed - zeroAt >= 2) return 0;
        const auto after = std::upper_bound(frameEnds.begin(), frameEnds.end(), fed);
        return fed - (after == frameEnds.begin() ? 0 : *(after - 1));
    }
};

Reference reference(ByteView s) {
    Reference r;
    std::size_t at = 0;
    while (s.size() - at >= 2) {
        const std::size_t packetLen = std::size_t{s[at]} | (std::size_t{s[at + 1]} << 8);
        if (packetLen == 0) {
            r.outcome.error = ZERO_LENGTH;
            r.zeroAt = at;
            break;
        }
        if (s.size() - at < packetLen + 2) break;
        r.outcome.frames.emplace_back(s.begin() + at, s.begin() + at + packetLen + 2);
        at += packetLen + 2;
        r.frameEnds.push_back(at);
    }
    return r;
}

enum class Driver { Feed, Next };

// Runs one cutting of `stream` (its reads end at `cuts`, increasing, the last the stream's end)
// and checks what is held after each read. `stopAt` > 0: the callback refuses that frame.
Outcome run(ByteView stream, const std::vector<std::size_t>& cuts, Driver driver,
            const Reference& ref, std::size_t stopAt = 0) {
    FrameReassembler r;
    Outcome got;
    auto give = [&](ByteView chunk) -> Error {
        if (driver == Driver::Feed) {
            return r.feed(chunk, [&](ByteView f) {
                got.frames.emplace_back(f.begin(), f.end());
                return got.frames.size() == stopAt ? Error{STOPPED} : Error{};
            });
        }
        while (true) {
            auto [frame, err] = r.next(chunk);
            if (err) return err;
            if (frame.empty()) {
                FUZZ_CHECK(chunk.empty(), "next() returns nothing only once its read is used up");
                return {};
            }
            got.frames.emplace_back(frame.begin(), frame.end());
        }
    };
    std::size_t from = 0;
    for (const std::size_t to : cuts) {
        const Bytes chunk(stream.begin() + from, stream.begin() + to);
        const Error err = give(chunk);
        if (err) {
            got.error = err.text;
            break;
        }
        FUZZ_CHECK(r.pending() == ref.pendingAfter(to),
                   "only the incomplete frame at a read's end is held");
        from = to;
    }
    if (!got.error.empty()) {
        FUZZ_CHECK(r.pending() == 0, "nothing is held after an error");
        const std::size_t before = got.frames.size();
        const Bytes frame = {0x01, 0x00, 0x19};
        FUZZ_CHECK(give(frame).text == got.error, "an error sticks");
        FUZZ_CHECK(give({}).text == got.error, "an error sticks, even for an empty read");
        FUZZ_CHECK(got.frames.size() == before, "nothing is handed out after an error");
    }
    return got;
}

std::vector<std::size_t> everyN(std::size_t n, std::size_t total) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = n; at < total; at += n) cuts.push_back(at);
    cuts.push_back(total);
    return cuts;
}

// A size byte is a read of 0 to 239 bytes, or of 1 to 16 times 4096 bytes from 0xF0 up.
std::vector<std::size_t> cutsFrom(ByteView sizes, std::size_t total) {
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    bool moved = false;
    for (std::size_t i = 0; at < total; i = (i + 1) % sizes.size()) {
        if (i == 0 && !cuts.empty() && !moved) break;  // a round of empty reads: give the rest
        if (i == 0) moved = false;
        const std::size_t n = sizes[i] < 0xF0 ? sizes[i] : (sizes[i] - 0xEFu) * 4096;
        at = std::min(total, at + n);
        moved = moved || n > 0;
        cuts.push_back(at);
    }
    if (cuts.empty() || cuts.back() != total) cuts.push_back(total);
    return cuts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t stopAt = data[0];
    const std::size_t sizeCount = std::min<std::size_t>(data[1] % 16, size - 2);
    const ByteView sizes(data + 2, sizeCount);
    const ByteView stream(data + 2 + sizeCount, size - 2 - sizeCount);

    const Reference ref = reference(stream);
    const std::vector<std::size_t> picked =
        sizes.empty() ? everyN(stream.size() + 1, stream.size()) : cutsFrom(sizes, stream.size());
    const std::vector<std::size_t> whole = {stream.size()};
    const std::vector<std::size_t> bytewise = everyN(1, stream.size());

    FUZZ_CHECK(run(stream, picked, Driver::Feed, ref) == ref.outcome,
               "feed() in the picked reads hands out the stream's frames");
    FUZZ_CHECK(run(stream, picked, Driver::Next, ref) == ref.outcome,
               "next() in the picked reads hands out the stream's frames");
    FUZZ_CHECK(run(stream, whole, Driver::Feed, ref) == ref.outcome,
               "feed() in one read hands out the stream's frames");
    FUZZ_CHECK(run(stream, bytewise, Driver::Next, ref) == ref.outcome,
               "next() one byte at a time hands out the stream's frames");

    if (stopAt > 0 && stopAt <= ref.outcome.frames.size()) {
        Outcome want;
        want.frames.assign(ref.outcome.frames.begin(), ref.outcome.frames.begin() + stopAt);
        want.error = STOPPED;
        FUZZ_CHECK(run(stream, bytewise, Driver::Feed, ref, stopAt) == want,
                   "a refused frame stops feed() one byte at a time at that frame");
        FUZZ_CHECK(run(stream, picked, Driver::Feed, ref, stopAt) == want,
                   "a refused frame stops feed() in the picked reads at that frame");
    }
    return 0;
}
