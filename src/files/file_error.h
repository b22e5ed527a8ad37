#pragma once

#include <string>

namespace snibo {

// Throws std::runtime_error("<what> \"<full path>\". <reason>"), the reason being the
// system's description of `error` without trailing blanks, control characters and
// periods. ThrowFileError("Cannot open file", "x", ENOENT) throws
// "Cannot open file \"/current/folder/x\". No such file or directory".
[[noreturn]] void ThrowFileError(const char* what, const std::string& file_name, int error);

}  // namespace snibo
