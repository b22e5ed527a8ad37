/*
 * Turns the bytes of fortune files into quotations and lists the files to read. ReadCorpus cuts
 * its input into lines, cleans each one and gathers them until a separator, when FromRecord splits
 * the record into text and attribution. Indentation has to survive the cleaning, because
 * FromRecord tells an attribution by it; blanks are collapsed only after that test.
 */
#include "corpus.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace snibo::quote_site {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Applies overstriking and drops control bytes other than tab and line end: a
// backspace takes back the whole character written before it.
std::string PrintedBytes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (const char c : line) {
    // Where char is signed, UTF-8 bytes would compare as negative and be dropped as control bytes.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\b') {
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
      if (!out.empty()) out.pop_back();
    } else if (c == '\t' || (u >= 0x20 && u != 0x7F)) {
      out.push_back(c);
    }
  }
  return out;
}

// The line trimmed, with each run of blanks and tabs as one blank.
std::string Tidy(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!IsBlank(line[i])) {
      out.push_back(line[i]);
    } else if (!out.empty() && i + 1 < line.size() && !IsBlank(line[i + 1])) {
      // Written only between two words, so leading and trailing blanks vanish: "\t\t-- A.  B "
      // gives "-- A. B".
      out.push_back(' ');
    }
  }
  return out;
}

// The views point into `bytes`, which must outlive them. A final line end adds no empty line.
std::vector<std::string_view> Lines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find('\n', begin);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

Quotation FromRecord(const std::vector<std::string>& printed) {
  // The attribution starts at the last indented "-- " line that only indented lines
  // follow, and only when some text stands before it.
  std::size_t by = printed.size();
  // Stops at index 1, so a record's first line is never its attribution; an empty record skips the
  // loop.
  for (std::size_t i = printed.size(); i-- > 1;) {
    const std::string& line = printed[i];
    const std::string tidy = Tidy(line);
    if (tidy.empty()) continue;
    if (!IsBlank(line.front())) break;
    if (tidy.starts_with("-- ")) {
      by = i;
      break;
    }
  }
  Quotation q;
  for (std::size_t i = 0; i < printed.size(); ++i) {
    const std::string tidy = Tidy(printed[i]);
    if (tidy.empty()) continue;
    std::string& into = i < by ? q.text : q.author;
    if (!into.empty()) into.push_back(i < by ? '\n' : ' ');
    into += i == by ? tidy.substr(3) : tidy;
  }
  return q;
}

}  // namespace

std::vector<Quotation> ReadCorpus(std::string_view bytes) {
  std::vector<Quotation> quotes;
  std::vector<std::string> record;
  auto flush = [&] {
    Quotation q = FromRecord(record);
    if (!q.text.empty()) quotes.push_back(std::move(q));
    record.clear();
  };
  for (const std::string_view line : Lines(bytes)) {
    // Compared before PrintedBytes but after the CR is gone, so "%\r\n" separates and "% " does
    // not.
    if (line == "%") {
      flush();
    } else {
      record.push_back(PrintedBytes(line));
    }
  }
  // The last record needs no closing "%".
  flush();
  return quotes;
}

std::vector<std::filesystem::path> FortuneFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::filesystem::path& p = entry.path();
    // is_regular_file follows links, so links are ruled out first.
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    if (p.extension() == ".dat" || p.extension() == ".u8") continue;
    files.push_back(p);
  }
  // Directory order is unspecified, and PrepareIndex's signature depends on the order of the
  // sources.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace snibo::quote_site
