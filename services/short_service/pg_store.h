#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link_cache.h"
#include "store.h"

namespace snibo::short_service {

// The accounts and links in a PostgreSQL database (or one of an engine that speaks
// its protocol), which several instances of the service share: the tables are those
// of LinkStore, with bytea for bytes, and the database's constraints decide every
// race between instances (a keyword's unique index, an account's primary key).
//
// A small pool of connections serves the threads. A connection found broken makes
// the store unavailable (StoreUnavailable) until a reconnect succeeds; reconnects
// are tried when a request needs one, at most once per backoff interval, which
// doubles from kFirstBackoff to kLastBackoff while they fail. Redirects that were
// served before are answered from a LinkCache meanwhile.
class PgStore final : public Store {
 public:
  static constexpr std::chrono::milliseconds kFirstBackoff{100};
  static constexpr std::chrono::milliseconds kLastBackoff{5000};
  static constexpr std::size_t kConnections = 4;
  static constexpr std::size_t kCachedLinks = 100000;

  // Connects to the database named by the URL (postgresql://...; a password from
  // it, from ~/.pgpass or PGPASSFILE, or from PGPASSWORD, as libpq reads them) and
  // creates the tables when missing. Throws std::runtime_error with a one-line
  // message when the database cannot be reached.
  explicit PgStore(const std::string& url, std::size_t cached_links = kCachedLinks);
  ~PgStore();
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  std::string NewKey(std::string_view login) override;
  std::optional<std::string> AddAccount(std::string_view login) override;
  bool CheckKey(std::string_view login, std::string_view key) override;
  bool Add(std::string_view keyword, std::string_view long_url, std::string_view login) override;
  std::optional<std::string> Find(std::string_view keyword) override;

  // Stores the accounts and links of another store, in one transaction, keys as
  // they were stored (an account of the same login here takes the copied key).
  // Throws std::runtime_error, storing nothing, when the database holds links.
  void Load(const std::vector<StoredAccount>& accounts, const std::vector<StoredLink>& links);

  class Lease;

 private:
  void CommitBatch(const std::vector<PendingLink*>& batch);
  bool WriteKey(const char* sql, std::string_view login, std::string_view key, std::string_view old_hash);

  // A connection of the pool, connected anew when it is broken and the backoff
  // allows. Throws StoreUnavailable when no connection can be had.
  PGconn* Take();
  void Give(PGconn* connection);

  const std::string url_;
  std::mutex pool_mutex_;
  std::condition_variable pool_changed_;
  std::vector<PGconn*> idle_;
  std::size_t out_ = 0;  // connections handed out
  std::chrono::steady_clock::time_point next_reconnect_{};
  std::chrono::milliseconds backoff_{kFirstBackoff};

  GroupCommit group_commit_;

  LinkCache cache_;
};

}  // namespace snibo::short_service
