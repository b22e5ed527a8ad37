#include "files/load_whole_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "files/file_error.h"
#include "text/code_page.h"
#include "text/line_list.h"

namespace snibo {

namespace {

// Closes the file however the reading ends.
struct CloseAtEnd {
  int fd;
  ~CloseAtEnd() { ::close(fd); }
};

// The file's bytes, read in one go for a regular file; files whose size the system
// does not know (pipes, /proc) grow the buffer as they go.
std::unique_ptr<char[]> ReadFileBytes(const std::string& file_name, std::size_t& size) {
  const int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowFileError("Cannot open file", file_name, errno);
  const CloseAtEnd file{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) ThrowFileError("Cannot open file", file_name, errno);
  // A folder opens for reading here but is no file to read.
  if (S_ISDIR(info.st_mode)) ThrowFileError("Cannot open file", file_name, EISDIR);

  std::size_t capacity = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 64 * 1024;
  auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
  size = 0;
  for (;;) {
    if (size == capacity) {
      auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
      std::memcpy(larger.get(), bytes.get(), size);
      bytes = std::move(larger);
      capacity *= 2;
    }
    const ssize_t got = ::read(fd, bytes.get() + size, capacity - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowFileError("Cannot read file", file_name, errno);
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  return bytes;
}

template <typename Use>
auto WithFileBytes(const std::string& file_name, Use use) {
  std::size_t size = 0;
  const std::unique_ptr<char[]> bytes = ReadFileBytes(file_name, size);
  return use(std::string_view(bytes.get(), size));
}

}  // namespace

std::string LoadWholeText(const std::string& file_name) {
  return WithFileBytes(file_name, [](std::string_view bytes) { return WholeTextOfBytes(bytes); });
}

LineList LoadLines(const std::string& file_name, std::size_t max_line_bytes) {
  return WithFileBytes(file_name, [&](std::string_view bytes) { return SplitLines(bytes, max_line_bytes); });
}

LineLoader::LineLoader(const std::string& file_name, std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {
  std::size_t size = 0;
  bytes_ = ReadFileBytes(file_name, size);
  text_ = BeforeFirstNul(std::string_view(bytes_.get(), size));
}

bool LineLoader::Next(LineList& lines, std::size_t slice_bytes) {
  at_ = SplitLinesSlice(text_, at_, slice_bytes, max_line_bytes_, lines);
  return at_ < text_.size();
}

}  // namespace snibo
