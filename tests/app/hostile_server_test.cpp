// The window against servers that send more than it takes: a quotation page or a
// shortening reply past its cap is a failed download ("nope", with the reason under
// "Show Details..."), the previous scratch file stays, no part file is left, and no
// more than the cap was ever written beside it.
#include <gtest/gtest.h>

#include <QPushButton>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/boxes.h"
#include "app/unit1.h"
#include "form_access.h"
#include "loopback_server.h"
#include "web/download.h"

namespace snibo {
namespace {

using Access = TForm1::TestAccess;

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The largest part file beside the scratch files now, and whether any is there.
std::uintmax_t LargestPartFile(bool* any = nullptr) {
  std::uintmax_t largest = 0;
  for (const auto& entry : fs::directory_iterator(fs::current_path())) {
    if (entry.path().filename().string().find(".part-") == std::string::npos) continue;
    if (any != nullptr) *any = true;
    std::error_code gone;  // it may go while it is looked at
    const std::uintmax_t size = fs::file_size(entry.path(), gone);
    if (!gone) largest = std::max(largest, size);
  }
  return largest;
}

TEST(HostileServers, APageOrReplyPastItsCapIsNopeAndLeavesTheScratchFileAsItWas) {
  constexpr std::uint64_t kCap = 64 << 10;
  const std::string block(4096, 'x');
  // Sends 4 KiB blocks until the client goes, looking after each at the part files.
  std::atomic<std::uintmax_t> largest_part{0};
  loopback::Server hostile([&](const loopback::Request& request, loopback::Connection& connection) {
    const bool chunked = request.line.find("/endless") != std::string::npos;
    const bool lying = request.line.find("/lying") != std::string::npos;
    if (!chunked && !lying) {  // "/huge": an honest Content-Length past the cap
      return connection.Send(loopback::Reply(200, "{" + std::string(kCap, 'h') + "}"));
    }
    if (!connection.Send(chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 : "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n")) {
      return false;
    }
    while (connection.Send(chunked ? "1000\r\n" + block + "\r\n" : block)) {
      const std::uintmax_t now = LargestPartFile();
      for (std::uintmax_t seen = largest_part.load(); now > seen && !largest_part.compare_exchange_weak(seen, now);) {
      }
    }
    return false;
  });

  const struct Row {
    const char* name;
    const char* scratch;
    const char* button;  // Button1 "Get Tweets/Quotes" or Button3 "Shorten One at A Time "
    const char* target;
  } rows[] = {
      {"an endless chunked page", "Mxae", "Button1", "/endless/"},
      {"a page with a lying Content-Length", "Mxae", "Button1", "/lying/"},
      {"a huge page", "Mxae", "Button1", "/huge/"},
      {"an endless chunked reply", "Bxae", "Button3", "/endless/"},
      {"a reply with a lying Content-Length", "Bxae", "Button3", "/lying/"},
      {"a huge reply", "Bxae", "Button3", "/huge/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TForm1 form;
    Access::QuoteSearchBase(form) = hostile.Url(row.target);
    Access::ShortLinkBase(form) = hostile.Url(row.target);
    Access::QuotePageCap(form) = kCap;
    Access::ShortReplyCap(form) = kCap;
    form.show();
    std::ofstream(row.scratch, std::ios::binary | std::ios::trunc) << "previous";
    std::vector<ShownBox> boxes;
    SetBoxHandler([&](const ShownBox& box) { boxes.push_back(box); });
    largest_part = 0;
    FindControl<QPushButton>(form, row.button)->click();
    SetBoxHandler(nullptr);

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "nope");
    EXPECT_NE(boxes[0].detail.find("failed: the reply is larger than 64 KiB"), std::string::npos) << boxes[0].detail;
    EXPECT_EQ(ReadFile(row.scratch), "previous");
    bool any_part = false;
    LargestPartFile(&any_part);
    EXPECT_FALSE(any_part);
    EXPECT_LE(largest_part.load(), kCap);
    EXPECT_EQ(Access::LinkRow(form), 1);
  }
}

TEST(HostileServers, TheCommandsTakeTheirCapsByDefault) {
  TForm1 form;
  EXPECT_EQ(Access::QuotePageCap(form), 256u << 20);
  EXPECT_EQ(Access::ShortReplyCap(form), 1u << 20);
  EXPECT_EQ(SizeText(Access::QuotePageCap(form)), "256 MiB");
  EXPECT_EQ(SizeText(Access::ShortReplyCap(form)), "1 MiB");
}

}  // namespace
}  // namespace snibo
