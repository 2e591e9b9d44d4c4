/*
 * Sets up the client end of the TLS connections and reports what they settled on. make() fixes the
 * version, key exchanges and trusted certificate on one context; prepare() sets the server's name
 * on a single connection and has to run before its handshake, record() after it. The recorded
 * descriptions are shared between threads under a mutex.
 */
#include "bench/loadgen/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace loadgen {
namespace {

// The name in the certificate the run makes (devserver/tls_files.hpp).
constexpr const char* SERVER_NAME = "localhost";

}  // namespace

// Takes the oldest error in the calling thread's OpenSSL queue and drops the rest, so a later
// failure can't report a stale reason. Call it on the thread that failed.
std::string sslReason(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "no reason given";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

std::string settledOn(SSL* ssl) {
    const char* group = SSL_group_to_name(ssl, static_cast<int>(SSL_get_negotiated_group(ssl)));
    return std::string(SSL_get_version(ssl)) + ", " + SSL_get_cipher_name(ssl) + ", key exchange " +
           (group != nullptr ? group : "unknown");
}

std::pair<std::unique_ptr<TlsClient>, Error> TlsClient::make(const std::string& certificateFile,
                                                             TlsVersion version) {
    std::unique_ptr<TlsClient> client(new TlsClient());
    SSL_CTX* native = client->context_->native_handle();
    const int wanted = version == TlsVersion::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    // Minimum and maximum are equal, so a handshake gets exactly this version or fails; it can't
    // fall back.
    if (SSL_CTX_set_min_proto_version(native, wanted) != 1 ||
        SSL_CTX_set_max_proto_version(native, wanted) != 1) {
        return {nullptr, Error{sslReason("choosing the TLS version")}};
    }
    // The key exchanges a browser offers, X25519 first, whatever this machine's TLS
    // configuration would have its clients offer.
    if (SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1) {
        return {nullptr, Error{sslReason("choosing the key exchanges")}};
    }
    boost::system::error_code ec;
    client->context_->load_verify_file(certificateFile, ec);
    if (ec) {
        // The reason is already in `ec`; entries left queued would surface in a later sslReason().
        ERR_clear_error();
        return {nullptr, Error{"trusting " + certificateFile + ": " + ec.message()}};
    }
    // Without this, a client handshake would go through even when the certificate or host name
    // check failed.
    client->context_->set_verify_mode(net::ssl::verify_peer, ec);
    if (ec) return {nullptr, Error{"asking for verification: " + ec.message()}};
    return {std::move(client), Error{}};
}

Error TlsClient::prepare(ClientTransport::TlsStream& stream) {
    return prepare(stream.native_handle());
}

Error TlsClient::prepare(SSL* ssl) {
    if (SSL_set_tlsext_host_name(ssl, SERVER_NAME) != 1) return {sslReason("server name")};
    // The line above only sends the name to the server; this one has the certificate checked
    // against it.
    if (SSL_set1_host(ssl, SERVER_NAME) != 1) return {sslReason("expected host name")};
    return {};
}

void TlsClient::record(ClientTransport::TlsStream& stream) {
    // Built before locking, so the mutex is held just for the insertion.
    std::string settled = settledOn(stream.native_handle());
    const std::lock_guard<std::mutex> lock(mutex_);
    negotiated_.insert(std::move(settled));
}

std::vector<std::string> TlsClient::negotiated() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return {negotiated_.begin(), negotiated_.end()};
}

}  // namespace loadgen
