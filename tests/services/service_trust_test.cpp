// Both stand-in services as the real programs over HTTPS, with certificates made for
// the test, spoken to with libcurl; and the headers every HTML page of theirs
// carries.

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "curl_client.h"
#include "failure_limit.h"
#include "checked_service.h"
#include "test_certificates.h"

namespace snibo {
namespace {

namespace fs = std::filesystem;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The certificates of this test program, made once.
const snibo::testing::TestCertificates& Certificates() {
  static const snibo::testing::TestCertificates made = testing::MakeTestCertificates("certs");
  return made;
}

std::vector<std::string> TlsOptions(const fs::path& cert, const fs::path& key) {
  return {"--tls-cert", cert.string(), "--tls-key", key.string()};
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string ShortenQuery(const std::string& keyword, const std::string& login, const std::string& key) {
  return "/?c=rest_api&m=shorten&version=2.0.3&format=json&shortUrl=" + keyword +
         "&longUrl=http%3A%2F%2Fexample.com%2Ftls&login=" + login + "&apiKey=" + key;
}

TEST(ServiceTls, TheShortServiceAnswersOverHttpsAndNamesHttpsLinks) {
  const snibo::testing::TestCertificates& certs = Certificates();
  fs::remove_all("tls-data");
  const Finished made = RunToEnd(SNIBO_SHORT_SERVICE, {"--data", "tls-data", "--new-key", "tls"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string key = made.out.substr(0, 64);
  CheckedService service(SNIBO_SHORT_SERVICE,
                         Joined({"--data", "tls-data"}, TlsOptions(certs.server_cert, certs.server_key)));
  EXPECT_EQ(service.scheme(), "https");
  const std::string origin = "https://127.0.0.1:" + std::to_string(service.port());
  const std::string ca = certs.ca_cert.string();

  const CurlReply shortened = Curl({origin + ShortenQuery("kw-tls", "tls", key), ca});
  ASSERT_EQ(shortened.status, 200) << shortened.error;
  EXPECT_THAT(shortened.body, HasSubstr("\"shorturl\":\"" + origin + "/kw-tls\""));
  const CurlReply followed = Curl({"https://localhost:" + std::to_string(service.port()) + "/kw-tls", ca});
  EXPECT_EQ(followed.status, 301) << followed.error;
  EXPECT_EQ(followed.Header("Location"), "http://example.com/tls");

  // What is served is the certificate of the test's CA, and only over TLS.
  EXPECT_EQ(Curl({origin + "/kw-tls", certs.self_signed_cert.string()}).status, 0);
  EXPECT_EQ(Curl({"http://127.0.0.1:" + std::to_string(service.port()) + "/kw-tls"}).status, 0);

  // The limits hold over TLS: a body too large is refused unread, and wrong keys
  // past the limit get a held-back 429 while the good key goes through.
  EXPECT_EQ(Curl({origin + "/api-docs", ca, "POST", {}, std::string(5000, 'x')}).status, 413);
  for (int i = 0; i < short_service::FailureLimit::kFailures; ++i) {
    EXPECT_EQ(Curl({origin + ShortenQuery("kw-tls-wrong", "tls", std::string(64, '0')), ca}).status, 401);
  }
  const CurlReply waiting = Curl({origin + ShortenQuery("kw-tls-wrong", "tls", std::string(64, '0')), ca});
  EXPECT_EQ(waiting.status, 429) << waiting.error;
  EXPECT_FALSE(waiting.Header("Retry-After").empty());
  EXPECT_EQ(Curl({origin + ShortenQuery("kw-tls-good", "tls", key), ca}).status, 200);

  // The key form takes the https origin of its own page, and no other.
  const auto post_form = [&](const std::string& login, const std::string& from) {
    const CurlReply page = Curl({origin + "/api-docs", ca});
    const std::string before = "name=\"token\" value=\"";
    const std::size_t at = page.body.find(before);
    EXPECT_NE(at, std::string::npos) << "no form on the https page";
    const std::string token = at == std::string::npos ? "" : page.body.substr(at + before.size(), 48);
    const std::string set_cookie = page.Header("Set-Cookie");
    return Curl({origin + "/api-docs", ca, "POST", {"Origin: " + from, "Cookie: " + set_cookie.substr(0, set_cookie.find(';'))},
                 "login=" + login + "&token=" + token});
  };
  EXPECT_EQ(post_form("tls-form", origin).status, 200);
  EXPECT_EQ(post_form("tls-downgraded", "http://127.0.0.1:" + std::to_string(service.port())).status, 403);

  EXPECT_EQ(service.Stop(), 0);
}

TEST(ServiceTls, TheQuoteSiteServesItsResultsOverHttps) {
  const snibo::testing::TestCertificates& certs = Certificates();
  WriteFile("tls-corpus.txt", "kwtls one\n%\nkwtls two\n%\n");
  CheckedService site(SNIBO_QUOTE_SITE,
                      Joined({"--corpus", "tls-corpus.txt"}, TlsOptions(certs.server_cert, certs.server_key)));
  EXPECT_EQ(site.scheme(), "https");
  const CurlReply page =
      Curl({"https://127.0.0.1:" + std::to_string(site.port()) + "/search/kwtls?page=1", certs.ca_cert.string()});
  ASSERT_EQ(page.status, 200) << page.error;
  EXPECT_THAT(page.body, HasSubstr("kwtls one"));
  EXPECT_THAT(page.body, HasSubstr("kwtls two"));
  EXPECT_EQ(site.Stop(), 0);
}

TEST(ServiceTls, ABadCertificateOrKeyEndsTheServiceWithOneLineNamingTheFile) {
  const snibo::testing::TestCertificates& certs = Certificates();
  WriteFile("junk.pem", "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
  WriteFile("empty.pem", "");
  fs::create_directories("a-folder.pem");
  WriteFile("quote-corpus.txt", "kwbad one\n%\n");
  const fs::path cert = certs.server_cert;
  const fs::path key = certs.server_key;
  struct Row {
    std::string name;
    std::string program;
    fs::path cert;
    fs::path key;
    fs::path named;      // the file the message names
    std::string saying;  // and part of what it says
  };
  const Row rows[] = {
      {"no certificate file", SNIBO_SHORT_SERVICE, "missing.pem", key, "missing.pem", "cannot read"},
      {"no key file", SNIBO_SHORT_SERVICE, cert, "missing.key", "missing.key", "cannot read"},
      {"a folder as certificate", SNIBO_SHORT_SERVICE, "a-folder.pem", key, "a-folder.pem", "folder"},
      {"an empty certificate", SNIBO_SHORT_SERVICE, "empty.pem", key, "empty.pem", "not a PEM certificate"},
      {"a key as certificate", SNIBO_SHORT_SERVICE, key, key, key, "not a PEM certificate"},
      {"a certificate as key", SNIBO_SHORT_SERVICE, cert, cert, cert, "not an unencrypted PEM private key"},
      {"a key that is no key", SNIBO_SHORT_SERVICE, cert, "junk.pem", "junk.pem", "not an unencrypted PEM private key"},
      {"the key of another certificate", SNIBO_SHORT_SERVICE, cert, certs.self_signed_key, certs.self_signed_key,
       "not the key of the certificate"},
      {"the quote site, the key of another certificate", SNIBO_QUOTE_SITE, certs.self_signed_cert, key, key,
       "not the key of the certificate"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = Joined({"--port", "0"}, TlsOptions(row.cert, row.key));
    if (row.program == SNIBO_QUOTE_SITE) args = Joined(args, {"--corpus", "quote-corpus.txt"});
    const Finished run = RunToEnd(row.program, args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_THAT(run.err, ::testing::EndsWith("\n"));
    EXPECT_THAT(run.err, HasSubstr(row.named.string() + ": "));
    EXPECT_THAT(run.err, HasSubstr(row.saying));
    EXPECT_THAT(run.out, Not(HasSubstr("listening")));
  }
}

// Every text/html reply of either service, its own pages and its refusals, may not
// be framed, loads nothing but inline styles, posts only to its own origin and
// sends no Referer on.
TEST(ServicePages, EveryHtmlPageForbidsFramingAndCarriesItsPolicy) {
  fs::remove_all("pages-data");
  const Finished made = RunToEnd(SNIBO_SHORT_SERVICE, {"--data", "pages-data", "--new-key", "existing"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  WriteFile("pages-corpus.txt", "kwpage one\n%\n");
  CheckedService short_service(SNIBO_SHORT_SERVICE, {"--data", "pages-data"});
  CheckedService quote_site(SNIBO_QUOTE_SITE, {"--corpus", "pages-corpus.txt"});
  const std::string links = "http://127.0.0.1:" + std::to_string(short_service.port());
  const std::string quotes = "http://127.0.0.1:" + std::to_string(quote_site.port());
  // One browser, whose forms are bound to its cookie.
  const std::string browser = "Cookie: snibo-form=0123456789abcdef0123456789abcdef";
  const auto token = [&] {
    const std::string page = Curl({links + "/api-docs", "", "GET", {browser}}).body;
    const std::string before = "name=\"token\" value=\"";
    const std::size_t at = page.find(before);
    return at == std::string::npos ? std::string() : page.substr(at + before.size(), 48);
  };
  struct Row {
    std::string name;
    CurlRequest request;
    long status;
  };
  const std::vector<Row> rows = {
      {"the API page", {links + "/api-docs"}, 200},
      {"the API page under another name", {links + "/api-docs", "", "GET", {"Host: elsewhere.example"}}, 200},
      {"the page of a new key", {links + "/api-docs", "", "POST", {browser}, "login=pages&token=" + token()}, 200},
      {"a login that exists", {links + "/api-docs", "", "POST", {browser}, "login=existing&token=" + token()}, 409},
      {"a bad token", {links + "/api-docs", "", "POST", {browser}, "login=other&token=0"}, 403},
      {"a post from another site", {links + "/api-docs", "", "POST", {"Origin: http://elsewhere.example"}, "x"}, 403},
      {"a bad login", {links + "/api-docs", "", "POST", {browser}, "login=&token=" + token()}, 400},
      {"an unknown short link", {links + "/no-such-link"}, 404},
      {"another method", {links + "/", "", "DELETE"}, 405},
      {"a results page", {quotes + "/search/kwpage?page=1"}, 200},
      {"a bad page number", {quotes + "/search/kwpage?page=0"}, 400},
      {"another path", {quotes + "/elsewhere"}, 404},
      {"another method of the quote site", {quotes + "/search/kwpage", "", "POST", {}, "x"}, 405},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CurlReply reply = Curl(row.request);
    EXPECT_EQ(reply.status, row.status) << reply.error;
    EXPECT_THAT(reply.Header("Content-Type"), StartsWith("text/html"));
    EXPECT_EQ(reply.Header("X-Frame-Options"), "DENY");
    const std::string policy = reply.Header("Content-Security-Policy");
    EXPECT_THAT(policy, HasSubstr("frame-ancestors 'none'"));
    EXPECT_THAT(policy, HasSubstr("form-action 'self'"));
    EXPECT_THAT(policy, HasSubstr("default-src 'none'"));
    EXPECT_EQ(reply.Header("Referrer-Policy"), "no-referrer");
    // The only style the pages have is inline, which the policy lets through; they
    // have no script and load nothing.
    EXPECT_THAT(policy, HasSubstr("style-src 'unsafe-inline'"));
    EXPECT_THAT(reply.body, Not(::testing::ContainsRegex("<script|<img|<link|<iframe| src=")));
  }
  // Replies that are not pages carry none of it.
  const CurlReply json = Curl({links + ShortenQuery("kw-pages", "nobody", std::string(64, '0'))});
  EXPECT_EQ(json.status, 401);
  EXPECT_EQ(json.Header("Content-Security-Policy"), "");
}

}  // namespace
}  // namespace snibo
