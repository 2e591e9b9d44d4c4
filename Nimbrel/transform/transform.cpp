#include "Nimbrel/transform/transform.hpp"

#include <google/protobuf/arena.h>

#include <climits>
#include <string>

#include "Nimbrel/transform/wire_check.hpp"
#include "tabrenpb/halvane.pb.h"

namespace transform {
namespace {

using google::protobuf::Arena;

constexpr std::size_t SCRATCH_BLOCK_SIZE = 4096;

// Each thread translates on an arena whose first block is its own and is reused by every call,
// so envelopes and members never reach the heap; only long strings do.
class ScratchArena {
public:
    ScratchArena() : arena_(options()) {}
    ScratchArena(const ScratchArena&) = delete;
    ScratchArena& operator=(const ScratchArena&) = delete;

    Arena& arena() { return arena_; }

private:
    google::protobuf::ArenaOptions options() {
        google::protobuf::ArenaOptions o;
        o.initial_block = block_;
        o.initial_block_size = sizeof block_;
        return o;
    }

    alignas(std::max_align_t) char block_[SCRATCH_BLOCK_SIZE];
    Arena arena_;
};

// Hands out the thread's arena for one call and empties it when the call ends.
class ArenaLease {
public:
    ArenaLease() : arena_(threadArena().arena()) {}
    ~ArenaLease() { arena_.Reset(); }
    ArenaLease(const ArenaLease&) = delete;
    ArenaLease& operator=(const ArenaLease&) = delete;

    Arena* get() { return &arena_; }

private:
    static ScratchArena& threadArena() {
        thread_local ScratchArena scratch;
        return scratch;
    }

    Arena& arena_;
};

const WireChecker& ctosChecker() {
    static const WireChecker checker(tabren::VaroCtosMsg::descriptor());
    return checker;
}

std::pair<Bytes, Error> translateEnvelope(const tabren::VaroCtosMsg& env) {
    switch (env.msg_case()) {
        case tabren::VaroCtosMsg::kCtosPlayerInfo:
            return {packetToBuffer(pCtosPlayerInfo(env.ctos_player_info()).Pb2Packet()), Error{}};
        case tabren::VaroCtosMsg::kCtosJoinGame:
            return {packetToBuffer(pCtosJoinGame(env.ctos_join_game()).Pb2Packet()), Error{}};
        case tabren::VaroCtosMsg::kCtosUpdateDeck:
        case tabren::VaroCtosMsg::MSG_NOT_SET:
            break;
    }
    return {{}, {"Unhandled VaroCtosMsg type"}};
}

std::pair<Bytes, Error> clientToServer(ByteView src) {
    switch (ctosChecker().check(src)) {
        case WireVerdict::Ok:
            break;
        case WireVerdict::InvalidWireFormat:
            return {{}, {WIRE_FORMAT_ERROR}};
        case WireVerdict::InvalidUtf8:
            return {{}, {INVALID_UTF8_ERROR}};
    }
    if (src.size() > static_cast<std::size_t>(INT_MAX)) return {{}, {WIRE_FORMAT_ERROR}};
    const auto size = static_cast<int>(src.size());

    // The check above has accepted the bytes; the parser can still refuse what it will not
    // handle (nesting deeper than its limit). A member that another replaces stays on an arena
    // until the arena is reset, so an envelope switching members back and forth would hold some
    // 30 bytes there for each byte it has; on the heap the replaced member is freed at once. Any
    // envelope a client means fits the scratch block many times over and stays on the arena.
    if (src.size() <= SCRATCH_BLOCK_SIZE) {
        ArenaLease lease;
        auto* env = Arena::CreateMessage<tabren::VaroCtosMsg>(lease.get());
        if (!env->ParseFromArray(src.data(), size)) return {{}, {WIRE_FORMAT_ERROR}};
        return translateEnvelope(*env);
    }
    tabren::VaroCtosMsg env;
    if (!env.ParseFromArray(src.data(), size)) return {{}, {WIRE_FORMAT_ERROR}};
    return translateEnvelope(env);
}

std::pair<Bytes, Error> serverToClient(ByteView src) {
    auto [pkt, err] = bufferToPacket(src);
    if (err) return {{}, std::move(err)};

    ArenaLease lease;
    auto* env = Arena::CreateMessage<tabren::VaroStocMsg>(lease.get());
    switch (pkt.Proto) {
        case StocJoinGame:
            err = transformJoinGame_(pkt, *env->mutable_stoc_join_game());
            break;
        case StocChat:
            err = pStocChat{}.Packet2Pb(pkt, *env);
            break;
        default:
            return {{}, {"Unhandled VaroStocMsg type, proto=" + std::to_string(pkt.Proto)}};
    }
    if (err) return {{}, std::move(err)};

    // The only string set, a chat text, comes from the UTF-16 decoder, which always yields valid
    // UTF-8, so encoding cannot fail.
    Bytes out(env->ByteSizeLong());
    env->SerializeWithCachedSizesToArray(out.data());
    return {std::move(out), Error{}};
}

}  // namespace

std::pair<Bytes, Error> Transform(ByteView src, int tranformType) {
    switch (tranformType) {
        case ProtobufToRawBuf:
            return clientToServer(src);
        case RawBufToProtobuf:
            return serverToClient(src);
        default:
            return {{}, {"Unknown tranformType"}};
    }
}

}  // namespace transform
