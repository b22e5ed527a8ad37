#include "shorten/shorten_step.h"

#include <optional>
#include <string>

#include "web/download.h"
#include "web/load_whole_text.h"
#include "web/scratch.h"

namespace snibo {

bool ShortenAndRecord(ResultsGrid& grid, std::int32_t& link_row, const ShortenFields& fields,
                      const ReplyCellWriter& write_cells, const MessageShower& show_message,
                      std::string_view base) {
  const std::string address =
      ShortenRequestUrl(fields.keyword, fields.long_url, fields.login, fields.api_key, base);
  return RecordReply(DownloadToFile(address, kShortenReplyScratch), grid, link_row, fields.keyword, write_cells,
                     show_message, base);
}

bool RecordReply(bool downloaded, ResultsGrid& grid, std::int32_t& link_row, std::string_view keyword,
                 const ReplyCellWriter& write_cells, const MessageShower& show_message, std::string_view base) {
  if (!downloaded) {
    show_message("nope");
    return false;
  }
  const std::optional<std::string> outcome = ClassifyReply(LoadWholeText(kShortenReplyScratch));
  if (!outcome) {
    // An error page or an empty reply says nothing about the link: no short link exists.
    show_message("nope");
    return false;
  }
  // The row is read now, not when the request went out.
  write_cells(grid, link_row, *outcome, std::string(base) + std::string(keyword));
  ++link_row;
  return true;
}

}  // namespace snibo
