/*
 * Builds the exception for a failed file operation from the caller's phrase, the absolute path and
 * the system's text for the error.
 */
#include "files/file_error.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace snibo {

namespace {

std::string FullPath(const std::string& file_name) {
  std::error_code error;
  // A failure here lands in `error` instead of being thrown as a filesystem_error, so the name as
  // given stands in and the caller's own error is still reported.
  const std::filesystem::path full = std::filesystem::absolute(file_name, error);
  return error ? file_name : full.lexically_normal().string();
}

// The system's description of an error, without trailing blanks, control
// characters and periods.
std::string Reason(int error) {
  std::string text = std::generic_category().message(error);
  while (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last > ' ' && last != '.' && last != 0x7F) break;
    text.pop_back();
  }
  return text;
}

}  // namespace

[[noreturn]] void ThrowFileError(const char* what, const std::string& file_name, int error) {
  throw std::runtime_error(std::string(what) + " \"" + FullPath(file_name) + "\". " + Reason(error));
}

}  // namespace snibo
