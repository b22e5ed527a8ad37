// snibo-short-service: a URL-shortening service on this machine, standing in for the
// outside one that Snibo shortens links through. It answers the REST request
// GET /?c=rest_api&m=shorten&... with a JSON reply, and GET /<keyword> with a
// redirect to the stored long URL. Links and accounts live in SQLite, or in a
// PostgreSQL database that several instances share.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_line.h"
#include "data_folder.h"
#include "database_url.h"
#include "http_server.h"
#include "link_store.h"
#include "own_names.h"
#include "pg_store.h"
#include "rate_limit.h"
#include "replies.h"
#include "service.h"
#include "serving.h"
#include "store.h"

namespace {

namespace fs = std::filesystem;
namespace ss = snibo::short_service;
namespace svc = snibo::services;

// The defaults and ranges in this text are written by hand. Port 8702 is set again in Options, and
// the 1 to 1000000 of --rate-per-key stands again in ParseOptions, so a change to one has to be
// made in the others too.
constexpr std::string_view kUsage =
    "usage: snibo-short-service [--listen ADDRESS] [--port N] [--data FOLDER] [--base URL]\n"
    "                          [--database URL] [--tls-cert FILE --tls-key FILE]\n"
    "                          [--public-name NAME[:PORT]]... [--trusted-proxy ADDRESS[/BITS]]...\n"
    "                          [--rate-per-key N] [--access-log off|-|FILE]\n"
    "       snibo-short-service (--data FOLDER | --database URL) --new-key LOGIN\n"
    "       snibo-short-service --data FOLDER --copy-to URL\n"
    "  --listen ADDRESS  address to listen on (default 127.0.0.1)\n"
    "  --port N          port to listen on; 0 picks a free one (default 8702)\n"
    "  --data FOLDER     folder for the links and accounts (links.db), kept between\n"
    "                    runs (default: a temporary folder removed at exit)\n"
    "  --database URL    keep them in PostgreSQL instead (postgresql://...), which\n"
    "                    several instances may share; a password is refused in\n"
    "                    the URL (every user could read it): libpq takes it from\n"
    "                    ~/.pgpass or PGPASSFILE, PGPASSWORD, or a service file\n"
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
    "  --trusted-proxy ADDRESS[/BITS]\n"
    "                    a proxy or balancer in front of the service (an address,\n"
    "                    or a network): its connections are held only to the\n"
    "                    total, and its requests count as coming from the client\n"
    "                    its X-Forwarded-For names, over X-Forwarded-Proto's\n"
    "                    scheme; from other peers both headers mean nothing.\n"
    "                    May be repeated\n"
    "  --access-log off|-|FILE\n"
    "                    where each request's line goes (method, path, status; the\n"
    "                    query, which holds the key, as ?...): - is stderr (the\n"
    "                    default), FILE is appended to, off writes none\n"
    "  --rate-per-key N  shortenings a second each login may make, 1 to 1000000;\n"
    "                    past it a shortening gets 429 with Retry-After and makes\n"
    "                    nothing (default: no limit)\n"
    "  --new-key LOGIN   create the account LOGIN or give it a new key, print the\n"
    "                    key once and exit\n"
    "  --copy-to URL     copy every link and account of --data into the PostgreSQL\n"
    "                    database (which must hold no links), print the counts and exit\n"
    "Prints \"listening on http://ADDRESS:PORT\" (https:// with a certificate) once\n"
    "it answers requests.\n";

// OpenStore and CopyTo both join this to the data folder. With another name here, data folders
// already in use would seem empty, since opening the store creates a database that is not there.
constexpr const char* kDatabaseName = "links.db";

constexpr svc::CommandLine kCommandLine{"snibo-short-service", kUsage};

// What the command line asked for. An unset optional means the option was not given, and main
// picks the mode from that: copy_to first, then new_key_login, else serving.
struct Options {
  svc::ServingOptions serving{8702};
  // Ends in a slash once set. When unset, Serve builds it from the listening address, because with
  // --port 0 the port is known only after listening has begun.
  std::optional<std::string> base;
  std::optional<std::string> new_key_login;
  std::optional<std::string> database;
  std::optional<std::string> copy_to;
  // Kept as text, since a name without a port takes the listening port, which is not known yet.
  // ParseOptions checks only the form, and OwnNames parses them again with the real port.
  std::vector<std::string> public_names;
  int rate_per_key = 0;  // no limit
  // --access-log: "-" for stderr, "off", or a file.
  std::string access_log = "-";
};

// Exits with status 2 on a bad command line, 0 after --help.
Options ParseOptions(int argc, char** argv) {
  Options options;
  // The code after each call counts on this not returning: the --rate-per-key branch, for one,
  // reads *rate right after it.
  const auto fail = [](std::string_view message) { svc::FailCommandLine(kCommandLine, message); };
  // Each name in this list needs a branch in the handler. The last else stands for --new-key, the
  // one name left over, so a name added here without a branch would be taken as a login.
  svc::ParseCommandLine(argc, argv, kCommandLine, options.serving,
                        {"--base", "--new-key", "--public-name", "--database", "--copy-to", "--rate-per-key",
                         "--access-log"},
                        [&](std::string_view name, const std::string& value) {
                          if (name == "--database" || name == "--copy-to") {
                            // Only the URL form is taken. A connection string of the kind
                            // "host=... dbname=...", which libpq would also read, stops here.
                            if (!value.starts_with("postgresql://") && !value.starts_with("postgres://")) {
                              fail(std::string(name) + " takes a postgresql:// URL");
                            }
                            if (const auto problem = ss::DatabaseUrlProblem(value)) {
                              fail(std::string(name) + ": " + *problem);
                            }
                            (name == "--database" ? options.database : options.copy_to) = value;
                          } else if (name == "--access-log") {
                            if (value.empty()) fail("--access-log takes off, - (stderr) or a file");
                            options.access_log = value;
                          } else if (name == "--rate-per-key") {
                            // The range starts at 1 because 0 is how rate_per_key says "no limit",
                            // which is had by leaving the option out.
                            const std::optional<int> rate =
                                svc::ParseWholeNumber(value, 1, ss::RateLimit::kMaxPerSecond);
                            if (!rate) fail("--rate-per-key takes a whole number from 1 to 1000000");
                            options.rate_per_key = *rate;
                          } else if (name == "--public-name") {
                            if (!ss::ParseAuthority(value, 0)) fail("--public-name takes NAME or NAME:PORT");
                            options.public_names.push_back(value);
                          } else if (name == "--base") {
                            if (!value.starts_with("http://") && !value.starts_with("https://")) {
                              fail("--base must be an http(s) URL");
                            }
                            // A base ending in "/s" becomes "/s/", and one that has its slash
                            // stays as it is, so a given base ends like the default one that Serve
                            // builds.
                            options.base = value.ends_with('/') ? value : value + "/";
                          } else {
                            if (!ss::IsUsableLogin(value)) fail("a login is 1 to 200 bytes without control characters");
                            options.new_key_login = value;
                          }
                        });
  // Checks between options wait until the whole line is read, since either of two clashing options
  // may come first.
  if (options.database && options.serving.data) fail("--data and --database name two stores; give one");
  if (options.new_key_login && !options.serving.data && !options.database) {
    fail("--new-key needs --data or --database: a temporary folder would lose the key");
  }
  // This also keeps --database away from --copy-to: with --data the two stores have clashed above,
  // and without --data the copy is refused here.
  if (options.copy_to && (!options.serving.data || options.new_key_login)) {
    fail("--copy-to copies the store of --data, and does nothing else");
  }
  return options;
}

// The store of --database, or else the SQLite file in the data folder.
std::unique_ptr<ss::Store> OpenStore(const Options& options, const std::optional<svc::DataFolder>& data) {
  // When --database is not given, data must hold a folder, as it is dereferenced unchecked below.
  // Both callers ensure that by passing what DataFolderOf made of the same options.
  if (options.database) return std::make_unique<ss::PgStore>(*options.database);
  return std::make_unique<ss::LinkStore>(data->path() / kDatabaseName);
}

// Without --database, the data folder; without --data either, a temporary folder
// that goes when the service ends.
std::optional<svc::DataFolder> DataFolderOf(const Options& options) {
  if (options.database) return std::nullopt;
  // Built inside the optional and returned without a move, so DataFolder need be neither copyable
  // nor movable.
  return std::optional<svc::DataFolder>(std::in_place, options.serving.data, "snibo-short-service");
}

// Runs --new-key on the same store the service would open, so the key counts for a service that
// shares that store. ParseOptions has made sure that the store outlasts this process.
int MakeKey(const Options& options) {
  const std::optional<svc::DataFolder> data = DataFolderOf(options);
  const std::unique_ptr<ss::Store> store = OpenStore(options, data);
  const std::string key = store->NewKey(*options.new_key_login);
  // The key goes alone to stdout, where a script can capture it, and the explanation to stderr.
  // The store holds only a salted hash, so the key cannot be printed again later.
  std::cout << key << std::endl;
  std::cerr << "snibo-short-service: new key for " << *options.new_key_login
            << " (shown only now; a later --new-key replaces it)" << std::endl;
  return 0;
}

// Runs --copy-to: reads the whole SQLite store into memory, then hands it to PgStore::Load, which
// writes it in one transaction. A failure part way, or links already in the target, leaves the
// target's rows as they were. An account whose login exists there gets the copied salt and hash.
int CopyTo(const Options& options) {
  // Opening a LinkStore creates a missing database, so a mistyped folder would otherwise gain an
  // empty links.db and be reported as a copy of 0 links.
  if (!std::filesystem::exists(*options.serving.data / kDatabaseName)) {
    throw std::runtime_error("no " + (*options.serving.data / kDatabaseName).string() + " to copy");
  }
  ss::LinkStore from(*options.serving.data / kDatabaseName);
  const std::vector<ss::StoredAccount> accounts = from.Accounts();
  const std::vector<ss::StoredLink> links = from.Links();
  // Connected only after the source has been read, because this constructor already creates the
  // tables in the target.
  ss::PgStore to(*options.copy_to);
  to.Load(accounts, links);
  std::cout << "copied " << links.size() << " links and " << accounts.size() << " accounts" << std::endl;
  return 0;
}

// Where each request's line goes (--access-log): stderr, a file opened to be
// appended to, or nowhere. Each line is one write, so lines of requests served at
// once never mix, and a file rotated by copying and truncating it goes on at its
// new end.
class AccessLog {
 public:
  // Throws std::runtime_error naming the file when it cannot be opened.
  explicit AccessLog(const std::string& where) {
    // Leaves fd_ at -1, which Logger turns into an empty function. A file really called "off" or
    // "-" can be given as "./off" or "./-".
    if (where == "off") return;
    if (where == "-") {
      fd_ = STDERR_FILENO;
      return;
    }
    // Mode 0640, less the umask, lets the owner write and the group read a newly created log.
    // O_CLOEXEC keeps the descriptor from programs started by exec, and O_NOCTTY keeps a terminal
    // given as FILE from becoming the controlling one.
    fd_ = open(where.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd_ < 0) throw std::runtime_error("--access-log " + where + ": " + std::strerror(errno));
    owned_ = true;
  }
  ~AccessLog() {
    if (owned_) close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after its number had gone to
  // another file.
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // The function returned holds the descriptor's number, not this object, so the AccessLog has to
  // outlive whatever calls it. It shares nothing else between calls and needs no lock.
  svc::Logger Logger() const {
    if (fd_ < 0) return {};
    return [fd = fd_](const svc::Request& request, const svc::Reply& reply) {
      const std::string line = ss::LogLine(request, reply);
      // A log that cannot be written (a full disk) costs the request nothing.
      if (write(fd, line.data(), line.size()) < 0) return;
    };
  }

 private:
  int fd_ = -1;
  // True only for a file opened here, so that stderr is left open.
  bool owned_ = false;
};

// Starts the parts in the order they depend on each other, then waits. On return the locals go in
// reverse: the server first, then the service, the listener, the store and the data folder.
int Serve(const Options& options) {
  // The signals that end the service are taken by the main thread, which waits for
  // them; every other thread, the server's included, has them blocked.
  svc::BlockStopSignals();

  std::optional<svc::TlsCredentials> tls;
  // Loaded before the store is opened and the port taken, so an exception here ends the start with
  // neither touched.
  if (options.serving.https()) tls = svc::LoadTlsCredentials(*options.serving.tls_cert, *options.serving.tls_key);
  const AccessLog access_log(options.access_log);

  // Declared before the store, so the store closes its database before a temporary folder is
  // removed.
  const std::optional<svc::DataFolder> data = DataFolderOf(options);
  // PgStore starts its watching thread in its constructor. A new thread inherits the signal mask,
  // so the stop signals have to be blocked before this line.
  const std::unique_ptr<ss::Store> store = OpenStore(options, data);

  // From here on listener.port is used, not the port asked for, which may be 0 for any free one.
  const svc::Listener listener = svc::Listen(options.serving.listen, options.serving.port);
  const std::string address = std::string(options.serving.scheme()) + "://" +
                              svc::HostForUrl(options.serving.listen) + ":" + std::to_string(listener.port);
  // The public names were checked in ParseOptions, so OwnNames does not throw for them here. A
  // rate_per_key of 0 means no limit.
  ss::ShortService service(
      *store, options.base.value_or(address + "/"),
      ss::OwnNames(options.serving.https(), options.serving.listen, listener.port, options.public_names),
      options.rate_per_key);
  // The handler refers to service, and the logger uses access_log's descriptor, so the server is
  // declared after both and destroyed before them.
  const svc::HttpServer server(
      listener, [&service](const svc::Request& request) { return service.Respond(request); },
      access_log.Logger(), {}, std::move(tls), options.serving.trusted_proxies);

  // Printed only once the server exists, so a program that waits for this line can connect at
  // once. endl flushes it, which matters when stdout is a pipe.
  std::cout << "listening on " << address << std::endl;
  svc::WaitForStopSignal();
  return 0;
}

}  // namespace

// The exit status is 0 for success or --help, 2 for a bad command line, which ParseOptions ends
// itself, and 1 for a failure while running, told on stderr.
int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  try {
    if (options.copy_to) return CopyTo(options);
    return options.new_key_login ? MakeKey(options) : Serve(options);
  } catch (const std::exception& e) {
    std::cerr << "snibo-short-service: " << e.what() << std::endl;
    return 1;
  }
}
