// snibo-quote-site: a quotation search site on this machine, standing in for the
// outside one that Snibo harvests. It answers GET /search/<keyword>?page=N with a
// results page of 20 quotations, searched in a SQLite full-text index of Debian's
// fortune files or of corpus files given to it.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_line.h"
#include "corpus.h"
#include "data_folder.h"
#include "http_server.h"
#include "quote_index.h"
#include "site.h"
#include "serving.h"

namespace {

namespace fs = std::filesystem;
namespace qs = snibo::quote_site;
namespace svc = snibo::services;

constexpr std::string_view kUsage =
    "usage: snibo-quote-site [--listen ADDRESS] [--port N] [--data FOLDER] [--corpus FILE]...\n"
    "                        [--tls-cert FILE --tls-key FILE] [--trusted-proxy ADDRESS[/BITS]]...\n"
    "  --listen ADDRESS  address to listen on (default 127.0.0.1)\n"
    "  --port N          port to listen on; 0 picks a free one (default 8701)\n"
    "  --data FOLDER     folder for the search index, kept between runs\n"
    "                    (default: a temporary folder removed at exit)\n"
    "  --corpus FILE     quotations in fortune format, records separated by lines\n"
    "                    holding only \"%\"; may be repeated (default: the fortune\n"
    "                    files in /usr/share/games/fortunes)\n"
    "  --tls-cert FILE   certificate (PEM, chain after it) to serve HTTPS with;\n"
    "                    the port then speaks HTTPS only\n"
    "  --tls-key FILE    the certificate's private key (PEM, unencrypted)\n"
    "  --trusted-proxy ADDRESS[/BITS]\n"
    "                    a proxy in front of the site (an address, or a network):\n"
    "                    its connections are held only to the total, not to one\n"
    "                    client's share; may be repeated\n"
    "Prints \"listening on http://ADDRESS:PORT\" (https:// with a certificate) once\n"
    "it answers requests.\n";

constexpr const char* kFortuneFolder = "/usr/share/games/fortunes";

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

int Run(const Options& options) {
  // The signals that end the site are taken by the main thread, which waits for
  // them; every other thread, the server's included, has them blocked.
  svc::BlockStopSignals();

  // A bad certificate or key stops the site before it spends time on the index.
  std::optional<svc::TlsCredentials> tls;
  if (options.serving.https()) tls = svc::LoadTlsCredentials(*options.serving.tls_cert, *options.serving.tls_key);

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
  const svc::Listener listener = svc::Listen(options.serving.listen, options.serving.port);
  const svc::HttpServer server(
      listener, [&index](const svc::Request& request) { return qs::HandleRequest(index, request); }, {}, {},
      std::move(tls), options.serving.trusted_proxies);
  std::cout << "listening on " << options.serving.scheme() << "://" << svc::HostForUrl(options.serving.listen) << ":" << listener.port
            << std::endl;
  svc::WaitForStopSignal();
  return 0;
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
