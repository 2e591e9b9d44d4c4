// The client side of a TLS session whose records pass through memory instead of a socket: the
// caller hands it the bytes that came from the server and sends on, in order, the bytes it
// produces. A client that moves its bytes itself keeps its own hold on the socket, its timeouts
// and its way of sending. The server's certificate must verify against a CA file and name an IP
// address; TLS 1.2 and 1.3 only.
//
// For one thread. Not copyable or movable.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "Nimbrel/transform/bytes.hpp"

struct bio_st;
struct ssl_ctx_st;
struct ssl_st;

namespace testsupport {

class MemoryTlsClient {
public:
    // `serverName` is offered in the handshake (SNI); `ip` is what the certificate must name.
    static std::pair<std::unique_ptr<MemoryTlsClient>, transform::Error> make(
        const std::string& caFile, const std::string& ip, const std::string& serverName);

    ~MemoryTlsClient();
    MemoryTlsClient(const MemoryTlsClient&) = delete;
    MemoryTlsClient& operator=(const MemoryTlsClient&) = delete;

    enum class Progress {
        Done,        // the handshake is complete; for read(): plaintext was added
        NeedsInput,  // nothing more until more bytes from the server come in
        Closed,      // the server's close_notify
        Failed,      // `error` says why
    };

    // Goes on with the handshake as far as the input so far allows.
    Progress handshake(std::string& error);

    // Bytes that came from the server.
    void input(transform::ByteView ciphertext);

    // Decrypts every whole record of the input, appending the plaintext.
    Progress read(transform::Bytes& plaintext, std::string& error);

    // Encrypts `plaintext` into records behind those made before.
    transform::Error write(transform::ByteView plaintext);

    // The alert that ends this side's stream.
    void closeNotify();

    // The bytes made since the last call, to go to the server in this order: records, and the
    // handshake's messages.
    transform::Bytes takeOutput();

private:
    MemoryTlsClient() = default;

    // The error queue's reasons, with the certificate check's result when it failed.
    std::string describeFailure(int sslError) const;

    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
    // Both owned by ssl_: what came in, what is to go out.
    bio_st* in_ = nullptr;
    bio_st* out_ = nullptr;
};

}  // namespace testsupport
