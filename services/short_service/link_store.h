#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"

namespace snibo::short_service {

// The service's database (links.db in the data folder): accounts with a salted
// hash of their key, and the short links. One connection, used by one thread at a
// time; other processes (`--new-key` while the service runs) may share the file.
class LinkStore final : public Store {
 public:
  // Opens or creates the database. Throws std::runtime_error when SQLite fails.
  explicit LinkStore(const std::filesystem::path& db_path);
  ~LinkStore();
  LinkStore(const LinkStore&) = delete;
  LinkStore& operator=(const LinkStore&) = delete;

  std::string NewKey(std::string_view login) override;
  std::optional<std::string> AddAccount(std::string_view login) override;
  bool CheckKey(std::string_view login, std::string_view key) override;
  // Each commit waits for the disk, so the links that arrive together share one
  // transaction, one sync of the journal (bench/service_throughput_bench).
  bool Add(std::string_view keyword, std::string_view long_url, std::string_view login) override;
  std::optional<std::string> Find(std::string_view keyword) override;
  bool Answers() override;
  std::optional<StoredLink> FindLink(std::string_view keyword) override;

  // Every account and link, in the order they were stored, for --copy-to.
  std::vector<StoredAccount> Accounts();
  std::vector<StoredLink> Links();

 private:
  // Stores a batch of links in one transaction (GroupCommit's commit).
  void CommitBatch(const std::vector<PendingLink*>& batch);

  // Runs the SQL that stores a key for the login with ?1 login, ?2 a fresh salt, ?3
  // the key's SHA-256 digest, ?4 kSha256 and, when given, ?5 the old digest. False
  // when the login's primary key refused it.
  bool WriteKey(const char* sql, std::string_view login, std::string_view key, std::string_view old_hash);

  std::mutex mutex_;  // the connection
  GroupCommit group_commit_;
  sqlite3* db_ = nullptr;
};

}  // namespace snibo::short_service
