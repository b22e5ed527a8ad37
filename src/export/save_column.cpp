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

// Whether the kernel (fs.protected_symlinks) lets this process follow a link owned
// by `link_owner` that stands in `folder`: in a sticky world-writable folder only the
// process's own links and those of the folder's owner, elsewhere any.
bool IsSharedFolder(const struct stat& folder) {
  return (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

bool MayFollow(const struct stat& folder, uid_t link_owner) {
  return !IsSharedFolder(folder) || link_owner == ::geteuid() || link_owner == folder.st_uid;
}

// Whether saving to `path` would make a new file: nothing is there, in a folder that is.
bool WouldBeMade(const std::string& path) {
  struct stat st;
  const std::string folder = FolderOf(path);
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT && ::stat(folder.empty() ? "." : folder.c_str(), &st) == 0;
}

// One step of FollowLinks: when the last part of `path` is a symbolic link that may
// be followed, `path` becomes its target. Gives 0 when there is no link to follow
// (nothing there, or no link), -1 when it followed one, or an errno. The link and its
// folder are read through one handle on the folder, so that the folder checked is
// the one the link is read from.
int FollowLink(std::string& path, bool& through_shared_folder) {
  const std::string folder_name = FolderOf(path);
  const std::string name = path.substr(folder_name.size());
  const int folder = ::open(folder_name.empty() ? "." : folder_name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return 0;  // the create that follows says why
  struct stat folder_stat, link_stat;
  int result = 0;
  char link[PATH_MAX];
  ssize_t length = 0;
  if (name.empty() || ::fstat(folder, &folder_stat) != 0 ||
      ::fstatat(folder, name.c_str(), &link_stat, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link_stat.st_mode)) {
    result = 0;
  } else if (!MayFollow(folder_stat, link_stat.st_uid)) {
    result = EACCES;  // what the kernel says where it refuses to follow
  } else if ((length = ::readlinkat(folder, name.c_str(), link, sizeof link)) < 0) {
    result = errno;
  } else if (static_cast<std::size_t>(length) == sizeof link) {
    result = ENAMETOOLONG;
  } else {
    through_shared_folder |= IsSharedFolder(folder_stat);
    const std::string_view target(link, static_cast<std::size_t>(length));
    path = target.starts_with('/') ? std::string(target) : folder_name + std::string(target);
    result = -1;
  }
  ::close(folder);
  return result;
}

// Follows symbolic links standing at the last part of `path` until it names something
// that is not a link, or nothing (a dangling link gets its target created, as a plain
// create through it would), where the kernel would follow them (MayFollow). A link in
// a sticky world-writable folder never leads to a file being made: one that dangles
// there is refused. Returns 0, or the errno a create fails with.
int FollowLinks(std::string& path) {
  bool through_shared_folder = false;
  for (int hops = 0; hops < 40; ++hops) {
    const int step = FollowLink(path, through_shared_folder);
    if (step > 0) return step;
    if (step == 0) return through_shared_folder && WouldBeMade(path) ? EACCES : 0;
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
