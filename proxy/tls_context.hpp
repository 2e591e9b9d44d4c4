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

// A server context of TLS 1.2 and 1.3 serving `files`; null with `error` saying what failed.
std::shared_ptr<boost::asio::ssl::context> loadTlsContext(const TlsFiles& files,
                                                          std::string& error);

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
