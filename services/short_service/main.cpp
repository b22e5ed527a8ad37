// snibo-short-service: a URL-shortening service on this machine, standing in for the
// outside one that Snibo shortens links through. It answers the REST request
// GET /?c=rest_api&m=shorten&... with a JSON reply, and GET /<keyword> with a
// redirect to the stored long URL. Links and accounts live in SQLite.

#include <httplib.h>
#include <stdlib.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "link_store.h"
#include "service.h"
#include "serving.h"

namespace {

namespace fs = std::filesystem;
namespace ss = snibo::short_service;
namespace svc = snibo::services;

constexpr std::string_view kUsage =
    "usage: snibo-short-service [--listen ADDRESS] [--port N] [--data FOLDER] [--base URL]\n"
    "       snibo-short-service --data FOLDER --new-key LOGIN\n"
    "  --listen ADDRESS  address to listen on (default 127.0.0.1)\n"
    "  --port N          port to listen on; 0 picks a free one (default 8702)\n"
    "  --data FOLDER     folder for the links and accounts (links.db), kept between\n"
    "                    runs (default: a temporary folder removed at exit)\n"
    "  --base URL        start of the short links in replies\n"
    "                    (default http://ADDRESS:PORT/)\n"
    "  --new-key LOGIN   create the account LOGIN or give it a new key, print the\n"
    "                    key once and exit\n"
    "Prints \"listening on http://ADDRESS:PORT\" once it answers requests.\n";

constexpr const char* kDatabaseName = "links.db";

struct Options {
  std::string listen = "127.0.0.1";
  int port = 8702;
  std::optional<fs::path> data;
  std::optional<std::string> base;
  std::optional<std::string> new_key_login;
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

bool IsUsableLogin(std::string_view login) {
  if (login.empty() || login.size() > 200) return false;
  for (const char c : login) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Exits with status 2 on a bad command line, 0 after --help.
Options ParseOptions(int argc, char** argv) {
  Options options;
  auto fail = [](std::string_view message) {
    std::cerr << "snibo-short-service: " << message << "\n" << kUsage;
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (arg != "--listen" && arg != "--port" && arg != "--data" && arg != "--base" && arg != "--new-key") {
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
    } else if (arg == "--base") {
      if (!value.starts_with("http://") && !value.starts_with("https://")) fail("--base must be an http(s) URL");
      options.base = value.ends_with('/') ? value : value + "/";
    } else {
      if (!IsUsableLogin(value)) fail("a login is 1 to 200 bytes without control characters");
      options.new_key_login = value;
    }
  }
  if (options.new_key_login && !options.data) fail("--new-key needs --data: a temporary folder would lose the key");
  return options;
}

// A temporary folder for the database when none is given; removed when the service ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/snibo-short-service.XXXXXX";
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

fs::path PrepareDataFolder(const fs::path& data) {
  fs::create_directories(data);
  return data / kDatabaseName;
}

int MakeKey(const Options& options) {
  ss::LinkStore store(PrepareDataFolder(*options.data));
  const std::string key = store.NewKey(*options.new_key_login);
  std::cout << key << std::endl;
  std::cerr << "snibo-short-service: new key for " << *options.new_key_login
            << " (shown only now; a later --new-key replaces it)" << std::endl;
  return 0;
}

int Serve(const Options& options) {
  // The signals that end the service are taken by one thread, which stops the
  // server; every other thread, httplib's workers included, has them blocked.
  svc::BlockStopSignals();

  std::optional<ScratchFolder> scratch;
  const fs::path db_path = PrepareDataFolder(options.data ? *options.data : scratch.emplace().path());
  ss::LinkStore store(db_path);

  httplib::Server server;
  svc::Configure(server);
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fputs(ss::LogLine(req, res).c_str(), stderr);
  });

  const int port = svc::Bind(server, options.listen, options.port);
  const std::string address = "http://" + svc::HostForUrl(options.listen) + ":" + std::to_string(port);
  ss::AddRoutes(server, store, options.base.value_or(address + "/"));

  std::cout << "listening on " << address << std::endl;
  return svc::ServeUntilStopSignal(server) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  try {
    return options.new_key_login ? MakeKey(options) : Serve(options);
  } catch (const std::exception& e) {
    std::cerr << "snibo-short-service: " << e.what() << std::endl;
    return 1;
  }
}
