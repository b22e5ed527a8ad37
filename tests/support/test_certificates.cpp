/*
 * Builds a small certificate chain by running openssl once for each step, every step reading files
 * that earlier ones left in the folder. The CA key and certificate come first, then the server's
 * key, request and extensions file, which the CA signs into the server certificate. The
 * self-signed pair stands apart from that chain. A failed step throws at once and leaves the files
 * made so far.
 */
#include "test_certificates.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "service_process.h"

namespace snibo::testing {

namespace {

namespace fs = std::filesystem;

// Clients that connect by IP address match it against the IP entries, not the DNS name, so both
// loopback addresses are listed.
constexpr const char* kNames = "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost";
constexpr const char* kDays = "3";

// Runs `openssl ARGS...`; throws naming the step when it cannot start or does not
// end with status 0.
void Openssl(const std::string& step, const std::vector<std::string>& args) {
  Finished run;
  try {
    run = RunToEnd("/usr/bin/openssl", args);
  } catch (const std::exception& e) {
    throw std::runtime_error(step + ": " + e.what());
  }
  if (run.exit_code != 0) throw std::runtime_error(step + ": openssl failed: " + run.out + run.err);
}

void NewKey(const std::string& step, const fs::path& key) {
  Openssl(step, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key.string()});
}

}  // namespace

TestCertificates MakeTestCertificates(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw std::runtime_error("create " + folder.string() + ": " + error.message());
  TestCertificates made{folder / "ca.pem",          folder / "server.pem",     folder / "server.key",
                        folder / "self-signed.pem", folder / "self-signed.key"};
  // The CA key, request and extensions file stay in the folder, but the result does not name them.
  const fs::path ca_key = folder / "ca.key";
  const fs::path request = folder / "server.csr";
  const fs::path extensions = folder / "server.ext";

  NewKey("make the CA key", ca_key);
  // CA:TRUE and keyCertSign are what let a verifier accept this certificate as the issuer of
  // another.
  Openssl("make the CA certificate",
          {"req", "-x509", "-new", "-key", ca_key.string(), "-sha256", "-days", kDays, "-subj", "/CN=Snibo test CA",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out",
           made.ca_cert.string()});

  NewKey("make the server key", made.server_key);
  Openssl("make the server certificate request",
          {"req", "-new", "-key", made.server_key.string(), "-subj", "/CN=localhost", "-out", request.string()});
  {
    // The signing step takes its extensions from this file; `openssl x509 -req` does not copy them
    // from the request by default.
    std::ofstream ext(extensions);
    ext << kNames << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
    // Flushed and checked here, since a short write would otherwise show up only in the signed
    // certificate.
    if (!ext.flush()) throw std::runtime_error("write " + extensions.string());
  }
  Openssl("sign the server certificate with the CA",
          {"x509", "-req", "-in", request.string(), "-CA", made.ca_cert.string(), "-CAkey", ca_key.string(),
           "-CAcreateserial", "-CAserial", (folder / "ca.srl").string(), "-sha256", "-days", kDays, "-extfile",
           extensions.string(), "-out", made.server_cert.string()});

  NewKey("make the self-signed key", made.self_signed_key);
  // Here req signs with the same key it certifies, so the extensions can be given directly with
  // -addext.
  Openssl("make the self-signed certificate",
          {"req", "-x509", "-new", "-key", made.self_signed_key.string(), "-sha256", "-days", kDays, "-subj",
           "/CN=localhost", "-addext", kNames, "-addext", "basicConstraints=critical,CA:FALSE", "-out",
           made.self_signed_cert.string()});
  return made;
}

}  // namespace snibo::testing
