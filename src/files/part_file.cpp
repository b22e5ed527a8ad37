#include "files/part_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

namespace snibo {

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

int PartFile::Open(const std::string& target, mode_t mode) {
  std::random_device random;  // no generator state kept between calls or threads
  const std::size_t name_at = target.rfind('/') + 1;  // 0 for a bare name
  const std::string stem = target.substr(0, name_at) + target.substr(name_at, 255 - 18);
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[24];
    const std::uint64_t bits = std::uint64_t{random()} << 32 | random();
    std::snprintf(suffix, sizeof suffix, ".part-%012llx", static_cast<unsigned long long>(bits & 0xFFFFFFFFFFFFull));
    path_ = stem + suffix;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) return 0;
    if (errno != EEXIST) break;
  }
  const int error = errno;
  path_.clear();
  return error;
}

bool PartFile::Close(bool flush) {
  const bool flushed = !flush || ::fsync(fd_) == 0;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  return flushed && closed;
}

int PartFile::RenameOnto(const std::string& target) {
  struct stat standing {};
  if (::lstat(target.c_str(), &standing) == 0 && !S_ISDIR(standing.st_mode) &&
      ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    return 0;  // path_ now names the old file, which the destructor removes
  }
  // Nothing there, a folder (which stays where it is: the rename fails), or a file
  // system without the exchange.
  if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
  path_.clear();
  return 0;
}

}  // namespace snibo
