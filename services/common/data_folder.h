#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace snibo::services {

// The folder a service keeps its files in: the given one, created when missing, or
// else a new folder "NAME.XXXXXX" in $TMPDIR (/tmp when that is unset or empty),
// removed with all it holds when this object goes. Throws when neither can be had.
class DataFolder {
 public:
  DataFolder(const std::optional<std::filesystem::path>& given, std::string_view scratch_name);
  ~DataFolder();
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool scratch_ = false;
};

}  // namespace snibo::services
