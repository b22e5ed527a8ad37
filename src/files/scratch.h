#pragma once

namespace snibo {

// Scratch files, relative to the current directory at each use.
inline constexpr char kQuotePageScratch[] = "Mxae";   // latest quotation results page
inline constexpr char kShortenReplyScratch[] = "Bxae";  // latest shortening reply

}  // namespace snibo
