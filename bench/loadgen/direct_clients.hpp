// The direct route: a client speaks game frames to the fake game server itself, with no bridge
// and no WebSocket between them. Its figures are the ceiling that loopback and this tool allow.
#pragma once

#include <memory>
#include <utility>

#include "bench/loadgen/client_codec.hpp"

namespace loadgen {

class DirectCodec final : public ClientCodec {
public:
    explicit DirectCodec(Bytes joinTemplate) : template_(std::move(joinTemplate)) {}

    void appendJoin(Bytes& out, std::uint32_t gameid) override;
    Error feed(ByteView in, std::vector<Chat>& out) override;

private:
    Bytes template_;
    transform::FrameReassembler reassembler_;
};

std::pair<std::unique_ptr<ClientCodec>, Error> makeDirectCodec(std::uint32_t clientId);

}  // namespace loadgen
