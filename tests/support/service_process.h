#pragma once

// A stand-in service program run as a child process by tests and benchmarks, and the
// program runs around it (--new-key, --copy-to). No test framework: a caller checks
// what it wants from the exit statuses these give.

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace snibo {

// Starts the program with the given arguments, its stdout and stderr onto out_fd
// and err_fd. `env_extra` entries ("NAME=value") come before the inherited
// environment. Throws when the program cannot be started.
pid_t SpawnProgram(const std::string& program, std::vector<std::string> args, int out_fd, int err_fd,
                   std::vector<std::string> env_extra = {});

// Everything read from `fd` until its end.
std::string ReadAll(int fd);

// How a program run to its end (as --new-key runs) ended, and what it wrote.
struct Finished {
  int exit_code = -1;
  std::string out;
  std::string err;
};
Finished RunToEnd(const std::string& program, const std::vector<std::string>& args);

// `program STORE... --new-key LOGIN` (STORE "--data FOLDER" or "--database URL"):
// the key it prints. Throws, with what it printed, when it fails.
std::string NewServiceKey(const std::string& program, std::vector<std::string> store, const std::string& login);

// The service program, started with --port 0 before the given options; ready once
// it prints "listening on http://ADDRESS:PORT" (or https://) and a line end, within a
// minute, or else it is stopped and the constructor throws. All it writes to stdout
// and stderr is kept. The destructor stops one still running with SIGTERM; a caller
// that wants its exit status calls Stop itself.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& program, std::vector<std::string> options,
                 const std::vector<std::string>& env_extra = {});
  ~ServiceProcess() { Stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // As the ready line named them: "http" or "https", and the address as it goes in
  // a URL ("127.0.0.1", "[::]").
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // "http://127.0.0.1:PORT", no slash at the end.
  std::string base() const { return scheme_ + "://" + host_ + ":" + std::to_string(port_); }
  std::string output() const;

  // Whether it has not ended yet (of itself, or by Stop).
  bool Running();
  // Sends the signal (SIGTERM, as the run script does) and gives the exit status:
  // -1 when the program was ended by a signal, was killed because it was still
  // there after ten seconds, or had already ended or been stopped.
  int Stop(int signal_number = SIGTERM);

 private:
  void Reap(int status);

  std::string name_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  int port_ = 0;
  std::string scheme_;
  std::string host_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool output_ended_ = false;
};

}  // namespace snibo
