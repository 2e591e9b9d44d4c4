// Arbitrary bytes as the game server's stream, cut into reads in a way the input itself picks.
// Input: [stop][n][n read sizes][stream]. `stop` > 0 makes the caller stop after the stop-th
// frame in more runs, as the server pump does while its client has no room, and go on later from
// a copy of the read's rest; the read sizes are used in turn until the stream is given.
//
// Whatever the cutting, and wherever the caller stops, the frames handed out and the first error
// are those of one plain pass over the whole stream: frames laid end to end, a PacketLen of 0
// ending it with an error. Each frame that lies inside one read is handed out in place, and the
// read's rest starts right behind every frame, so a read is never kept past the frame it
// completes. Every read lives in a heap buffer of its own size, freed once the reassembler has
// had it, so ASan sees a read past a read's end and a frame handed out of bytes that are gone.
// After an error every call returns it again, takes nothing and hands out nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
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

struct Outcome {
    std::vector<Bytes> frames;
    std::string error;

    bool operator==(const Outcome&) const = default;
};

// The plain pass: frame ends, in order, and the error.
struct Reference {
    Outcome outcome;
    std::vector<std::size_t> frameEnds;
};

Reference reference(ByteView s) {
    Reference r;
    std::size_t at = 0;
    while (s.size() - at >= 2) {
        const std::size_t packetLen = std::size_t{s[at]} | (std::size_t{s[at + 1]} << 8);
        if (packetLen == 0) {
            r.outcome.error = ZERO_LENGTH;
            break;
        }
        if (s.size() - at < packetLen + 2) break;
        r.outcome.frames.emplace_back(s.begin() + at, s.begin() + at + packetLen + 2);
        at += packetLen + 2;
        r.frameEnds.push_back(at);
    }
    return r;
}

// Runs one cutting of `stream` (its reads end at `cuts`, increasing, the last the stream's end).
// `stopAt` > 0: the caller stops after that frame and goes on from a copy of the read's rest.
Outcome run(ByteView stream, const std::vector<std::size_t>& cuts, const Reference& ref,
            std::size_t stopAt = 0) {
    FrameReassembler r;
    Outcome got;
    // Gives `read`, the stream's bytes from `at` on, until it is used up or the caller stops,
    // leaving in `read` what is left of it.
    auto give = [&](ByteView& read, std::size_t at) -> Error {
        const std::uint8_t* const base = read.data();
        const std::size_t length = read.size();
        while (true) {
            auto [frame, err] = r.next(read);
            if (err) return err;
            if (frame.empty()) {
                FUZZ_CHECK(read.empty(), "next() returns nothing only once its read is used up");
                return {};
            }
            FUZZ_CHECK(got.frames.size() < ref.frameEnds.size(), "no frame beyond the stream's");
            const std::size_t end = ref.frameEnds[got.frames.size()];
            FUZZ_CHECK(end > at && end - at <= length,
                       "a frame ends inside the read that completes it");
            FUZZ_CHECK(read.data() == base + (end - at),
                       "the read's rest starts right behind the frame");
            if (end - frame.size() >= at) {
                FUZZ_CHECK(frame.data() == base + (end - frame.size() - at),
                           "a frame inside one read is handed out in place");
            }
            got.frames.emplace_back(frame.begin(), frame.end());
            if (got.frames.size() == stopAt) return {};
        }
    };
    std::size_t from = 0;
    for (const std::size_t to : cuts) {
        auto chunk = std::make_unique<Bytes>(stream.begin() + from, stream.begin() + to);
        ByteView read(*chunk);
        Error err = give(read, from);
        while (!err && !read.empty()) {  // stopped: on from a copy, the read itself freed
            auto rest = std::make_unique<Bytes>(read.begin(), read.end());
            chunk = std::move(rest);
            read = ByteView(*chunk);
            err = give(read, to - read.size());
        }
        if (err) {
            got.error = err.text;
            break;
        }
        from = to;
    }
    if (!got.error.empty()) {
        const Bytes frame = {0x01, 0x00, 0x19};
        ByteView read(frame);
        auto [none, again] = r.next(read);
        FUZZ_CHECK(again.text == got.error, "an error sticks");
        FUZZ_CHECK(none.empty() && read.size() == frame.size(),
                   "nothing is handed out nor taken after an error");
        ByteView empty;
        FUZZ_CHECK(r.next(empty).second.text == got.error,
                   "an error sticks, even for an empty read");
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

    FUZZ_CHECK(run(stream, picked, ref) == ref.outcome,
               "the picked reads hand out the stream's frames");
    FUZZ_CHECK(run(stream, whole, ref) == ref.outcome, "one read hands out the stream's frames");
    FUZZ_CHECK(run(stream, bytewise, ref) == ref.outcome,
               "one byte at a time hands out the stream's frames");

    if (stopAt > 0 && stopAt <= ref.outcome.frames.size()) {
        FUZZ_CHECK(run(stream, bytewise, ref, stopAt) == ref.outcome,
                   "a stop one byte at a time changes nothing of the frames");
        FUZZ_CHECK(run(stream, picked, ref, stopAt) == ref.outcome,
                   "a stop in the picked reads changes nothing of the frames");
        FUZZ_CHECK(run(stream, whole, ref, stopAt) == ref.outcome,
                   "a stop in one read changes nothing of the frames");
    }
    return 0;
}
