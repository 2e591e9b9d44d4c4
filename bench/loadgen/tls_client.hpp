// The client side of wss://: one OpenSSL context for every client of a run, which trusts only the
// certificate the bridge was started with and checks that it names localhost, and a record of
// the protocol version, cipher and key exchange that the handshakes settled on, for the report.
//
// Every client makes a full handshake: none offers a session from an earlier one, so a figure
// per session opened is that of a full handshake.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"
#include "bench/loadgen/client_transport.hpp"
#include "bench/loadgen/options.hpp"

namespace loadgen {

using transform::Error;

// OpenSSL's reason for the last failure on this thread, after `what`; its error queue emptied so
// that nothing of it is left to a later operation.
std::string sslReason(const char* what);

// "TLSv1.3, TLS_AES_256_GCM_SHA384, key exchange X25519": what a completed handshake settled on.
std::string settledOn(SSL* ssl);

class TlsClient {
public:
    // Trusts `certificateFile` (PEM) alone and speaks `version` only.
    static std::pair<std::unique_ptr<TlsClient>, Error> make(const std::string& certificateFile,
                                                             TlsVersion version);

    // Shared with every client's connection, as the bridge's transport holds its context.
    const std::shared_ptr<net::ssl::context>& context() const { return context_; }

    // Before the handshake: the name the client asks for and expects the certificate to carry.
    Error prepare(ClientTransport::TlsStream& stream);
    Error prepare(SSL* ssl);

    // After a handshake: notes what it settled on. Safe from any thread.
    void record(ClientTransport::TlsStream& stream);

    // "TLSv1.3, TLS_AES_256_GCM_SHA384, key exchange X25519": each combination that a handshake
    // settled on, once.
    std::vector<std::string> negotiated() const;

private:
    TlsClient()
        : context_(std::make_shared<net::ssl::context>(net::ssl::context::tls_client)) {}

    std::shared_ptr<net::ssl::context> context_;
    mutable std::mutex mutex_;
    std::set<std::string> negotiated_;
};

}  // namespace loadgen
