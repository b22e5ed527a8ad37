#pragma once

// A PostgreSQL 15 cluster of a test program's own (Debian's postgresql-15), in a
// scratch folder under $TMPDIR: it listens on a Unix socket in that folder only, and
// is stopped and removed when the program ends. Run as root, its programs run as
// nobody (65534), which owns the folder. For tests it does not sync to disk (fsync
// off); a benchmark asks for durable commits, as a real server makes them.

#include <libpq-fe.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "service_process.h"

namespace snibo {

inline constexpr const char* kPostgresBin = "/usr/lib/postgresql/15/bin";

class PgCluster {
 public:
  enum class Commits { kNotSynced, kDurable };

  // Starts the cluster; throws std::runtime_error saying why when it cannot (no
  // PostgreSQL 15 installed, initdb or pg_ctl failing). kDurable: fsync and
  // synchronous_commit on, a commit comes back once it is on disk.
  explicit PgCluster(Commits commits = Commits::kNotSynced) : commits_(commits) {
    namespace fs = std::filesystem;
    if (!fs::exists(std::string(kPostgresBin) + "/initdb")) {
      throw std::runtime_error(std::string("PostgreSQL 15 is not installed (no ") + kPostgresBin +
                               "/initdb); scripts/deps installs postgresql-15");
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/snibo-pg.XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for PostgreSQL");
    folder_ = pattern;
    if (geteuid() == 0 && chown(folder_.c_str(), 65534, 65534) != 0) {
      throw std::runtime_error("cannot give " + folder_ + " to nobody");
    }
    Run("initdb", {"-D", folder_ + "/data", "-U", "snibo", "--auth=trust", "-N", "-E", "UTF8", "--no-locale"});
    Start();
  }

  ~PgCluster() {
    Resume();
    if (running_) Stop("fast");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // The URL of the database, as the service takes it.
  std::string Url(const std::string& database) const {
    return "postgresql://snibo@/" + database + "?host=" + folder_ + "&port=5432";
  }

  // A new empty database; its URL.
  std::string NewDatabase() {
    const std::string name = "db" + std::to_string(++databases_);
    Sql(Url("postgres"), "CREATE DATABASE " + name);
    return Url(name);
  }

  // Runs SQL in the database of the URL; throws with PostgreSQL's message when it
  // fails. The first row's first field, or "".
  static std::string Sql(const std::string& url, const std::string& sql) {
    PGconn* c = PQconnectdb(url.c_str());
    std::unique_ptr<PGconn, decltype(&PQfinish)> owned(c, &PQfinish);
    if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(std::string("cannot connect: ") + PQerrorMessage(c));
    PGresult* r = PQexec(c, sql.c_str());
    std::unique_ptr<PGresult, decltype(&PQclear)> result(r, &PQclear);
    const auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(sql + ": " + PQerrorMessage(c));
    }
    return status == PGRES_TUPLES_OK && PQntuples(r) > 0 ? std::string(PQgetvalue(r, 0, 0)) : "";
  }

  // "fast" ends sessions cleanly; "immediate" kills the server as a crash would.
  void Stop(const std::string& mode) {
    running_ = false;
    Run("pg_ctl", {"-D", folder_ + "/data", "-m", mode, "-w", "stop"});
  }
  // Stops every process of the cluster (SIGSTOP), as a server that hangs would be:
  // the postmaster first, so that it starts no other, then its children. Resume
  // (SIGCONT) lets them go on.
  void Pause() {
    const pid_t postmaster = Postmaster();
    if (kill(postmaster, SIGSTOP) != 0) throw std::runtime_error("cannot stop the postmaster");
    paused_ = {postmaster};
    for (const pid_t child : Children(postmaster)) {
      if (kill(child, SIGSTOP) == 0) paused_.push_back(child);
    }
  }
  void Resume() {
    for (auto it = paused_.rbegin(); it != paused_.rend(); ++it) kill(*it, SIGCONT);
    paused_.clear();
  }

  void Start() {
    Run("pg_ctl", {"-D", folder_ + "/data", "-l", folder_ + "/log", "-w", "-o",
                   "-c listen_addresses='' -c unix_socket_directories='" + folder_ +
                       "' -c port=5432 -c max_connections=200" +
                       (commits_ == Commits::kDurable ? " -c fsync=on -c synchronous_commit=on" : " -c fsync=off"),
                   "start"});
    running_ = true;
  }

 private:
  // Runs one of PostgreSQL's programs, as nobody when this is root.
  void Run(const std::string& program, std::vector<std::string> args) const {
    std::string path = std::string(kPostgresBin) + "/" + program;
    if (geteuid() == 0) {
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", path});
      path = "/usr/bin/setpriv";
    }
    // Into a file, not a pipe: the server that pg_ctl starts would hold a pipe open.
    const std::string output = folder_ + "/" + program + ".out";
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + output);
    const pid_t pid = SpawnProgram(path, args, fd, fd);
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::ifstream in(output);
      const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      throw std::runtime_error(program + " failed: " + said);
    }
  }

  pid_t Postmaster() const {
    std::ifstream in(folder_ + "/data/postmaster.pid");
    long pid = 0;
    if (!(in >> pid) || pid <= 0) throw std::runtime_error("no postmaster.pid in " + folder_);
    return static_cast<pid_t>(pid);
  }

  // The processes whose parent is `parent`, from /proc.
  static std::vector<pid_t> Children(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // "PID (COMM) STATE PPID ...": the command may hold blanks and parentheses.
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long ppid = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
        children.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    return children;
  }

  Commits commits_;
  std::vector<pid_t> paused_;
  std::string folder_;
  bool running_ = false;
  int databases_ = 0;
};

// The test program's cluster, started at its first use and stopped at exit. Throws
// (failing the test that asked) when it cannot be had, every time it is asked.
inline PgCluster& Postgres() {
  static std::string failure;
  static std::unique_ptr<PgCluster> cluster;
  if (!cluster && failure.empty()) {
    try {
      cluster = std::make_unique<PgCluster>();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!cluster) throw std::runtime_error("PostgreSQL is needed here and cannot be had: " + failure);
  return *cluster;
}

// The test program's cluster stopped (SIGSTOP), as a hung server is, for as long as
// this lives.
class PausedCluster {
 public:
  PausedCluster() { Postgres().Pause(); }
  ~PausedCluster() { Postgres().Resume(); }
  PausedCluster(const PausedCluster&) = delete;
  PausedCluster& operator=(const PausedCluster&) = delete;
};

}  // namespace snibo
