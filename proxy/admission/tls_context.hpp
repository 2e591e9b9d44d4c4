// The bridge's TLS setting: the certificate chain and private key it serves wss:// with, loaded
// from PEM files at start and again on SIGHUP. A reload that fails leaves the setting as it was.
// Each new handshake takes the setting in force at that moment; a connection keeps the one it
// began with.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace proxy {

struct TlsFiles {
    std::string certificate;  // PEM: the certificate, then any intermediates
    std::string privateKey;   // PEM
};

// A server context of TLS 1.2 and 1.3 serving `files`; null with `error` saying what failed. TLS
// 1.2 gets forward-secret AEAD suites only. A key that needs a passphrase fails to load: the
// bridge has none to give, and asks no one.
std::shared_ptr<boost::asio::ssl::context> loadTlsContext(const TlsFiles& files,
                                                          std::string& error);

// A warning for a key file that every user of the machine may read, naming it and its mode;
// empty when others may not (or the file is gone: loading it says so). The bridge serves with
// such a key all the same, since refusing would take the service down over a mode a chmod fixes.
std::string keyExposure(const std::string& keyPath);

class TlsSetting {
public:
    TlsSetting(TlsFiles files, std::shared_ptr<boost::asio::ssl::context> loaded)
        : files_(std::move(files)), current_(std::move(loaded)) {}

    // Called from any event loop, for a new connection.
    std::shared_ptr<boost::asio::ssl::context> current() const;

    // Loads the files again: empty on success, else what failed (the old setting stays).
    std::string reload();

    const TlsFiles& files() const { return files_; }

private:
    TlsFiles files_;
    mutable std::mutex mutex_;
    std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace proxy
