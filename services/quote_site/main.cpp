// snibo-quote-site: a quotation search site on this machine, standing in for the
// outside one that Snibo harvests. It answers GET /search/<keyword>?page=N with a
// results page of 20 quotations, searched in a SQLite full-text index of Debian's
// fortune files or of corpus files given to it.

#include <httplib.h>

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

#include "command_line.h"
#include "corpus.h"
#include "data_folder.h"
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

constexpr svc::CommandLine kCommandLine{"snibo-quote-site", kUsage};

struct Options {
  svc::ServingOptions serving{8701};
  std::vector<fs::path> corpus;
};

// Exits with status 2 on a bad command line, 0 after --help.
Options ParseOptions(int argc, char** argv) {
  Options options;
  svc::ParseCommandLine(argc, argv, kCommandLine, options.serving, {"--corpus"},
                        [&options](std::string_view, const std::string& value) { options.corpus.emplace_back(value); });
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

int Run(const Options& options) {
  // The signals that end the site are taken by one thread, which stops the server;
  // every other thread, httplib's workers included, has them blocked.
  svc::BlockStopSignals();

  std::vector<fs::path> sources = options.corpus;
  if (sources.empty()) sources = qs::FortuneFiles(kFortuneFolder);
  if (sources.empty()) throw std::runtime_error(std::string("no fortune files in ") + kFortuneFolder);

  // Without --data, a temporary folder that goes when the site ends.
  const svc::DataFolder data(options.serving.data, "snibo-quote-site");
  const fs::path db_path = data.path() / "quotes.db";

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

  const int port = svc::Bind(server, options.serving.listen, options.serving.port);
  std::cout << "listening on http://" << svc::HostForUrl(options.serving.listen) << ":" << port << std::endl;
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
