#pragma once

#include <sys/types.h>

#include <string>

namespace snibo {

// A new file beside a target, "<target>.part-<12 random hex digits>" (the name cut
// short when the target's is near the 255-byte limit), made with O_EXCL so that
// nothing standing there is reused, and removed again unless it is renamed onto the
// target: downloads and the column export replace a file only once the whole new
// one is in.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  // Opens the part file for `target` with `mode` less the umask. Returns 0, or the
  // errno of the failed create.
  int Open(const std::string& target, mode_t mode = 0666);
  int fd() const { return fd_; }

  // Closes the file, flushed to the disk first when `flush` says so; false if either fails.
  bool Close(bool flush);

  // Puts the closed file in place of `target` in one step: where a file or a link
  // stands there, the two names are exchanged (RENAME_EXCHANGE) and the old file goes
  // with this object; otherwise the file is renamed there. 0, or the errno of the
  // failed rename (the part file is then still removed). Exchanged rather than
  // renamed over the old file, which ext4 would make write the new one out at once
  // (auto_da_alloc) for the length of a click (quote_harvest_bench); a file that must
  // be on the disk is flushed by Close.
  int RenameOnto(const std::string& target);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace snibo
