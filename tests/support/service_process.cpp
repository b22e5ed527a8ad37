/*
 * Starts child programs with their output on pipes and collects what they write and how they end.
 * RunToEnd waits for a short run, and NewServiceKey builds on it. ServiceProcess keeps a child
 * alive instead: a reader thread gathers its output under mutex_, while the constructor waits on
 * changed_ for the ready line and takes the address from it. Stop ends the child before it joins
 * the reader, since the reader returns only when the pipe ends.
 */
#include "service_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace snibo {

pid_t SpawnProgram(const std::string& program, std::vector<std::string> args, int out_fd, int err_fd,
                   std::vector<std::string> env_extra) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The extra entries go first because getenv takes the first match, so they win over inherited
  // ones of the same name.
  for (std::string& e : env_extra) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across exec, while descriptors opened with O_CLOEXEC close
  // there.
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

Finished RunToEnd(const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // After this the parent closes its write ends; if one stayed open here, ReadAll would never see
  // the end of the pipe.
  const pid_t pid = SpawnProgram(program, args, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  Finished result;
  // Both pipes are drained at once: read one after the other, a child blocked on a full stderr
  // pipe would never end its stdout.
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

std::string NewServiceKey(const std::string& program, std::vector<std::string> store, const std::string& login) {
  store.insert(store.end(), {"--new-key", login});
  const Finished run = RunToEnd(program, store);
  // 65 is the 64 characters of the key and the line end, which is cut off below.
  if (run.exit_code != 0 || run.out.size() != 65 || run.out.back() != '\n') {
    throw std::runtime_error(program + " --new-key failed: " + run.out + run.err);
  }
  return run.out.substr(0, 64);
}

ServiceProcess::ServiceProcess(const std::string& program, std::vector<std::string> options,
                               const std::vector<std::string>& env_extra)
    : name_(std::filesystem::path(program).filename().string()) {
  options.insert(options.begin(), {"--port", "0"});
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  try {
    pid_ = SpawnProgram(program, options, out[1], out[1], env_extra);
  } catch (...) {
    ::close(out[0]);
    ::close(out[1]);
    throw;
  }
  ::close(out[1]);
  // Reads on to the end, long after the ready line, so that the child never blocks on a full pipe.
  reader_ = std::thread([this, fd = out[0]] {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    output_ended_ = true;
    changed_.notify_all();
  });
  constexpr std::string_view kReady = "listening on http";
  std::unique_lock lock(mutex_);
  // The line end is waited for too, as one read may bring only part of the line. An ended output
  // stops the wait early.
  const bool ready = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
    const std::size_t at = output_.find(kReady);
    return output_ended_ || (at != std::string::npos && output_.find('\n', at) != std::string::npos);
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
    // Stop joins the reader, which needs the mutex to finish, and output() locks it again.
    lock.unlock();
    Stop();
    throw std::runtime_error(name_ + " did not get ready; it printed: " + output());
  }
}

std::string ServiceProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

void ServiceProcess::Reap(int status) {
  ended_ = true;
  status_ = status;
}

bool ServiceProcess::Running() {
  int status = 0;
  // A child can be reaped only once, so ended_ keeps later calls from waiting for it again.
  if (pid_ > 0 && !ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) Reap(status);
  return pid_ > 0 && !ended_;
}

int ServiceProcess::Stop(int signal_number) {
  if (pid_ <= 0) return -1;
  if (Running()) {
    ::kill(pid_, signal_number);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The status of the forced kill is dropped, so that Stop gives -1.
        Reap(-1);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  pid_ = -1;
  reader_.join();
  return status_ != -1 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

}  // namespace snibo
