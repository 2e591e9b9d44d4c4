// What the runs over wss:// need, made once at the start and gone at the end: a temporary
// directory holding a fresh key and its certificate, which every bridge of the wss route is
// started with, and the client side that trusts that certificate alone.
#pragma once

#include <memory>
#include <utility>

#include "bench/loadgen/tls_client.hpp"
#include "devserver/temp_dir.hpp"
#include "devserver/tls_files.hpp"

namespace loadgen {

struct TlsSetup {
    devserver::TempDir directory;  // removed, key and all, with the setup
    devserver::TlsFiles files;
    std::unique_ptr<TlsClient> client;
};

std::pair<std::unique_ptr<TlsSetup>, Error> makeTlsSetup(TlsVersion version);

}  // namespace loadgen
