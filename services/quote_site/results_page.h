#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace snibo::quote_site {

// Quotations on one results page.
inline constexpr int kQuotesPerPage = 20;

// A quotation found by a search, as the index holds it (see Quotation).
struct Hit {
  std::int64_t id = 0;
  std::string text;
  std::string author;
};

// Where the hidden continuation of a long quotation (over 150 bytes) begins: at the
// blank or line end that ends its first 100 bytes or so, or, failing that, at the
// first one after them. npos for a short quotation or one without a word boundary.
std::size_t FullPartStart(std::string_view text);

// The HTML of text[from, to) of a quotation, written so that a reader that cuts the
// quote out by its markers and then drops every ">" and every "# " gets the text
// back with each line end as one blank:
//   '\n' -> "<br />", '<' -> "&lt;", '>' -> "&gt;",
//   '&' -> "&amp;" where a letter, digit or '#' follows it (a character reference),
//   '#' -> "&#35;" where a blank or line end follows it,
//   '"' -> "&quot;" right after "id=" (so that quote text never looks like the
//   attributes that mark the parts),
//   a byte that is not part of well-formed UTF-8, and any other control byte
//   (0x00-0x1F, 0x7F) -> U+FFFD (one for each maximal ill-formed subpart).
// Every other byte is written as it is. The neighbours outside [from, to) count.
std::string QuoteHtml(std::string_view text, std::size_t from, std::size_t to);

// One result: " <span class=\"q\">", the text part <span id="textK">, for a long
// quotation the continuation <span id="fulltextK" class="full">, which holds the
// <span class="more"> that ends it, then <span class="qc"> and the attribution;
// all on one line.
std::string QuoteItem(const Hit& hit);

// The results page for a keyword: the hits as an ordered list, and links to the
// pages before and after (the next one only when `more`). The page is well-formed
// UTF-8 whatever the keyword's bytes: in the title and heading, line ends and tabs
// show as blanks, other control bytes and ill-formed UTF-8 as U+FFFD (as in
// attributions); the links carry the keyword's own bytes, percent-encoded.
std::string ResultsPage(std::string_view keyword, std::int64_t page, const std::vector<Hit>& hits, bool more);

// A small page for an error status.
std::string ErrorPage(int status, std::string_view message);

// The keyword as one path segment: bytes other than letters, digits and "-._~"
// percent-encoded.
std::string EncodePathSegment(std::string_view segment);

}  // namespace snibo::quote_site
