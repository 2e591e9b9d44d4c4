/*
 * Makes the directory, the certificate inside it and the client that trusts it, in that order
 * because each step uses the one before; on failure the half-built setup is destroyed and its
 * directory goes with it.
 */
#include "bench/loadgen/tls_setup.hpp"

namespace loadgen {

std::pair<std::unique_ptr<TlsSetup>, Error> makeTlsSetup(TlsVersion version) {
    auto setup = std::make_unique<TlsSetup>();
    auto [directory, dirErr] = devserver::TempDir::make("loadgen-tls-");
    if (dirErr) return {nullptr, dirErr};
    setup->directory = std::move(directory);
    auto [files, certErr] = devserver::makeSelfSignedCertificate(setup->directory.path());
    if (certErr) return {nullptr, certErr};
    setup->files = std::move(files);
    auto [client, clientErr] = TlsClient::make(setup->files.certFile, version);
    if (clientErr) return {nullptr, clientErr};
    setup->client = std::move(client);
    return {std::move(setup), Error{}};
}

}  // namespace loadgen
