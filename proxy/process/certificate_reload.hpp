// SIGHUP: the TLS certificate and key are loaded again for new connections. A file that does not
// load keeps the ones in use; either way one log line says what happened. Without TLS the signal
// only says so, so that a service manager's reload never ends the process.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "proxy/admission/tls_context.hpp"

namespace proxy {

class CertificateReload {
public:
    CertificateReload(boost::asio::io_context& loop, TlsSetting* tls);

private:
    void wait();

    boost::asio::signal_set signals_;
    TlsSetting* tls_;
};

}  // namespace proxy
