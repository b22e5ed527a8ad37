#include "export/save_column.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "files/file_error.h"
#include "files/part_file.h"
#include "files/write_all.h"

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

// Writes rows 1 to `count` of the column to `fd`, each cell then CR LF, through one
// buffer of kBufferBytes that is filled and written again and again. A block of the
// whole file's size would cost a page fault per 4 KiB, which on a virtual machine
// costs more than the write itself; this buffer stays in the processor's cache. A
// cell too long for the buffer goes out from where the grid holds it. False once a
// write fails or writes nothing.
bool WriteColumn(int fd, const ResultsGrid& grid, int column, std::int64_t count) {
  constexpr std::size_t kBufferBytes = std::size_t{256} << 10;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferBytes);
  char* const begin = buffer.get();
  char* const end = begin + kBufferBytes;
  char* out = begin;
  for (std::int64_t row = 1; row <= count; ++row) {
    // Rows past INT_MAX cannot hold a cell; they are empty lines.
    std::string_view cell = row <= INT_MAX ? grid.CellText(column, static_cast<int>(row)) : std::string_view();
    if (static_cast<std::size_t>(end - out) < cell.size() + 2) {
      if (!WriteAll(fd, begin, static_cast<std::size_t>(out - begin))) return false;
      out = begin;
      if (cell.size() + 2 > kBufferBytes) {
        if (!WriteAll(fd, cell.data(), cell.size())) return false;
        cell = {};  // its line's end follows in the buffer
      }
    }
    if (!cell.empty()) std::memcpy(out, cell.data(), cell.size());
    out += cell.size();
    *out++ = '\r';
    *out++ = '\n';
  }
  return WriteAll(fd, begin, static_cast<std::size_t>(out - begin));
}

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
void WriteInPlace(const std::string& file_name, const std::string& target, const ResultsGrid& grid, int column,
                  std::int64_t count) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) ThrowCannotCreate(file_name, errno);
  const bool written = WriteColumn(fd, grid, column, count);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) ThrowWriteError();
}

}  // namespace

void SaveColumn(const std::string& file_name, const ResultsGrid& grid, int column, std::int64_t count) {
  if (count > 0) (void)grid.CellText(column, 1);  // a bad column throws here, before any file is touched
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

  if (exists && !S_ISREG(old.st_mode)) return WriteInPlace(file_name, target, grid, column, count);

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
  if (!WriteColumn(part.fd(), grid, column, count)) ThrowWriteError();
  if (!part.Close(/*flush=*/true)) ThrowWriteError();
  if (const int error = part.RenameOnto(target); error != 0) ThrowCannotCreate(file_name, error);
  SyncFolder(target);
}

}  // namespace snibo
