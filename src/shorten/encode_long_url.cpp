#include "shorten/encode_long_url.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "text/code_page.h"

namespace snibo {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// What a rule writes for each byte ("%XX" or the byte itself), padded to four bytes,
// and how many of them count. Writing all four and moving on by the count keeps the
// loop free of branches; the buffer has room for the spare bytes.
struct Rule {
  std::array<std::array<char, 4>, 256> bytes{};
  std::array<std::uint8_t, 256> length{};
};

// Both rules encode the control bytes, the blank, "#%*<>[]" and the bytes from 129
// on; the path rule also encodes "+" and byte 128. Byte 127 stays in both.
constexpr Rule MakeRule(bool path) {
  std::array<bool, 256> encode{};
  for (int b = 0; b <= 32; ++b) encode[b] = true;
  for (char c : std::string_view("#%*<>[]")) encode[static_cast<unsigned char>(c)] = true;
  if (path) encode['+'] = true;
  for (int b = path ? 128 : 129; b <= 255; ++b) encode[b] = true;
  constexpr char hex[] = "0123456789ABCDEF";
  Rule rule;
  for (unsigned b = 0; b < 256; ++b) {
    if (encode[b]) {
      rule.bytes[b] = {'%', hex[b >> 4], hex[b & 0x0F], 0};
      rule.length[b] = 3;
    } else {
      rule.bytes[b] = {static_cast<char>(b), 0, 0, 0};
      rule.length[b] = 1;
    }
  }
  return rule;
}

constexpr Rule PathRule = MakeRule(true);
constexpr Rule ParameterRule = MakeRule(false);

std::size_t EncodedSize(std::string_view part, const Rule& rule) {
  std::size_t size = 0;
  for (const char c : part) size += rule.length[static_cast<unsigned char>(c)];
  return size;
}

// Needs three bytes of room after the encoded text.
char* WriteEncoded(char* out, std::string_view part, const Rule& rule) {
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    std::memcpy(out, rule.bytes[byte].data(), 4);
    out += rule.length[byte];
  }
  return out;
}

char* WriteCopy(char* out, std::string_view part) {
  if (!part.empty()) std::memcpy(out, part.data(), part.size());
  return out + part.size();
}

struct Parts {
  std::string_view protocol, host, port;
  bool bracketed = false;     // the host was written between "[" and "]"
  std::string_view path_tail;  // the path after its leading "/"
  std::string_view document, parameters;
};

Parts Split(std::string_view text) {
  Parts parts;
  const std::size_t separator = FindBytes(text, "://");
  if (separator == npos) return parts;
  parts.protocol = text.substr(0, separator);
  std::string_view rest = text.substr(separator + 3);

  std::string_view authority = rest;
  const std::size_t slash = FindBytes(rest, "/");
  rest = slash == npos ? std::string_view() : rest.substr(slash + 1);
  if (slash != npos) authority = authority.substr(0, slash);

  // User name and password go, whatever they hold.
  if (const std::size_t at = FindBytes(authority, "@"); at != npos) authority.remove_prefix(at + 1);

  const std::size_t open = FindBytes(authority, "[");
  const std::size_t close = FindBytes(authority, "]");
  if (open != npos && close != npos && close > open) {
    parts.bracketed = true;
    parts.host = authority.substr(open + 1, close - open - 1);
    const std::string_view after = authority.substr(close + 1);
    const std::size_t colon = FindBytes(after, ":");
    if (colon != npos) parts.port = after.substr(colon + 1);
  } else {
    const std::size_t colon = FindBytes(authority, ":");
    parts.host = authority.substr(0, colon);
    if (colon != npos) parts.port = authority.substr(colon + 1);
  }

  // The parameters start at the first "?", or failing that at the first "=".
  std::size_t start = FindBytes(rest, "?");
  if (start == npos) start = FindBytes(rest, "=");
  const std::string_view before = rest.substr(0, start);
  const std::size_t last_slash = before.rfind('/');
  const std::size_t document_from = last_slash == npos ? 0 : last_slash + 1;
  parts.path_tail = before.substr(0, document_from);
  parts.document = before.substr(document_from);
  if (start != npos) parts.parameters = rest.substr(start);

  // The bookmark is cut off the document, or when that leaves none, off the parameters.
  bool bookmark = false;
  if (const std::size_t hash = FindBytes(parts.document, "#"); hash != npos) {
    bookmark = hash + 1 < parts.document.size();
    parts.document = parts.document.substr(0, hash);
  }
  if (!bookmark) {
    const std::size_t hash = FindBytes(parts.parameters, "#");
    if (hash != npos) parts.parameters = parts.parameters.substr(0, hash);
  }
  return parts;
}

std::string Join(const Parts& parts) {
  if (parts.protocol.empty()) throw std::runtime_error(kProtocolFieldEmpty);
  if (parts.host.empty()) throw std::runtime_error(kHostFieldEmpty);
  const bool with_port = !parts.port.empty() && parts.port != "80";

  const std::size_t size = parts.protocol.size() + 3 + parts.host.size() + (parts.bracketed ? 2 : 0) +
                           (with_port ? 1 + parts.port.size() : 0) + 1 +
                           EncodedSize(parts.path_tail, PathRule) + EncodedSize(parts.document, PathRule) +
                           EncodedSize(parts.parameters, ParameterRule);
  std::string result(size + 3, '\0');  // room for WriteEncoded's spare bytes
  char* out = result.data();
  out = WriteCopy(out, parts.protocol);
  out = WriteCopy(out, "://");
  if (parts.bracketed) *out++ = '[';
  out = WriteCopy(out, parts.host);
  if (parts.bracketed) *out++ = ']';
  if (with_port) {
    *out++ = ':';
    out = WriteCopy(out, parts.port);
  }
  *out++ = '/';
  out = WriteEncoded(out, parts.path_tail, PathRule);
  out = WriteEncoded(out, parts.document, PathRule);
  WriteEncoded(out, parts.parameters, ParameterRule);
  result.resize(size);
  return result;
}

}  // namespace

std::string EncodeLongUrl(std::string_view text) {
  // Most addresses hold no backslash and are split where they lie.
  if (text.find('\\') == npos) return Join(Split(text));
  std::string normal(text);
  std::replace(normal.begin(), normal.end(), '\\', '/');
  return Join(Split(normal));
}

}  // namespace snibo
