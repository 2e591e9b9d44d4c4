/*
 * Runs the client side of a TLS session on OpenSSL without a socket; the caller carries the bytes.
 * input() fills one memory buffer with ciphertext from the server, and handshake() and read()
 * consume it. What the session wants to send gathers in a second buffer until takeOutput() empties
 * it, so that call belongs after each step that may produce output. Since stale entries in
 * OpenSSL's error queue can distort SSL_get_error, the queue is cleared before each session step.
 */
#include "tests/support/memory_tls_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

namespace testsupport {
namespace {

// Takes the errors off the queue, oldest first, so a second call straight after returns an empty
// string.
std::string queuedErrors() {
    std::string out;
    while (const unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof(text));
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out;
}

// OpenSSL takes lengths as int, and a larger size could turn negative in the cast. Callers loop to
// cover the rest.
int clampedSize(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

}  // namespace

// Returns a client and an empty error, or a null client and the reason. On failure the half-built
// client is destroyed with whatever it already holds.
std::pair<std::unique_ptr<MemoryTlsClient>, transform::Error> MemoryTlsClient::make(
    const std::string& caFile, const std::string& ip, const std::string& serverName) {
    ERR_clear_error();
    std::unique_ptr<MemoryTlsClient> c(new MemoryTlsClient());
    const auto fail = [&](const std::string& what) {
        return std::pair{std::unique_ptr<MemoryTlsClient>(),
                         transform::Error{"TLS settings: " + what + ": " + queuedErrors()}};
    };
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    if (c->ctx_ == nullptr) return fail("no context");
    if (SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION) != 1) return fail("TLS 1.2");
    if (SSL_CTX_load_verify_locations(c->ctx_, caFile.c_str(), nullptr) != 1) {
        return fail("the CA file " + caFile);
    }
    c->ssl_ = SSL_new(c->ctx_);
    if (c->ssl_ == nullptr) return fail("no session");
    // Without this a client completes the handshake even when the certificate does not verify
    // against the CA file.
    SSL_set_verify(c->ssl_, SSL_VERIFY_PEER, nullptr);
    // The certificate must name this address. The server name below is only sent to the server and
    // is not matched against the certificate.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl_), ip.c_str()) != 1) {
        return fail("the address " + ip);
    }
    if (SSL_set_tlsext_host_name(c->ssl_, serverName.c_str()) != 1) {
        return fail("the server name " + serverName);
    }
    // An empty memory buffer reports "try again" instead of end of stream, which is how missing
    // input becomes NeedsInput.
    c->in_ = BIO_new(BIO_s_mem());
    c->out_ = BIO_new(BIO_s_mem());
    // The destructor does not free the buffers, so until the session owns them they must be freed
    // here.
    if (c->in_ == nullptr || c->out_ == nullptr) {
        BIO_free(c->in_);
        BIO_free(c->out_);
        c->in_ = c->out_ = nullptr;
        return fail("no memory buffers");
    }
    SSL_set_bio(c->ssl_, c->in_, c->out_);  // the session owns them from here on
    SSL_set_connect_state(c->ssl_);
    return {std::move(c), transform::Error{}};
}

// Freeing the session frees its two buffers too. Both calls accept null, as after an early failure
// in make().
MemoryTlsClient::~MemoryTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

// Uses up the error queue, so it has to run before anything clears it. A failed certificate check
// adds its own reason in brackets.
std::string MemoryTlsClient::describeFailure(int sslError) const {
    std::string text = queuedErrors();
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK)
        text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    if (text.empty()) text = sslError == SSL_ERROR_SYSCALL ? "the stream broke" : "TLS error";
    return text;
}

// Takes one step without blocking. On NeedsInput the caller sends takeOutput(), feeds the reply to
// input() and calls again; error is set only on Failed.
MemoryTlsClient::Progress MemoryTlsClient::handshake(std::string& error) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return Progress::Done;
    const int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ) return Progress::NeedsInput;
    if (e == SSL_ERROR_ZERO_RETURN) return Progress::Closed;
    error = describeFailure(e);
    return Progress::Failed;
}

void MemoryTlsClient::input(transform::ByteView ciphertext) {
    // A memory buffer grows to take whatever it is given.
    std::size_t done = 0;
    while (done < ciphertext.size()) {
        const int n =
            BIO_write(in_, ciphertext.data() + done, clampedSize(ciphertext.size() - done));
        // Without progress the loop would never end.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

// Appends to plaintext until the session has no more to give. With one record waiting, the first
// call returns Done and the next NeedsInput.
MemoryTlsClient::Progress MemoryTlsClient::read(transform::Bytes& plaintext, std::string& error) {
    bool got = false;
    while (true) {
        std::uint8_t buf[16384];
        ERR_clear_error();
        const int n = SSL_read(ssl_, buf, sizeof(buf));
        if (n > 0) {
            plaintext.insert(plaintext.end(), buf, buf + n);
            got = true;
            continue;
        }
        // A broken stream or protocol error is reported at once, even if this call has already
        // appended data.
        const int e = SSL_get_error(ssl_, n);
        // What came before the server's close_notify is delivered first; the end comes next time.
        if (got && e != SSL_ERROR_SSL && e != SSL_ERROR_SYSCALL) return Progress::Done;
        if (e == SSL_ERROR_WANT_READ) return Progress::NeedsInput;
        if (e == SSL_ERROR_ZERO_RETURN) return Progress::Closed;
        error = describeFailure(e);
        return Progress::Failed;
    }
}

transform::Error MemoryTlsClient::write(transform::ByteView plaintext) {
    std::size_t done = 0;
    while (done < plaintext.size()) {
        ERR_clear_error();
        const int n =
            SSL_write(ssl_, plaintext.data() + done, clampedSize(plaintext.size() - done));
        // Being asked to wait counts as failure too, so the handshake has to be done before
        // writing.
        if (n <= 0) return {"TLS write: " + describeFailure(SSL_get_error(ssl_, n))};
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Queues the closing alert without waiting for the server's; takeOutput() must still fetch it.
void MemoryTlsClient::closeNotify() {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

transform::Bytes MemoryTlsClient::takeOutput() {
    transform::Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    std::size_t done = 0;
    while (done < out.size()) {
        const int n = BIO_read(out_, out.data() + done, clampedSize(out.size() - done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Cuts off the zero bytes left if reading stopped early.
    out.resize(done);
    return out;
}

}  // namespace testsupport
