#pragma once

#include <string>
#include <string_view>

namespace snibo {

// Messages of the two ways the long-URL encoding fails.
inline constexpr char kProtocolFieldEmpty[] = "Protocol field is empty";
inline constexpr char kHostFieldEmpty[] = "Host field is empty";

// The long URL as the shortening service receives it. Every backslash becomes "/"; the
// text is split into protocol, user information, host, port, path, document, parameters
// and bookmark; path and document are percent-encoded by the path rule and the
// parameters by the parameter rule; then protocol "://" host [":" port] path document
// parameters are joined. User information and the bookmark are dropped, and so is the
// port "80". A bracketed (IPv6) host keeps its brackets. Throws
// std::runtime_error(kProtocolFieldEmpty) when there is no "://" or nothing before it,
// and std::runtime_error(kHostFieldEmpty) when no host follows it.
// EncodeLongUrl("http://server:80/a+b/c d?x=1+2#frag") == "http://server/a%2Bb/c%20d?x=1+2".
std::string EncodeLongUrl(std::string_view text);

}  // namespace snibo
