#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store.h"

namespace snibo::short_service {

// The accounts and links in a PostgreSQL database (or one of an engine that speaks
// its protocol), which several instances of the service share: the tables are those
// of LinkStore, with bytea for bytes, and the database's constraints decide every
// race between instances (a keyword's unique index, an account's primary key).
//
// No call waits for the database longer than kAnswerWait: every statement is sent
// and awaited without blocking, and a connection whose answer does not come in time
// is closed (the server's own statement_timeout ends what it runs a little sooner),
// so a database that hangs, or a network that drops everything, costs a request
// kAnswerWait and then StoreUnavailable. The connections also carry libpq's connect
// time limit and TCP keepalives and user timeout.
//
// A small pool of connections serves the threads. A database that did not answer
// in time, or could not be connected to, makes the store unavailable at once
// (StoreUnavailable, no waiting) until the watching connection (below) reaches it
// again: it tries once a backoff interval, which doubles from kFirstBackoff to
// kLastBackoff while it fails.
//
// The accounts read by CheckKey are kept, so that a shortening costs the database
// one statement (its insert), which Send puts on an idle connection at once, as
// one of the kCommitters commits under way (bench/pg_shorten_bench); past those,
// links wait for GroupCommit's next batch. A trigger on the accounts table notifies every
// instance of each changed or removed account (LISTEN/NOTIFY, on a connection of
// each store's own that also asks the database every kWatchInterval whether it
// answers); a notified account is read again. While that connection is not
// listening, nothing is kept and every check reads the database.
class PgStore final : public Store {
 public:
  static constexpr std::chrono::milliseconds kAnswerWait{2000};
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kLastBackoff{2000};
  static constexpr std::chrono::milliseconds kWatchInterval{1000};
  static constexpr std::size_t kConnections = 8;
  // Commits under way at once (GroupCommit): the server commits them together.
  static constexpr std::size_t kCommitters = 4;
  static constexpr std::size_t kKeptAccounts = 10000;

  // Connects to the database named by the URL (postgresql://...; the password from
  // ~/.pgpass or PGPASSFILE, PGPASSWORD or a service file, as libpq reads them) and
  // creates the tables and the trigger when missing. Throws std::runtime_error with
  // a one-line message when the database cannot be reached.
  explicit PgStore(const std::string& url);
  ~PgStore();
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  std::string NewKey(std::string_view login) override;
  std::optional<std::string> AddAccount(std::string_view login) override;
  bool CheckKey(std::string_view login, std::string_view key) override;
  bool Add(std::string_view keyword, std::string_view long_url, std::string_view login) override;
  std::optional<std::string> Find(std::string_view keyword) override;
  bool Answers() override;
  std::optional<StoredLink> FindLink(std::string_view keyword) override;
  bool KeptKeyMatches(std::string_view login, std::string_view key) override;
  std::unique_ptr<Sent> Send(std::string_view keyword, std::string_view long_url, std::string_view login) override;

  // Stores the accounts and links of another store, in one transaction, keys as
  // they were stored (an account of the same login here takes the copied key).
  // Throws std::runtime_error, storing nothing, when the database holds links.
  void Load(const std::vector<StoredAccount>& accounts, const std::vector<StoredLink>& links);

  class Lease;
  class SentLink;

 private:
  using Clock = std::chrono::steady_clock;

  struct KeptAccount {
    std::string salt;
    std::string key_hash;
    int rounds = 0;
  };

  void CommitBatch(const std::vector<PendingLink*>& batch);
  // The account as the database holds it now, kept for the next check.
  std::optional<KeptAccount> ReadAccount(std::string_view login);
  // The account kept for the login, while the accounts' notifications are heard.
  std::optional<KeptAccount> KeptAccountOf(std::string_view login);
  bool WriteKey(const char* sql, std::string_view login, std::string_view key, std::string_view old_hash);

  // A connection of the pool, connected anew when there is none. Throws
  // StoreUnavailable when none can be had by the deadline, and at once while the
  // database fails.
  PGconn* Take(Clock::time_point deadline);
  void Give(PGconn* connection);
  // The database did not answer, or could not be connected to: the idle
  // connections go, and no request waits for it until Recovered.
  void Failed();
  void Recovered();

  // The watching connection's loop: LISTEN, notifications, and the regular question.
  void Watch();
  // Returns when the store goes; throws when the database does not answer in time
  // or the connection breaks.
  void WatchOnce(PGconn* watching);
  // The account kept for the login is read again next time; empty: every account.
  void Forget(std::string_view login);
  void KeepNothing(bool listening);

  const std::string url_;
  std::mutex pool_mutex_;
  std::condition_variable pool_changed_;
  std::vector<PGconn*> idle_;
  std::size_t out_ = 0;  // connections handed out, or being connected
  bool down_ = false;    // between Failed and Recovered

  GroupCommit group_commit_{kCommitters};

  std::mutex accounts_mutex_;
  std::unordered_map<std::string, KeptAccount> accounts_;
  // Counts the notifications taken, so that a read that began before one is not kept.
  std::uint64_t accounts_version_ = 0;
  bool listening_ = false;

  int wake_fd_ = -1;  // an eventfd that ends the watch
  std::thread watcher_;
};

}  // namespace snibo::short_service
