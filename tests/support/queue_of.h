#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/download.h"

namespace snibo {

// A queue of the requests given whole: `keys` holds one for each address, or none
// at all.
inline DownloadQueue QueueOf(Transfers& transfers, std::vector<std::string> urls, std::vector<std::string> keys,
                             std::string file_name, int in_flight, std::uint64_t max_bytes = kQuotePageCap) {
  const std::size_t count = urls.size();
  return DownloadQueue(
      transfers, count,
      [urls = std::move(urls), keys = std::move(keys)](std::size_t index) {
        QueuedRequest request{urls[index], std::nullopt};
        if (!keys.empty()) request.key = keys[index];
        return request;
      },
      std::move(file_name), in_flight, max_bytes);
}

}  // namespace snibo
