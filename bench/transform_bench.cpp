// Cost of one translation in each direction for each supported kind, and of reassembling a
// server stream. "allocs" is heap allocations per translation: the output buffer is one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "Nimbrel/transform/transform.hpp"
#include "bench/alloc_counter.hpp"
#include "tabrenpb/halvane.pb.h"

namespace {

using transform::Bytes;

// Callers encode before the timed loop starts, so this copy is not part of the measured cost.
Bytes encode(const google::protobuf::MessageLite& m) {
    const std::string s = m.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

// The length passed on counts one byte beyond the payload, so the 17-byte join-game payload gives
// 18. It must fit 16 bits; the largest chat here, 4096 characters, gives 8197.
Bytes frame(std::uint8_t proto, const Bytes& payload) {
    return transform::packetToBufferBytes(static_cast<std::uint16_t>(payload.size() + 1), proto,
                                          payload);
}

// Builds a chat body of two leading bytes, two bytes per character with the low byte first, and a
// two-byte zero terminator: 2 * chars + 4 bytes, so 20 for 8 characters. The letters repeat after
// 'z'.
Bytes chatPayload(std::size_t chars) {
    Bytes p{0x01, 0x00};
    for (std::size_t i = 0; i < chars; ++i) {
        p.push_back(static_cast<std::uint8_t>('a' + i % 26));
        p.push_back(0x00);
    }
    p.push_back(0x00);
    p.push_back(0x00);
    return p;
}

// Times Transform on the same input again and again. `src` is built by the caller beforehand, so
// only the translation, the release of its output and the counter reads fall inside the loop.
void runTransform(benchmark::State& state, const Bytes& src, int direction) {
    std::uint64_t allocs = 0;
    for (auto _ : state) {
        const std::uint64_t before = bench::allocationsOnThisThread();
        auto [out, err] = transform::Transform(src, direction);
        // Taken before `out` is used or destroyed, so the difference covers the Transform call
        // alone.
        allocs += bench::allocationsOnThisThread() - before;
        if (err) state.SkipWithError(err.text.c_str());
        benchmark::DoNotOptimize(out.data());
    }
    // kAvgIterations divides the total by the iterations: 3000 allocations over 1000 iterations
    // show as 3.
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
    // Throughput is measured in input bytes, whatever size the output has.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}

void BM_CtosPlayerInfo(benchmark::State& state) {
    tabren::VaroCtosMsg m;
    m.mutable_ctos_player_info()->set_name("Player One");
    runTransform(state, encode(m), transform::ProtobufToRawBuf);
}
BENCHMARK(BM_CtosPlayerInfo);

void BM_CtosJoinGame(benchmark::State& state) {
    tabren::VaroCtosMsg m;
    auto* j = m.mutable_ctos_join_game();
    j->set_version(0x1361);
    j->set_gameid(123456);
    j->set_passwd("secret");
    runTransform(state, encode(m), transform::ProtobufToRawBuf);
}
BENCHMARK(BM_CtosJoinGame);

void BM_StocJoinGame(benchmark::State& state) {
    const Bytes payload{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x40,
                        0x1F, 0x00, 0x00, 0x05, 0x01, 0xB4, 0x00};
    runTransform(state, frame(transform::StocJoinGame, payload), transform::RawBufToProtobuf);
}
BENCHMARK(BM_StocJoinGame);

void BM_StocChat(benchmark::State& state) {
    // The argument counts characters, not bytes; the input grows by two bytes for each.
    runTransform(state, frame(transform::StocChat, chatPayload(state.range(0))),
                 transform::RawBufToProtobuf);
}
BENCHMARK(BM_StocChat)->Arg(8)->Arg(64)->Arg(512)->Arg(4096);

// A server stream of chat and join-game frames cut into reads of state.range(0) bytes.
void BM_Reassembler(benchmark::State& state) {
    Bytes stream;
    std::size_t frames = 0;
    std::mt19937 rng(7);
    while (stream.size() < (1u << 20)) {
        const Bytes f = frame(transform::StocChat, chatPayload(rng() % 40));
        stream.insert(stream.end(), f.begin(), f.end());
        ++frames;
    }
    const auto readSize = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        transform::FrameReassembler r;
        std::size_t seen = 0;
        for (std::size_t off = 0; off < stream.size(); off += readSize) {
            transform::ByteView read =
                transform::ByteView(stream).subspan(off, std::min(readSize, stream.size() - off));
            while (true) {
                auto [f, err] = r.next(read);
                if (err) state.SkipWithError(err.text.c_str());
                if (err || f.empty()) break;
                benchmark::DoNotOptimize(f.data());
                ++seen;
            }
        }
        if (seen != frames) state.SkipWithError("lost frames");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
    state.counters["frames/s"] = benchmark::Counter(
        static_cast<double>(frames) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Reassembler)->Arg(1)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
