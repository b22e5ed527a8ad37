#include "store.h"

#include <utility>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "key_hash.h"

namespace snibo::short_service {

namespace {

// Letters of random keywords: lower case and digits, so a keyword reads back
// unambiguously and needs no encoding in a link.
constexpr std::string_view kKeywordLetters = "abcdefghijkmnpqrstuvwxyz23456789";
constexpr std::size_t kRandomKeywordLength = 8;

std::string RandomKeyword() {
  std::string keyword;
  for (const char b : RandomBytes(kRandomKeywordLength)) {
    keyword += kKeywordLetters[static_cast<unsigned char>(b) % kKeywordLetters.size()];
  }
  return keyword;
}

}  // namespace

std::string Store::AddWithRandomKeyword(std::string_view long_url, std::string_view login) {
  // 32^8 keywords: a clash is rare, and a few tries make failure practically
  // impossible until the space is nearly full.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string keyword = RandomKeyword();
    if (Add(keyword, long_url, login)) return keyword;
  }
  throw std::runtime_error("no free random keyword found");
}

bool GroupCommit::Add(PendingLink& link, const Commit& commit) {
  std::unique_lock lock(mutex_);
  waiting_.push_back(&link);
  while (!link.done) {
    // A link already taken into a batch under way waits for that batch.
    if (link.taken || committing_ >= committers_) {
      done_.wait(lock);
      continue;
    }
    ++committing_;
    std::vector<PendingLink*> batch = std::exchange(waiting_, {});
    for (PendingLink* pending : batch) pending->taken = true;
    lock.unlock();
    commit(batch);
    lock.lock();
    --committing_;
    for (PendingLink* pending : batch) pending->done = true;
    done_.notify_all();
  }
  if (link.error && link.unavailable) throw StoreUnavailable(*link.error);
  if (link.error) throw std::runtime_error(*link.error);
  return link.added;
}

bool GroupCommit::TryBegin() {
  const std::lock_guard lock(mutex_);
  if (!waiting_.empty() || committing_ >= committers_) return false;
  ++committing_;
  return true;
}

void GroupCommit::End() {
  const std::lock_guard lock(mutex_);
  --committing_;
  // A link that waited for a commit to end may now commit.
  done_.notify_all();
}

void FailBatch(const std::vector<PendingLink*>& batch, const std::exception_ptr& error) {
  std::string what = "unknown error";
  bool unavailable = false;
  try {
    std::rethrow_exception(error);
  } catch (const StoreUnavailable& e) {
    what = e.what();
    unavailable = true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  for (PendingLink* link : batch) {
    link->error = what;
    link->unavailable = unavailable;
  }
}

}  // namespace snibo::short_service
