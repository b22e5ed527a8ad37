#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace snibo::quote_site {

// One quotation as the site keeps it: its lines joined by '\n', each line trimmed
// and with every run of blanks and tabs shown as one blank, no empty lines; and the
// attribution (may be empty) on one line.
struct Quotation {
  std::string text;
  std::string author;
  bool operator==(const Quotation&) const = default;
};

// The quotations of a file in fortune format: records separated by lines that hold
// only "%". A record's closing lines, from an indented line that begins with "-- ",
// are its attribution. Overstruck characters ("_\bx", "x\bx") keep what is printed
// last, other control bytes go, CR LF counts as a line end. Records with no text
// left are skipped.
// ReadCorpus("Be brief.\n\t\t-- A. Writer\n%\n") == {{"Be brief.", "A. Writer"}}.
std::vector<Quotation> ReadCorpus(std::string_view bytes);

// The fortune files of a folder: every regular file except the ".dat" indexes and
// the ".u8" links, sorted by name.
std::vector<std::filesystem::path> FortuneFiles(const std::filesystem::path& folder);

}  // namespace snibo::quote_site
