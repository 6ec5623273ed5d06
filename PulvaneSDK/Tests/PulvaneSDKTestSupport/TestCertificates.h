// A certificate authority and a server certificate for 127.0.0.1 and "localhost", made with
// OpenSSL when first asked for and kept for the process: tests serve TLS with them and trust the
// authority, without files or downloads.
#pragma once

#include <string>

namespace pulvane::testing {

struct TestCertificates {
  std::string authorityPEM;          // the root to trust
  std::string serverCertificatePEM;  // signed by the root
  std::string serverKeyPEM;

  static const TestCertificates& shared();
  // A second, unrelated authority and server certificate: a server that nobody trusts.
  static const TestCertificates& untrusted();
};

}  // namespace pulvane::testing
