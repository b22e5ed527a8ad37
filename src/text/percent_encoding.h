#pragma once

#include <string>
#include <string_view>

namespace snibo {

// `text` with every byte for which keep(byte) is false written as "%" and two
// upper-case hex digits. PercentEncode("a b", IsUnreserved) == "a%20b".
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char byte));

// Letters, digits, "-", ".", "_" and "~": the bytes that never need encoding.
bool IsUnreserved(unsigned char byte);

// `text` as one path segment or query value: every byte but the unreserved ones
// encoded, so that "/", "?", "#", "&", "=" and "%" arrive as they were typed.
// PercentEncodeComponent("R&D 2") == "R%26D%202".
std::string PercentEncodeComponent(std::string_view text);

}  // namespace snibo
