// What the runs over wss:// need, made once at the start and gone at the end: a temporary
// directory holding a fresh key and its certificate, which every bridge of the wss route is
// started with, and the client side that trusts that certificate alone.
#pragma once

#include <memory>
#include <utility>

#include "bench/loadgen/certificate.hpp"
#include "bench/loadgen/temp_dir.hpp"
#include "bench/loadgen/tls_client.hpp"

namespace loadgen {

struct TlsSetup {
    TempDir directory;  // removed, key and all, with the setup
    CertificateFiles files;
    std::unique_ptr<TlsClient> client;
};

std::pair<std::unique_ptr<TlsSetup>, Error> makeTlsSetup(TlsVersion version);

}  // namespace loadgen
