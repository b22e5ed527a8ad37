#pragma once

// Certificates for tests that serve or fetch over TLS on loopback, made afresh with
// the openssl command: a CA of the test's own, a server certificate it signed, and
// a self-signed one for the same names.

#include <filesystem>

namespace snibo::testing {

struct TestCertificates {
  std::filesystem::path ca_cert;           // a CA of the test's own (PEM)
  std::filesystem::path server_cert;       // signed by that CA, for IP 127.0.0.1, IP ::1 and DNS localhost
  std::filesystem::path server_key;
  std::filesystem::path self_signed_cert;  // the same names, signed by nobody
  std::filesystem::path self_signed_key;
};

// Makes them in `folder` (created if missing) with the openssl command: EC P-256
// keys, unencrypted PEM, certificates good from now for three days. Throws
// std::runtime_error naming the step that failed, with what openssl said.
TestCertificates MakeTestCertificates(const std::filesystem::path& folder);

}  // namespace snibo::testing
