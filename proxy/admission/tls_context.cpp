#include "proxy/admission/tls_context.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509err.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace proxy {
namespace ssl = boost::asio::ssl;

namespace {

// PEM files of a certificate chain or a key are a few KB; anything far larger is not one.
constexpr long MAX_PEM_BYTES = 1 << 20;

// The file's bytes, or false with `error` naming the file and the reason.
bool readPem(const std::string& path, const char* what, std::string& out, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = std::string(what) + " " + path + ": " + std::strerror(errno);
        return false;
    }
    out.clear();
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
        out.append(chunk, n);
        if (out.size() > static_cast<std::size_t>(MAX_PEM_BYTES)) {
            std::fclose(f);
            error = std::string(what) + " " + path + ": larger than a PEM file can be";
            return false;
        }
    }
    const bool failed = std::ferror(f) != 0;
    const int saved = errno;
    std::fclose(f);
    if (failed) {
        error = std::string(what) + " " + path + ": " + std::strerror(saved);
        return false;
    }
    return true;
}

// For TLS 1.2, only suites with an ephemeral key exchange (a recorded session stays secret when
// the key leaks later) and an AEAD cipher (no CBC, whose padding has been attacked again and
// again), for either kind of certificate key. TLS 1.3 has only such suites; its list is left as
// the library has it.
constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The key exchanges, fastest first: with server preference on, a TLS 1.2 client gets the first
// one it offers of these, and a TLS 1.3 one whose key share names none of them is asked for the
// first it supports. Set here rather than left to the machine's TLS configuration, which may put
// a group first that costs a handshake several times as much, and a session more memory.
constexpr const char* KEY_EXCHANGE_GROUPS = "X25519:P-256:P-384:P-521";

// A key that needs a passphrase would otherwise have the library ask for one on the terminal,
// holding the event loop (and every signal behind it) until someone types; no passphrase is
// given, so the load fails at once, and `asked` says why.
int refusePassphrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

// refusePassphrase on `context` while the files load. Taken off again on every way out: the
// context outlives the flag, and Asio's context deletes any callback data left on it as its own.
class PassphraseRefused {
public:
    PassphraseRefused(SSL_CTX* context, bool& asked) : context_(context) {
        SSL_CTX_set_default_passwd_cb(context_, refusePassphrase);
        SSL_CTX_set_default_passwd_cb_userdata(context_, &asked);
    }
    ~PassphraseRefused() {
        SSL_CTX_set_default_passwd_cb(context_, nullptr);
        SSL_CTX_set_default_passwd_cb_userdata(context_, nullptr);
    }
    PassphraseRefused(const PassphraseRefused&) = delete;
    PassphraseRefused& operator=(const PassphraseRefused&) = delete;

private:
    SSL_CTX* context_;
};

// OpenSSL's reason for a failure; its error queue is emptied, so that nothing of it is left to
// a later operation on this thread.
std::string sslReason(const boost::system::error_code& ec) {
    ERR_clear_error();
    return ec.message();
}

}  // namespace

std::shared_ptr<ssl::context> loadTlsContext(const TlsFiles& files, std::string& error) {
    std::string certificate;
    std::string key;
    if (!readPem(files.certificate, "certificate", certificate, error)) return nullptr;
    if (!readPem(files.privateKey, "private key", key, error)) return nullptr;

    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    bool passphraseAsked = false;
    const PassphraseRefused refused(native, passphraseAsked);
    // TLS 1.2 and 1.3 only; no compression; no renegotiation, which a client could ask for
    // again and again at the bridge's expense.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                         SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(native, TLS12_CIPHERS) != 1) {
        ERR_clear_error();
        error = "TLS: the library offers none of the TLS 1.2 cipher suites " +
                std::string(TLS12_CIPHERS);
        OPENSSL_cleanse(key.data(), key.size());
        return nullptr;
    }
    // One resumption ticket per TLS 1.3 handshake, not the library's two: a browser keeps one a
    // connection, and each costs the handshake about 7 % more CPU.
    SSL_CTX_set_num_tickets(native, 1);
    if (SSL_CTX_set1_groups_list(native, KEY_EXCHANGE_GROUPS) != 1) {
        ERR_clear_error();
        error = "TLS: the library offers none of the key exchanges " +
                std::string(KEY_EXCHANGE_GROUPS);
        OPENSSL_cleanse(key.data(), key.size());
        return nullptr;
    }
    boost::system::error_code ec;
    context->use_certificate_chain(boost::asio::buffer(certificate), ec);
    if (ec) {
        error = "certificate " + files.certificate + ": not a PEM certificate chain (" +
                sslReason(ec) + ")";
        OPENSSL_cleanse(key.data(), key.size());
        return nullptr;
    }
    context->use_private_key(boost::asio::buffer(key), ssl::context::pem, ec);
    OPENSSL_cleanse(key.data(), key.size());
    if (ec && passphraseAsked) {
        ERR_clear_error();
        error = "private key " + files.privateKey +
                ": encrypted with a passphrase, which the bridge does not ask for (store the "
                "key unencrypted, readable by the bridge's user alone)";
        return nullptr;
    }
    if (ec &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH) {
        ERR_clear_error();
        error = "private key " + files.privateKey + ": does not match the certificate " +
                files.certificate;
        return nullptr;
    }
    if (ec) {
        error =
            "private key " + files.privateKey + ": not a PEM private key (" + sslReason(ec) + ")";
        return nullptr;
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        error = "private key " + files.privateKey + ": does not match the certificate " +
                files.certificate;
        return nullptr;
    }
    return context;
}

std::string keyExposure(const std::string& keyPath) {
    struct stat st {};
    if (::stat(keyPath.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "TLS key " + keyPath + " is readable by every user (mode " + mode + "): chmod 600 it";
}

std::shared_ptr<ssl::context> TlsSetting::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::string TlsSetting::reload() {
    std::string error;
    std::shared_ptr<ssl::context> loaded = loadTlsContext(files_, error);
    if (!loaded) return error;
    std::lock_guard lock(mutex_);
    current_ = std::move(loaded);
    return {};
}

}  // namespace proxy
