/*
 * Keeps recently used links in a list ordered by use, with a map from keyword to list node. Find
 * and Put both move a hit to the front, and a full cache drops the back.
 */
#include "link_cache.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace snibo::short_service {

std::optional<std::string> LinkCache::Find(std::string_view keyword) {
  const std::lock_guard lock(mutex_);
  const auto it = index_.find(keyword);
  if (it == index_.end()) return std::nullopt;
  // splice relinks the node without copying it, so the iterators and views in index_ stay valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->second;
}

void LinkCache::Put(std::string_view keyword, std::string_view long_url) {
  if (capacity_ == 0) return;
  const std::lock_guard lock(mutex_);
  if (const auto it = index_.find(keyword); it != index_.end()) {
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  if (entries_.size() >= capacity_) {
    // The map entry goes first, because its key views the string that pop_back frees.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(std::string(keyword), std::string(long_url));
  // The key must view the stored string, not the caller's, which may not live as long.
  index_.emplace(entries_.front().first, entries_.begin());
}

std::size_t LinkCache::size() {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace snibo::short_service
