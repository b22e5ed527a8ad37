// The stand-in quotation site, run as the real program on an ephemeral loopback
// port, read back through the program's own quote parser.

#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corpus.h"
#include "percent_encoded.h"
#include "quote_lines.h"
#include "quotes/quote_parser.h"
#include "results_page.h"
#include "checked_service.h"
#include "stalled_clients.h"
#include "text/line_list.h"

namespace snibo {
namespace {

namespace fs = std::filesystem;

// A default Reply, with status 0 and an empty body, stands for no answer at all, since no HTTP
// status is 0.
struct Reply {
  int status = 0;
  std::string body;
};

// Opens a new client for each request, so no connection is carried from one request to the next.
// When no reply comes, it records a failure without ending the test and returns status 0, so
// callers that check the status fail there too.
Reply Fetch(int port, const std::string& target) {
  httplib::Client client("127.0.0.1", port);
  // The target arrives already percent-encoded and must go out byte for byte. A client that
  // encoded it again would turn "%2F" into "%252F" and ask for another keyword.
  client.set_url_encode(false);
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(10));
  const auto result = client.Get(target);
  if (!result) {
    ADD_FAILURE() << "no reply for " << target;
    return {};
  }
  return {result->status, result->body};
}

// What the grid shows for a page: the page read back as LoadWholeText reads the
// scratch file, cut into quotes, each one cleaned.
std::vector<std::string> GridQuotes(const std::string& page) {
  std::vector<std::string> quotes;
  // Both steps are the program's own code, so a page laid out in a way the program cannot read
  // shows up here as a missing or altered quote. Escapes such as "&lt;" are left as they stand,
  // and a page without quotes gives an empty list.
  for (const std::string& raw : ParseQuotes(WholeTextOfBytes(page), QuoteStartMarker, QuoteEndMarker)) {
    quotes.push_back(CleanQuote(raw));
  }
  return quotes;
}

// The keyword is encoded as one path segment, so a slash in it travels as "%2F" and does not split
// the path. For example, "kwpct %41" on page 1 becomes "/search/kwpct%20%2541?page=1". The page
// number is not checked here.
std::string SearchTarget(std::string_view keyword, long long page) {
  return "/search/" + PercentEncoded(keyword) + "?page=" + std::to_string(page);
}

// Quotations that hold what a page could stumble on, with the text the grid must
// show for each; every record carries its own search word.
struct SpecialQuote {
  const char* name;
  // The raw text as it goes into the corpus file, line ends and attribution included. It must not
  // hold a line of just "%", which ends a record.
  std::string record;
  std::string keyword;
  // Compared with the cleaned quote exactly, so escapes are written out here as the page carries
  // them.
  std::string shown;
  // True when the page must also hold an element whose id starts with "fulltext", as it does for
  // the long quotations.
  bool long_quote = false;
};

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Built once and shared by the corpus and the test that reads it back, so both work from the same
// rows. The hash rows show one rule: "#" is escaped before a blank or a line end, but not before a
// digit or at the very end of the text. That is why 80 times " C#" expects 79 escapes and one bare
// hash.
const std::vector<SpecialQuote>& SpecialQuotes() {
  static const std::vector<SpecialQuote> rows = {
      {"plain", "kwplain The early bird gets the worm.", "kwplain", "kwplain The early bird gets the worm."},
      {"attribution left out", "kwauthor Be brief.\n\t\t-- A. Writer, \"Notes\"", "kwauthor", "kwauthor Be brief."},
      {"unindented dashes stay", "kwdashes Line\n-- not an author", "kwdashes", "kwdashes Line -- not an author"},
      {"lines joined by one blank", "kwlines First line\n  second line\n\nthird   line\t\tend  \n", "kwlines",
       "kwlines First line second line third line end"},
      {"wide blank runs", "kwwide a" + std::string(40, ' ') + "b" + std::string(36, ' ') + "c", "kwwide",
       "kwwide a b c"},
      {"angle brackets", "kwangle if a < b && b > c then <b>bold</b>", "kwangle",
       "kwangle if a &lt; b && b &gt; c then &lt;b&gt;bold&lt;/b&gt;"},
      {"ampersands", "kwamp AT&T, Rock & Roll, &amp; &#169; &x", "kwamp",
       "kwamp AT&amp;T, Rock & Roll, &amp;amp; &amp;#169; &amp;x"},
      {"hash before a blank or line end", "kwhash C# is #1 # and ends #\nnext#\n#", "kwhash",
       "kwhash C&#35; is #1 &#35; and ends &#35; next&#35; #"},
      {"markers inside the text", "kwattr <span id=\"fulltext1\" class=\"full\">x</span> id=\"text2\">y", "kwattr",
       "kwattr &lt;span id=&quot;fulltext1\" class=\"full\"&gt;x&lt;/span&gt; id=&quot;text2\"&gt;y"},
      {"overstrike and control bytes", "kwbold _\bb_\bo_\bl_\bd and X\bX\abell\x01", "kwbold",
       "kwbold bold and Xbell"},
      {"UTF-8", "kwutf \xc3\x9c" "berraschung caf\xc3\xa9 \xe2\x80\x94 na\xc3\xafve", "kwutf",
       "kwutf \xc3\x9c" "berraschung caf\xc3\xa9 \xe2\x80\x94 na\xc3\xafve"},
      {"long, with line ends", "kwlong" + Repeat(" Stars are far,\nbut we go.", 20), "kwlong",
       "kwlong" + Repeat(" Stars are far, but we go.", 20), true},
      {"long, one word a line", "kwwords" + Repeat("\nword", 60), "kwwords", "kwwords" + Repeat(" word", 60), true},
      {"long, every word ends in a hash", "kwhashes" + Repeat(" C#", 80), "kwhashes",
       "kwhashes" + Repeat(" C&#35;", 79) + " C#", true},
      {"long, brackets and ampersands", "kwtags" + Repeat(" a<b>c &x", 40), "kwtags",
       "kwtags" + Repeat(" a&lt;b&gt;c &amp;x", 40), true},
      {"long word without a blank", "kwhuge" + std::string(300, 'x'), "kwhuge" + std::string(300, 'x'),
       "kwhuge" + std::string(300, 'x')},
  };
  return rows;
}

// Quotations for the paging tests: short and long ones, all with "zebra".
std::vector<std::string> ZebraQuotes() {
  std::vector<std::string> quotes;
  for (int i = 0; i < 45; ++i) {
    std::string q = "The zebra number " + std::to_string(i) + " runs.";
    // Every third quotation, from 0 to 42, is made long and gains the word "plain", which makes 15
    // of the 45. The paging test relies on that number.
    if (i % 3 == 0) q += Repeat(" It runs across the plain\nand back again.", 6);
    quotes.push_back(q);
  }
  return quotes;
}

// The search tests count on how often these words occur: "kwapple" and "kwbanana" in two records
// each, "kwcherry" in one. A new record anywhere in the corpus that uses them, or "and", "not" or
// "author", changes the expected counts.
const char* const kWordRecords[] = {"kwapple kwbanana", "kwapple", "kwbanana", "kwcherry", "kwpct item 41 here",
                                    "kwpct item A here"};

// Quotations for the ranking tests, in corpus order. On bm25 alone the dense one that
// holds only "kwrank" would come before the long one that holds both words.
const std::string kBothLong = "kwfull" + Repeat(" kwpad", 30) + " kwrank";
// Its word fills three places out of three, while kBothLong holds it once among 32 words. A score
// that favours dense matches would therefore lift this one above the record that holds both words.
const std::string kRankOnly = "kwrank kwrank kwrank";
const std::string kBothShort = "kwfull kwrank";
const std::string kFullOnlyLong = "kwfull" + Repeat(" kwpad", 30);

// Joins all the records, each closed by a line holding just "%". The order matters, because
// quotations with equal scores are expected back in the order they have here.
std::string Corpus() {
  std::string corpus;
  for (const SpecialQuote& row : SpecialQuotes()) corpus += row.record + "\n%\n";
  for (const std::string& q : ZebraQuotes()) corpus += q + "\n%\n";
  for (const char* q : kWordRecords) corpus += std::string(q) + "\n%\n";
  for (const std::string& q : {kBothLong, kRankOnly, kBothShort, kFullOnlyLong}) corpus += q + "\n%\n";
  return corpus;
}

// Replaces whatever the file held. The stream closes on return, so the bytes are written out
// before a caller starts the site on them. Binary mode keeps them unchanged.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs one site for the whole suite, because the tests only send requests and change nothing in
// the corpus. A test that has to stop the site or alter its files needs its own, as the tests
// outside this fixture have.
class QuoteSiteTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    WriteFile("corpus.txt", Corpus());
    // An index left by an earlier run must go first, so that this one is built from the corpus
    // just written.
    fs::remove_all("data");
    site_ = new CheckedService(SNIBO_QUOTE_SITE, {"--corpus", "corpus.txt", "--data", "data"});
  }
  static void TearDownTestSuite() {
    // Stopping by hand before the delete is what lets the exit code be checked.
    EXPECT_EQ(site_->Stop(), 0);
    delete site_;
    site_ = nullptr;
  }

  static Reply Get(const std::string& target) { return Fetch(site_->port(), target); }
  // Returns the quotes of one page in page order. A status other than 200 is recorded as a
  // failure, but the page is still parsed and the test goes on.
  static std::vector<std::string> Search(std::string_view keyword, long long page = 1) {
    const Reply reply = Get(SearchTarget(keyword, page));
    EXPECT_EQ(reply.status, 200) << keyword;
    return GridQuotes(reply.body);
  }

  // Owned by the suite: set in SetUpTestSuite, deleted and set back to null in TearDownTestSuite,
  // and valid in every test between the two.
  static CheckedService* site_;
};

CheckedService* QuoteSiteTest::site_ = nullptr;

TEST_F(QuoteSiteTest, QuotesReachTheGridWholeAndClean) {
  for (const SpecialQuote& row : SpecialQuotes()) {
    SCOPED_TRACE(row.name);
    const Reply reply = Get(SearchTarget(row.keyword, 1));
    ASSERT_EQ(reply.status, 200);
    // Exactly one quote is expected, which holds only while no two rows share a search word.
    EXPECT_THAT(GridQuotes(reply.body), testing::ElementsAre(row.shown));
    // The row with markers in its text holds id="fulltext1" itself, yet counts as short: its first
    // quote mark reaches the page as "&quot;", so this search does not find it.
    EXPECT_EQ(reply.body.find("id=\"fulltext") != std::string::npos, row.long_quote);
  }
  // The attribution is missing from the grid's quote but still has to be on the page, in an
  // element of its own and with its quote marks escaped.
  EXPECT_THAT(Get(SearchTarget("kwauthor", 1)).body, testing::HasSubstr("<span class=\"qc\">A. Writer, &quot;Notes&quot;"));
}

TEST_F(QuoteSiteTest, PagingIsCompleteWithoutDuplicates) {
  std::vector<std::string> expected;
  for (std::string q : ZebraQuotes()) {
    // The grid shows a quotation's lines joined by blanks, so the expected text is brought to the
    // same form.
    std::replace(q.begin(), q.end(), '\n', ' ');
    expected.push_back(q);
  }
  // With "plain" too, the 15 zebra quotes that also hold "plain" lead, and the
  // boundary between the two groups falls inside the first page.
  struct Row {
    std::string keyword;
    // How many quotations at the front must hold "plain"; 0 leaves the order unchecked.
    std::size_t holding_plain_first;
  };
  const Row rows[] = {{"zebra", 0}, {"plain zebra", 15}};
  for (const Row& row : rows) {
    SCOPED_TRACE("keyword [" + row.keyword + "]");
    std::vector<std::string> seen;
    // Pages hold 20 quotations, so 45 fill two pages and leave 5 for the third. The fourth, past
    // the end, must still answer 200, with no quotes.
    const std::vector<std::size_t> sizes = {20, 20, 5, 0};
    for (std::size_t page = 1; page <= sizes.size(); ++page) {
      SCOPED_TRACE("page " + std::to_string(page));
      const std::vector<std::string> quotes = Search(row.keyword, static_cast<long long>(page));
      EXPECT_EQ(quotes.size(), sizes[page - 1]);
      // Pages are cut from one ranked list, so the order has to be the same on every request. If
      // it shifted, a quotation could show up on two pages or on none.
      EXPECT_EQ(Search(row.keyword, static_cast<long long>(page)), quotes) << "the same page twice differs";
      seen.insert(seen.end(), quotes.begin(), quotes.end());
    }
    // Each quotation must turn up exactly once over all the pages, so a repeat fails just as a gap
    // does.
    EXPECT_THAT(seen, testing::UnorderedElementsAreArray(expected));
    if (row.holding_plain_first > 0) {
      for (std::size_t i = 0; i < seen.size(); ++i) {
        // For "plain zebra", places 0 to 14 must hold "plain" and places 15 to 44 must not.
        EXPECT_EQ(seen[i].find("plain") != std::string::npos, i < row.holding_plain_first) << "place " << i;
      }
    }
    // The largest page number the site takes; one more is answered with 400, as the status test
    // shows. At 20 quotations a page, the place it points to no longer fits in 32 bits.
    EXPECT_THAT(Search(row.keyword, 2147483647), testing::IsEmpty());
  }
}

TEST_F(QuoteSiteTest, QuotesHoldingEveryWordComeFirstThenTheMostRelevant) {
  struct Row {
    std::string keyword;
    std::vector<std::string> order;
  };
  const Row rows[] = {
      // Every word: the short one before the long one; then some words: the one
      // that holds its word three times in three words before the long one.
      {"kwrank kwfull", {kBothShort, kBothLong, kRankOnly, kFullOnlyLong}},
      {"KWFULL, kwrank!", {kBothShort, kBothLong, kRankOnly, kFullOnlyLong}},
      // Equal scores keep corpus order, whatever the order of the words.
      {"kwapple kwbanana", {"kwapple kwbanana", "kwapple", "kwbanana"}},
      {"kwbanana kwapple", {"kwapple kwbanana", "kwapple", "kwbanana"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("keyword [" + row.keyword + "]");
    // Compares the whole list in order, so an extra quotation fails as well as a misplaced one.
    EXPECT_EQ(Search(row.keyword), row.order);
  }
}

TEST_F(QuoteSiteTest, SearchIsOverWholeWordsInAnyCase) {
  const std::vector<std::string> first = Search("zebra");
  // Makes sure there is a full page to compare with; otherwise the next two checks could pass on
  // empty lists.
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(Search("ZEBRA"), first);
  EXPECT_EQ(Search("ZeBrA"), first);
  // The literal is split because "b" is also a hex digit and would be read as part of the "\xbc"
  // escape. The corpus has the capital letter, so this also checks case beyond ASCII.
  EXPECT_THAT(Search("\xc3\xbc" "berraschung"), testing::SizeIs(1));
  EXPECT_THAT(Search("\xc3\x9c" "BERRASCHUNG"), testing::SizeIs(1));
  // Neither the beginning of a word nor its plural may match "zebra".
  EXPECT_THAT(Search("zeb"), testing::IsEmpty());
  EXPECT_THAT(Search("zebras"), testing::IsEmpty());
  EXPECT_THAT(Search("quixotic"), testing::IsEmpty());
  EXPECT_THAT(Search("KWAPPLE kwBanana"), testing::ElementsAre("kwapple kwbanana", "kwapple", "kwbanana"));
}

TEST_F(QuoteSiteTest, HostileKeywordsNeitherBreakNorWidenTheSearch) {
  struct Row {
    std::string keyword;
    std::size_t quotes;
  };
  const Row rows[] = {
      // Operator words count as words: "not" is in one quotation, "and" in 17,
      // "author" in one; "or", "near" and "text" in none.
      {"kwapple", 2},
      {"kwapple OR kwcherry", 3},
      {"kwapple NOT kwbanana", 4},
      {"kwapple AND kwbanana", 20},
      {"kwapp*", 0},
      {"kwapple*", 2},
      {"\"kwapple", 2},
      {"\"kwapple kwbanana\"", 3},
      {"kwbanana\"kwapple", 3},
      {"\"\"", 0},
      {"^kwbanana", 2},
      {"NEAR(kwapple kwbanana)", 3},
      {"text:kwapple", 2},
      {"{text author}:kwapple", 3},
      {"- kwapple", 2},
      {"kwapple + kwcherry", 3},
      {"(kwapple)", 2},
      {"'; DROP TABLE quotes; --", 0},
      {"", 0},
      {"   ", 0},
      {"*", 0},
      {"%", 0},
      {"?#/&", 0},
      {"\x01\x7f", 0},
      {"\xff\xfe", 0},
      {"kwapple", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("keyword [" + row.keyword + "]");
    // Counts the first page only, so 20 is the most a row can expect. "kwapple AND kwbanana" just
    // reaches it: 3 quotations hold one of the two names and 17 others hold "and". The closing
    // "kwapple" row checks that the site still answers normally after the odd keywords.
    EXPECT_EQ(Search(row.keyword).size(), row.quotes);
  }
}

TEST_F(QuoteSiteTest, KeywordIsDecodedOnce) {
  // "%41" typed travels as "%2541"; decoded twice it would be "A".
  EXPECT_THAT(Search("kwpct %41"),
              testing::ElementsAre("kwpct item 41 here", "kwpct item A here", "The zebra number 41 runs."));
  // Other quotations hold the word "a" as well, so only the first place is checked. It goes to the
  // one record that holds both words.
  const std::vector<std::string> a = Search("kwpct A");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.front(), "kwpct item A here");
}

TEST_F(QuoteSiteTest, StatusOfOtherAddresses) {
  struct Row {
    std::string target;
    int status;
    std::size_t quotes;
  };
  // An encoded slash stays within the keyword and parts two words, giving 2 + 1 = 3 quotations,
  // while a bare slash makes a different path and gives 404. A missing page number means page 1,
  // and 2147483648 is one above the largest accepted.
  const Row rows[] = {
      {"/search/kwapple", 200, 2},
      {"/search/kwapple?page=1", 200, 2},
      {"/search/kwapple?page=2", 200, 0},
      {"/search/", 200, 0},
      {"/search/kwapple%2Fkwcherry", 200, 3},
      {"/search/kwapple/kwcherry", 404, 0},
      {"/search", 404, 0},
      {"/", 404, 0},
      {"/other/kwapple", 404, 0},
      {"/search/kwapple?page=0", 400, 0},
      {"/search/kwapple?page=-1", 400, 0},
      {"/search/kwapple?page=abc", 400, 0},
      {"/search/kwapple?page=1x", 400, 0},
      {"/search/kwapple?page=2147483648", 400, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const Reply reply = Get(row.target);
    EXPECT_EQ(reply.status, row.status);
    // Pages that report an error are parsed too and must hold nothing that reads as a quote.
    EXPECT_EQ(GridQuotes(reply.body).size(), row.quotes);
  }
}

TEST_F(QuoteSiteTest, StalledClientsDoNotHoldUpOthers) {
  for (const int count : {1, 64}) {
    SCOPED_TRACE(std::to_string(count) + " stalled");
    // These connections have to be in place before the request goes out and stay until Dropped()
    // is read, or the reply would prove nothing about waiting clients.
    StalledClients stalled(site_->port(), count);
    // A site with no thread to spare would answer only once it had dropped stalled
    // clients; the receive timeout makes a starved site fail here instead of hanging.
    httplib::Client client("127.0.0.1", site_->port());
    client.set_url_encode(false);
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(5));
    const auto result = client.Get(SearchTarget("kwapple", 1));
    // Ends the test when there is no reply, because the lines below read through the result.
    ASSERT_TRUE(result) << "no reply within 5 s: " << httplib::to_string(result.error());
    EXPECT_EQ(stalled.Dropped(), 0) << "the reply waited for stalled clients to be dropped";
    EXPECT_EQ(result->status, 200);
    EXPECT_THAT(GridQuotes(result->body), testing::UnorderedElementsAre("kwapple", "kwapple kwbanana"));
  }
}

TEST(QuoteSiteProcess, EndsCleanlyOnEachStopSignalAndRemovesItsScratchFolder) {
  WriteFile("signal-corpus.txt", "kwsignal one\n%\n");
  // The search inside the callback shows that the site is really serving before it is told to
  // stop.
  ExpectCleanEndOnEachStopSignal(SNIBO_QUOTE_SITE, {"--corpus", "signal-corpus.txt"}, [](int port) {
    EXPECT_THAT(GridQuotes(Fetch(port, SearchTarget("kwsignal", 1)).body), testing::ElementsAre("kwsignal one"));
  });
}

// A proxy in front of the site brings every client from its one address: with
// --trusted-proxy it is held only to the total, not to one client's 32; a bad
// address or network is refused.
TEST(QuoteSiteProcess, ATrustedProxyIsHeldOnlyToTheTotalOfConnections) {
  WriteFile("proxy-corpus.txt", "kwproxy one\n%\n");
  const auto connect_from = [](int port, const char* source) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, source, &address.sin_addr);
    // The port is still zero here, which lets the system pick a free one for the source side. The
    // same structure is then filled with the site's address for the connect.
    EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return sock;
  };
  const CheckedService site(SNIBO_QUOTE_SITE, {"--corpus", "proxy-corpus.txt", "--trusted-proxy", "127.0.0.9"});
  std::vector<int> held;
  // 40 is above the 32 connections allowed to an ordinary client, so the loop goes past the limit
  // that must not apply here.
  for (int i = 0; i < 40; ++i) {
    held.push_back(connect_from(site.port(), "127.0.0.9"));
    // Sends the 16 bytes of the request line and no blank line, so the request stays unfinished
    // and the connection stays in use. MSG_NOSIGNAL turns a connection closed by the site into a
    // failed check instead of a signal that ends the test program.
    ASSERT_GT(send(held.back(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 0);
  }
  // The 41st connection of the proxy is served.
  const int asking = connect_from(site.port(), "127.0.0.9");
  // "Connection: close" makes the site end the connection after its reply, which marks where the
  // reading stops.
  const std::string request = "GET " + SearchTarget("kwproxy", 1) + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(asking, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Bounds each wait for data to 30 seconds, so an unanswered request fails the checks below
  // instead of hanging.
  const timeval timeout{30, 0};
  setsockopt(asking, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string reply = ReadAll(asking);
  EXPECT_THAT(reply, testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(reply, testing::HasSubstr("kwproxy one"));
  close(asking);
  // The held connections are closed only now, because they must still count while the 41st is
  // being served.
  for (const int sock : held) close(sock);

  // Three ways to be wrong: an address with bits set beyond its 8-bit prefix, a host name, and a
  // prefix longer than the 128 bits of an IPv6 address.
  for (const char* bad : {"10.0.0.5/8", "proxy.example", "::1/129"}) {
    const Finished run = RunToEnd(SNIBO_QUOTE_SITE, {"--trusted-proxy", bad});
    EXPECT_EQ(run.exit_code, 2) << bad;
    EXPECT_THAT(run.err, testing::HasSubstr("--trusted-proxy")) << bad;
  }
}

TEST(QuoteSiteIndex, IsReusedOnlyWhileTheCorpusIsUnchanged) {
  // With an old folder in place, the first start might reuse its index instead of building one.
  fs::remove_all("reuse-data");
  WriteFile("reuse.txt", "kwfirst one\n%\n");
  {
    CheckedService site(SNIBO_QUOTE_SITE, {"--corpus", "reuse.txt", "--data", "reuse-data"});
    EXPECT_THAT(site.output(), testing::StartsWith("indexed 1 quotations"));
    // The first site has to be gone before the next one opens the same data folder.
    EXPECT_EQ(site.Stop(), 0);
  }
  {
    CheckedService site(SNIBO_QUOTE_SITE, {"--corpus", "reuse.txt", "--data", "reuse-data"});
    EXPECT_THAT(site.output(), testing::StartsWith("reused the index of 1 quotations"));
    // The reused index must also answer searches, not just be reported.
    EXPECT_THAT(GridQuotes(Fetch(site.port(), SearchTarget("kwfirst", 1)).body), testing::ElementsAre("kwfirst one"));
  }
  // Same path, new contents: the site has to notice the change although the data folder is still
  // there.
  WriteFile("reuse.txt", "kwfirst one\n%\nkwfirst and kwsecond\n%\n");
  {
    CheckedService site(SNIBO_QUOTE_SITE, {"--corpus", "reuse.txt", "--data", "reuse-data"});
    // "kwsecond" was not in the first corpus, so finding it proves that the old index was not
    // simply kept.
    EXPECT_THAT(GridQuotes(Fetch(site.port(), SearchTarget("kwsecond", 1)).body),
                testing::ElementsAre("kwfirst and kwsecond"));
  }
}

// The page text with the site's escapes read back, in one pass.
std::string Unescape(std::string_view text) {
  static const std::pair<std::string_view, char> kEscapes[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&#35;", '#'}, {"&quot;", '"'}};
  std::string out;
  // Text that has been read back is never looked at again. "&amp;lt;" gives "&" and then copies
  // "lt;", ending as "&lt;" and not as "<".
  for (std::size_t i = 0; i < text.size();) {
    bool escaped = false;
    for (const auto& [escape, c] : kEscapes) {
      // Near the end substr returns a shorter piece, which then matches no escape.
      if (text.substr(i, escape.size()) == escape) {
        out += c;
        i += escape.size();
        escaped = true;
        break;
      }
    }
    // An ampersand that begins none of the escapes, as in "Rock & Roll", is copied like any other
    // character.
    if (!escaped) out += text[i++];
  }
  return out;
}

// Every quotation of Debian's fortune files, laid out as the site lays it out, comes
// back from the parser whole: the same bytes once the site's escapes are read back.
TEST(QuoteSiteLayout, EveryFortuneSurvivesTheParser) {
  const fs::path folder = "/usr/share/games/fortunes";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "fortunes not installed";
  std::size_t count = 0;
  std::size_t long_ones = 0;
  for (const fs::path& file : quote_site::FortuneFiles(folder)) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Counts from 1 in each file, so a failure message names the file and the place of the
    // quotation in it.
    std::int64_t id = 0;
    for (const quote_site::Quotation& q : quote_site::ReadCorpus(bytes)) {
      const std::string page = quote_site::QuoteItem({++id, q.text, q.author});
      std::string expected = q.text;
      // Only line ends are evened out on the expected side, so any other difference between the
      // corpus text and the grid's text fails the comparison.
      std::replace(expected.begin(), expected.end(), '\n', ' ');
      const std::vector<std::string> shown = GridQuotes(page);
      // Must hold before shown[0] is read. It also catches a quotation that the parser splits in
      // two or drops.
      ASSERT_EQ(shown.size(), 1u) << file << " #" << id;
      ASSERT_EQ(Unescape(shown[0]), expected) << file << " #" << id;
      ++count;
      long_ones += page.find("id=\"fulltext") != std::string::npos;
    }
  }
  // The loops above would pass without checking anything if no quotations were read. These lower
  // limits make sure that plenty were, long ones among them.
  EXPECT_GT(count, 10000u);
  EXPECT_GT(long_ones, 1000u);
}

TEST(QuoteSiteFortunes, ServesTheFortunesByDefault) {
  if (!fs::is_directory("/usr/share/games/fortunes")) GTEST_SKIP() << "fortunes not installed";
  // Started without arguments, so the corpus is the one the site picks by itself.
  CheckedService site(SNIBO_QUOTE_SITE, {});
  struct Row {
    std::string keyword;
    std::string pattern;  // over the quotation in lower case
    // For "love" this equals the size of a page, so together with the upper limit below it asks
    // for a full first page.
    std::size_t at_least;
  };
  // The window's keyword at start: no fortune holds all three words, yet the first
  // search brings quotations.
  const Row rows[] = {{"love", "love", 20}, {"aluminum bog boxes", "aluminum|bog|boxes", 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE("keyword [" + row.keyword + "]");
    const Reply reply = Fetch(site.port(), SearchTarget(row.keyword, 1));
    EXPECT_EQ(reply.status, 200);
    const std::vector<std::string> quotes = GridQuotes(reply.body);
    EXPECT_GE(quotes.size(), row.at_least);
    EXPECT_LE(quotes.size(), 20u);
    for (std::string q : quotes) {
      // Taking the character as unsigned char matters: tolower is undefined for negative values,
      // which bytes of UTF-8 text can have as plain char.
      std::transform(q.begin(), q.end(), q.begin(), [](unsigned char c) { return std::tolower(c); });
      // Each quotation needs at least one of the words, so a result unrelated to the keyword
      // fails.
      EXPECT_THAT(q, testing::ContainsRegex(row.pattern));
    }
  }
  EXPECT_EQ(site.Stop(), 0);
}

}  // namespace
}  // namespace snibo
