/*
 * Builds a small set of keys and certificates by running openssl once per step and waiting for
 * each to end. The order matters, since each step reads files that earlier ones wrote: a key comes
 * before its certificate or request, and the CA pair before the server certificate it signs. A
 * failed step throws and leaves the files made so far in the folder.
 */
#include "test_certificates.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace snibo::testing {

namespace {

namespace fs = std::filesystem;

// Clients that connect by address check the IP entries, not the DNS name, so both kinds are
// listed.
constexpr const char* kNames = "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost";
constexpr const char* kDays = "3";

// Runs `openssl ARGS...`, its output gathered; throws naming the step when it cannot
// start or does not end with status 0.
void Openssl(const std::string& step, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // null ends the list.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error(step + ": no pipe: " + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Errors share the pipe with normal output, so the exception can quote them.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop would never see end of file.
  close(out[1]);
  std::string said;
  if (rc == 0) {
    // Output is drained before waitpid; the other way round, openssl could block on a full pipe
    // while the parent waits for it.
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // posix_spawnp returns its error code, so the message uses rc and not errno.
  if (rc != 0) throw std::runtime_error(step + ": cannot run openssl: " + std::strerror(rc));
  int status = 0;
  // A signal may interrupt the wait, which is then repeated so the child is still reaped and
  // status is set.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(step + ": openssl failed: " + said);
  }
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
  const fs::path ca_key = folder / "ca.key";
  const fs::path request = folder / "server.csr";
  const fs::path extensions = folder / "server.ext";

  NewKey("make the CA key", ca_key);
  Openssl("make the CA certificate",
          {"req", "-x509", "-new", "-key", ca_key.string(), "-sha256", "-days", kDays, "-subj", "/CN=Snibo test CA",
           "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out",
           made.ca_cert.string()});

  NewKey("make the server key", made.server_key);
  Openssl("make the server certificate request",
          {"req", "-new", "-key", made.server_key.string(), "-subj", "/CN=localhost", "-out", request.string()});
  {
    // The names go into a file of their own because x509 -req does not by default copy extensions
    // from the request. The inner block closes it before openssl reads it.
    std::ofstream ext(extensions);
    ext << kNames << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
        << "extendedKeyUsage=serverAuth\n";
    // Flushing here brings a write error to light before the signing step.
    if (!ext.flush()) throw std::runtime_error("write " + extensions.string());
  }
  Openssl("sign the server certificate with the CA",
          {"x509", "-req", "-in", request.string(), "-CA", made.ca_cert.string(), "-CAkey", ca_key.string(),
           "-CAcreateserial", "-CAserial", (folder / "ca.srl").string(), "-sha256", "-days", kDays, "-extfile",
           extensions.string(), "-out", made.server_cert.string()});

  NewKey("make the self-signed key", made.self_signed_key);
  // With -x509, req signs with the given key itself, so neither a request nor the CA is involved.
  Openssl("make the self-signed certificate",
          {"req", "-x509", "-new", "-key", made.self_signed_key.string(), "-sha256", "-days", kDays, "-subj",
           "/CN=localhost", "-addext", kNames, "-addext", "basicConstraints=critical,CA:FALSE", "-out",
           made.self_signed_cert.string()});
  return made;
}

}  // namespace snibo::testing
