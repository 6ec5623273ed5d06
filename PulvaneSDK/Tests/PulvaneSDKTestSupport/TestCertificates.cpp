#include "PulvaneSDKTestSupport/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace pulvane::testing {
namespace {

// Lets unique_ptr release OpenSSL objects with their own free functions, so a throw from check
// part-way through still frees the keys and certificates made so far.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// Turns any OpenSSL failure into a runtime_error whose message names the failing step; no function
// here returns an error code.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Appends one X.509 v3 extension written in OpenSSL's config syntax. The context names the issuer,
// so values such as keyid can read the issuer's key identifier. The certificate keeps its own
// copy, so the temporary is freed straight away.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, issued by `issuer` (itself when null).
Certificate makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer,
                            EVP_PKEY* issuerKey, long serial, bool authority) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  X509* cert = certificate.get();
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Backdated one hour so a client clock that runs slightly behind still accepts it; it expires
  // 365 days after creation.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A null issuer makes the certificate self-signed: the issuer name, the extension context and
  // (below) the signing key all come from the certificate itself.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  // The root may sign certificates and revocation lists but gets no server usage.
  if (authority) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Copies the root's subject key identifier, which was added when the root was made, so
    // verifiers can link this certificate to its issuer.
    addExtension(cert, signer, NID_authority_key_identifier, "keyid");
  }
  check(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "X509_sign");
  return certificate;
}

// Runs `write` into a memory BIO and copies out whatever it wrote; `write` must return 1 on
// success, as OpenSSL's PEM writers do, or check throws.
template <typename Write>
std::string pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio) == 1, "PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

TestCertificates make(const char* authorityName) {
  // Fresh keys on every call, so the shared and untrusted sets never have a key in common.
  Key authorityKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  check(authorityKey && serverKey, "EVP_EC_gen");
  const auto authority =
      makeCertificate(authorityKey.get(), authorityName, nullptr, nullptr, 1, true);
  const auto server =
      makeCertificate(serverKey.get(), "127.0.0.1", authority.get(), authorityKey.get(), 2, false);
  TestCertificates certificates;
  certificates.authorityPEM =
      pem([&](BIO* bio) { return PEM_write_bio_X509(bio, authority.get()); });
  certificates.serverCertificatePEM =
      pem([&](BIO* bio) { return PEM_write_bio_X509(bio, server.get()); });
  // The private key is written unencrypted (no cipher, no passphrase) so a TLS server can load it
  // without a password.
  certificates.serverKeyPEM = pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return certificates;
}

}  // namespace

// A function-local static is built once even when threads race, and kept until exit; if make
// throws, it stays unbuilt and the next call tries again.
const TestCertificates& TestCertificates::shared() {
  static const TestCertificates certificates = make("Push Service Double Test Root");
  return certificates;
}

const TestCertificates& TestCertificates::untrusted() {
  static const TestCertificates certificates = make("Untrusted Test Root");
  return certificates;
}

}  // namespace pulvane::testing
