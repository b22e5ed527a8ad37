#pragma once

// A stand-in service program run by a test as a child process.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace snibo {

// Starts the program with the given arguments, its stdout and stderr onto out_fd
// and err_fd. `env_extra` entries ("NAME=value") come before the inherited
// environment. Throws when the program cannot be started.
inline pid_t SpawnProgram(const std::string& program, std::vector<std::string> args, int out_fd, int err_fd,
                          std::vector<std::string> env_extra = {}) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_extra) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

// The service program, started with --port 0 before the given options; ready once
// it prints "listening on http://ADDRESS:PORT" (or https://) and a line end, within a minute,
// or else it is stopped and the constructor throws. All it writes to stdout and
// stderr is kept. One still running at the end is stopped with SIGTERM and must
// exit with status 0.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& program, std::vector<std::string> options,
                 const std::vector<std::string>& env_extra = {})
      : name_(std::filesystem::path(program).filename().string()) {
    options.insert(options.begin(), {"--port", "0"});
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    try {
      pid_ = SpawnProgram(program, options, out[1], out[1], env_extra);
    } catch (...) {
      close(out[0]);
      close(out[1]);
      throw;
    }
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buffer[4096];
      ssize_t n = 0;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
      close(fd);
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    constexpr std::string_view kReady = "listening on http";
    std::unique_lock lock(mutex_);
    const bool ready = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      const std::size_t at = output_.find(kReady);
      return ended_ || (at != std::string::npos && output_.find('\n', at) != std::string::npos);
    });
    const std::size_t at = output_.find(kReady);
    const std::size_t end = at == std::string::npos ? at : output_.find('\n', at);
    if (ready && end != std::string::npos) {
      // "listening on " then SCHEME://HOST:PORT, HOST perhaps a bracketed IPv6 address.
      const std::string url = output_.substr(at + 13, end - at - 13);
      const std::size_t slashes = url.find("://");
      const std::size_t colon = url.rfind(':');
      if (slashes != std::string::npos && colon > slashes + 3 && colon + 1 < url.size()) {
        scheme_ = url.substr(0, slashes);
        host_ = url.substr(slashes + 3, colon - slashes - 3);
        port_ = std::stoi(url.substr(colon + 1));
      }
    }
    if (port_ == 0 || (scheme_ != "http" && scheme_ != "https")) {
      lock.unlock();
      Stop();
      throw std::runtime_error(name_ + " did not get ready; it printed: " + output());
    }
  }

  ~ServiceProcess() {
    if (pid_ > 0) {
      EXPECT_EQ(Stop(), 0) << name_ << " did not end cleanly on SIGTERM; it printed:\n" << output();
    }
  }

  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  // As the ready line named them: "http" or "https", and the address as it goes in
  // a URL ("127.0.0.1", "[::]").
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  std::string output() const {
    std::lock_guard lock(mutex_);
    return output_;
  }

  // Sends the signal (SIGTERM, as the run script does) and gives the exit status:
  // -1 when the program was ended by a signal, was killed because it was still
  // there after ten seconds, or had already been stopped.
  int Stop(int signal_number = SIGTERM) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal_number);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    reader_.join();
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string scheme_;
  std::string host_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool ended_ = false;
};

// Runs the program once for each stop signal (SIGTERM, SIGINT, SIGHUP) with
// TMPDIR at an empty folder "tmp": while it runs, its scratch folder is there and
// `check` gets its port; on the signal it ends with status 0 and leaves "tmp" empty.
// Everything read from `fd` until its end.
inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// How a program run to its end (as --new-key runs) ended, and what it wrote.
struct Finished {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline Finished RunToEnd(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  const pid_t pid = SpawnProgram(program, args, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  Finished result;
  std::thread err_reader([&] { result.err = ReadAll(err[0]); });
  result.out = ReadAll(out[0]);
  err_reader.join();
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline void ExpectCleanEndOnEachStopSignal(const std::string& program, const std::vector<std::string>& options,
                                           const std::function<void(int port)>& check) {
  namespace fs = std::filesystem;
  fs::remove_all("tmp");
  fs::create_directory("tmp");
  const std::string tmpdir = "TMPDIR=" + fs::absolute("tmp").string();
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    ServiceProcess service(program, options, {tmpdir});
    EXPECT_FALSE(fs::is_empty("tmp"));
    check(service.port());
    EXPECT_EQ(service.Stop(signal_number), 0);
    EXPECT_TRUE(fs::is_empty("tmp"));
  }
}

}  // namespace snibo
