#include "files/load_whole_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "files/file_error.h"
#include "text/code_page.h"
#include "text/line_list.h"

namespace snibo {

namespace {

}  // namespace

// A file read into memory a part at a time: opened and checked when made, read by
// ReadSome; a regular file's buffer is made to its size, that of a file whose size the
// system does not know (a pipe, /proc) grows as it goes.
class FileBytes {
 public:
  explicit FileBytes(const std::string& file_name) : file_name_(file_name) {
    fd_ = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) ThrowFileError("Cannot open file", file_name, errno);
    struct stat info {};
    const int error = ::fstat(fd_, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    // A folder opens for reading here but is no file to read.
    if (error != 0) {
      ::close(fd_);
      ThrowFileError("Cannot open file", file_name, error);
    }
    capacity_ = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 64 * 1024;
    bytes_ = std::make_unique_for_overwrite<char[]>(capacity_);
  }
  ~FileBytes() { ::close(fd_); }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  // Reads about `most` bytes more (at least one read); false once the end is in.
  bool ReadSome(std::size_t most) {
    for (std::size_t goal = size_ + most; size_ < goal;) {
      if (size_ == capacity_) {
        auto larger = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
        std::memcpy(larger.get(), bytes_.get(), size_);
        bytes_ = std::move(larger);
        capacity_ *= 2;
      }
      const ssize_t got = ::read(fd_, bytes_.get() + size_, std::min(capacity_ - size_, goal - size_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) ThrowFileError("Cannot read file", file_name_, errno);
      if (got == 0) return false;
      size_ += static_cast<std::size_t>(got);
    }
    return true;
  }

  std::string_view bytes() const { return {bytes_.get(), size_}; }

 private:
  std::string file_name_;
  int fd_ = -1;
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

namespace {

template <typename Use>
auto WithFileBytes(const std::string& file_name, Use use) {
  FileBytes file(file_name);
  while (file.ReadSome(SIZE_MAX / 2)) {
  }
  return use(file.bytes());
}

}  // namespace

std::string LoadWholeText(const std::string& file_name) {
  return WithFileBytes(file_name, [](std::string_view bytes) { return WholeTextOfBytes(bytes); });
}

LineList LoadLines(const std::string& file_name, std::size_t max_line_bytes) {
  return WithFileBytes(file_name, [&](std::string_view bytes) { return SplitLines(bytes, max_line_bytes); });
}

LineLoader::LineLoader(const std::string& file_name, std::size_t max_line_bytes)
    : file_(std::make_unique<FileBytes>(file_name)), max_line_bytes_(max_line_bytes) {}

LineLoader::~LineLoader() = default;

bool LineLoader::Next(LineList& lines, std::size_t slice_bytes) {
  if (!read_) {
    // Read a few slices' worth at a time, and the line feeds in it counted, so that
    // the list is made to its size at once instead of growing by copies of itself.
    const std::size_t from = file_->bytes().size();
    read_ = !file_->ReadSome(4 * slice_bytes);
    const std::string_view part = file_->bytes().substr(from);
    line_feeds_ += static_cast<std::size_t>(std::count(part.begin(), part.end(), '\n'));
    if (!read_) return true;
    text_ = BeforeFirstNul(file_->bytes());
    lines.reserve(lines.size() + line_feeds_ + 1);
  }
  at_ = SplitLinesSlice(text_, at_, slice_bytes, max_line_bytes_, lines);
  return at_ < text_.size();
}

}  // namespace snibo
