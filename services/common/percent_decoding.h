#pragma once

#include <string>
#include <string_view>

namespace snibo::services {

// The text with every "%XX" (two hexadecimal digits, either case) turned into its
// byte, once; a "%" without two hex digits after it stays as it is.
std::string DecodePercent(std::string_view text);

}  // namespace snibo::services
