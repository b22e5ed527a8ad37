#pragma once

// A TCP listener that another user owns (uid and gid 65534, "nobody"), for tests of
// what the program sends to a port it does not own: on 127.0.0.1 unless told another
// address ("0.0.0.0", "::", "::1"); an IPv6 one dual-stack (IPV6_V6ONLY off) unless
// told IPv6 only.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace snibo::testing {

// Started with setpriv, so the test must run as root. It accepts every connection
// and writes a line for each; Stop tells how many there were.
class OtherUsersListener {
 public:
  static constexpr unsigned kUid = 65534;

  enum class Stack { kDual, kV6Only };

  explicit OtherUsersListener(const std::string& address = "127.0.0.1", Stack stack = Stack::kDual) {
    if (::geteuid() != 0) throw std::runtime_error("a listener of another user needs root (setpriv)");
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string script =
        "import socket, sys\n"
        "address, v6only = sys.argv[1], int(sys.argv[2])\n"
        "s = socket.socket(socket.AF_INET6 if ':' in address else socket.AF_INET)\n"
        "if ':' in address:\n"
        "    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, v6only)\n"
        "s.bind((address, 0))\n"
        "s.listen(16)\n"
        "print(s.getsockname()[1], flush=True)\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    print('accepted', flush=True)\n"
        "    c.close()\n";
    std::vector<std::string> args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "--",      "/usr/bin/python3",       "-I",            "-c", script,
                                     address,   stack == Stack::kV6Only ? "1" : "0"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc = posix_spawnp(&pid_, "setpriv", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot run setpriv");
    }
    output_ = ::fdopen(out[0], "r");
    char line[64] = {};
    if (output_ == nullptr || std::fgets(line, sizeof line, output_) == nullptr || (port_ = std::atoi(line)) <= 0) {
      Stop();
      throw std::runtime_error("the listener of uid 65534 did not start");
    }
  }
  ~OtherUsersListener() { Stop(); }
  OtherUsersListener(const OtherUsersListener&) = delete;
  OtherUsersListener& operator=(const OtherUsersListener&) = delete;

  int port() const { return port_; }

  // Ends the listener; the number of connections it accepted.
  int Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (output_ != nullptr) {
      char line[64];
      while (std::fgets(line, sizeof line, output_) != nullptr) {
        if (std::string(line) == "accepted\n") ++accepted_;
      }
      std::fclose(output_);
      output_ = nullptr;
    }
    return accepted_;
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  int port_ = 0;
  int accepted_ = 0;
};

}  // namespace snibo::testing
