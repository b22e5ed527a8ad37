#include "pg_store.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "key_hash.h"

namespace snibo::short_service {

namespace {

using Clock = std::chrono::steady_clock;

struct ClearResult {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// libpq's message on one line, without its line ends.
std::string OneLine(const char* message) {
  std::string line;
  for (const char* c = message; c && *c; ++c) {
    if (*c == '\n' || *c == '\r') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += *c;
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

Clock::time_point Soon() { return Clock::now() + PgStore::kAnswerWait; }

StoreUnavailable NoAnswer(std::string_view what) {
  return StoreUnavailable(std::string(what) + ": the database did not answer within " +
                          std::to_string(PgStore::kAnswerWait.count()) + " ms");
}

StoreUnavailable Lost(PGconn* connection, std::string_view what) {
  return StoreUnavailable(std::string(what) + ": " + OneLine(PQerrorMessage(connection)));
}

// Waits until the socket is ready for `events`; false once the deadline has passed.
bool Ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    // An error of the socket is for libpq to find and tell.
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}

// A new connection by the deadline, its statements sent without blocking; nothing,
// and the reason in *why, when it cannot be had. The URL's own settings win over
// the time limits given here: the server's statement_timeout a little under
// kAnswerWait, libpq's connect_timeout, and TCP keepalives and a user timeout that
// find a peer gone silent (an idle connection, or one whose data goes unacknowledged)
// within seconds rather than the kernel's minutes.
PGconn* Connect(const std::string& url, Clock::time_point deadline, std::string* why) {
  const char* keywords[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                            "keepalives_count", "tcp_user_timeout", "options", "application_name",
                            "dbname", nullptr};
  const char* values[] = {"2", "1", "10", "3", "3", "10000", "-c statement_timeout=1500",
                          "snibo-short-service", url.c_str(), nullptr};
  PGconn* connection = PQconnectStartParams(keywords, values, 1);
  if (connection == nullptr) {
    *why = "out of memory";
    return nullptr;
  }
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (PQstatus(connection) != CONNECTION_BAD && polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
    if (!Ready(PQsocket(connection), polling == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
      *why = NoAnswer("connect").what();
      PQfinish(connection);
      return nullptr;
    }
    polling = PQconnectPoll(connection);
  }
  if (PQstatus(connection) == CONNECTION_OK && PQsetnonblocking(connection, 1) == 0) return connection;
  *why = OneLine(PQerrorMessage(connection));
  PQfinish(connection);
  return nullptr;
}

// Sends what libpq holds for the connection by the deadline.
void Flush(PGconn* connection, Clock::time_point deadline, std::string_view what) {
  while (true) {
    const int left = PQflush(connection);
    if (left == 0) return;
    if (left < 0) throw Lost(connection, what);
    if (!Ready(PQsocket(connection), POLLIN | POLLOUT, deadline)) throw NoAnswer(what);
    if (!PQconsumeInput(connection)) throw Lost(connection, what);
  }
}

// The next result by the deadline; nullptr after the last of a query's.
PGresult* Next(PGconn* connection, Clock::time_point deadline, std::string_view what) {
  while (PQisBusy(connection)) {
    if (!Ready(PQsocket(connection), POLLIN, deadline)) throw NoAnswer(what);
    if (!PQconsumeInput(connection)) throw Lost(connection, what);
  }
  return PQgetResult(connection);
}

// Throws for a result that is not `expected`: StoreUnavailable when the database
// is out of reach or did not get the work done in time, std::runtime_error
// otherwise.
Result Check(PGconn* connection, PGresult* result, ExecStatusType expected, std::string_view what) {
  Result owned(result);
  if (owned && PQresultStatus(owned.get()) == expected) return owned;
  const std::string message = std::string(what) + ": " + OneLine(PQerrorMessage(connection));
  // The server going away shows as a broken connection, or first as an error of
  // class 08 (connection exception) or 57P (the server shutting down or starting);
  // its statement_timeout as 57014, too many connections as class 53, and a
  // transaction the server gave up on as class 40.
  const char* state = owned ? PQresultErrorField(owned.get(), PG_DIAG_SQLSTATE) : nullptr;
  const std::string_view sqlstate = state ? state : "";
  if (PQstatus(connection) != CONNECTION_OK || sqlstate.empty() || sqlstate.starts_with("08") ||
      sqlstate.starts_with("57") || sqlstate.starts_with("53") || sqlstate.starts_with("40")) {
    throw StoreUnavailable(message);
  }
  throw std::runtime_error(message);
}

// The result of what was just sent, by the deadline, every later result of it read
// and dropped: the last one, or the first error.
Result Await(PGconn* connection, Clock::time_point deadline, ExecStatusType expected, std::string_view what) {
  Flush(connection, deadline, what);
  Result kept;
  while (PGresult* next = Next(connection, deadline, what)) {
    Result owned(next);
    if (!kept || PQresultStatus(kept.get()) != PGRES_FATAL_ERROR) kept = std::move(owned);
  }
  return Check(connection, kept.release(), expected, what);
}

// Parameters that are all bytes (bytea, or text that the SQL casts), for libpq.
struct Params {
  explicit Params(std::initializer_list<std::string_view> params) {
    for (const std::string_view p : params) {
      values.push_back(p.data() ? p.data() : "");
      lengths.push_back(static_cast<int>(p.size()));
      formats.push_back(1);
    }
  }
  int count() const { return static_cast<int>(values.size()); }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

// Runs SQL whose parameters are all bytes, and whose results come as bytes:
// integers are selected as text.
Result Run(PGconn* connection, const char* sql, std::initializer_list<std::string_view> params,
           ExecStatusType expected, std::string_view what, Clock::time_point deadline) {
  const Params p(params);
  if (!PQsendQueryParams(connection, sql, p.count(), nullptr, p.values.data(), p.lengths.data(), p.formats.data(),
                         1)) {
    throw Lost(connection, what);
  }
  return Await(connection, deadline, expected, what);
}

// The statements of every request, prepared once on each connection, so that the
// server neither parses nor plans them again.
struct Statement {
  const char* name;
  const char* sql;
};

constexpr Statement kReadAccount{"read_account", "SELECT salt, key_hash, rounds::text FROM accounts WHERE login = $1"};
constexpr Statement kInsertLink{"insert_link",
                                "INSERT INTO links(keyword, long_url, login, created) VALUES($1, $2, $3, "
                                "$4::text::bigint) ON CONFLICT (keyword) DO NOTHING"};
constexpr Statement kReadLink{"read_link", "SELECT long_url FROM links WHERE keyword = $1"};

// Prepares them on a connection to a database that holds the tables; false, and
// the reason in *why, when it cannot.
bool Prepare(PGconn* connection, Clock::time_point deadline, std::string* why) {
  try {
    for (const Statement& s : {kReadAccount, kInsertLink, kReadLink}) {
      if (!PQsendPrepare(connection, s.name, s.sql, 0, nullptr)) throw Lost(connection, s.name);
      Await(connection, deadline, PGRES_COMMAND_OK, "prepare " + std::string(s.name));
    }
    return true;
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
}

// Runs one of them, as Run runs SQL.
Result Run(PGconn* connection, const Statement& statement, std::initializer_list<std::string_view> params,
           ExecStatusType expected, std::string_view what, Clock::time_point deadline) {
  const Params p(params);
  if (!PQsendQueryPrepared(connection, statement.name, p.count(), p.values.data(), p.lengths.data(),
                           p.formats.data(), 1)) {
    throw Lost(connection, what);
  }
  return Await(connection, deadline, expected, what);
}

// Runs SQL of one or more commands without parameters.
void RunCommands(PGconn* connection, const char* sql, std::string_view what, Clock::time_point deadline) {
  if (!PQsendQuery(connection, sql)) throw Lost(connection, what);
  Await(connection, deadline, PGRES_COMMAND_OK, what);
}

std::string Bytes(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
}

// Whether the command changed a row (an insert that ON CONFLICT DO NOTHING skipped did not).
bool ChangedARow(const PGresult* result) { return std::string_view(PQcmdTuples(const_cast<PGresult*>(result))) == "1"; }

// The channel on which the trigger names each changed or removed account, its login
// as hexadecimal; an empty name stands for every account (the table emptied).
constexpr char kAccountsChannel[] = "snibo_accounts";

// Two instances that start at once must not both create the tables: the lock
// makes the second wait and then find them.
constexpr char kSchema[] =
    "BEGIN;"
    "SELECT pg_advisory_xact_lock(7028315);"
    "CREATE TABLE IF NOT EXISTS accounts ("
    "  login bytea PRIMARY KEY,"
    "  salt bytea NOT NULL,"
    "  key_hash bytea NOT NULL,"
    "  rounds integer NOT NULL);"
    "CREATE TABLE IF NOT EXISTS links ("
    "  id bigserial PRIMARY KEY,"
    "  keyword bytea NOT NULL UNIQUE,"
    "  long_url bytea NOT NULL,"
    "  login bytea NOT NULL,"
    "  created bigint NOT NULL);"
    "CREATE OR REPLACE FUNCTION snibo_account_changed() RETURNS trigger LANGUAGE plpgsql AS $$ "
    "BEGIN "
    "  IF TG_OP = 'TRUNCATE' THEN PERFORM pg_notify('snibo_accounts', ''); RETURN NULL; END IF; "
    "  PERFORM pg_notify('snibo_accounts', encode(OLD.login, 'hex')); "
    "  IF TG_OP = 'UPDATE' AND NEW.login <> OLD.login THEN "
    "    PERFORM pg_notify('snibo_accounts', encode(NEW.login, 'hex')); "
    "  END IF; "
    "  RETURN NULL; "
    "END $$;"
    "CREATE OR REPLACE TRIGGER snibo_account_changed AFTER UPDATE OR DELETE ON accounts "
    "  FOR EACH ROW EXECUTE FUNCTION snibo_account_changed();"
    "CREATE OR REPLACE TRIGGER snibo_accounts_emptied AFTER TRUNCATE ON accounts "
    "  FOR EACH STATEMENT EXECUTE FUNCTION snibo_account_changed();"
    "COMMIT;";

}  // namespace

// A connection of the pool for as long as it lives.
class PgStore::Lease {
 public:
  Lease(PgStore& store, Clock::time_point deadline) : store_(store), connection_(store.Take(deadline)) {}
  ~Lease() { store_.Give(connection_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  PGconn* get() const { return connection_; }

 private:
  PgStore& store_;
  PGconn* connection_;
};

PgStore::PgStore(const std::string& url) : url_(url) {
  // A start may wait for another instance creating the tables.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string why;
  PGconn* connection = Connect(url_, deadline, &why);
  if (!connection) throw std::runtime_error("cannot reach the database: " + why);
  try {
    // CREATE TABLE IF NOT EXISTS tells of tables that exist; that is no news.
    RunCommands(connection, "SET client_min_messages = warning", "set up the connection", deadline);
    RunCommands(connection, kSchema, "create the tables", deadline);
    if (!Prepare(connection, deadline, &why)) throw std::runtime_error(why);
  } catch (const std::exception& e) {
    PQfinish(connection);
    throw std::runtime_error(std::string("cannot use the database: ") + e.what());
  }
  idle_.push_back(connection);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    PQfinish(connection);
    throw std::runtime_error("cannot make an eventfd");
  }
  watcher_ = std::thread([this] { Watch(); });
}

PgStore::~PgStore() {
  const std::uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) != sizeof one) std::terminate();
  watcher_.join();
  close(wake_fd_);
  for (PGconn* connection : idle_) PQfinish(connection);
}

PGconn* PgStore::Take(Clock::time_point deadline) {
  std::unique_lock lock(pool_mutex_);
  pool_changed_.wait_until(lock, deadline, [this] { return !idle_.empty() || out_ < kConnections || down_; });
  // While the database fails, every request is answered at once; the watching
  // connection finds when it answers again.
  if (down_) throw StoreUnavailable("the database is out of reach; trying it again shortly");
  if (!idle_.empty()) {
    PGconn* connection = idle_.back();
    idle_.pop_back();
    ++out_;
    return connection;
  }
  if (out_ >= kConnections) throw StoreUnavailable("every connection to the database is busy");
  ++out_;
  lock.unlock();
  std::string why;
  PGconn* connection = Connect(url_, deadline, &why);
  if (connection && !Prepare(connection, deadline, &why)) {
    PQfinish(connection);
    connection = nullptr;
  }
  if (connection) return connection;
  lock.lock();
  --out_;
  lock.unlock();
  Failed();
  throw StoreUnavailable("cannot reach the database: " + why);
}

void PgStore::Failed() {
  std::vector<PGconn*> idle;
  {
    const std::lock_guard lock(pool_mutex_);
    down_ = true;
    idle = std::exchange(idle_, {});
    pool_changed_.notify_all();
  }
  for (PGconn* c : idle) PQfinish(c);
}

void PgStore::Recovered() {
  const std::lock_guard lock(pool_mutex_);
  if (!down_) return;
  down_ = false;
  pool_changed_.notify_all();
}

void PgStore::Give(PGconn* connection) {
  // A connection left inside a transaction or a pipeline, or broken, is not used
  // again. One still awaiting an answer met a database that did not answer in time,
  // and one that broke met a server gone away: the idle ones go too, as they lead
  // to the same.
  const PGTransactionStatusType state = PQtransactionStatus(connection);
  const bool usable = PQstatus(connection) == CONNECTION_OK && state == PQTRANS_IDLE &&
                      PQpipelineStatus(connection) == PQ_PIPELINE_OFF;
  std::vector<PGconn*> closed;
  {
    const std::lock_guard lock(pool_mutex_);
    --out_;
    if (usable) {
      idle_.push_back(connection);
    } else {
      closed = std::exchange(idle_, {});
      closed.push_back(connection);
    }
    pool_changed_.notify_all();
  }
  for (PGconn* c : closed) PQfinish(c);
  if (state == PQTRANS_ACTIVE) Failed();
}

void PgStore::Forget(std::string_view login) {
  const std::lock_guard lock(accounts_mutex_);
  ++accounts_version_;
  if (login.empty()) {
    accounts_.clear();
  } else {
    accounts_.erase(std::string(login));
  }
}

void PgStore::KeepNothing(bool listening) {
  const std::lock_guard lock(accounts_mutex_);
  ++accounts_version_;
  accounts_.clear();
  listening_ = listening;
}

void PgStore::Watch() {
  std::chrono::milliseconds backoff = kFirstBackoff;
  while (true) {
    std::string why;
    PGconn* watching = Connect(url_, Soon(), &why);
    bool stop = false;
    if (watching) {
      try {
        try {
          RunCommands(watching, (std::string("LISTEN ") + kAccountsChannel).c_str(), "listen", Soon());
          // Notifications may have been missed while no connection listened.
          KeepNothing(true);
        } catch (const StoreUnavailable&) {
          throw;
        } catch (const std::runtime_error&) {
          // A server without LISTEN: every check reads the account.
        }
        Recovered();
        backoff = kFirstBackoff;
        WatchOnce(watching);
        stop = true;
      } catch (const std::exception&) {
        // The database did not answer in time, or the connection broke.
        Failed();
      }
      KeepNothing(false);
      PQfinish(watching);
    } else {
      Failed();
    }
    if (stop) return;
    pollfd wake{wake_fd_, POLLIN, 0};
    if (poll(&wake, 1, static_cast<int>(backoff.count())) > 0) return;
    backoff = std::min(backoff * 2, kLastBackoff);
  }
}

void PgStore::WatchOnce(PGconn* watching) {
  const auto take_notifications = [this, watching] {
    while (PGnotify* notified = PQnotifies(watching)) {
      // The trigger writes the login in hexadecimal.
      Forget(FromHex(notified->extra).value_or(std::string()));
      PQfreemem(notified);
    }
  };
  auto next_question = Clock::now() + kWatchInterval;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_question - Clock::now()).count();
    pollfd ready[2] = {{wake_fd_, POLLIN, 0}, {PQsocket(watching), POLLIN, 0}};
    if (poll(ready, 2, static_cast<int>(std::max<long long>(left, 0))) < 0 && errno != EINTR) {
      throw std::runtime_error("poll");
    }
    if (ready[0].revents != 0) return;
    if (ready[1].revents != 0) {
      if (!PQconsumeInput(watching)) throw Lost(watching, "watch");
      take_notifications();
    }
    if (Clock::now() >= next_question) {
      Run(watching, "SELECT 1", {}, PGRES_TUPLES_OK, "ask the database", Soon());
      take_notifications();
      Recovered();
      next_question = Clock::now() + kWatchInterval;
    }
  }
}

std::string PgStore::NewKey(std::string_view login) {
  const std::string key = NewApiKey();
  WriteKey(
      "INSERT INTO accounts(login, salt, key_hash, rounds) VALUES($1, $2, $3, $4::text::integer) "
      "ON CONFLICT (login) DO UPDATE SET salt = $2, key_hash = $3, rounds = $4::text::integer",
      login, key, {});
  return key;
}

std::optional<std::string> PgStore::AddAccount(std::string_view login) {
  std::string key = NewApiKey();
  if (!WriteKey("INSERT INTO accounts(login, salt, key_hash, rounds) VALUES($1, $2, $3, $4::text::integer) "
                "ON CONFLICT (login) DO NOTHING",
                login, key, {})) {
    return std::nullopt;
  }
  return key;
}

bool PgStore::WriteKey(const char* sql, std::string_view login, std::string_view key, std::string_view old_hash) {
  const std::string salt = RandomBytes(kSaltBytes);
  const std::string hash = HashKey(key, salt, kSha256);
  const std::string rounds = std::to_string(kSha256);
  const auto deadline = Soon();
  const Lease lease(*this, deadline);
  const Result result =
      old_hash.empty()
          ? Run(lease.get(), sql, {login, salt, hash, rounds}, PGRES_COMMAND_OK, "store the key", deadline)
          : Run(lease.get(), sql, {login, salt, hash, rounds, old_hash}, PGRES_COMMAND_OK, "store the key", deadline);
  // The trigger tells every instance; this one knows at once.
  Forget(login);
  return ChangedARow(result.get());
}

std::optional<PgStore::KeptAccount> PgStore::ReadAccount(std::string_view login) {
  std::uint64_t version = 0;
  {
    const std::lock_guard lock(accounts_mutex_);
    version = accounts_version_;
  }
  const auto deadline = Soon();
  const Lease lease(*this, deadline);
  const Result result = Run(lease.get(), kReadAccount, {login}, PGRES_TUPLES_OK, "read the account", deadline);
  if (PQntuples(result.get()) != 1) {
    Forget(login);
    return std::nullopt;
  }
  KeptAccount account{Bytes(result.get(), 0, 0), Bytes(result.get(), 0, 1),
                      std::max(std::stoi(Bytes(result.get(), 0, 2)), kSha256)};
  // Kept only if no notification came since the read began: it may tell of a change
  // that the read did not see.
  const std::lock_guard lock(accounts_mutex_);
  if (listening_ && version == accounts_version_) {
    if (accounts_.size() >= kKeptAccounts) accounts_.clear();
    accounts_.insert_or_assign(std::string(login), account);
  }
  return account;
}

std::optional<PgStore::KeptAccount> PgStore::KeptAccountOf(std::string_view login) {
  const std::lock_guard lock(accounts_mutex_);
  if (!listening_) return std::nullopt;
  const auto kept = accounts_.find(std::string(login));
  if (kept == accounts_.end()) return std::nullopt;
  return kept->second;
}

bool PgStore::CheckKey(std::string_view login, std::string_view key) {
  std::optional<KeptAccount> account = KeptAccountOf(login);
  // A kept key that matches is the one the database held when the last notification
  // came. One that does not may be newer than the kept one, made on another instance
  // whose notification is still on its way: the account is read again.
  bool good = account && SameBytes(HashKey(key, account->salt, account->rounds), account->key_hash);
  if (!good) {
    account = ReadAccount(login);
    // Hashing happens with no connection held, and for unknown logins too.
    const bool known = account.has_value();
    const std::string hash = HashKey(key, known ? account->salt : std::string(kSaltBytes, '\0'),
                                     known ? account->rounds : kSha256);
    good = SameBytes(hash, known ? account->key_hash : std::string(hash.size(), '\0')) && known;
  }
  if (good && account->rounds != kSha256) {
    try {
      // Only the key that was checked is moved: a new key made meanwhile stays.
      WriteKey(
          "UPDATE accounts SET salt = $2, key_hash = $3, rounds = $4::text::integer WHERE login = $1 AND key_hash = $5",
          login, key, account->key_hash);
    } catch (const std::runtime_error&) {
      // Kept as it was; the next good request tries again.
    }
  }
  return good;
}

bool PgStore::Add(std::string_view keyword, std::string_view long_url, std::string_view login) {
  PendingLink mine{keyword, long_url, login};
  return group_commit_.Add(mine, [this](const std::vector<PendingLink*>& batch) { CommitBatch(batch); });
}

namespace {

// Sends the inserts of the links in pipeline mode, and the sync after them that ends
// the implicit transaction holding them all, which commits them together (or none,
// when one fails). What the socket does not take at once stays with libpq, for
// AwaitLinks to send.
void SendLinks(PGconn* c, const std::vector<const PendingLink*>& links) {
  if (!PQenterPipelineMode(c)) throw Lost(c, "store the links: pipeline mode");
  const std::string created = std::to_string(static_cast<long long>(std::time(nullptr)));
  for (const PendingLink* link : links) {
    const Params p({link->keyword, link->long_url, link->login, created});
    if (!PQsendQueryPrepared(c, kInsertLink.name, p.count(), p.values.data(), p.lengths.data(), p.formats.data(),
                             1)) {
      throw Lost(c, "store the links: send");
    }
  }
  if (!PQpipelineSync(c) || PQflush(c) < 0) throw Lost(c, "store the links: send");
}

// The answer to the links SendLinks sent, taken in order as it comes: each insert's
// result and the end of its results, then the sync's, which tells that they are
// committed. The reply goes only after that: synchronous_commit is the server's, on
// unless its owner turned it off.
class LinkAnswers {
 public:
  explicit LinkAnswers(std::size_t count) : count_(count) {}

  // Takes what the socket holds of the answer, without waiting; true once the
  // sync's is in.
  bool Take(PGconn* c) {
    if (!PQconsumeInput(c)) throw Lost(c, "store the links");
    while (!PQisBusy(c)) {
      PGresult* result = PQgetResult(c);
      const std::size_t step = taken_++;
      if (step == 2 * count_) {
        Check(c, result, PGRES_PIPELINE_SYNC, "commit the links");
        if (!PQexitPipelineMode(c)) throw Lost(c, "store the links: pipeline mode");
        return true;
      }
      if (step % 2 == 0) {
        // A taken keyword is skipped by its own insert (ON CONFLICT waits for a
        // transaction that is adding it to end); the others go on.
        added_.push_back(ChangedARow(Check(c, result, PGRES_COMMAND_OK, "store the link").get()));
      } else if (result != nullptr) {
        PQclear(result);
        throw Lost(c, "store the links: more than one result");
      }
    }
    return false;
  }

  // Whether each link was stored (false: its keyword is taken), once Take is true.
  const std::vector<bool>& added() const { return added_; }

 private:
  std::size_t count_;
  std::size_t taken_ = 0;
  std::vector<bool> added_;
};

// LinkAnswers' links stored, once the commit has come back by the deadline.
std::vector<bool> AwaitLinks(PGconn* c, std::size_t count, Clock::time_point deadline) {
  Flush(c, deadline, "store the links");
  LinkAnswers answers(count);
  while (!answers.Take(c)) {
    if (!Ready(PQsocket(c), POLLIN, deadline)) throw NoAnswer("store the links");
  }
  return answers.added();
}

}  // namespace

void PgStore::CommitBatch(const std::vector<PendingLink*>& batch) {
  try {
    const auto deadline = Soon();
    const Lease lease(*this, deadline);
    SendLinks(lease.get(), {batch.begin(), batch.end()});
    const std::vector<bool> added = AwaitLinks(lease.get(), batch.size(), deadline);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->added = added[i];
  } catch (...) {
    // Nothing of the batch is known to be stored, and every request of it is told
    // so. The connection, left in pipeline mode, is closed when it is given back.
    for (PendingLink* link : batch) link->added = false;
    FailBatch(batch, std::current_exception());
  }
}

// A link sent on an idle connection, which it holds, as one of the commits under
// way, until its commit has come back (or the link is dropped unread, when the
// server stops first: the connection is then closed).
class PgStore::SentLink final : public Store::Sent {
 public:
  SentLink(PgStore& store, PGconn* connection) : store_(store), connection_(connection) {}
  ~SentLink() override { Release(); }
  SentLink(const SentLink&) = delete;
  SentLink& operator=(const SentLink&) = delete;

  int Socket() const override { return socket_; }
  Clock::time_point Due() const override { return due_; }

  std::optional<bool> Poll() override {
    // The connection goes back before the reply is made, for the client's next link.
    try {
      const std::optional<bool> added = Take();
      if (added) Release();
      return added;
    } catch (...) {
      Release();
      throw;
    }
  }

 private:
  std::optional<bool> Take() {
    if (connection_ == nullptr) throw std::logic_error("store the link: answered already");
    if (answer_.Take(connection_)) return answer_.added().front();
    if (Clock::now() >= due_) throw NoAnswer("store the link");
    return std::nullopt;
  }

  void Release() {
    if (connection_ == nullptr) return;
    store_.Give(std::exchange(connection_, nullptr));
    store_.group_commit_.End();
  }

  PgStore& store_;
  PGconn* connection_;
  const int socket_ = PQsocket(connection_);
  const Clock::time_point due_ = Soon();
  LinkAnswers answer_{1};
};

std::unique_ptr<Store::Sent> PgStore::Send(std::string_view keyword, std::string_view long_url,
                                           std::string_view login) {
  if (!group_commit_.TryBegin()) return nullptr;
  PGconn* connection = nullptr;
  {
    const std::lock_guard lock(pool_mutex_);
    if (!down_ && !idle_.empty()) {
      connection = idle_.back();
      idle_.pop_back();
      ++out_;
    }
  }
  if (connection == nullptr) {
    group_commit_.End();
    return nullptr;
  }
  auto sent = std::make_unique<SentLink>(*this, connection);
  try {
    const PendingLink link{keyword, long_url, login};
    SendLinks(connection, {&link});
  } catch (const std::exception&) {
    // The connection broke: it is closed when given back, and Add finds out why.
    return nullptr;
  }
  // What the socket did not take at once would need waiting for: the link is for
  // Add, and the connection, its pipeline unfinished (so nothing of it commits), is
  // closed when given back.
  if (PQflush(connection) != 0) return nullptr;
  return sent;
}

bool PgStore::KeptKeyMatches(std::string_view login, std::string_view key) {
  const std::optional<KeptAccount> account = KeptAccountOf(login);
  // A key stored the old way is stored anew by CheckKey.
  return account && account->rounds == kSha256 && SameBytes(HashKey(key, account->salt, account->rounds), account->key_hash);
}

std::optional<std::string> PgStore::Find(std::string_view keyword) {
  const auto deadline = Soon();
  const Lease lease(*this, deadline);
  const Result result = Run(lease.get(), kReadLink, {keyword}, PGRES_TUPLES_OK, "read the link", deadline);
  if (PQntuples(result.get()) != 1) return std::nullopt;
  return Bytes(result.get(), 0, 0);
}

bool PgStore::Answers() {
  try {
    const auto deadline = Soon();
    const Lease lease(*this, deadline);
    Run(lease.get(), "SELECT 1", {}, PGRES_TUPLES_OK, "ask the database", deadline);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<StoredLink> PgStore::FindLink(std::string_view keyword) {
  const auto deadline = Soon();
  const Lease lease(*this, deadline);
  const Result result = Run(lease.get(), "SELECT long_url, login FROM links WHERE keyword = $1", {keyword},
                            PGRES_TUPLES_OK, "read the link", deadline);
  if (PQntuples(result.get()) != 1) return std::nullopt;
  return StoredLink{std::string(keyword), Bytes(result.get(), 0, 0), Bytes(result.get(), 0, 1)};
}

void PgStore::Load(const std::vector<StoredAccount>& accounts, const std::vector<StoredLink>& links) {
  const Lease lease(*this, Soon());
  PGconn* c = lease.get();
  try {
    RunCommands(c, "BEGIN", "copy", Soon());
    // No instance adds a link while the copy checks and fills the table.
    RunCommands(c, "LOCK TABLE links IN EXCLUSIVE MODE", "lock the links", Soon());
    const Result held = Run(c, "SELECT count(*)::text FROM links", {}, PGRES_TUPLES_OK, "count the links", Soon());
    const std::string count = Bytes(held.get(), 0, 0);
    if (count != "0") throw std::runtime_error("the database already holds " + count + " links; nothing copied");
    for (const StoredAccount& a : accounts) {
      Run(c,
          "INSERT INTO accounts(login, salt, key_hash, rounds) VALUES($1, $2, $3, $4::text::integer) "
          "ON CONFLICT (login) DO UPDATE SET salt = $2, key_hash = $3, rounds = $4::text::integer",
          {a.login, a.salt, a.key_hash, std::to_string(a.rounds)}, PGRES_COMMAND_OK, "copy an account", Soon());
    }
    for (const StoredLink& l : links) {
      Run(c, "INSERT INTO links(keyword, long_url, login, created) VALUES($1, $2, $3, $4::text::bigint)",
          {l.keyword, l.long_url, l.login, std::to_string(l.created)}, PGRES_COMMAND_OK, "copy a link", Soon());
    }
    RunCommands(c, "COMMIT", "copy", Soon());
  } catch (...) {
    if (PQstatus(c) == CONNECTION_OK &&
        (PQtransactionStatus(c) == PQTRANS_INTRANS || PQtransactionStatus(c) == PQTRANS_INERROR)) {
      try {
        RunCommands(c, "ROLLBACK", "copy", Soon());
      } catch (const std::exception&) {
        // The connection is closed when it is given back; the server rolls back.
      }
    }
    throw;
  }
}

}  // namespace snibo::short_service
