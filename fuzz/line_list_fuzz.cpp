// The one-pass whole text must equal the text joined from the split lines, hold no
// NUL and no lone CR or LF, end in CR LF unless empty, and read back unchanged; and
// the same bytes given in blocks (cut where the first byte says) must give it too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/line_list.h"
#include "text_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const snibo::LineList lines = snibo::SplitLines(bytes);
  const std::string whole = snibo::WholeTextOfBytes(bytes);
  if (whole != snibo::WholeText(lines)) std::abort();
  if (whole.find('\0') != std::string::npos) std::abort();
  if (!whole.empty() && whole.substr(whole.size() - 2) != "\r\n") std::abort();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i] == '\r' && (i + 1 == whole.size() || whole[i + 1] != '\n')) std::abort();
    if (whole[i] == '\n' && (i == 0 || whole[i - 1] != '\r')) std::abort();
  }
  if (snibo::WholeTextOfBytes(whole) != whole) std::abort();
  if (snibo::SplitLines(whole) != lines) std::abort();

  std::string streamed;
  snibo::WholeTextStream stream(streamed);
  std::uint32_t seed = size == 0 ? 1 : data[0];
  for (std::size_t at = 0; at < bytes.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t block = (seed >> 16) % 9;  // empty blocks too
    stream.Append(bytes.substr(at, block));
    at += block;
    if (streamed != whole.substr(0, streamed.size())) std::abort();  // appended bytes never change
  }
  stream.Finish();
  if (streamed != whole) std::abort();
  return 0;
}
