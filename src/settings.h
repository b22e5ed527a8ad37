#pragma once

#include <string_view>

namespace snibo {

// The build's settings (CMake cache variables of the same names), kept in one
// generated source so that changing a host rebuilds only that source.
extern const std::string_view QuoteSearchHost;  // host[:port] of the quotation site
extern const std::string_view ShortLinkHost;    // host[:port] of the shortening service
extern const std::string_view SampleLongUrl;    // the long URL the window offers at start

// "http://" + ShortLinkHost + "/": the start of every shortening request and of
// every short link.
extern const std::string_view ShortLinkBase;

}  // namespace snibo
