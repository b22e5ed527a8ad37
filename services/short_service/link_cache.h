#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace snibo::short_service {

// The links an instance has served lately, keyword -> long URL, at most `capacity`
// of them; the one used longest ago goes first. A link never changes once made, so
// a kept one stays right; only links that exist are kept (another instance may make
// one that was not found). Safe to use from many threads at once.
class LinkCache {
 public:
  explicit LinkCache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<std::string> Find(std::string_view keyword);
  void Put(std::string_view keyword, std::string_view long_url);
  std::size_t size();

 private:
  using Entry = std::pair<std::string, std::string>;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views of entries_' keywords
};

}  // namespace snibo::short_service
