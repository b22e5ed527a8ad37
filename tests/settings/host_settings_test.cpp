// The settings the program runs with, apart from where they are read: the host rule,
// what each setting takes, and the one line that refuses a value.
#include <gtest/gtest.h>
#include <pwd.h>

#include <fstream>
#include <string>
#include <vector>

#include "settings.h"

namespace snibo {
namespace {

using namespace std::string_literals;

// A bracketed IPv6 host comes apart into two spellings: the name keeps the brackets, as a URL
// needs them, and the address drops them, so "[::1]:8702" gives "[::1]", "::1" and 8702. For other
// hosts the two are equal. Text without a port gets 80, and leading zeros in a port are accepted:
// "host:00080" also gives 80.
TEST(ParseHost, TakesHostsApart) {
  const struct Row {
    const char* text;
    const char* name;
    const char* address;
    int port;
  } rows[] = {
      {"127.0.0.1:8701", "127.0.0.1", "127.0.0.1", 8701},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", 80},
      {"localhost:1", "localhost", "localhost", 1},
      {"quotes.example.org:65535", "quotes.example.org", "quotes.example.org", 65535},
      {"a-b_c.d9", "a-b_c.d9", "a-b_c.d9", 80},
      {"[::1]:8702", "[::1]", "::1", 8702},
      {"[::1]", "[::1]", "::1", 80},
      {"[2001:db8::7]:443", "[2001:db8::7]", "2001:db8::7", 443},
      {"host:00080", "host", "host", 80},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const HostParse parsed = ParseHost(r.text);
    // This has to be an ASSERT: the lines below dereference the host, which is empty after a
    // refusal. A failure here ends the whole test, so later rows don't run, and the parser's own
    // reason is printed with it.
    ASSERT_TRUE(parsed.host.has_value()) << parsed.problem;
    EXPECT_EQ(parsed.host->name, r.name);
    EXPECT_EQ(parsed.host->address, r.address);
    EXPECT_EQ(parsed.host->port, r.port);
    // A successful parse leaves the problem empty, so the two members never contradict each other
    // in these rows.
    EXPECT_EQ(parsed.problem, "");
  }
}

TEST(ParseHost, RefusesWhatIsNoHostSayingWhy) {
  const struct Row {
    // A std::string, since one row holds a zero byte. As a plain char pointer "h\0x" would end
    // after the "h", which is a valid host, and the row would test something else.
    std::string text;
    std::string problem;
  } rows[] = {
      {"", "it is empty"},
      {"ftp://127.0.0.1:8701", "only http:// or https:// may come before the host"},
      {"://h", "only http:// or https:// may come before the host"},
      {"https://", "it has no host after its scheme"},
      {"https://h/", "it holds a path"},
      {"http://u@h", "it holds a user part"},
      {"https://https://h", "it holds a path"},
      {" 127.0.0.1", "it holds a blank or a control character"},
      {"a b", "it holds a blank or a control character"},
      {"h\t", "it holds a blank or a control character"},
      {std::string("h\0x", 3), "it holds a blank or a control character"},
      {"h:80\n", "it holds a blank or a control character"},
      {"127.0.0.1:8701/", "it holds a path"},
      {"h/search", "it holds a path"},
      {"h?x", "it holds a path"},
      {"h#x", "it holds a path"},
      {"user@h", "it holds a user part"},
      {"h:", "the port is not a number from 1 to 65535"},
      {"h:0", "the port is not a number from 1 to 65535"},
      {"h:65536", "the port is not a number from 1 to 65535"},
      {"h:123456", "the port is not a number from 1 to 65535"},
      {"h:+80", "the port is not a number from 1 to 65535"},
      {"h:-1", "the port is not a number from 1 to 65535"},
      {"h:http", "the port is not a number from 1 to 65535"},
      {"[::1]:", "the port is not a number from 1 to 65535"},
      {":80", "the host before the port is empty"},
      {"::1", "an IPv6 address goes in brackets, as [::1]:8702"},
      {"h:80:81", "an IPv6 address goes in brackets, as [::1]:8702"},
      {"[::1", "its IPv6 address has no closing \"]\""},
      {"[::1]x", "only \":PORT\" may follow the \"]\""},
      {"[h]:80", "\"[h]\" is not an IPv6 address"},
      {"[127.0.0.1]", "\"[127.0.0.1]\" is not an IPv6 address"},
      {"256.1.1.1", "\"256.1.1.1\" is not a host name or an IPv4 address"},
      {"1.2.3", "\"1.2.3\" is not a host name or an IPv4 address"},
      {"a..b", "\"a..b\" is not a host name or an IPv4 address"},
      {".a", "\".a\" is not a host name or an IPv4 address"},
      {"a.", "\"a.\" is not a host name or an IPv4 address"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\" is not a host name or an IPv4 address"},
      {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\" is not a host name or an IPv4 address"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const HostParse parsed = ParseHost(r.text);
    // Nothing below dereferences the host, so an EXPECT is enough and the remaining rows still run
    // after a failure.
    EXPECT_FALSE(parsed.host.has_value());
    EXPECT_EQ(parsed.problem, r.problem);
  }
}

// A scheme before the host: the port it implies, and every address made from it.
TEST(ParseHost, TakesASchemeIntoEveryAddress) {
  const struct Row {
    const char* text;
    const char* scheme;
    int port;
    const char* short_link_base;
    const char* api_docs;
  } rows[] = {
      {"h:8702", "http", 8702, "http://h:8702/", "h:8702/api-docs"},
      {"http://h:8702", "http", 8702, "http://h:8702/", "h:8702/api-docs"},
      {"HTTP://h", "http", 80, "http://h/", "h/api-docs"},
      {"https://links.example.org", "https", 443, "https://links.example.org/", "https://links.example.org/api-docs"},
      {"HttpS://[::1]:8443", "https", 8443, "https://[::1]:8443/", "https://[::1]:8443/api-docs"},
      {"https://127.0.0.1:80", "https", 80, "https://127.0.0.1:80/", "https://127.0.0.1:80/api-docs"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const HostParse parsed = ParseHost(r.text);
    ASSERT_TRUE(parsed.host.has_value()) << parsed.problem;
    EXPECT_EQ(parsed.host->scheme, r.scheme);
    EXPECT_EQ(parsed.host->port, r.port);
    // HostUrl takes the unparsed text and returns no trailing slash, so the test adds the slash
    // before comparing.
    EXPECT_EQ(HostUrl(r.text) + "/", r.short_link_base);
    EXPECT_EQ(SampleLongUrlFor(r.text), std::string(r.short_link_base) + "search/love?page=1");
    EXPECT_EQ(ApiDocsAddressFor(r.text), r.api_docs);
  }
}

TEST(ParseHost, LongestNameAndLabelPass) {
  const std::string label(63, 'a');
  EXPECT_TRUE(ParseHost(label).host.has_value());
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253.
  std::string name = label + "." + label + "." + label + "." + std::string(61, 'b');  // 253 bytes
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(ParseHost(name).host.has_value());
  // One more byte makes the last label 62 long, still within the 63 a label may have, so it is the
  // total of 254 that gets the name refused. A label of 64 is covered by the refusal table above.
  EXPECT_FALSE(ParseHost(name + "b").host.has_value());
}

// The host is compared by its spelling, not by the address it stands for: "[0:0:0:0:0:0:0:1]" is
// the same address as "[::1]" and still gives false, and so does 127.0.0.2. Case and port make no
// difference, and "localhost" must be the whole name.
TEST(IsLoopbackHost, OnlyThisMachinesNames) {
  const struct Row {
    const char* text;
    bool loopback;
  } rows[] = {
      {"127.0.0.1:8701", true}, {"localhost", true},        {"LocalHost:9", true},    {"[::1]:8702", true},
      {"127.0.0.2", false},     {"localhost.example", false}, {"example.org", false}, {"[::2]", false},
      {"[0:0:0:0:0:0:0:1]", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const HostParse parsed = ParseHost(r.text);
    ASSERT_TRUE(parsed.host.has_value());
    EXPECT_EQ(IsLoopbackHost(*parsed.host), r.loopback);
  }
}

TEST(Settings, BuildValuesAndTheAddressesMadeFromThem) {
  const Settings build = BuildSettings();
  EXPECT_EQ(build.QuoteSearchHost, QuoteSearchHost);
  EXPECT_EQ(build.ShortLinkHost, ShortLinkHost);
  EXPECT_EQ(build.SampleLongUrl, SampleLongUrl);
  EXPECT_EQ(build.BatchInFlight, 8);
  EXPECT_FALSE(build.NoStandIns);
  EXPECT_EQ(HostUrl(build.ShortLinkHost), "http://" + std::string(ShortLinkHost));
  EXPECT_EQ(HostUrl("[::1]:9"), "http://[::1]:9");
  EXPECT_EQ(SampleLongUrlFor("q:7"), "http://q:7/search/love?page=1");
}

TEST(ApplySetting, TakesEachSettingsValues) {
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // CaFile row names it. The path is relative to the working directory in both places.
  std::ofstream("ca.pem") << "any text: the file is read by the transfers\n";
  const struct Row {
    const char* name;
    const char* value;
    // The braces fill Settings by position, so the rows depend on the order of its fields. Rows
    // with five values leave CaFile at its default.
    Settings expected;
  } rows[] = {
      {"QuoteSearchHost", "q.example:81", {"q.example:81", "s", "u", 8, false}},
      {"ShortLinkHost", "[::1]:8702", {"q", "[::1]:8702", "u", 8, false}},
      {"SampleLongUrl", "any text, even a b", {"q", "s", "any text, even a b", 8, false}},
      {"SampleLongUrl", "", {"q", "s", "", 8, false}},
      {"BatchInFlight", "1", {"q", "s", "u", 1, false}},
      {"BatchInFlight", "1000000", {"q", "s", "u", 1000000, false}},
      {"NoStandIns", "true", {"q", "s", "u", 8, true}},
      {"NoStandIns", "YES", {"q", "s", "u", 8, true}},
      {"NoStandIns", "on", {"q", "s", "u", 8, true}},
      {"NoStandIns", "1", {"q", "s", "u", 8, true}},
      {"ShortLinkHost", "https://s.example", {"q", "https://s.example", "u", 8, false}},
      {"CaFile", "ca.pem", {"q", "s", "u", 8, false, "ca.pem"}},
      {"CaFile", "", {"q", "s", "u", 8, false, ""}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value);
    // Each row starts afresh from short marker values, and all six fields are compared afterwards.
    // A value written to the wrong field therefore shows up, as does a setting that changes a
    // second one.
    Settings settings{"q", "s", "u", 8, false};
    EXPECT_TRUE(ApplySetting(settings, r.name, r.value, "src"));
    EXPECT_EQ(settings.QuoteSearchHost, r.expected.QuoteSearchHost);
    EXPECT_EQ(settings.ShortLinkHost, r.expected.ShortLinkHost);
    EXPECT_EQ(settings.SampleLongUrl, r.expected.SampleLongUrl);
    EXPECT_EQ(settings.BatchInFlight, r.expected.BatchInFlight);
    EXPECT_EQ(settings.NoStandIns, r.expected.NoStandIns);
    EXPECT_EQ(settings.CaFile, r.expected.CaFile);
  }
  // NoStandIns starts as true here, so that "False" has something to change. From false, the check
  // would pass even if nothing were written.
  Settings settings{"q", "s", "u", 8, true};
  EXPECT_TRUE(ApplySetting(settings, "NoStandIns", "False", "src"));
  EXPECT_FALSE(settings.NoStandIns);
  // An unknown name is reported by returning false, not by throwing; the exception is kept for a
  // known setting with a bad value. Names are matched with their case, unlike the values of
  // NoStandIns.
  EXPECT_FALSE(ApplySetting(settings, "ApiKey", "k", "src"));
  EXPECT_FALSE(ApplySetting(settings, "quotesearchhost", "h", "src"));
  EXPECT_EQ(settings.QuoteSearchHost, "q");
}

TEST(ApplySetting, RefusesWithOneLineNamingTheSettingAndItsSource) {
  const struct Row {
    const char* name;
    std::string value;
    const char* source;
    const char* message;
  } rows[] = {
      {"QuoteSearchHost", "ftp://h", "--quote-host",
       "snibo: QuoteSearchHost from --quote-host is not a host[:port]: \"ftp://h\": only http:// or https:// may "
       "come before the host"},
      {"ShortLinkHost", "", "/x/snibo.conf",
       "snibo: ShortLinkHost from /x/snibo.conf is not a host[:port]: \"\": it is empty"},
      {"ShortLinkHost", "a\nb", "--short-host",
       "snibo: ShortLinkHost from --short-host is not a host[:port]: \"a\\x0Ab\": it holds a blank or a control "
       "character"},
      {"BatchInFlight", "0", "/x/snibo.conf",
       "snibo: BatchInFlight from /x/snibo.conf is not a whole number from 1 to 1000000: \"0\""},
      {"BatchInFlight", "-3", "f", "snibo: BatchInFlight from f is not a whole number from 1 to 1000000: \"-3\""},
      {"BatchInFlight", "+3", "f", "snibo: BatchInFlight from f is not a whole number from 1 to 1000000: \"+3\""},
      {"BatchInFlight", "8 ", "f", "snibo: BatchInFlight from f is not a whole number from 1 to 1000000: \"8 \""},
      {"BatchInFlight", "", "f", "snibo: BatchInFlight from f is not a whole number from 1 to 1000000: \"\""},
      {"BatchInFlight", "1000001", "f",
       "snibo: BatchInFlight from f is not a whole number from 1 to 1000000: \"1000001\""},
      {"BatchInFlight", "99999999999", "f",
       "snibo: BatchInFlight from f is not a whole number from 1 to 1000000: \"99999999999\""},
      {"NoStandIns", "maybe", "f", "snibo: NoStandIns from f is not true or false: \"maybe\""},
      {"NoStandIns", "", "f", "snibo: NoStandIns from f is not true or false: \"\""},
      {"CaFile", "/no/such/ca.pem", "--ca-file",
       "snibo: CaFile from --ca-file is not a readable file: \"/no/such/ca.pem\": No such file or directory"},
      {"CaFile", "/", "f", "snibo: CaFile from f is not a readable file: \"/\": it is not a file"},
      {"TrustedLocalUsers", "root, no-such-user-37", "f",
       "snibo: TrustedLocalUsers from f is not a list of user names or uids: \"root, no-such-user-37\": there is no "
       "user \"no-such-user-37\""},
      {"TrustedLocalUsers", "4294967295", "--trust-local-user",
       "snibo: TrustedLocalUsers from --trust-local-user is not a list of user names or uids: \"4294967295\": the "
       "uid 4294967295 is past 4294967294"},
      {"TrustedLocalUsers", "99999999999999999999", "f",
       "snibo: TrustedLocalUsers from f is not a list of user names or uids: \"99999999999999999999\": the uid "
       "99999999999999999999 is past 4294967294"},
      {"TrustedLocalUsers", "root;www-data", "f",
       "snibo: TrustedLocalUsers from f is not a list of user names or uids: \"root;www-data\": there is no user "
       "\"root;www-data\""},
      {"TrustedLocalUsers", "root\0x"s, "f",
       "snibo: TrustedLocalUsers from f is not a list of user names or uids: \"root\\x00x\": a user's name holds "
       "no NUL byte"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value);
    Settings settings = BuildSettings();
    try {
      ApplySetting(settings, r.name, r.value, r.source);
      ADD_FAILURE() << "taken";
    } catch (const SettingError& error) {
      EXPECT_EQ(std::string(error.what()), r.message);
    }
    EXPECT_EQ(settings.QuoteSearchHost, QuoteSearchHost);
    EXPECT_EQ(settings.ShortLinkHost, ShortLinkHost);
    EXPECT_EQ(settings.BatchInFlight, 8);
    EXPECT_FALSE(settings.NoStandIns);
    EXPECT_EQ(settings.CaFile, "");
    EXPECT_TRUE(settings.TrustedLocalUsers.empty());
  }
}

// User names as the user database has them and uids, parted by commas: stored as
// uids, each once, in the order given.
TEST(ApplySetting, TrustedLocalUsersTakesNamesAndUids) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "the user database has no nobody";
  const unsigned nobody_uid = nobody->pw_uid;
  const struct Row {
    std::string value;
    std::vector<unsigned> uids;
  } rows[] = {
      {"", {}},
      {" , ,", {}},
      {"root", {0}},
      {"0", {0}},
      {"nobody,1001", {nobody_uid, 1001}},
      {" 1001 ,\troot\t, nobody ", {1001, 0, nobody_uid}},
      {"root,0,root", {0}},
      {"4294967294", {4294967294u}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    Settings settings = BuildSettings();
    settings.TrustedLocalUsers = {7};  // replaced, not added to
    EXPECT_TRUE(ApplySetting(settings, "TrustedLocalUsers", r.value, "src"));
    EXPECT_EQ(settings.TrustedLocalUsers, r.uids);
  }
  EXPECT_TRUE(BuildSettings().TrustedLocalUsers.empty());
}

}  // namespace
}  // namespace snibo
