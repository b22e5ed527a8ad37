/*
 * Saves grid columns to real files and reads the disk back, comparing bytes, permission bits,
 * owners, links and left-over temporary files. A test first prepares a fresh Folder and a
 * ResultsGrid, then calls SaveColumn, and only then inspects the result, since the checks rely on
 * the state the save leaves behind. Where a table drives a test, each entry gets its own Folder
 * and grid, so entries can't influence one another. Failures are compared as text through
 * SaveError. Some tests need root and one must run without it, so no single run executes them all.
 */
#include "export/save_column.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace snibo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Rows count from 1, which becomes the first line of the saved file. Rows missing from a list of
// cells are expected as empty lines.
struct Cell {
  int column, row;
  std::string text;
};

void Fill(ResultsGrid& grid, const std::vector<Cell>& cells) {
  for (const Cell& c : cells) grid.SetCell(c.column, c.row, c.text);
}

std::string EmptyLines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "\r\n";
  return text;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// are in the file before the caller goes on.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives nullopt for a file that can't be opened, which lets a test tell a missing file from an
// empty one.
std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  // For an empty file this insertion sets failbit on `bytes`, but str() still gives "", so the
  // result is an empty string and not nullopt.
  bytes << in.rdbuf();
  return bytes.str();
}

// A file's bytes against the wanted ones. Names the first difference instead of
// leaving it to gtest's line diff, which takes memory in proportion to the product of
// the two line counts.
void ExpectFileBytes(const fs::path& path, const std::string& want) {
  const std::optional<std::string> got = ReadFile(path);
  // ASSERT_TRUE leaves only this helper, so the calling test goes on with its next check.
  ASSERT_TRUE(got.has_value()) << "no file " << path;
  if (*got == want) return;
  // The four-iterator form stops at the end of the shorter string. With "a\r\n" against
  // "a\r\nb\r\n", `at` is 3, the size of the shorter one, and substr(3) on it gives "" instead of
  // throwing.
  const std::size_t at = static_cast<std::size_t>(std::mismatch(got->begin(), got->end(), want.begin(), want.end()).first - got->begin());
  ADD_FAILURE() << path << " holds " << got->size() << " bytes instead of " << want.size()
                << "; from byte " << at << ": " << testing::PrintToString(got->substr(at, 40)) << " instead of "
                << testing::PrintToString(want.substr(at, 40));
}

// stat follows symbolic links, so for a link these are the bits of the file it leads to. The mask
// drops the file type but keeps the set-id and sticky bits. If stat fails, the zeroed struct makes
// the result 0.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every temporary file left anywhere under `folder`.
std::vector<std::string> PartFiles(const fs::path& folder) {
  std::vector<std::string> found;
  // The walk goes into subfolders because a save through a link may work in the folder of the
  // link's target. Links to folders are not followed.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().find(".part-") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// A fresh folder in the test's scratch folder for every case: `name` is relative to
// the working folder, as a user's would be, `full` is its absolute path.
class Folder {
 public:
  Folder() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "case-XXXXXX";
    // A constructor can't use the ASSERT macros, which contain a return statement, so this is an
    // EXPECT.
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    name = pattern;
    full = fs::absolute(name);
  }
  ~Folder() {
    std::error_code ignored;
    // Entries can't be deleted from a folder without write permission, so folders get their
    // owner's rights back first. Each one is changed while it is the current entry, before the
    // iterator's next step opens it. The walk covers what lies below `full`, not `full` itself.
    for (const auto& entry : fs::recursive_directory_iterator(full, ignored)) {
      if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(full, ignored);
  }
  fs::path name, full;
};

// Turns the outcome into text: the exception's message, or "(no error)" when the save succeeds. An
// exception that is not a std::runtime_error passes through to the caller.
std::string SaveError(const fs::path& file, const ResultsGrid& grid, int column, std::int64_t count) {
  try {
    SaveColumn(file, grid, column, count);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// Each entry compares the whole file with `want`, so a missing, extra or misplaced byte fails it.
// The two long texts are built beforehand, with the cells and the wanted bytes made in the same
// loop so that they can't drift apart.
TEST(SaveColumn, WritesTheRowsAsCrLfLines) {
  const std::string hundred(100, 'h');
  // Enough rows of varied lengths to fill the 256 KiB buffer the lines go through
  // many times over, so that lines are cut at many places by its end.
  std::vector<Cell> many;
  std::string many_lines;
  for (int row = 1; row <= 70001; ++row) {
    // The multiplication needs 64 bits: 70001 squared is 4900140001, more than a 32-bit int holds.
    // Every third row is empty.
    const std::string text = row % 3 == 0 ? "" : std::to_string(std::int64_t{row} * row);
    // Empty rows are never set in the grid, yet they still add a line end to the wanted text
    // below.
    if (!text.empty()) many.push_back({1, row, text});
    many_lines += text + "\r\n";
  }
  // Cells from just under to well over the buffer's size, between short ones, so that
  // a cell fills the buffer exactly, overflows it by one byte or goes out on its own.
  constexpr std::size_t kBuffer = 256 << 10;
  std::vector<Cell> long_cells;
  std::string long_lines;
  int long_row = 0;
  // With its CR LF a cell of kBuffer - 2 bytes makes a line of exactly 262144 bytes, the buffer's
  // size; kBuffer - 3 stays one byte under it and kBuffer - 1 goes one over.
  for (const std::size_t size : {kBuffer - 3, kBuffer - 2, kBuffer - 1, kBuffer, kBuffer + 1, 3 * kBuffer + 7}) {
    // The list is built before the inner loop raises long_row, so the six long cells use the
    // letters a, c, e, g, i and k. A block written twice or out of order therefore shows up as a
    // wrong letter.
    for (const std::string& text : {std::string(size, static_cast<char>('a' + long_row % 26)), std::string("s")}) {
      long_cells.push_back({1, ++long_row, text});
      long_lines += text + "\r\n";
    }
  }
  struct Row {
    const char* what;
    std::vector<Cell> cells;
    int column;
    // Rows 1 to count are saved, whatever the grid holds: 4 with only row 1 filled gives one text
    // line and three empty ones.
    std::int64_t count;
    std::optional<std::string> old;  // the file's bytes before the save, if there is one
    std::string name;
    // Texts with a NUL inside need the `s` suffix, here and in `cells`; a plain literal would be
    // cut at the NUL when converted to std::string.
    std::string want;
  } rows[] = {
      {"no rows make a new empty file", {{1, 1, "a"}}, 1, 0, std::nullopt, "out.txt", ""},
      {"no rows empty an existing file", {{1, 1, "a"}}, 1, 0, "old\r\nfile\r\n", "out.txt", ""},
      {"a negative count is no rows", {{1, 1, "a"}}, 1, -3, "old", "out.txt", ""},
      {"an empty cell is an empty line", {{1, 1, "a"}, {1, 3, "b"}}, 1, 3, std::nullopt, "out.txt", "a\r\n\r\nb\r\n"},
      {"rows past the filled ones are empty", {{1, 1, "x"}}, 1, 4, std::nullopt, "out.txt", "x\r\n\r\n\r\n\r\n"},
      {"rows past the count are left out", {{1, 1, "a"}, {1, 2, "b"}, {1, 3, "c"}}, 1, 2, std::nullopt, "out.txt",
       "a\r\nb\r\n"},
      {"bytes go out unchanged",
       {{1, 1, "two\r\nlines"}, {1, 2, "lone\rCR\nLF"}, {1, 3, " \tpadded. "}, {1, 4, "nul\0inside"s},
        {1, 5, "\xEF\xBB\xBF\xFF"}},
       1, 5, std::nullopt, "out.txt", "two\r\nlines\r\nlone\rCR\nLF\r\n \tpadded. \r\nnul\0inside\r\n\xEF\xBB\xBF\xFF\r\n"s},
      {"rows past 499 like any other", {{1, 499, "r499"}, {1, 500, "r500"}, {1, 501, hundred}, {1, 900, "late"}}, 1,
       502, std::nullopt, "out.txt", EmptyLines(498) + "r499\r\nr500\r\n" + hundred + "\r\n\r\n"},
      {"a longer old file is replaced entirely", {{1, 1, "a"}}, 1, 1, std::string(5000, 'z'), "out.txt", "a\r\n"},
      {"a .doc name", {{1, 1, "a"}, {1, 3, "b"}}, 1, 3, std::nullopt, "out.doc", "a\r\n\r\nb\r\n"},
      {"no extension", {{1, 1, "a"}, {1, 3, "b"}}, 1, 3, std::nullopt, "out", "a\r\n\r\nb\r\n"},
      {"many rows", many, 1, 70001, std::nullopt, "out.txt", many_lines},
      {"cells longer than the buffer", long_cells, 1, long_row, std::nullopt, "out.txt", long_lines},
      {"column 2 alone", {{1, 1, "one"}, {1, 2, "one"}, {2, 1, "two"}, {2, 3, "c"}, {3, 2, "three"}}, 2, 3,
       std::nullopt, "out.txt", "two\r\n\r\nc\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Folder folder;
    ResultsGrid grid;
    Fill(grid, r.cells);
    const fs::path file = folder.name / r.name;
    if (r.old) WriteFile(file, *r.old);

    SaveColumn(file, grid, r.column, r.count);

    ExpectFileBytes(file, r.want);
    // Counts every entry in the folder, so a left-over file fails the test whatever its name is,
    // not only one with ".part-" in it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.full), fs::directory_iterator()), 1)
        << "only the saved file is left";
  }
}

TEST(SaveColumn, MovedColumnIsSavedByItsNewPlace) {
  Folder folder;
  ResultsGrid grid;
  Fill(grid, {{1, 1, "quote"}, {2, 1, "link"}});
  // Column 2 takes place 1 and "quote" moves aside, so saving column 1 must now give "link": the
  // number passed to SaveColumn is a place, not a lasting identity.
  grid.MoveColumn(2, 1);
  SaveColumn(folder.name / "out.txt", grid, 1, 1);
  EXPECT_EQ(ReadFile(folder.name / "out.txt"), "link\r\n");
}

// The save gets a relative name, but the message must show the absolute one. The reasons are the
// system's texts for ENOENT, ENOTDIR, EISDIR and ELOOP.
TEST(SaveColumn, FailuresNameTheFullPathAndLeaveNoTrace) {
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> make;  // gets the case's folder
    std::string name;
    std::string reason;
  } rows[] = {
      {"a missing folder", [](const fs::path&) {}, "no/such/out.txt", "No such file or directory"},
      {"a file where the folder should be", [](const fs::path& f) { WriteFile(f / "plain", "plain\n"); },
       "plain/out.txt", "Not a directory"},
      {"a folder at the name", [](const fs::path& f) { fs::create_directory(f / "sub"); }, "sub",
       "Is a directory"},
      {"a name ending in a slash", [](const fs::path&) {}, "out.txt/", "Is a directory"},
      {"a link to itself", [](const fs::path& f) { fs::create_symlink("loop", f / "loop"); }, "loop",
       "Too many levels of symbolic links"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Folder folder;
    r.make(folder.full);
    ResultsGrid grid;
    grid.SetCell(1, 1, "a");

    // The paths are joined as plain text because the message must repeat the name as given,
    // including the trailing slash of "out.txt/".
    EXPECT_EQ(SaveError(folder.name.string() + "/" + r.name, grid, 1, 1),
              "Cannot create file \"" + folder.full.string() + "/" + r.name + "\". " + r.reason);
    EXPECT_EQ(PartFiles(folder.full), std::vector<std::string>{});
    // Only the entry that puts a file where a folder should be creates "plain"; its content must
    // survive the refused save.
    if (fs::exists(folder.full / "plain")) {
      EXPECT_EQ(ReadFile(folder.full / "plain"), "plain\n");
    }
  }
}

// The permission checks that a privileged process passes over.
TEST(SaveColumn, NoRightToWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, which may write anywhere";
  // In the second entry the folder is writable, so a rename over the file would be allowed by the
  // system. The expected refusal shows that the file's own bits count too.
  struct Row {
    const char* what;
    std::string name;
    fs::perms file_perms, folder_perms;  // file_perms none: no file before
  } rows[] = {
      {"a read-only folder", "out.txt", fs::perms::none, fs::perms(0555)},
      {"a read-only file", "out.txt", fs::perms(0444), fs::perms(0755)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Folder folder;
    const fs::path file = folder.full / r.name;
    if (r.file_perms != fs::perms::none) {
      WriteFile(file, "old");
      fs::permissions(file, r.file_perms);
    }
    // Comes after WriteFile, which could not create the file in a folder that is already
    // read-only.
    fs::permissions(folder.full, r.folder_perms);
    ResultsGrid grid;
    grid.SetCell(1, 1, "a");

    EXPECT_EQ(SaveError(file, grid, 1, 1), "Cannot create file \"" + file.string() + "\". Permission denied");
    EXPECT_EQ(ReadFile(file), r.file_perms == fs::perms::none ? std::nullopt : std::optional<std::string>("old"));
    EXPECT_EQ(PartFiles(folder.full), std::vector<std::string>{});
  }
}

// The save runs in a child process whose file size limit is below the text's size;
// the message comes back through a pipe. The text takes several fills of the 256 KiB
// buffer it goes through, so that a write fails at once, after whole buffers went out,
// or comes back short.
TEST(SaveColumn, FileSizeLimitIsAStreamWriteErrorAndKeepsTheOldFile) {
  ResultsGrid grid;
  constexpr int kRows = 6000;
  for (int row = 1; row <= kRows; ++row) grid.SetCell(1, row, std::string(100, static_cast<char>('a' + row % 26)));
  // Each row is 100 letters plus CR LF, so 6000 rows make 612000 bytes: two full buffers of 262144
  // and a rest of 87712.
  constexpr rlim_t kTextSize = kRows * 102;
  const std::string old = "old text\r\nstays\r\n";

  // Limit 0 stops the first write and 1000 cuts it short. 262144 lets exactly one buffer out,
  // 300000 cuts the second one short, and 611999 lacks only the last byte.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{1000}, rlim_t{256 << 10}, rlim_t{300'000}, kTextSize - 1}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    Folder folder;
    const fs::path file = folder.full / "out.txt";
    WriteFile(file, old);

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The limit applies to a whole process, and one without privileges can't raise its hard limit
    // again, so it is set in a child that ends with the case.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      const rlimit size_limit{limit, limit};
      // By default SIGXFSZ kills the process that passes the limit. Ignored, it lets write fail
      // with EFBIG, which the save can then report.
      std::signal(SIGXFSZ, SIG_IGN);
      // A failed setrlimit sends its own word, which the parent's comparison then shows. The size
      // limit concerns regular files, so the pipe can still carry the message.
      std::string message = ::setrlimit(RLIMIT_FSIZE, &size_limit) == 0 ? SaveError(file, grid, 1, kRows) : "setrlimit";
      // _exit skips destructors and stdio flushing. A normal return would let the child delete the
      // parent's Folder and carry on running the tests.
      if (::write(pipe_fds[1], message.data(), message.size()) < 0) ::_exit(2);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char chunk[256];
    // read gives 0 once no write end is open. The parent has closed its own copy, so the loop ends
    // when the child exits; with that copy open it would wait forever.
    for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) message.append(chunk, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;

    EXPECT_EQ(message, "Stream write error");
    EXPECT_EQ(ReadFile(file), old);
    EXPECT_EQ(PartFiles(folder.full), std::vector<std::string>{});
  }
}

TEST(SaveColumn, PermissionBits) {
  struct Row {
    const char* what;
    std::optional<mode_t> old_mode;  // the existing file's bits, if there is one
    // For a new file `want` is 0666 without the umask's bits: 0666 with umask 027 gives 0640. For
    // an existing file it equals old_mode.
    mode_t umask, want;
  } rows[] = {
      {"kept 0640", 0640, 022, 0640},
      {"kept 0600", 0600, 022, 0600},
      {"kept 0604 whatever the umask", 0604, 077, 0604},
      {"kept 0755", 0755, 022, 0755},
      {"new with umask 022", std::nullopt, 022, 0644},
      {"new with umask 027", std::nullopt, 027, 0640},
      {"new with umask 0", std::nullopt, 0, 0666},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Folder folder;
    const fs::path file = folder.full / "out.txt";
    if (r.old_mode) {
      WriteFile(file, "old");
      // Set with chmod because the bits of a newly created file depend on the umask of the test
      // run.
      ASSERT_EQ(::chmod(file.c_str(), *r.old_mode), 0);
    }
    ResultsGrid grid;
    grid.SetCell(1, 1, "a");
    // The umask belongs to the whole process, so it is changed just for the save and put back
    // before anything else creates files.
    const mode_t saved_umask = ::umask(r.umask);
    SaveColumn(file, grid, 1, 1);
    ::umask(saved_umask);
    EXPECT_EQ(ModeOf(file), r.want);
    EXPECT_EQ(ReadFile(file), "a\r\n");
  }
}

TEST(SaveColumn, ExistingFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a privileged process may give a file to another owner";
  Folder folder;
  const fs::path file = folder.full / "out.txt";
  WriteFile(file, "old");
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ResultsGrid grid;
  // The grid is empty, since only ownership matters here. A replacement file created by root would
  // belong to uid 0 unless the save handed it over.
  SaveColumn(file, grid, 1, 1);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST(SaveColumn, SymbolicLinksAreWrittenThrough) {
  struct Link {
    // `to` is stored in the link as it stands and resolved from the link's own folder: "there/two"
    // pointing to "real.txt" leads to "there/real.txt".
    std::string at, to;
  };
  struct Row {
    const char* what;
    std::vector<std::string> folders;
    std::vector<Link> links;  // made in order, relative to the case's folder
    std::string name, target;
    bool target_exists;
  } rows[] = {
      {"a link beside its file", {}, {{"link.txt", "real.txt"}}, "link.txt", "real.txt", true},
      {"a link into another folder", {"here", "there"}, {{"here/link.txt", "../there/real.txt"}}, "here/link.txt",
       "there/real.txt", true},
      {"a chain of links", {"there"}, {{"one", "there/two"}, {"there/two", "real.txt"}}, "one", "there/real.txt",
       true},
      {"a dangling link", {}, {{"link.txt", "new.txt"}}, "link.txt", "new.txt", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Folder folder;
    for (const std::string& f : r.folders) fs::create_directory(folder.full / f);
    for (const Link& l : r.links) fs::create_symlink(l.to, folder.full / l.at);
    const fs::path target = folder.full / r.target;
    if (r.target_exists) {
      // Longer than the new "new\r\n", so old bytes left at the end would show.
      WriteFile(target, "old text that is longer");
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    }
    ResultsGrid grid;
    grid.SetCell(1, 1, "new");

    SaveColumn(folder.name / r.name, grid, 1, 1);

    EXPECT_EQ(ReadFile(target), "new\r\n");
    if (r.target_exists) {
      EXPECT_EQ(ModeOf(target), 0640u);
    }
    // A save that replaced the link itself would leave a regular file here and the target
    // unchanged.
    for (const Link& l : r.links) {
      EXPECT_TRUE(fs::is_symlink(folder.full / l.at)) << l.at;
      EXPECT_EQ(fs::read_symlink(folder.full / l.at), l.to) << l.at;
    }
    EXPECT_EQ(PartFiles(folder.full), std::vector<std::string>{});
  }
}

// A symbolic link owned by `uid` at `at`, pointing to `to`.
void LinkOwnedBy(const fs::path& to, const fs::path& at, uid_t uid) {
  fs::create_symlink(to, at);
  // lchown changes the link itself; chown would go on to its target, or fail where the link
  // dangles.
  ASSERT_EQ(::lchown(at.c_str(), uid, uid), 0) << at;
}

// Another user's links in a sticky world-writable folder such as /tmp are followed
// only where the kernel's fs.protected_symlinks would follow them: a link planted by
// "nobody" never gets a root-only file replaced or a file made where the link says.
TEST(SaveColumn, LinksInASharedFolderAreFollowedOnlyWhereTheKernelWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of another user need root (lchown)";
  {
    // Even root may lack the right to change owners, for example in a container. The inner scope
    // removes the probe's folder before the cases start.
    Folder probe;
    fs::create_symlink("x", probe.full / "l");
    if (::lchown((probe.full / "l").c_str(), 65534, 65534) != 0) GTEST_SKIP() << "lchown is not permitted here";
  }
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kSelf = 0;  // root, as checked above
  // In the 01777 folder a link to an existing file is refused when it belongs to neither the
  // saving user nor the folder's owner. A dangling link there is refused even if it is the user's
  // own, while in the 0755 folder nobody's dangling link is followed and creates the file.
  struct Row {
    const char* what;
    fs::perms shared_mode;  // of the folder "shared"
    uid_t shared_owner;
    // Plants links in the case's folder, which holds "shared" and a 0700 "private"
    // with the root-only "private/secret"; gives the name saved to.
    std::function<std::string(const fs::path&)> plant;
    std::string reason;  // "" for a save that goes through
    std::string written;  // the file that then holds the new text, "" for none
  } rows[] = {
      {"another user's link to a root-only file", fs::perms(01777), kSelf,
       [](const fs::path& f) {
         LinkOwnedBy(f / "private/secret", f / "shared/out.txt", kNobody);
         return "shared/out.txt";
       },
       "Permission denied", ""},
      {"another user's dangling link", fs::perms(01777), kSelf,
       [](const fs::path& f) {
         LinkOwnedBy(f / "private/new.txt", f / "shared/out.txt", kNobody);
         return "shared/out.txt";
       },
       "Permission denied", ""},
      {"a chain through another user's link", fs::perms(01777), kSelf,
       [](const fs::path& f) {
         // The first link is root's own and lies outside "shared"; only the second hop is
         // nobody's. The refusal shows that every hop counts, not just the name given.
         LinkOwnedBy("shared/hop", f / "mine.txt", kSelf);
         LinkOwnedBy(f / "private/secret", f / "shared/hop", kNobody);
         return "mine.txt";
       },
       "Permission denied", ""},
      {"the user's own dangling link", fs::perms(01777), kSelf,
       [](const fs::path& f) {
         LinkOwnedBy(f / "private/new.txt", f / "shared/out.txt", kSelf);
         return "shared/out.txt";
       },
       "Permission denied", ""},
      {"the user's own link", fs::perms(01777), kSelf,
       [](const fs::path& f) {
         LinkOwnedBy(f / "private/secret", f / "shared/out.txt", kSelf);
         return "shared/out.txt";
       },
       "", "private/secret"},
      {"the folder owner's link", fs::perms(01777), kNobody,
       [](const fs::path& f) {
         LinkOwnedBy(f / "private/secret", f / "shared/out.txt", kNobody);
         return "shared/out.txt";
       },
       "", "private/secret"},
      {"another user's link in a sticky folder others may not write", fs::perms(01770), kSelf,
       [](const fs::path& f) {
         LinkOwnedBy(f / "private/secret", f / "shared/out.txt", kNobody);
         return "shared/out.txt";
       },
       "", "private/secret"},
      {"another user's link in a world-writable folder without the sticky bit", fs::perms(0777), kSelf,
       [](const fs::path& f) {
         LinkOwnedBy(f / "private/secret", f / "shared/out.txt", kNobody);
         return "shared/out.txt";
       },
       "", "private/secret"},
      {"another user's dangling link in a folder that is not shared", fs::perms(0755), kSelf,
       [](const fs::path& f) {
         LinkOwnedBy(f / "private/new.txt", f / "shared/out.txt", kNobody);
         return "shared/out.txt";
       },
       "", "private/new.txt"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Folder folder;
    fs::create_directory(folder.full / "private");
    fs::permissions(folder.full / "private", fs::perms(0700));
    WriteFile(folder.full / "private/secret", "root only\n");
    fs::permissions(folder.full / "private/secret", fs::perms(0600));
    fs::create_directory(folder.full / "shared");
    ASSERT_EQ(::chown((folder.full / "shared").c_str(), r.shared_owner, r.shared_owner), 0);
    // create_directory applies the umask, so modes such as 01777 have to be set explicitly.
    fs::permissions(folder.full / "shared", r.shared_mode);
    const std::string name = r.plant(folder.full);
    const fs::path link = folder.full / name;
    // Read before the save, so that the check at the end can tell whether the link was changed.
    const fs::path link_to = fs::read_symlink(link);
    ResultsGrid grid;
    grid.SetCell(1, 1, "grid text");

    const std::string error = SaveError(folder.name / name, grid, 1, 1);

    // The message names the link the user gave, not the file it points to.
    EXPECT_EQ(error, r.reason.empty() ? "(no error)" : "Cannot create file \"" + link.string() + "\". " + r.reason);
    const bool secret_written = r.written == "private/secret";
    EXPECT_EQ(ReadFile(folder.full / "private/secret"), secret_written ? "grid text\r\n" : "root only\n");
    EXPECT_EQ(ModeOf(folder.full / "private/secret"), 0600u);
    EXPECT_EQ(ReadFile(folder.full / "private/new.txt"),
              r.written == "private/new.txt" ? std::optional<std::string>("grid text\r\n") : std::nullopt);
    // The link stays a link, where it was written through and where it was refused.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), link_to);
    EXPECT_EQ(PartFiles(folder.full), std::vector<std::string>{});
  }
}

// A FIFO (or a device) at the name is written into, not replaced.
TEST(SaveColumn, FifoIsWrittenInPlace) {
  Folder folder;
  const fs::path fifo = folder.full / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end must be open first, because opening a FIFO for writing normally waits for a
  // reader. O_NONBLOCK lets this open return although no writer exists yet.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ResultsGrid grid;
  grid.SetCell(1, 1, "a");
  grid.SetCell(1, 2, "b");

  SaveColumn(fifo, grid, 1, 2);

  char bytes[64];
  // The six bytes fit in the pipe's own buffer, so the save could finish before anything was read,
  // and they stay there while the reader is open.
  const ssize_t n = ::read(reader, bytes, sizeof bytes);
  ::close(reader);
  // A failed read gives -1, which would become a huge length if cast directly.
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "a\r\nb\r\n");
  EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
}  // namespace snibo
