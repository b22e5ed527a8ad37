#pragma once

#include <cstdint>
#include <string>

#include "grid/results_grid.h"

namespace snibo {

// Saves rows 1 to `count` of the grid column at place `column` to the file
// `file_name`, one line per row: the cell's bytes exactly as stored (nothing trimmed,
// filtered or escaped; a cell never set gives an empty line), each followed by CR LF,
// the last one included. No caption row, no byte-order mark, the same bytes whatever
// the name's extension. Rows past 499 are saved like any other. A count of 0 or less
// gives an empty file. A cell that holds CR or LF itself simply shows as more than one
// line in the file.
//
// With "a" in row 1, nothing in row 2 and "b" in row 3 of column 1,
// SaveColumn("out.txt", grid, 1, 3) leaves the 8 bytes "a\r\n\r\nb\r\n" in out.txt.
//
// The lines go out through one buffer of 256 KiB, filled and written again (no block
// of the whole text is built, nor any thread started), to a new file beside the target
// ("<name>.part-<random>"), flushed to the disk, and only then renamed onto the name,
// so that the file under that name is always either the old one or the whole new one.
// An existing file keeps its permission bits (and, where the process may set them, its
// owner and group); a new file gets what a plain create gives (0666 less the umask). A
// symbolic link at the name is followed to its final target, which is replaced; the
// link itself stays. As the kernel's fs.protected_symlinks has it, a link in a sticky
// world-writable folder (/tmp) is followed only when it is this process's own or the
// folder owner's; and one there that dangles is never followed to make a new file.
// Such a link is refused as the kernel refuses it ("Permission denied"), with nothing
// written. A file that may not be written is not replaced. A FIFO or a device at the
// name is written into, as a plain create would.
//
// Throws std::runtime_error, leaving any old file as it was and no temporary file:
//   Cannot create file "<absolute path of file_name>". <system's reason>
//     when the file cannot be created or replaced (missing folder, no right to write,
//     a folder at the name, ...), e.g.
//     Cannot create file "/home/me/no/such/out.txt". No such file or directory
//   Stream write error
//     when not all bytes reach the file (disk full, file size limit, failed flush).
// Throws std::out_of_range, touching no file, for a negative column (see
// ResultsGrid::CellText) when count is 1 or more.
void SaveColumn(const std::string& file_name, const ResultsGrid& grid, int column, std::int64_t count);

}  // namespace snibo
