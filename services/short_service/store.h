#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace snibo::short_service {

// The database is out of reach for now (a connection lost, the server restarting):
// the request that met it may succeed later, and is answered 503.
class StoreUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

  // Stores the long URL under a fresh random keyword and returns that keyword.
  std::string AddWithRandomKeyword(std::string_view long_url, std::string_view login);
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
