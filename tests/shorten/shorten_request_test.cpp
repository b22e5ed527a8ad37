#include "shorten/shorten_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "decoded_query.h"
#include "shorten/encode_long_url.h"

namespace snibo {
namespace {

using namespace std::string_literals;

TEST(ShortenRequestBuilder, PlainValues) {
  EXPECT_EQ(ShortenRequestBuilder("http://server/a", "me", "k3y", "http://short.test/").Url("word7"),
            "http://short.test/?c=rest_api&m=shorten&version=2.0.3&format=json&shortUrl=word7"
            "&longUrl=http%3A%2F%2Fserver%2Fa&login=me&apiKey=k3y");
}

// A round trip: the decoded pairs must match in order, so a value holding &, = or # may neither
// split nor end its parameter.
TEST(ShortenRequestBuilder, EachValueReadsBackAsTyped) {
  std::string every_byte;
  // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
  // NUL is among the bytes, so a value must be handled by its length.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  struct Row {
    const char* name;
    std::string keyword, long_url, login, key;
  } rows[] = {
      {"two parameters", "word", "http://shop.test/item?id=5&color=red", "me", "k"},
      {"markers in the typed values", "R&D", "http://h/a b#c", "a=b?c", "x+y&z#w%20"},
      {"blanks and empty values", "my key", "http://h", "", ""},
      {"every byte", every_byte, "http://h/" + every_byte, every_byte, every_byte},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string base = "http://short.test/";
    const std::string url = ShortenRequestBuilder(r.long_url, r.login, r.key, base).Url(r.keyword);
    // With position 0, rfind can match only at the start, which makes this a prefix test. It is an
    // ASSERT because the substr below relies on that prefix.
    ASSERT_EQ(url.rfind(base + "?", 0), 0u);
    // Every byte of the query is printable ASCII: no blank, no control, nothing above 126.
    for (char c : url) EXPECT_TRUE(c > ' ' && c < 127) << static_cast<int>(static_cast<unsigned char>(c));
    // The long URL is encoded twice, first by EncodeLongUrl and then as a query value, so one
    // decoding gives back EncodeLongUrl's result. The other values come back as typed.
    const Query want = {
        {"c", "rest_api"},      {"m", "shorten"},
        {"version", "2.0.3"},   {"format", "json"},
        {"shortUrl", r.keyword}, {"longUrl", EncodeLongUrl(r.long_url)},
        {"login", r.login},     {"apiKey", r.key},
    };
    EXPECT_EQ(DecodedQuery(url.substr(base.size() + 1)), want);
  }
}

// The constructor itself throws, so a bad long URL is reported before Url is called for a keyword.
TEST(ShortenRequestBuilder, FailsExactlyWhenTheLongUrlCannotBeEncoded) {
  struct Row {
    std::string long_url, message;
  } rows[] = {
      {"", "Protocol field is empty"},
      {"server/page.html", "Protocol field is empty"},
      {"http:///path", "Host field is empty"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.long_url);
    try {
      ShortenRequestBuilder(r.long_url, "me", "key", "http://short.test/");
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), r.message);
    }
  }
}

// Only the text from the first "{" to the next "}" is searched. 1215 takes precedence over
// invalid, so "{1215 invalid}" is an existing link, and a nonempty span with neither is a success.
TEST(ClassifyReply, Table) {
  const std::optional<std::string> exists = "ShortURL Exists", invalid = "Invalid URL", success = "Success",
                                   none = std::nullopt;
  struct Row {
    // A std::string, so that the row with a NUL keeps the 1215 and the closing brace behind it; a
    // plain literal would be cut at the NUL.
    std::string reply;
    std::optional<std::string> want;
  } rows[] = {
      {"{1215}", exists},
      {"{1215 invalid}", exists},
      {"{x invalid}", invalid},
      {"{Invalid}", success},  // case-sensitive
      {"{INVALID 12 15}", success},
      {"{ok}{1215}", success},  // only the first span counts
      {"invalid 1215 {ok}", success},
      {"{ok} invalid 1215", success},
      {"{x{1215}", exists},  // a second "{" is ordinary text in the span
      {"{\"status_code\":403,\"errorCode\":1215,\"status_txt\":\"keyword exists\"}\r\n", exists},
      {"{\"status_code\":500,\"status_txt\":\"invalid URI\"}\r\n", invalid},
      {"{\"status_code\":200,\"data\":{\"url\":\"http://s/k\"}}\r\n", success},
      {"{ }", success},
      {"{ok \0 1215}"s, success},  // the tests stop at a NUL byte
      // A reply with no braced span, or an empty one, is no verdict.
      {"", none},
      {"<html><body>502 Bad Gateway 1215 invalid</body></html>\r\n", none},
      {"{}", none},
      {"{}{1215}", none},
      {"{1215", none},
      {"}1215{", none},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    EXPECT_EQ(ClassifyReply(r.reply), r.want);
  }
}

TEST(ShortLinkOfReply, Table) {
  const std::string base = "http://s/";
  const std::optional<std::string> none = std::nullopt;
  const struct Row {
    std::string reply;
    std::optional<std::string> want;
  } rows[] = {
      {R"({"shorturl":"http://s/k1"})", "http://s/k1"},
      {R"({"status":{"code":200},"shorturl":"https:\/\/x.example\/a%C3%A9"})", "https://x.example/a%C3%A9"},
      {R"({"shorturl":"http://s/\u0041\u007e"})", "http://s/A~"},
      {R"({"url":{"long":"http://l/","keyword":"k2"}})", "http://s/k2"},
      {" \r\n{ \"url\" : { \"keyword\" : \"k3\" } }\r\n", "http://s/k3"},
      // The short link must be an address; else the keyword makes it.
      {R"({"shorturl":"ftp://x/","url":{"keyword":"k4"}})", "http://s/k4"},
      {R"({"shorturl":"http://x/\n","url":{"keyword":"k5"}})", "http://s/k5"},
      // Printable ASCII alone: no blank, control, DEL or byte past ASCII, escaped or
      // not; a bidi override would show "exe.txt" for a link that ends ".exe".
      {R"({"shorturl":"http://evil.example/\u202etxt.exe","url":{"keyword":"k10"}})", "http://s/k10"},
      {R"({"shorturl":"http://evil.example/\u202etxt.exe"})", none},
      {"{\"shorturl\":\"http://evil.example/\xE2\x80\xAEtxt.exe\"}", none},
      {R"({"url":{"keyword":"\u202etxt.exe"}})", none},
      {R"({"shorturl":"http://s/a\u00e9"})", none},
      {R"({"shorturl":"http://s/\ud83d\ude00"})", none},
      {R"({"shorturl":"http://s/a b"})", none},
      {R"({"shorturl":"http://s/a\tb"})", none},
      {R"({"shorturl":"http://s/a\u007f"})", none},
      {R"({"shorturl":"http://s/a\u0000"})", none},
      {R"({"url":{"keyword":"a b"}})", none},
      // At most 2 048 bytes, the keyword's link counted whole.
      {R"({"shorturl":"http://s/)" + std::string(2048 - 9, 'a') + R"("})", "http://s/" + std::string(2048 - 9, 'a')},
      {R"({"shorturl":"http://s/)" + std::string(2048 - 8, 'a') + R"("})", none},
      {R"({"shorturl":"http://s/)" + std::string(200000, 'a') + R"(","url":{"keyword":"k11"}})", "http://s/k11"},
      {R"({"url":{"keyword":")" + std::string(2048 - 9, 'k') + R"("}})", "http://s/" + std::string(2048 - 9, 'k')},
      {R"({"url":{"keyword":")" + std::string(2048 - 8, 'k') + R"("}})", none},
      // Only members of the reply itself count, not ones nested deeper or inside strings.
      {R"({"data":{"shorturl":"http://evil/"},"note":"\"shorturl\":\"http://evil/\"","url":{"keyword":"k6"}})",
       "http://s/k6"},
      {R"({"data":[{"shorturl":"http://evil/"}],"n":1.5e3,"t":true,"z":null})", none},
      {R"({"url":{"keyword":""}})", none},
      {R"({"url":"k7"})", none},
      {R"({"shorturl":"http://s/k8")", none},  // cut short
      {R"({"shorturl":"http://s/\ud800"})", none},
      {"no JSON at all", none},
      {"", none},
      {std::string(100, '[') + "{", none},
      {"{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + ",\"shorturl\":\"http://s/k9\"}", none},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    EXPECT_EQ(ShortLinkOfReply(r.reply, base), r.want);
  }
}

// The words of a refusal, as the "nope" box's details name them.
TEST(ServiceSaid, Table) {
  const struct Row {
    std::string reply;
    std::string want;
  } rows[] = {
      {R"({"status":{"code":401,"text":"unknown login or wrong key"}})", "unknown login or wrong key"},
      // The status text comes before any other field, wherever it stands.
      {R"({"message":"second","status":{"text":"first"}})", "first"},
      {R"({"status":"fail","code":"error:keyword","message":"Short URL taken","errorCode":"400"})", "Short URL taken"},
      {R"({"status_code":500,"status_txt":"INVALID_URI","data":[]})", "INVALID_URI"},
      {R"({"error":{"code":7,"message":"quota exceeded"}})", "quota exceeded"},
      {R"({"error":"invalid_grant","error_description":"key revoked"})", "key revoked"},
      {R"({"detail":"Too \"many\"\nrequests \u00e9"})", "Too \"many\""},
      {R"({"status":{"code":1,"text":"  "},"error":"spare"})", "spare"},
      {R"({"status_code":401})", ""},
      {R"({"message":"cut short)", ""},
      {"<html><head><TITLE>502 Bad Gateway</TITLE></head><body>nginx</body></html>", "502 Bad Gateway"},
      {"<html><body>no title</body></html>", ""},
      {"\r\n  \n  Key unknown: ask the admin \t\r\nsecond line", "Key unknown: ask the admin"},
      {std::string("bell\a and\x7F nul\0 kept out", 25), "bell and nul kept out"},
      // At most 200 bytes, cut where a character starts.
      {std::string(199, 'x') + "\xC3\xA9" + "tail", std::string(199, 'x')},
      {std::string(300, 'y'), std::string(200, 'y')},
      {"", ""},
      {" \r\n", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    EXPECT_EQ(ServiceSaid(r.reply), r.want);
  }
}

}  // namespace
}  // namespace snibo
