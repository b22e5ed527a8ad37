#pragma once

// A real nginx (Debian's nginx-light, /usr/sbin/nginx) run by a test as a child
// process in front of instances of a service, with the configuration of
// services/short_service/deploy/nginx.conf as it stands: only its addresses,
// ports, certificate and file paths are put in. nginx listens on 127.0.0.1 at an
// ephemeral port; its configuration, pid file, logs and temporary files live in a
// scratch folder of its own under $TMPDIR. Run as root, its workers run as nobody.
// No test framework, as service_process.h: failures are exceptions.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service_process.h"

namespace snibo {

inline constexpr const char* kNginx = "/usr/sbin/nginx";

inline std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class NginxFront {
 public:
  // Takes an ephemeral port on 127.0.0.1 for nginx (port() is known from here on,
  // for the instances' --public-name) and makes the scratch folder; Start runs it.
  // Throws std::runtime_error when nginx is not installed.
  NginxFront() {
    namespace fs = std::filesystem;
    if (!fs::exists(kNginx)) {
      throw std::runtime_error(std::string("nginx is not installed (no ") + kNginx +
                               "); scripts/deps installs nginx-light");
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/snibo-nginx.XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for nginx");
    folder_ = pattern;
    if (geteuid() == 0 && chown(folder_.c_str(), 65534, 65534) != 0) {
      throw std::runtime_error("cannot give " + folder_.string() + " to nobody");
    }
    // nginx takes this socket over (its NGINX variable, as in a binary upgrade)
    // instead of binding the port itself: the port is never free for anyone else
    // to take between here and nginx's start. It must be non-blocking, as nginx
    // leaves the sockets it inherits: a worker would otherwise sit in accept()
    // while the connections it holds wait.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, SOMAXCONN) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1 for nginx");
    }
    port_ = ntohs(address.sin_port);
  }

  ~NginxFront() {
    Stop();
    if (listener_ >= 0) close(listener_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  NginxFront(const NginxFront&) = delete;
  NginxFront& operator=(const NginxFront&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& folder() const { return folder_; }
  // https://127.0.0.1:PORT followed by the target.
  std::string Url(std::string_view target) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(target); }
  std::string ErrorLog() const { return ReadWholeFile(folder_ / "error.log"); }
  std::string AccessLog() const { return ReadWholeFile(folder_ / "access.log"); }

  // Writes the configuration of `conf` (deploy/nginx.conf) with the upstream's
  // servers at 127.0.0.1 and `upstream_ports`, the certificate and key, and this
  // folder's paths put in, and starts nginx on it. Returns once nginx has written
  // its pid file; throws with its error log when it ends instead.
  void Start(const std::filesystem::path& conf, const std::vector<int>& upstream_ports,
             const std::filesystem::path& certificate, const std::filesystem::path& key) {
    Run(Configured(ReadWholeFile(conf), upstream_ports, certificate, key));
  }

  // Starts nginx on a configuration of the caller's, which listens on
  // 127.0.0.1:port() and keeps its pid file (nginx.pid), logs and temporary files in
  // folder(); as Start otherwise.
  void Run(const std::string& configuration) {
    const std::filesystem::path written = folder_ / "nginx.conf";
    {
      std::ofstream out(written);
      out << configuration;
      if (!out) throw std::runtime_error("cannot write " + written.string());
    }
    // The socket goes to nginx open, under its own number.
    const int inherited = fcntl(listener_, F_DUPFD, 10);
    if (inherited < 0) throw std::runtime_error("cannot hand the socket to nginx");
    std::vector<std::string> args = {"-p", folder_.string() + "/", "-c", written.string(),
                                     "-e", (folder_ / "error.log").string(), "-g", "daemon off;"};
    const int log = open((folder_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    try {
      pid_ = SpawnProgram(kNginx, args, log, log, {"NGINX=" + std::to_string(inherited) + ";"});
    } catch (...) {
      close(inherited);
      close(log);
      throw;
    }
    close(inherited);
    close(log);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(folder_ / "nginx.pid")) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_ || std::chrono::steady_clock::now() > deadline) {
        if (std::chrono::steady_clock::now() > deadline) Stop();
        pid_ = -1;
        throw std::runtime_error("nginx did not start: " + ReadWholeFile(folder_ / "stderr") + ErrorLog());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Ends nginx (SIGTERM: a fast shutdown), SIGKILL after ten seconds.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }

 private:
  // The file's text with this test's values in place of the example ones: each
  // line is kept, changed or dropped as a whole, and a line the test expects and
  // does not find fails it, so the file in the tree and the test cannot drift apart.
  std::string Configured(const std::string& text, const std::vector<int>& upstream_ports,
                         const std::filesystem::path& certificate, const std::filesystem::path& key) const {
    const std::string here = folder_.string();
    std::istringstream lines(text);
    std::string out;
    std::vector<std::string> found;
    const auto starts = [](std::string_view line, std::string_view directive) {
      const std::size_t first = line.find_first_not_of(' ');
      return first != std::string_view::npos && line.substr(first).starts_with(directive);
    };
    if (geteuid() == 0) out += "user nobody nogroup;\n";
    for (std::string line; std::getline(lines, line);) {
      const std::string indent = line.substr(0, line.find_first_not_of(' ') == std::string::npos ? 0 : line.find_first_not_of(' '));
      if (starts(line, "pid ")) {
        out += "pid " + here + "/nginx.pid;\n";
        found.push_back("pid");
      } else if (starts(line, "error_log ")) {
        out += "error_log " + here + "/error.log info;\n";
        found.push_back("error_log");
      } else if (starts(line, "access_log ")) {
        out += indent + "access_log " + here + "/access.log snibo_no_query;\n";
        // Everything nginx would write under its compiled-in prefix goes here.
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
          out += indent + temp + "_temp_path " + here + "/" + temp + ";\n";
        }
        found.push_back("access_log");
      } else if (starts(line, "server 10.0.0.5:8702")) {
        const std::string rest = line.substr(line.find("8702") + 4);
        for (const int port : upstream_ports) out += indent + "server 127.0.0.1:" + std::to_string(port) + rest + "\n";
        found.push_back("server");
      } else if (starts(line, "server 10.0.0.")) {
        // The file's further example instances: the test's are all above.
      } else if (starts(line, "listen 443 ")) {
        out += indent + "listen 127.0.0.1:" + std::to_string(port_) + line.substr(line.find("443") + 3) + "\n";
        found.push_back("listen");
      } else if (starts(line, "listen ")) {
        throw std::runtime_error("nginx.conf: a listen line the test does not know: " + line);
      } else if (starts(line, "ssl_certificate ")) {
        out += indent + "ssl_certificate " + std::filesystem::absolute(certificate).string() + ";\n";
        found.push_back("ssl_certificate");
      } else if (starts(line, "ssl_certificate_key ")) {
        out += indent + "ssl_certificate_key " + std::filesystem::absolute(key).string() + ";\n";
        found.push_back("ssl_certificate_key");
      } else {
        out += line + "\n";
      }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.size() != 7) throw std::runtime_error("nginx.conf: not the lines the test puts its values in");
    return out;
  }

  std::filesystem::path folder_;
  int listener_ = -1;
  int port_ = 0;
  pid_t pid_ = -1;
};

// N instances of a service program behind nginx: the hook for tests of the
// deployment "Several instances" describes. Each instance is started with
// `options` (its store: the same --database for all), trusts nginx's address
// (--trusted-proxy 127.0.0.1), names nginx's address as its own (--public-name
// 127.0.0.1:PORT) and starts its short links there (--base), as the deployment's
// instances do.
struct BalancedInstances {
  BalancedInstances(const std::string& program, int instances, const std::vector<std::string>& options,
                    const std::filesystem::path& conf, const std::filesystem::path& certificate,
                    const std::filesystem::path& key)
      : nginx(std::make_unique<NginxFront>()) {
    std::vector<int> ports;
    for (int i = 0; i < instances; ++i) {
      std::vector<std::string> args = options;
      args.insert(args.end(), {"--trusted-proxy", "127.0.0.1", "--public-name",
                               "127.0.0.1:" + std::to_string(nginx->port()), "--base", nginx->Url("/")});
      running.push_back(std::make_unique<ServiceProcess>(program, args));
      ports.push_back(running.back()->port());
    }
    nginx->Start(conf, ports, certificate, key);
  }

  // nginx first, so that it sends nothing to instances that are gone.
  ~BalancedInstances() { nginx.reset(); }

  std::unique_ptr<NginxFront> nginx;
  std::vector<std::unique_ptr<ServiceProcess>> running;
};

// A configuration for NginxFront::Run: nginx on the front's port proxying every
// request to 127.0.0.1:`upstream` over kept connections, with `http_lines` in its
// http block and `server_lines` in its server block; over https with HTTP/2 when a
// certificate and key are given.
inline std::string ProxyConfiguration(const NginxFront& front, int upstream, const std::string& http_lines,
                                      const std::string& server_lines,
                                      const std::filesystem::path& certificate = {},
                                      const std::filesystem::path& key = {}) {
  const std::string folder = front.folder().string();
  std::ostringstream conf;
  conf << "worker_processes 1;\npid " << folder << "/nginx.pid;\nevents { worker_connections 256; }\n"
       << "http {\n  access_log " << folder << "/access.log;\n  client_body_temp_path " << folder << "/body;\n"
       << "  proxy_temp_path " << folder << "/proxy;\n  fastcgi_temp_path " << folder << "/fastcgi;\n"
       << "  uwsgi_temp_path " << folder << "/uwsgi;\n  scgi_temp_path " << folder << "/scgi;\n"
       << "  upstream backend { server 127.0.0.1:" << upstream << "; keepalive 16; }\n" << http_lines << "\n"
       << "  server {\n    listen 127.0.0.1:" << front.port();
  if (!certificate.empty()) {
    conf << " ssl http2;\n    ssl_certificate " << certificate.string() << ";\n    ssl_certificate_key "
         << key.string() << ";\n";
  } else {
    conf << ";\n";
  }
  conf << server_lines << "\n    location / {\n      proxy_pass http://backend;\n      proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\";\n    }\n  }\n}\n";
  return conf.str();
}

// How many replies of that status nginx's access log holds (its combined format).
inline int RepliesOfStatus(const NginxFront& front, int status) {
  std::istringstream log(front.AccessLog());
  const std::string mark = "\" " + std::to_string(status) + " ";
  int count = 0;
  for (std::string line; std::getline(log, line);) count += line.find(mark) != std::string::npos ? 1 : 0;
  return count;
}

}  // namespace snibo
