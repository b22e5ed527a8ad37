#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace snibo {

// Fetches `url` into `file_name` and reports whether the transfer succeeded; then
// pumps the window's messages, success or not. On success the file holds exactly
// the reply body; a failed transfer leaves any previous file as it was. Never
// throws, shows or logs anything.
bool DownloadToFile(const std::string& url, const std::string& file_name);

// The address as it goes out: every byte that may not stand in an address (a blank,
// a control byte, a byte above 126, and " < > \ ^ ` { | }) is percent-encoded, in
// path and query alike; every other byte stays as given, "%" and "#" included, so
// an address that is already encoded passes unchanged and "#" still starts the
// fragment, which is never sent. EscapeAddress("/a b?q=\xE9") == "/a%20b?q=%E9".
std::string EscapeAddress(std::string_view url);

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
