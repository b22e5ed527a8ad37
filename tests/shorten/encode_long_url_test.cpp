#include "shorten/encode_long_url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>


namespace snibo {
namespace {

using namespace std::string_literals;

// The result, or "fails: <message>".
std::string Encoded(const std::string& text) {
  try {
    return EncodeLongUrl(text);
  } catch (const std::runtime_error& error) {
    return "fails: "s + error.what();
  }
}

const std::string kNoProtocol = "fails: Protocol field is empty";
const std::string kNoHost = "fails: Host field is empty";

TEST(EncodeLongUrl, Table) {
  struct Row {
    const char* name;
    std::string text, want;
  } rows[] = {
      {"blank in the parameters", "http://server/docs/list.asp?id=5&name=a b",
       "http://server/docs/list.asp?id=5&name=a%20b"},
      {"blank in the document, bookmark dropped", "http://server/my page.html#part 2",
       "http://server/my%20page.html"},
      {"no protocol", "server/page.html", kNoProtocol},
      {"empty text", "", kNoProtocol},
      {"nothing before ://", "://server/", kNoProtocol},
      {"no host", "http:///path", kNoHost},
      {"no host, no path", "http://", kNoHost},
      {"only user information", "http://user:pw@/x", kNoHost},
      {"protocol checked before host", ":///", kNoProtocol},
      {"no path gains a slash", "http://server", "http://server/"},
      {"port 80 dropped, + by rule", "http://server:80/a+b/c d?x=1+2#frag", "http://server/a%2Bb/c%20d?x=1+2"},
      {"= starts the parameters without ?", "http://server/x+y=1+2", "http://server/x%2By=1+2"},
      {"? wins over an earlier =", "http://server/a=b+c?d", "http://server/a=b%2Bc?d"},
      {"slash after ? belongs to the parameters", "http://server/a/b?x=/c+d", "http://server/a/b?x=/c+d"},
      {"port 8080 kept", "http://server:8080/a", "http://server:8080/a"},
      {"port 80 dropped for https too", "https://server:80/a", "https://server/a"},
      {"port 080 kept", "http://server:080/a", "http://server:080/a"},
      {"empty port", "http://server:/a", "http://server/a"},
      {"port copied unchanged", "http://server:8 0/a", "http://server:8 0/a"},
      {"backslashes, case kept", "HTTP://Server:8080\\dir\\file.txt", "HTTP://Server:8080/dir/file.txt"},
      {"backslash in the protocol", "a\\b://h/", "a/b://h/"},
      {"user information removed", "http://user:secret@server:8080/a b?q=1",
       "http://server:8080/a%20b?q=1"},
      {"user information up to the first @", "http://a@b@server/", "http://b@server/"},
      {"percent encoded again", "http://server/%41/?q=%41", "http://server/%2541/?q=%2541"},
      {"? after # still starts the parameters", "http://server/d#x?y=1", "http://server/d?y=1"},
      {"bookmark in the parameters", "http://server/d?y=1#x", "http://server/d?y=1"},
      {"document bookmark leaves # in the parameters", "http://server/d#x?y=1#z", "http://server/d?y=1%23z"},
      {"empty document bookmark: parameters cut too", "http://server/d#?y=1#z", "http://server/d?y=1"},
      {"# in the path is encoded", "http://server/a#b/c", "http://server/a%23b/c"},
      {"byte 233 in the document", "http://server/caf\xE9", "http://server/caf%E9"},
      {"byte 127 copied in both", "http://server/a\x7F?b=\x7F", "http://server/a\x7F?b=\x7F"},
      {"byte 128 encoded in the path only", "http://server/\x80?b=\x80", "http://server/%80?b=\x80"},
      {"byte 129 encoded in both", "http://server/\x81?b=\x81", "http://server/%81?b=%81"},
      {"control bytes and NUL", "http://server/\t\n?a=\0"s, "http://server/%09%0A?a=%00"},
      {"host and protocol copied as they are", "Ht Tp://Se rv\xE9r/", "Ht Tp://Se rv\xE9r/"},
      {"query straight after the host stays in it", "http://server?x=1", "http://server?x=1/"},
      {"IPv6 host keeps its brackets", "http://[::1]:8080/a b", "http://[::1]:8080/a%20b"},
      {"IPv6 host, port 80 dropped", "http://[fe80::1%25eth0]:80/", "http://[fe80::1%25eth0]/"},
      {"IPv6 host without port", "http://u@[::1]/x", "http://[::1]/x"},
      {"text before [ is dropped", "http://x[::1]:1/", "http://[::1]:1/"},
      {"empty brackets: no host", "http://[]:8080/", kNoHost},
      {"] before [ is no bracketed host", "http://a]b[c:9/", "http://a]b[c:9/"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Encoded(r.text), r.want);
  }
}

// The user information never reaches the result: the address encodes exactly as the
// same address without it.
TEST(EncodeLongUrl, UserInformationMakesNoDifference) {
  for (const std::string tail : {"server/a b?x=1", "server:8080", "[::1]:80/p#q", "server:80\\d"}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(Encoded("http://name:pass@" + tail), Encoded("http://" + tail));
    EXPECT_EQ(Encoded("http://name@" + tail), Encoded("http://" + tail));
  }
}

// Every byte through the document (path rule) and the parameters (parameter rule),
// against the table of which bytes each rule writes as "%XX".
TEST(EncodeLongUrl, EveryByteThroughBothRules) {
  const std::string always = "#%*<>[]";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // These bytes would move the split, so they are checked by the table above.
    if (c == '/' || c == '\\' || c == '?' || c == '=') continue;
    const bool both = b <= 32 || always.find(c) != std::string::npos || b >= 129;
    const bool path = both || c == '+' || b == 128;
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", b);
    const std::string in_path = path ? hex : std::string(1, c);
    const std::string in_parameters = both ? hex : std::string(1, c);
    SCOPED_TRACE("byte " + std::to_string(b));
    if (c == '#') {
      // "#" starts the bookmark where it first appears; only a later one is encoded.
      EXPECT_EQ(Encoded("http://h/p#q/a?x#y#z"), "http://h/p%23q/a?x");
      EXPECT_EQ(Encoded("http://h/a#b?x#y"), "http://h/a?x%23y");
      continue;
    }
    EXPECT_EQ(Encoded("http://h/a"s + c + "b/d" + c + "?x=" + c), "http://h/a" + in_path + "b/d" + in_path + "?x=" + in_parameters);
  }
}

}  // namespace
}  // namespace snibo
