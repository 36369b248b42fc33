/*
 * Makes a small certificate authority and three server key pairs in memory with OpenSSL, and can
 * write them out as PEM files. The first call of test_pki() runs generate(), and later calls share
 * its result, so servers and clients in one process agree on the CA. The CA comes first, since two
 * of the leaf certificates are signed with its key; that key is dropped when generation ends and
 * only the CA certificate is kept. A failed step that goes through check() becomes a
 * std::runtime_error.
 */
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

// These deleters let unique_ptr release OpenSSL objects when check() throws halfway through.
struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO *p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char *what) {
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

PkeyPtr make_key() {
    // P-256 keys are quick to make, which keeps every test start fast.
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation failed");
    return key;
}

void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The key identifier extensions are worked out from these two certificates, so the subject's
    // public key must be set before add_ext() is called.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "bad certificate extension");
    const int ok = X509_add_ext(cert, ext, -1);
    // X509_add_ext() stores a copy, so this one is freed either way, and before the check can
    // throw.
    X509_EXTENSION_free(ext);
    check(ok == 1, "cannot add certificate extension");
}

// issuer/issuer_key null: self-signed.
X509Ptr make_cert(EVP_PKEY *key, const char *common_name, bool is_ca, const char *san, X509 *issuer,
                  EVP_PKEY *issuer_key) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new failed");
    // The encoded version counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2) == 1, "X509_set_version failed");

    unsigned char serial_bytes[16];
    check(RAND_bytes(serial_bytes, sizeof serial_bytes) == 1, "RAND_bytes failed");
    serial_bytes[0] &= 0x7f; // keep the serial positive
    BIGNUM *serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    check(serial != nullptr, "BN_bin2bn failed");
    // This points into the certificate, so the serial is filled in place and must not be freed
    // here.
    ASN1_INTEGER *asn1_serial = X509_get_serialNumber(cert.get());
    const bool serial_ok = BN_to_ASN1_INTEGER(serial, asn1_serial) != nullptr;
    BN_free(serial);
    check(serial_ok, "cannot set serial");

    // Valid from 86,400 seconds ago, which tolerates a clock that is slightly behind, until 30
    // days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey failed");

    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Brenmoor tests"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0);
    // A self-signed certificate is its own signer, so its subject name has to be complete before
    // it is copied as the issuer name.
    X509 *signer = issuer ? issuer : cert.get();
    EVP_PKEY *signer_key = issuer ? issuer_key : key;
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1,
          "X509_set_issuer_name failed");

    // The order matters: the authority identifier is taken from the signer's subject identifier,
    // and a self-signed certificate is that signer.
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (is_ca) {
        // A path length of 0 lets this CA sign leaf certificates but no further CA.
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers everything set above. X509_sign() returns
    // the signature's size, hence the test for more than 0.
    check(X509_sign(cert.get(), signer_key, EVP_sha256()) > 0, "X509_sign failed");
    return cert;
}

// The bytes belong to the BIO; the string copies them before the caller's BIO is freed.
std::string bio_text(BIO *bio) {
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string cert_pem(X509 *cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509 failed");
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY *key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and make_server() can read it without
    // a password.
    check(bio &&
              PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey failed");
    return bio_text(bio.get());
}

TestPki generate() {
    TestPki pki;
    PkeyPtr ca_key = make_key();
    X509Ptr ca = make_cert(ca_key.get(), "Brenmoor test CA", true, nullptr, nullptr, nullptr);
    pki.ca_cert_pem = cert_pem(ca.get());

    auto leaf = [&](const char *cn, const char *san, bool self_signed) {
        PkeyPtr key = make_key();
        X509Ptr cert = self_signed ? make_cert(key.get(), cn, false, san, nullptr, nullptr)
                                   : make_cert(key.get(), cn, false, san, ca.get(), ca_key.get());
        return KeyPair{cert_pem(cert.get()), key_pem(key.get())};
    };
    pki.localhost = leaf("localhost", "DNS:localhost,IP:127.0.0.1", false);
    pki.wrong_host = leaf("wrong.invalid", "DNS:wrong.invalid", false);
    // Has the same names as localhost and differs in its signer, so a client that refuses it does
    // so over trust, not the host name.
    pki.untrusted = leaf("localhost", "DNS:localhost,IP:127.0.0.1", true);
    return pki;
}

void write_file(const std::filesystem::path &path, const std::string &text, bool secret) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the test below also catches errors that show up only then.
    out.close();
    if (!out) {
        throw std::runtime_error("test PKI: cannot write " + path.string());
    }
    if (secret) {
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            std::filesystem::perm_options::replace);
    }
}

} // namespace

const TestPki &test_pki() {
    // If generate() throws, the static stays uninitialised and the next call tries again.
    static const TestPki pki = generate();
    return pki;
}

std::string write_test_pki(const std::string &dir) {
    const TestPki &pki = test_pki();
    const std::filesystem::path base(dir);
    std::filesystem::create_directories(base);
    write_file(base / "ca.pem", pki.ca_cert_pem, false);
    write_file(base / "localhost.pem", pki.localhost.cert_pem, false);
    write_file(base / "localhost.key", pki.localhost.key_pem, true);
    write_file(base / "wrong_host.pem", pki.wrong_host.cert_pem, false);
    write_file(base / "wrong_host.key", pki.wrong_host.key_pem, true);
    write_file(base / "untrusted.pem", pki.untrusted.cert_pem, false);
    write_file(base / "untrusted.key", pki.untrusted.key_pem, true);
    return dir;
}

} // namespace testsupport
