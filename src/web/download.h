#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace snibo {

// Fetches `url` into `file_name` and reports whether the transfer succeeded; then
// pumps the window's messages, success or not. On success the file holds exactly
// the reply body; a failed transfer leaves any previous file as it was. Never
// throws, shows or logs anything.
bool DownloadToFile(const std::string& url, const std::string& file_name);

// How long a transfer may wait: for the connection, and without a byte moving.
struct TransferLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds stall{60'000};
};
void SetTransferLimits(const TransferLimits& limits);
TransferLimits CurrentTransferLimits();

// Runs a transfer to its end. The default runs it in place; the window installs one
// that runs it on a worker thread and keeps the window painting meanwhile.
using TransferWaiter = void (*)(const std::function<void()>& transfer);
void SetTransferWaiter(TransferWaiter waiter);

}  // namespace snibo
