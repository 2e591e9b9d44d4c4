/*
 * Keeps one wait for SIGHUP pending on the given loop; each signal reloads the TLS setting in
 * place and logs the outcome.
 */
#include "proxy/process/certificate_reload.hpp"

#include <csignal>

#include "proxy/log.hpp"

namespace proxy {

CertificateReload::CertificateReload(boost::asio::io_context& loop, TlsSetting* tls)
    : signals_(loop, SIGHUP), tls_(tls) {
    wait();
}

void CertificateReload::wait() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (tls_ == nullptr) {
            LOG("SIGHUP received: no TLS certificate to reload");
        } else if (const std::string error = tls_->reload(); !error.empty()) {
            LOG("SIGHUP received: keeping the TLS certificate in use;", error);
        } else {
            LOG("SIGHUP received: TLS certificate", tls_->files().certificate, "and key",
                tls_->files().privateKey, "reloaded for new connections");
        }
        // Looked at after a failed reload too.
        if (tls_ != nullptr) {
            if (const std::string exposed = keyExposure(tls_->files().privateKey);
                !exposed.empty()) {
                LOG_WARNING(exposed);
            }
        }
        // One async_wait takes one signal, so without this call a second SIGHUP would be caught
        // and never acted on.
        wait();
    });
}

}  // namespace proxy
