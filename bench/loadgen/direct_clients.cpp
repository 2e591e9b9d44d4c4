/*
 * Encodes joins by copying one prebuilt frame per client and patching its gameid, and decodes
 * chats from reassembled frames.
 */
#include "bench/loadgen/direct_clients.hpp"

namespace loadgen {

void DirectCodec::appendJoin(Bytes& out, std::uint32_t gameid) {
    const std::size_t at = out.size();
    out.insert(out.end(), template_.begin(), template_.end());
    // `out` may hold earlier joins, so only the copy just appended is patched. The span is made
    // after the insert, which can move the buffer.
    setJoinGameid(std::span<std::uint8_t>(out).subspan(at, template_.size()), gameid);
}

Error DirectCodec::feed(ByteView in, std::vector<Chat>& out) {
    while (true) {
        auto [frame, err] = reassembler_.next(in);
        // An empty frame without an error means that `in` holds no further complete frame.
        if (err || frame.empty()) return err;
        if (Error e = readChatFrame(frame, out.emplace_back())) return e;
    }
}

std::pair<std::unique_ptr<ClientCodec>, Error> makeDirectCodec(std::uint32_t clientId) {
    auto [frame, err] = joinFrameTemplate(clientId);
    if (err) return {nullptr, err};
    return {std::make_unique<DirectCodec>(std::move(frame)), Error{}};
}

}  // namespace loadgen
