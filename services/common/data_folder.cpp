/*
 * Uses the caller's folder or makes a scratch one, and remembers which, so that the destructor
 * deletes only a folder made here.
 */
#include "data_folder.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace snibo::services {

DataFolder::DataFolder(const std::optional<std::filesystem::path>& given, std::string_view scratch_name) {
  if (given) {
    path_ = *given;
    std::filesystem::create_directories(path_);
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(scratch_name) + ".XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder in " + pattern);
  path_ = pattern;
  scratch_ = true;
}

DataFolder::~DataFolder() {
  if (!scratch_) return;
  // With an error code, a failed removal is dropped instead of thrown from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace snibo::services
