#include "pg_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// A new connection; nothing, and libpq's reason in *why, when it cannot be had. The
// URL's own settings win, but a server that does not answer is given up after 5 s.
PGconn* Connect(const std::string& url, std::string* why) {
  const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"5", "snibo-short-service", url.c_str(), nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, 1);
  if (connection && PQstatus(connection) == CONNECTION_OK) return connection;
  *why = connection ? OneLine(PQerrorMessage(connection)) : "out of memory";
  PQfinish(connection);
  return nullptr;
}

// Throws for a result that is not `expected`: StoreUnavailable when the connection
// is lost, std::runtime_error otherwise.
Result Check(PGconn* connection, PGresult* result, ExecStatusType expected, std::string_view what) {
  Result owned(result);
  if (owned && PQresultStatus(owned.get()) == expected) return owned;
  const std::string message = std::string(what) + ": " + OneLine(PQerrorMessage(connection));
  // The server going away shows as a broken connection, or first as an error of
  // class 08 (connection exception) or 57P (the server shutting down or starting).
  const char* state = owned ? PQresultErrorField(owned.get(), PG_DIAG_SQLSTATE) : nullptr;
  const std::string_view sqlstate = state ? state : "";
  if (PQstatus(connection) != CONNECTION_OK || sqlstate.empty() || sqlstate.starts_with("08") ||
      sqlstate.starts_with("57P")) {
    throw StoreUnavailable(message);
  }
  throw std::runtime_error(message);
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
           ExecStatusType expected, std::string_view what) {
  const Params p(params);
  return Check(connection,
               PQexecParams(connection, sql, p.count(), nullptr, p.values.data(), p.lengths.data(),
                            p.formats.data(), 1),
               expected, what);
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
bool Prepare(PGconn* connection, std::string* why) {
  for (const Statement& s : {kReadAccount, kInsertLink, kReadLink}) {
    const Result result(PQprepare(connection, s.name, s.sql, 0, nullptr));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      *why = "prepare " + std::string(s.name) + ": " + OneLine(PQerrorMessage(connection));
      return false;
    }
  }
  return true;
}

// Runs one of them, as Run runs SQL.
Result Run(PGconn* connection, const Statement& statement, std::initializer_list<std::string_view> params,
           ExecStatusType expected, std::string_view what) {
  const Params p(params);
  return Check(connection,
               PQexecPrepared(connection, statement.name, p.count(), p.values.data(), p.lengths.data(),
                              p.formats.data(), 1),
               expected, what);
}

void RunCommand(PGconn* connection, const char* sql, std::string_view what) {
  Check(connection, PQexec(connection, sql), PGRES_COMMAND_OK, what);
}

std::string Bytes(const PGresult* result, int row, int column) {
  return std::string(PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column)));
}

// Whether the command changed a row (an insert that ON CONFLICT DO NOTHING skipped did not).
bool ChangedARow(const PGresult* result) { return std::string_view(PQcmdTuples(const_cast<PGresult*>(result))) == "1"; }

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
    "COMMIT;";

}  // namespace

// A connection of the pool for as long as it lives.
class PgStore::Lease {
 public:
  explicit Lease(PgStore& store) : store_(store), connection_(store.Take()) {}
  ~Lease() { store_.Give(connection_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  PGconn* get() const { return connection_; }

 private:
  PgStore& store_;
  PGconn* connection_;
};

PgStore::PgStore(const std::string& url, std::size_t cached_links) : url_(url), cache_(cached_links) {
  std::string why;
  PGconn* connection = Connect(url_, &why);
  if (!connection) throw std::runtime_error("cannot reach the database: " + why);
  try {
    // CREATE TABLE IF NOT EXISTS tells of tables that exist; that is no news.
    RunCommand(connection, "SET client_min_messages = warning", "set up the connection");
    Check(connection, PQexec(connection, kSchema), PGRES_COMMAND_OK, "create the tables");
    if (!Prepare(connection, &why)) throw std::runtime_error(why);
  } catch (const std::exception& e) {
    PQfinish(connection);
    throw std::runtime_error(std::string("cannot use the database: ") + e.what());
  }
  idle_.push_back(connection);
}

PgStore::~PgStore() {
  for (PGconn* connection : idle_) PQfinish(connection);
}

PGconn* PgStore::Take() {
  std::unique_lock lock(pool_mutex_);
  pool_changed_.wait(lock, [this] { return !idle_.empty() || out_ + idle_.size() < kConnections; });
  PGconn* connection = nullptr;
  if (!idle_.empty()) {
    connection = idle_.back();
    idle_.pop_back();
  }
  ++out_;
  if (connection && PQstatus(connection) == CONNECTION_OK) return connection;
  PQfinish(connection);
  const auto now = Clock::now();
  if (now < next_reconnect_) {
    --out_;
    pool_changed_.notify_one();
    throw StoreUnavailable("the database is out of reach; connecting again shortly");
  }
  lock.unlock();
  std::string why;
  connection = Connect(url_, &why);
  if (connection && !Prepare(connection, &why)) {
    PQfinish(connection);
    connection = nullptr;
  }
  lock.lock();
  if (connection) {
    backoff_ = kFirstBackoff;
    next_reconnect_ = {};
    return connection;
  }
  backoff_ = std::min(backoff_ * 2, kLastBackoff);
  next_reconnect_ = Clock::now() + backoff_;
  --out_;
  pool_changed_.notify_one();
  throw StoreUnavailable("cannot reach the database: " + why);
}

void PgStore::Give(PGconn* connection) {
  // A connection left inside a transaction or a pipeline, or broken, is not used again.
  if (PQstatus(connection) != CONNECTION_OK || PQtransactionStatus(connection) != PQTRANS_IDLE ||
      PQpipelineStatus(connection) != PQ_PIPELINE_OFF) {
    PQfinish(connection);
    connection = nullptr;
  }
  const std::lock_guard lock(pool_mutex_);
  --out_;
  if (connection) idle_.push_back(connection);
  pool_changed_.notify_one();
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
  const Lease lease(*this);
  const Result result = old_hash.empty()
                            ? Run(lease.get(), sql, {login, salt, hash, rounds}, PGRES_COMMAND_OK, "store the key")
                            : Run(lease.get(), sql, {login, salt, hash, rounds, old_hash}, PGRES_COMMAND_OK,
                                  "store the key");
  return ChangedARow(result.get());
}

bool PgStore::CheckKey(std::string_view login, std::string_view key) {
  std::string salt(kSaltBytes, '\0');
  std::string stored;
  int rounds = kSha256;
  bool known = false;
  {
    const Lease lease(*this);
    const Result result = Run(lease.get(), kReadAccount, {login}, PGRES_TUPLES_OK, "read the account");
    if (PQntuples(result.get()) == 1) {
      salt = Bytes(result.get(), 0, 0);
      stored = Bytes(result.get(), 0, 1);
      rounds = std::max(std::stoi(Bytes(result.get(), 0, 2)), kSha256);
      known = true;
    }
  }
  // Hashing happens with no connection held, and for unknown logins too.
  const std::string hash = HashKey(key, salt, rounds);
  const bool good = SameBytes(hash, known ? stored : std::string(hash.size(), '\0')) && known;
  if (good && rounds != kSha256) {
    try {
      // Only the key that was checked is moved: a new key made meanwhile stays.
      WriteKey(
          "UPDATE accounts SET salt = $2, key_hash = $3, rounds = $4::text::integer WHERE login = $1 AND key_hash = $5",
          login, key, stored);
    } catch (const std::runtime_error&) {
      // Kept as it was; the next good request tries again.
    }
  }
  return good;
}

bool PgStore::Add(std::string_view keyword, std::string_view long_url, std::string_view login) {
  PendingLink mine{keyword, long_url, login};
  const bool added = group_commit_.Add(mine, [this](const std::vector<PendingLink*>& batch) { CommitBatch(batch); });
  if (added) cache_.Put(keyword, long_url);
  return added;
}

void PgStore::CommitBatch(const std::vector<PendingLink*>& batch) {
  try {
    const Lease lease(*this);
    PGconn* c = lease.get();
    const auto lost = [c](std::string_view what) {
      return StoreUnavailable("store the links: " + std::string(what) + ": " + OneLine(PQerrorMessage(c)));
    };
    // One round trip for the batch: the inserts go out in pipeline mode, and the
    // sync after them ends the implicit transaction that holds them all, which
    // commits them together (or none, when one fails).
    if (!PQenterPipelineMode(c)) throw lost("pipeline mode");
    const std::string created = std::to_string(static_cast<long long>(std::time(nullptr)));
    for (PendingLink* link : batch) {
      const Params p({link->keyword, link->long_url, link->login, created});
      if (!PQsendQueryPrepared(c, kInsertLink.name, p.count(), p.values.data(), p.lengths.data(), p.formats.data(),
                               1)) {
        throw lost("send");
      }
    }
    if (!PQpipelineSync(c)) throw lost("send");
    std::vector<bool> added;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // A taken keyword is skipped by its own insert (ON CONFLICT waits for a
      // transaction that is adding it to end); the others go on.
      const Result result = Check(c, PQgetResult(c), PGRES_COMMAND_OK, "store the link");
      added.push_back(ChangedARow(result.get()));
      if (PQgetResult(c) != nullptr) throw lost("more than one result");
    }
    // The reply goes only after the commit has come back: synchronous_commit is
    // the server's, on unless its owner turned it off.
    Check(c, PQgetResult(c), PGRES_PIPELINE_SYNC, "commit the links");
    if (!PQexitPipelineMode(c)) throw lost("pipeline mode");
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->added = added[i];
  } catch (...) {
    // Nothing of the batch is known to be stored, and every request of it is told
    // so. The connection, left in pipeline mode, is closed when it is given back.
    for (PendingLink* link : batch) link->added = false;
    FailBatch(batch, std::current_exception());
  }
}

std::optional<std::string> PgStore::Find(std::string_view keyword) {
  if (std::optional<std::string> kept = cache_.Find(keyword)) return kept;
  const Lease lease(*this);
  const Result result = Run(lease.get(), kReadLink, {keyword}, PGRES_TUPLES_OK, "read the link");
  if (PQntuples(result.get()) != 1) return std::nullopt;
  std::string long_url = Bytes(result.get(), 0, 0);
  cache_.Put(keyword, long_url);
  return long_url;
}

void PgStore::Load(const std::vector<StoredAccount>& accounts, const std::vector<StoredLink>& links) {
  const Lease lease(*this);
  PGconn* c = lease.get();
  try {
    RunCommand(c, "BEGIN", "copy");
    // No instance adds a link while the copy checks and fills the table.
    RunCommand(c, "LOCK TABLE links IN EXCLUSIVE MODE", "lock the links");
    const Result held = Run(c, "SELECT count(*)::text FROM links", {}, PGRES_TUPLES_OK, "count the links");
    const std::string count = Bytes(held.get(), 0, 0);
    if (count != "0") throw std::runtime_error("the database already holds " + count + " links; nothing copied");
    for (const StoredAccount& a : accounts) {
      Run(c,
          "INSERT INTO accounts(login, salt, key_hash, rounds) VALUES($1, $2, $3, $4::text::integer) "
          "ON CONFLICT (login) DO UPDATE SET salt = $2, key_hash = $3, rounds = $4::text::integer",
          {a.login, a.salt, a.key_hash, std::to_string(a.rounds)}, PGRES_COMMAND_OK, "copy an account");
    }
    for (const StoredLink& l : links) {
      Run(c, "INSERT INTO links(keyword, long_url, login, created) VALUES($1, $2, $3, $4::text::bigint)",
          {l.keyword, l.long_url, l.login, std::to_string(l.created)}, PGRES_COMMAND_OK, "copy a link");
    }
    RunCommand(c, "COMMIT", "copy");
  } catch (...) {
    if (PQstatus(c) == CONNECTION_OK) PQclear(PQexec(c, "ROLLBACK"));
    throw;
  }
}

}  // namespace snibo::short_service
