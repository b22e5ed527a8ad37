#include "web/load_whole_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "text/line_list.h"

namespace snibo {

namespace {

std::string FullPath(const std::string& file_name) {
  std::error_code error;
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

[[noreturn]] void Fail(const char* what, const std::string& file_name, int error) {
  throw std::runtime_error(std::string(what) + " \"" + FullPath(file_name) + "\". " + Reason(error));
}

class ReadFd {
 public:
  explicit ReadFd(int fd) : fd_(fd) {}
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  ~ReadFd() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file's bytes, read in one go for a regular file; files whose size the system
// does not know (pipes, /proc) grow the buffer as they go.
template <typename Use>
auto WithFileBytes(const std::string& file_name, Use use) {
  const int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("Cannot open file", file_name, errno);
  const ReadFd file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) Fail("Cannot open file", file_name, errno);
  // A folder opens for reading here but is no file to read.
  if (S_ISDIR(info.st_mode)) Fail("Cannot open file", file_name, EISDIR);

  std::size_t capacity = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 64 * 1024;
  auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t size = 0;
  for (;;) {
    if (size == capacity) {
      auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
      std::memcpy(larger.get(), bytes.get(), size);
      bytes = std::move(larger);
      capacity *= 2;
    }
    const ssize_t got = ::read(fd, bytes.get() + size, capacity - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail("Cannot read file", file_name, errno);
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  return use(std::string_view(bytes.get(), size));
}

}  // namespace

std::string LoadWholeText(const std::string& file_name) {
  return WithFileBytes(file_name, [](std::string_view bytes) { return WholeTextOfBytes(bytes); });
}

LineList LoadLines(const std::string& file_name) {
  return WithFileBytes(file_name, [](std::string_view bytes) { return SplitLines(bytes); });
}

}  // namespace snibo
