// The page reader as a download drives it: blocks handed over as they arrive, then
// the page parsed once the body is in, and released after the command.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "quote_lines.h"
#include "quotes/quote_commands.h"
#include "quotes/quote_parser.h"
#include "text/line_list.h"

namespace snibo {
namespace {

// A results page of `count` quotes with lone LFs, CR LFs and line breaks.
std::string Page(int count) {
  std::string page = "<html><body>\n";
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(i);
    page += " <span class=\"q\"><span id=\"text" + id + "\">quote " + id + " &amp; more<br />words</span>";
    if (i % 3 == 0) page += "<span id=\"fulltext" + id + "\">, and the rest of " + id + "</span>";
    page += i % 2 == 0 ? "\r\n" : "\n";
    page += "<span class=\"qc\">Author " + id + "</span>\r\n";
  }
  return page + "</body></html>";
}

QuoteList Expected(const std::string& page) {
  QuoteList clean;
  CleanQuotes(ParseQuotes(WholeTextOfBytes(page), QuoteStartMarker, QuoteEndMarker), clean);
  return clean;
}

// Hands `bytes` to the reader in blocks of `block` bytes.
void Transfer(QuotePageReader& reader, std::string_view bytes, std::size_t block) {
  for (std::size_t at = 0; at < bytes.size(); at += block) reader.Take(bytes.substr(at, block));
}

TEST(QuotePageReader, GivesTheCleanQuotesOfTheWholeTextWhereverTheBlocksAreCut) {
  QuotePageReader reader;
  for (const int count : {0, 1, 20, 5000}) {
    const std::string page = Page(count);
    const QuoteList want = Expected(page);
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{16384}, page.size() + 1}) {
      if (block == 1 && count > 20) continue;  // a byte at a time is slow for nothing here
      SCOPED_TRACE(testing::Message() << count << " quotes, blocks of " << block);
      reader.Release();
      Transfer(reader, page, block);
      EXPECT_EQ(ToLines(reader.Quotes()), ToLines(want));
      reader.Release();
      EXPECT_TRUE(reader.Quotes().empty());
    }
  }
}

TEST(QuotePageReader, ATransferCutShortLeavesNothingForTheNextPage) {
  QuotePageReader reader;
  const std::string first = Page(3000), second = Page(40);
  reader.Release();
  Transfer(reader, first.substr(0, first.size() / 2), 4096);
  reader.Release();  // with half a page taken and a chunk begun
  reader.Release();
  Transfer(reader, second, 4096);
  EXPECT_EQ(ToLines(reader.Quotes()), ToLines(Expected(second)));
  reader.Release();
}

}  // namespace
}  // namespace snibo
