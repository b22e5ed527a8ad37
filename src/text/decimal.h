#pragma once

#include <cstdint>
#include <string>

namespace snibo {

// A counter caption as a number: the whole text must be a decimal integer, or this
// throws std::runtime_error("'<caption>' is not a valid integer value").
// DecimalValue("12") == 12; DecimalValue("-3") == -3.
std::int64_t DecimalValue(const std::string& caption);

}  // namespace snibo
