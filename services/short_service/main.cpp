// snibo-short-service: a URL-shortening service on this machine, standing in for the
// outside one that Snibo shortens links through. It answers the REST request
// GET /?c=rest_api&m=shorten&... with a JSON reply, and GET /<keyword> with a
// redirect to the stored long URL. Links and accounts live in SQLite.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_line.h"
#include "data_folder.h"
#include "http_server.h"
#include "link_store.h"
#include "own_names.h"
#include "replies.h"
#include "service.h"
#include "serving.h"

namespace {

namespace fs = std::filesystem;
namespace ss = snibo::short_service;
namespace svc = snibo::services;

constexpr std::string_view kUsage =
    "usage: snibo-short-service [--listen ADDRESS] [--port N] [--data FOLDER] [--base URL]\n"
    "                          [--tls-cert FILE --tls-key FILE] [--public-name NAME[:PORT]]...\n"
    "       snibo-short-service --data FOLDER --new-key LOGIN\n"
    "  --listen ADDRESS  address to listen on (default 127.0.0.1)\n"
    "  --port N          port to listen on; 0 picks a free one (default 8702)\n"
    "  --data FOLDER     folder for the links and accounts (links.db), kept between\n"
    "                    runs (default: a temporary folder removed at exit)\n"
    "  --base URL        start of the short links in replies\n"
    "                    (default http://ADDRESS:PORT/, https:// with a certificate)\n"
    "  --tls-cert FILE   certificate (PEM, chain after it) to serve HTTPS with;\n"
    "                    the port then speaks HTTPS only\n"
    "  --tls-key FILE    the certificate's private key (PEM, unencrypted)\n"
    "  --public-name NAME[:PORT]\n"
    "                    a further name the service is reached by (PORT defaults to\n"
    "                    the listening port); the key form of /api-docs works only\n"
    "                    under the service's own names: this, ADDRESS, 127.0.0.1,\n"
    "                    localhost and [::1]. May be repeated\n"
    "  --new-key LOGIN   create the account LOGIN or give it a new key, print the\n"
    "                    key once and exit\n"
    "Prints \"listening on http://ADDRESS:PORT\" (https:// with a certificate) once\n"
    "it answers requests.\n";

constexpr const char* kDatabaseName = "links.db";

constexpr svc::CommandLine kCommandLine{"snibo-short-service", kUsage};

struct Options {
  svc::ServingOptions serving{8702};
  std::optional<std::string> base;
  std::optional<std::string> new_key_login;
  std::vector<std::string> public_names;
};

// Exits with status 2 on a bad command line, 0 after --help.
Options ParseOptions(int argc, char** argv) {
  Options options;
  const auto fail = [](std::string_view message) { svc::FailCommandLine(kCommandLine, message); };
  svc::ParseCommandLine(argc, argv, kCommandLine, options.serving, {"--base", "--new-key", "--public-name"},
                        [&](std::string_view name, const std::string& value) {
                          if (name == "--public-name") {
                            if (!ss::ParseAuthority(value, 0)) fail("--public-name takes NAME or NAME:PORT");
                            options.public_names.push_back(value);
                          } else if (name == "--base") {
                            if (!value.starts_with("http://") && !value.starts_with("https://")) {
                              fail("--base must be an http(s) URL");
                            }
                            options.base = value.ends_with('/') ? value : value + "/";
                          } else {
                            if (!ss::IsUsableLogin(value)) fail("a login is 1 to 200 bytes without control characters");
                            options.new_key_login = value;
                          }
                        });
  if (options.new_key_login && !options.serving.data) {
    fail("--new-key needs --data: a temporary folder would lose the key");
  }
  return options;
}

int MakeKey(const Options& options) {
  const svc::DataFolder data(options.serving.data, "snibo-short-service");
  ss::LinkStore store(data.path() / kDatabaseName);
  const std::string key = store.NewKey(*options.new_key_login);
  std::cout << key << std::endl;
  std::cerr << "snibo-short-service: new key for " << *options.new_key_login
            << " (shown only now; a later --new-key replaces it)" << std::endl;
  return 0;
}

int Serve(const Options& options) {
  // The signals that end the service are taken by the main thread, which waits for
  // them; every other thread, the server's included, has them blocked.
  svc::BlockStopSignals();

  std::optional<svc::TlsCredentials> tls;
  if (options.serving.https()) tls = svc::LoadTlsCredentials(*options.serving.tls_cert, *options.serving.tls_key);

  // Without --data, a temporary folder that goes when the service ends.
  const svc::DataFolder data(options.serving.data, "snibo-short-service");
  ss::LinkStore store(data.path() / kDatabaseName);

  const svc::Listener listener = svc::Listen(options.serving.listen, options.serving.port);
  const std::string address = std::string(options.serving.scheme()) + "://" +
                              svc::HostForUrl(options.serving.listen) + ":" + std::to_string(listener.port);
  ss::ShortService service(
      store, options.base.value_or(address + "/"),
      ss::OwnNames(options.serving.https(), options.serving.listen, listener.port, options.public_names));
  const svc::HttpServer server(
      listener, [&service](const svc::Request& request) { return service.Handle(request); },
      [](const svc::Request& request, const svc::Reply& reply) {
        std::fputs(ss::LogLine(request, reply).c_str(), stderr);
      },
      {}, std::move(tls));

  std::cout << "listening on " << address << std::endl;
  svc::WaitForStopSignal();
  return 0;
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
