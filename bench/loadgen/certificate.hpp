// A throw-away server certificate for a run over wss://: a fresh P-256 key and a self-signed
// certificate for it, made by the system's `openssl` command as a child process. It names
// localhost (common name and DNS name) and 127.0.0.1, and is valid from now for two days. Being
// self-signed, the certificate is also all that a client needs to verify the bridge.
#pragma once

#include <string>
#include <utility>

#include "Nimbrel/transform/bytes.hpp"

namespace loadgen {

using transform::Error;

struct CertificateFiles {
    std::string certificate;  // PEM
    std::string privateKey;   // PEM, not encrypted
};

// Writes server.crt and server.key into `directory`. The tool's own output is kept out of the
// run's; when it fails, what it wrote to standard error is the error's text.
std::pair<CertificateFiles, Error> makeSelfSignedCertificate(const std::string& directory);

}  // namespace loadgen
