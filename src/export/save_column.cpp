#include "export/save_column.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "web/file_error.h"
#include "web/write_all.h"

namespace snibo {

namespace {

[[noreturn]] void ThrowCannotCreate(const std::string& file_name, int error) {
  ThrowFileError("Cannot create file", file_name, error);
}

[[noreturn]] void ThrowWriteError() { throw std::runtime_error("Stream write error"); }

// The folder part of a path, with its final slash; "" for a bare name.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows symbolic links standing at the last part of `path` until it names something
// that is not a link, or nothing (a dangling link gets its target created, as a plain
// create through it would). Returns 0, or the errno a create would fail with.
int FollowLinks(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    char link[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), link, sizeof link);
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) == sizeof link) return ENAMETOOLONG;
    const std::string_view target(link, static_cast<std::size_t>(length));
    path = target.starts_with('/') ? std::string(target) : FolderOf(path) + std::string(target);
  }
  return ELOOP;
}

// The whole text of the column, in one block of exactly its size.
struct Text {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

// Runs work(part, begin, end) over [0, n): part 0 does all of it, or on a big grid
// the first half while part 1 does the second on a thread of its own, since most of
// the time goes to waiting for memory.
template <typename Work>
void InHalves(std::size_t n, const Work& work) {
  constexpr std::size_t kWorthAThread = 1 << 16;
  if (n >= kWorthAThread && std::thread::hardware_concurrency() > 1) {
    const std::size_t half = n / 2;
    try {
      std::jthread second([&] { work(1, half, n); });
      work(0, 0, half);
      return;
    } catch (const std::system_error&) {
      // No thread to be had (the work itself does not throw): do it all here.
    }
  }
  work(0, 0, n);
}

Text ColumnText(const ResultsGrid& grid, int column, std::int64_t count) {
  Text text;
  if (count <= 0) return text;
  (void)grid.CellText(column, 1);  // a bad column throws here, before any thread starts
  // Rows past INT_MAX cannot hold a cell; they are empty lines.
  const std::int64_t stored_rows = std::min<std::int64_t>(count, INT_MAX);
  // Each cell is looked up once: in a big grid a lookup is a cache miss, and costs
  // more than the copy of its bytes. sizes[p] is the text of part p's rows.
  const auto rows = static_cast<std::size_t>(stored_rows);
  std::vector<std::string_view> cells(rows);
  std::size_t sizes[2] = {0, 0};
  InHalves(rows, [&](int part, std::size_t begin, std::size_t end) {
    std::size_t size = 0;
    for (std::size_t i = begin; i < end; ++i) {
      cells[i] = grid.CellText(column, static_cast<int>(i + 1));
      size += cells[i].size() + 2;
    }
    sizes[part] = size;
  });
  const std::size_t size = sizes[0] + sizes[1] + 2 * static_cast<std::size_t>(count - stored_rows);

  text.bytes = std::make_unique_for_overwrite<char[]>(size);
  text.size = size;
  char* const bytes = text.bytes.get();
  InHalves(rows, [&](int part, std::size_t begin, std::size_t end) {
    char* out = bytes + (part == 0 ? 0 : sizes[0]);
    for (std::size_t i = begin; i < end; ++i) {
      if (!cells[i].empty()) std::memcpy(out, cells[i].data(), cells[i].size());
      out += cells[i].size();
      *out++ = '\r';
      *out++ = '\n';
    }
  });
  for (char* out = bytes + sizes[0] + sizes[1]; out != bytes + size; out += 2) {
    out[0] = '\r';
    out[1] = '\n';
  }
  return text;
}

// The new text's file beside the target, removed again unless renamed onto it.
class PartFile {
 public:
  // Opens "<target>.part-<12 random hex digits>" (a shortened name when the target's
  // is near the 255-byte limit) with `mode` less the umask. Returns 0 or the errno.
  int Open(const std::string& target, mode_t mode) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::string folder = FolderOf(target);
    const std::string name = target.substr(folder.size(), 255 - 18);
    for (int attempt = 0; attempt < 16; ++attempt) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, ".part-%012llx",
                    static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
      path_ = folder + name + suffix;
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd_ >= 0) return 0;
      if (errno != EEXIST) break;
    }
    const int error = errno;
    path_.clear();
    return error;
  }
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }

  // Flushes and closes the file; false if either fails.
  bool Finish() {
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }

  // Returns 0 or the errno of the failed rename.
  int RenameOnto(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    path_.clear();
    return 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Makes the rename itself last through a power cut; the new file's bytes already do.
void SyncFolder(const std::string& target) {
  const std::string folder = FolderOf(target);
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Something at the name that is neither a regular file nor a folder (a FIFO, a
// device) cannot be replaced by a rename; it is written in place.
void WriteInPlace(const std::string& file_name, const std::string& target, const Text& text) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) ThrowCannotCreate(file_name, errno);
  const bool written = WriteAll(fd, text.bytes.get(), text.size);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) ThrowWriteError();
}

}  // namespace

void SaveColumn(const std::string& file_name, const ResultsGrid& grid, int column, std::int64_t count) {
  std::string target = file_name;
  if (const int error = FollowLinks(target); error != 0) ThrowCannotCreate(file_name, error);
  if (target.empty()) ThrowCannotCreate(file_name, ENOENT);
  if (target.back() == '/') ThrowCannotCreate(file_name, EISDIR);

  struct stat old;
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists) {
    if (S_ISDIR(old.st_mode)) ThrowCannotCreate(file_name, EISDIR);
    // A plain create would be refused a file without write permission; so is this.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) ThrowCannotCreate(file_name, errno);
  }

  const Text text = ColumnText(grid, column, count);
  if (exists && !S_ISREG(old.st_mode)) return WriteInPlace(file_name, target, text);

  PartFile part;
  // An existing file's permission bits are only set once it is open to this process
  // alone, so that the new text is never readable by more users than the old one.
  if (const int error = part.Open(target, exists ? 0600 : 0666); error != 0) ThrowCannotCreate(file_name, error);
  if (exists) {
    struct stat now;
    if (::fstat(part.fd(), &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
      // Best effort: only a privileged process may hand a file to another owner, but
      // an owner may pass it to any of its groups. A change of owner clears the
      // set-user-ID bits, so the mode comes after.
      if (::fchown(part.fd(), old.st_uid, old.st_gid) != 0 &&
          ::fchown(part.fd(), static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Neither is allowed: the new file keeps this process's owner and group.
      }
    }
    (void)::fchmod(part.fd(), old.st_mode & 07777);
  }
  if (!WriteAll(part.fd(), text.bytes.get(), text.size)) ThrowWriteError();
  if (!part.Finish()) ThrowWriteError();
  if (const int error = part.RenameOnto(target); error != 0) ThrowCannotCreate(file_name, error);
  SyncFolder(target);
}

}  // namespace snibo
