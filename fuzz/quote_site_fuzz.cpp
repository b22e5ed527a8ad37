// The quotation site's handler on any request, over a small index built once from
// quotations that hold markup, entities and non-ASCII text. Every page must be
// well-formed UTF-8 without control bytes, and a status one the site gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <set>
#include <string>

#include "quote_index.h"
#include "service_request.h"
#include "site.h"

namespace {

struct Index {
  Index() {
    std::ofstream(folder.path() / "corpus.txt", std::ios::binary)
        << "Love & war <b>are</b> \"id=\" # fair.\n\t\t-- A <Writer>\n%\n"
           "caf\xc3\xa9 love \xe2\x80\x94 all the way down, and a long line that goes on past a hundred bytes "
           "so that the page splits it into a text part and a full part\n%\nwar\nand peace\n%\n";
    snibo::quote_site::PrepareIndex(folder.path() / "quotes.db", {folder.path() / "corpus.txt"});
    index = std::make_unique<snibo::quote_site::QuoteIndex>(folder.path() / "quotes.db");
  }
  snibo::fuzz::ScratchFolder folder{"quote-site-fuzz"};
  std::unique_ptr<snibo::quote_site::QuoteIndex> index;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Index index;
  const snibo::services::Request request =
      snibo::fuzz::RequestFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  const snibo::services::Reply reply = snibo::quote_site::HandleRequest(*index.index, request);
  static const std::set<int> kStatuses = {200, 400, 404, 405, 503};
  Check(kStatuses.contains(reply.status));
  Check(snibo::fuzz::IsCleanText(reply.body));
  return 0;
}
