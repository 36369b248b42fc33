#pragma once

#include <string>

// Certificates for tests that talk TLS to peers on this machine. Everything is made
// in memory once per process, so no key material ever lives in the repository.
namespace testsupport {

struct KeyPair {
    std::string cert_pem;
    std::string key_pem;
};

struct TestPki {
    std::string ca_cert_pem; // a per-run CA
    KeyPair localhost;       // signed by the CA; SAN DNS:localhost, IP:127.0.0.1
    KeyPair wrong_host;      // signed by the CA; SAN DNS:wrong.invalid only
    KeyPair untrusted;       // self-signed, SAN localhost/127.0.0.1, not from the CA
};

// Generated once per process with the OpenSSL API; thread-safe.
const TestPki &test_pki();

// Writes ca.pem, localhost.pem, localhost.key, wrong_host.pem, wrong_host.key,
// untrusted.pem and untrusted.key into dir (created if missing); returns dir.
// Throws std::runtime_error when a file cannot be written.
std::string write_test_pki(const std::string &dir);

} // namespace testsupport
