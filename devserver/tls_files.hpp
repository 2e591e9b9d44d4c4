// Throw-away certificates for the tests and benchmarks of TLS: a fresh key (EC P-256 unless asked
// for RSA) and a self-signed certificate for it, made by the system's `openssl` command. The
// certificate names localhost, as its common name and as a DNS name, and 127.0.0.1 as an IP
// address, so a client may check either; it is valid from now for two days. Being self-signed, it
// is also the CA file that a client verifies the server against. Each call makes a new key: a
// certificate made later does not verify a server that still presents an earlier one.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "Nimbrel/transform/bytes.hpp"

namespace devserver {

struct TlsFiles {
    std::string certFile;  // PEM
    std::string keyFile;   // PEM, not encrypted
};

// The kind of key a certificate is made for: it decides which TLS 1.2 suites can serve it.
enum class KeyKind { EcP256, Rsa2048 };

// Writes NAME.crt and NAME.key into `directory`, replacing files of those names. The tool's own
// output is kept out of the caller's; when it fails, its error output is the error's text.
std::pair<TlsFiles, transform::Error> makeSelfSignedCertificate(const std::string& directory,
                                                                std::string_view name = "server",
                                                                KeyKind kind = KeyKind::EcP256);

// Writes the key of `keyFile` to `encryptedFile` as PEM encrypted with `passphrase` (AES-256), as
// an operator might keep a key at rest.
transform::Error encryptKey(const std::string& keyFile, const std::string& encryptedFile,
                            std::string_view passphrase);

}  // namespace devserver
