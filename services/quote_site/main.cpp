// snibo-quote-site: a quotation search site on this machine, standing in for the
// outside one that Snibo harvests. It answers GET /search/<keyword>?page=N with a
// results page of 20 quotations, searched in a SQLite full-text index of Debian's
// fortune files or of corpus files given to it.

#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.h"
#include "percent_decoding.h"
#include "quote_index.h"
#include "results_page.h"
#include "serving.h"

namespace {

namespace fs = std::filesystem;
namespace qs = snibo::quote_site;
namespace svc = snibo::services;

constexpr std::string_view kUsage =
    "usage: snibo-quote-site [--listen ADDRESS] [--port N] [--data FOLDER] [--corpus FILE]...\n"
    "  --listen ADDRESS  address to listen on (default 127.0.0.1)\n"
    "  --port N          port to listen on; 0 picks a free one (default 8701)\n"
    "  --data FOLDER     folder for the search index, kept between runs\n"
    "                    (default: a temporary folder removed at exit)\n"
    "  --corpus FILE     quotations in fortune format, records separated by lines\n"
    "                    holding only \"%\"; may be repeated (default: the fortune\n"
    "                    files in /usr/share/games/fortunes)\n"
    "Prints \"listening on http://ADDRESS:PORT\" once it answers requests.\n";

constexpr const char* kFortuneFolder = "/usr/share/games/fortunes";
constexpr std::string_view kSearchPrefix = "/search/";

struct Options {
  std::string listen = "127.0.0.1";
  int port = 8701;
  std::optional<fs::path> data;
  std::vector<fs::path> corpus;
};

std::optional<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? std::optional<int>(port) : std::nullopt;
}

// Exits with status 2 on a bad command line, 0 after --help.
Options ParseOptions(int argc, char** argv) {
  Options options;
  auto fail = [](std::string_view message) {
    std::cerr << "snibo-quote-site: " << message << "\n" << kUsage;
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg != "--listen" && arg != "--port" && arg != "--data" && arg != "--corpus") {
      fail("unknown option " + std::string(arg));
    }
    if (i + 1 >= argc) fail(std::string(arg) + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--port") {
      const auto port = ParsePort(value);
      if (!port) fail("bad port " + value);
      options.port = *port;
    } else if (arg == "--data") {
      options.data = value;
    } else {
      options.corpus.emplace_back(value);
    }
  }
  return options;
}

// The page number of a request: 1 when absent, nothing when it is not a decimal
// number from 1 to 2147483647.
std::optional<std::int64_t> PageNumber(const httplib::Request& req) {
  if (!req.has_param("page")) return 1;
  const std::string value = req.get_param_value("page");
  if (value.empty() || value.size() > 10) return std::nullopt;
  std::int64_t page = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    page = page * 10 + (c - '0');
  }
  if (page < 1 || page > 2147483647) return std::nullopt;
  return page;
}

void SetError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_content(qs::ErrorPage(status, message), "text/html; charset=utf-8");
}

// GET /search/<keyword>?page=N. The keyword is the one path segment after
// "/search/", percent-decoded once here (httplib's own decoded path would not tell
// an encoded "/" from a real one).
void Search(qs::QuoteIndex& index, const httplib::Request& req, httplib::Response& res) {
  std::string_view target = req.target;
  target = target.substr(0, target.find('?'));
  if (!target.starts_with(kSearchPrefix)) return SetError(res, 404, "Not Found");
  const std::string_view segment = target.substr(kSearchPrefix.size());
  if (segment.find('/') != std::string_view::npos) return SetError(res, 404, "Not Found");
  const auto page = PageNumber(req);
  if (!page) return SetError(res, 400, "Bad Request: the page must be a number from 1");
  const std::string keyword = svc::DecodePercent(segment);
  std::vector<qs::Hit> hits = index.Search(keyword, (*page - 1) * qs::kQuotesPerPage, qs::kQuotesPerPage + 1);
  const bool more = hits.size() > static_cast<std::size_t>(qs::kQuotesPerPage);
  if (more) hits.resize(qs::kQuotesPerPage);
  res.set_content(qs::ResultsPage(keyword, *page, hits, more), "text/html; charset=utf-8");
}

// A temporary folder for the index when none is given; removed when the site ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/snibo-quote-site.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder in " + pattern);
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

int Run(const Options& options) {
  // The signals that end the site are taken by one thread, which stops the server;
  // every other thread, httplib's workers included, has them blocked.
  svc::BlockStopSignals();

  std::vector<fs::path> sources = options.corpus;
  if (sources.empty()) sources = qs::FortuneFiles(kFortuneFolder);
  if (sources.empty()) throw std::runtime_error(std::string("no fortune files in ") + kFortuneFolder);

  std::optional<ScratchFolder> scratch;
  fs::path data;
  if (options.data) {
    data = *options.data;
    fs::create_directories(data);
  } else {
    data = scratch.emplace().path();
  }
  const fs::path db_path = data / "quotes.db";

  const auto started = std::chrono::steady_clock::now();
  const qs::IndexReport report = qs::PrepareIndex(db_path, sources);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::cout << (report.reused ? "reused the index of " : "indexed ") << report.quotes << " quotations from "
            << sources.size() << " file(s) in " << ms << " ms" << std::endl;

  qs::QuoteIndex index(db_path);
  httplib::Server server;
  svc::Configure(server);
  server.Get(R"(/search/.*)", [&index](const httplib::Request& req, httplib::Response& res) {
    try {
      Search(index, req, res);
    } catch (const std::exception& e) {
      std::cerr << "snibo-quote-site: " << req.target << ": " << e.what() << std::endl;
      SetError(res, 500, "Internal Server Error");
    }
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) SetError(res, res.status, res.status == 404 ? "Not Found" : "Error");
  });

  const int port = svc::Bind(server, options.listen, options.port);
  std::cout << "listening on http://" << svc::HostForUrl(options.listen) << ":" << port << std::endl;
  return svc::ServeUntilStopSignal(server) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::cerr << "snibo-quote-site: " << e.what() << std::endl;
    return 1;
  }
}
