// The client's side of a session that can be resumed, as a page runs it, over a WsClient through
// a front: it offers the resume subprotocol, keeps the token and the bridge's name its greeting
// gave, counts the binary messages it has received, and keeps every one it has sent so that it
// can send again those the bridge says it never got. A resume reconnects with ?bridge=NAME.
//
// For one thread. Not copyable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"
#include "tests/support/ws_client.hpp"

namespace integration {

inline constexpr const char* RESUME_SUBPROTOCOL = "halvane.resume.v1";

// The string or the whole number that `key` has in a flat JSON object of the bridge's making;
// nothing when it has none.
std::optional<std::string> jsonString(std::string_view object, std::string_view key);
std::optional<std::uint64_t> jsonCount(std::string_view object, std::string_view key);

class ResumableClient {
public:
    // Over TLS, trusting the certificates of `caFile`.
    explicit ResumableClient(std::string caFile);
    ResumableClient(const ResumableClient&) = delete;
    ResumableClient& operator=(const ResumableClient&) = delete;

    // A new session through the front on `port` at `path`: `first` as its first message, then
    // the greeting read. Fails when the subprotocol was not selected or the greeting is not one.
    transform::Error start(std::uint16_t port, const std::string& path, transform::ByteView first,
                           std::chrono::milliseconds timeout);

    // A binary message, kept for a resume.
    transform::Error send(transform::ByteView envelope, std::chrono::milliseconds timeout);

    // The next message, which must be binary: counted. A text message is an Error.
    testsupport::WsRead read(std::chrono::milliseconds timeout);

    // The connection ends without a close frame, as when the network goes away.
    void cut() { ws_.drop(); }

    // Takes the session back through the front on `port`, at the bridge named `bridge` (the
    // greeting's, unless a test names another), and sends again what the bridge's answer says it
    // missed. The close code of a refusal in `refusal` (0: resumed); the error of anything else.
    transform::Error resume(std::uint16_t port, const std::string& bridge, std::uint16_t& refusal,
                            std::chrono::milliseconds timeout);

    const std::string& bridge() const { return bridge_; }  // the name the greeting gave
    std::uint64_t received() const { return received_; }
    const std::vector<transform::Bytes>& sent() const { return sent_; }

private:
    // Connects with the subprotocol offered; fails unless it was selected.
    transform::Error connect(std::uint16_t port, const std::string& path,
                             std::chrono::milliseconds timeout);

    testsupport::WsClient ws_;
    std::string token_;
    std::string bridge_;
    std::uint64_t received_ = 0;
    std::vector<transform::Bytes> sent_;
};

}  // namespace integration
