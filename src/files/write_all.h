#pragma once

#include <cstddef>

namespace snibo {

// Writes all `size` bytes to the file descriptor, retrying after a signal and after
// a partial write; false once a write fails or writes nothing (errno then tells why,
// when the system set it).
bool WriteAll(int fd, const char* data, std::size_t size);

}  // namespace snibo
