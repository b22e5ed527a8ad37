#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace snibo::short_service {

// The database is out of reach for now (a connection lost, the server restarting):
// the request that met it may succeed later, and is answered 503.
class StoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StoredLink;

// Where the service keeps its accounts and links: LinkStore (an SQLite file, the
// default) or PgStore (a PostgreSQL database shared by several instances). Both
// behave alike; every method is safe to call from many threads at once, and throws
// std::runtime_error (StoreUnavailable when the database cannot be reached) when
// the database fails.
class Store {
 public:
  virtual ~Store() = default;

  // Creates the account, or gives an existing one a new key; returns the key, which
  // is stored only as a salted hash.
  virtual std::string NewKey(std::string_view login) = 0;

  // Creates the account with a new key and returns the key; nothing when the login
  // already has an account, which keeps its key. The insert itself decides (the
  // login is the table's primary key), so of two requests for one new login, even
  // from two processes, only one gets a key.
  virtual std::optional<std::string> AddAccount(std::string_view login) = 0;

  // Whether the login names an account and the key is its key. An unknown login
  // costs the same hashing as a known one. A good key stored the old way (PBKDF2)
  // is stored anew as a SHA-256 digest.
  virtual bool CheckKey(std::string_view login, std::string_view key) = 0;

  // Stores keyword -> long_url, durably before it returns. False when the keyword
  // is already taken; the keyword's unique constraint decides, so of two requests
  // for one keyword only one is stored, even from two processes. Links added from
  // several threads at once are committed together, in one transaction; a failed
  // commit fails every link of its batch.
  virtual bool Add(std::string_view keyword, std::string_view long_url, std::string_view login) = 0;

  // The long URL stored under the keyword.
  virtual std::optional<std::string> Find(std::string_view keyword) = 0;

  // Whether the database answers a read now; never throws.
  virtual bool Answers() = 0;
  // The link stored under the keyword as it was stored (long URL and login; its
  // creation time is not read), read from the database itself: for telling a
  // request made again from one for a keyword someone else holds.
  virtual std::optional<StoredLink> FindLink(std::string_view keyword) = 0;

  // Stores the long URL under a fresh random keyword and returns that keyword.
  std::string AddWithRandomKeyword(std::string_view long_url, std::string_view login);

  // Whether a kept account says, with no database asked, that the key is the
  // login's; false when that takes CheckKey.
  virtual bool KeptKeyMatches(std::string_view, std::string_view) { return false; }

  // A link whose insert and commit have been sent (Send), for a thread that must
  // not wait to see committed: Poll each time Socket is readable, and at Due.
  class Sent {
   public:
    virtual ~Sent() = default;
    virtual int Socket() const = 0;
    virtual std::chrono::steady_clock::time_point Due() const = 0;
    // Add's answer for the link once the database has committed it, nothing before;
    // never waits. Throws as Add does, and StoreUnavailable from Due on.
    virtual std::optional<bool> Poll() = 0;
  };
  // Sends the link's insert and commit without waiting for anything, for a thread
  // that must not wait. Nothing when that cannot be done at once (no idle
  // connection, as many commits under way as the store allows, or a store that
  // does not send ahead): the link is then for Add.
  virtual std::unique_ptr<Sent> Send(std::string_view, std::string_view, std::string_view) { return nullptr; }
};

// A link waiting for the commit that stores it.
struct PendingLink {
  std::string_view keyword;
  std::string_view long_url;
  std::string_view login;
  bool added = false;
  // Why the batch failed, if it did: each waiting request throws an exception of its
  // own on its own thread. One exception object rethrown on several threads at once
  // is freed by whichever lets go of it last, through counts inside the C++ runtime
  // that ThreadSanitizer cannot see, so it reports a race on it.
  std::optional<std::string> error = std::nullopt;
  bool unavailable = false;  // the error was StoreUnavailable
  bool taken = false;        // into a batch being committed
  bool done = false;
};

// Sets the error of every link of a failed batch from `error` (what it was thrown
// with), for GroupCommit::Add to throw again on each link's thread.
void FailBatch(const std::vector<PendingLink*>& batch, const std::exception_ptr& error);

// Links added from several threads at once, committed together: a thread that
// finds fewer than `committers` commits under way commits every link waiting then,
// its own among them, in one transaction, while the others wait for it. Each commit
// waits for the disk, so this is what lets several clients store more links a
// second than one commit each allows (bench/service_throughput_bench); a server that
// commits several transactions at once (PostgreSQL) is given as many commits under
// way (bench/pg_shorten_bench).
class GroupCommit {
 public:
  explicit GroupCommit(std::size_t committers = 1) : committers_(committers) {}

  // Commits the links of one batch: sets each one's `added`, or its `error`.
  using Commit = std::function<void(const std::vector<PendingLink*>& batch)>;

  // Returns once the batch holding `link` has been committed; rethrows its error.
  bool Add(PendingLink& link, const Commit& commit);

  // Counts a commit made outside a batch as one under way: true when no link waits
  // and fewer than `committers` are under way; End when it is over.
  bool TryBegin();
  void End();

 private:
  const std::size_t committers_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<PendingLink*> waiting_;
  std::size_t committing_ = 0;
};

// Everything a store holds, as it is stored, for copying it to another store.
struct StoredAccount {
  std::string login;
  std::string salt;
  std::string key_hash;
  int rounds = 0;
};
struct StoredLink {
  std::string keyword;
  std::string long_url;
  std::string login;
  long long created = 0;
};

}  // namespace snibo::short_service
