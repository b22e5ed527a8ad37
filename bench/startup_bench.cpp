// Start-up of the snibo program to its first mapped window, against a reference that
// shows one QLabel (bench/startup_label.cpp), started alternately in one run on a
// private Xvfb (no window manager, no TCP). A start is timed from posix_spawn to the
// X server's MapNotify for a top-level window whose _NET_WM_PID is the child's, as the
// bench sees it through its own xcb connection; the child is then killed. snibo runs
// with --no-stand-ins and an empty XDG_CONFIG_HOME/HOME, so it starts no service and
// reads no settings file. Warm start: one untimed round of each first, so both
// programs' files are in the page cache. Counters: snibo_ms and label_ms, the medians
// of the timed starts, and ratio = snibo_ms / label_ms; cpu_ratio is the same for the
// processor time each process took until it was killed, which other load on the
// machine disturbs less. Target: ratio <= 1.5. SNIBO_BEFORE_SNIBO names an earlier
// build of the program to start in the same rounds: before_ratio and before_cpu_ratio
// are its ratios. BM_StartToMapWithSessionBus does the same with a session bus
// running, as on every desktop (a dbus-daemon of the bench's own, as dbus-run-session
// starts one); BM_StartToMap runs without one. Figures: bench/README.md.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, vars;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  args.push_back(nullptr);
  vars.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), vars.data()) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return pid;
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** v = environ; *v != nullptr; ++v) env.emplace_back(*v);
  return env;
}

// Kills the process and gives the processor time it had taken, in milliseconds.
double Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  rusage used{};
  ::wait4(pid, nullptr, 0, &used);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(used.ru_utime) + ms(used.ru_stime);
}

// Xvfb on a display number nobody holds, claimed by its lock file as tests/e2e does;
// the bench's connection listens for windows mapped on its root.
class PrivateX {
 public:
  PrivateX() {
    for (int number = 20; number < 200 && x_ == nullptr; ++number) {
      const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
      if (fs::exists(lock) || fs::exists(socket)) continue;
      display_ = ":" + std::to_string(number);
      pid_ = Spawn({"/usr/bin/Xvfb", display_, "-screen", "0", "1600x1200x24", "-nolisten", "tcp"}, Environment());
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        pid_t holder = 0;
        std::ifstream(lock) >> holder;
        if (holder == pid_ && fs::exists(socket)) {
          x_ = xcb_connect(display_.c_str(), nullptr);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (x_ == nullptr || xcb_connection_has_error(x_)) throw std::runtime_error("no private Xvfb");
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x_)).data->root;
    xcb_change_window_attributes(x_, root, XCB_CW_EVENT_MASK, &mask);
    const char name[] = "_NET_WM_PID";
    auto* reply = xcb_intern_atom_reply(x_, xcb_intern_atom(x_, 0, sizeof name - 1, name), nullptr);
    pid_atom_ = reply->atom;
    std::free(reply);
  }
  ~PrivateX() {
    xcb_disconnect(x_);
    Kill(pid_);
  }
  const std::string& Display() const { return display_; }

  struct Start {
    double ms;      // from starting `argv` to its first top-level window being mapped
    double cpu_ms;  // processor time the process took until it was killed
  };
  // Starts `argv` and kills it once its first top-level window is mapped. A child
  // that exits first is an error.
  Start StartToMap(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    const Clock::time_point start = Clock::now();
    const pid_t pid = Spawn(argv, env);
    pollfd wait{xcb_get_file_descriptor(x_), POLLIN, 0};
    for (;;) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(x_), &std::free);
      if (!event) {
        if (::waitpid(pid, nullptr, WNOHANG) != 0) throw std::runtime_error(argv[0] + " exited unmapped");
        ::poll(&wait, 1, 100);
        continue;
      }
      if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) continue;
      const Clock::time_point mapped = Clock::now();
      const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event.get());
      if (map->override_redirect || PidOf(map->window) != pid) continue;
      const double cpu_ms = Kill(pid);
      return {std::chrono::duration<double, std::milli>(mapped - start).count(), cpu_ms};
    }
  }

 private:
  pid_t PidOf(xcb_window_t window) {
    auto* reply = xcb_get_property_reply(
        x_, xcb_get_property(x_, 0, window, pid_atom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    pid_t pid = 0;
    if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
      std::memcpy(&pid, xcb_get_property_value(reply), 4);
    }
    std::free(reply);
    return pid;
  }

  std::string display_;
  pid_t pid_ = 0;
  xcb_connection_t* x_ = nullptr;
  xcb_atom_t pid_atom_ = 0;
};

// A session bus of the bench's own, as dbus-run-session starts one: a dbus-daemon on a
// socket in `folder`, stopped with the bench.
class SessionBus {
 public:
  explicit SessionBus(const fs::path& folder) : address_("unix:path=" + (folder / "bus").string()) {
    pid_ = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_},
                 Environment());
    while (!fs::exists(folder / "bus")) {
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) throw std::runtime_error("no session bus");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~SessionBus() { Kill(pid_); }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  const std::string& Address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = 0;
};

// This process's environment with the display, the platform, an empty home and the
// session bus at `bus` (none if empty).
std::vector<std::string> ChildEnvironment(const std::string& display, const fs::path& home, const std::string& bus) {
  std::vector<std::string> env;
  constexpr std::string_view kOurs[] = {"DISPLAY",         "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",         "HOME",
                                        "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};
  for (std::string& var : Environment()) {
    if (std::ranges::find(kOurs, var.substr(0, var.find('='))) == std::end(kOurs)) env.push_back(std::move(var));
  }
  for (const std::string& set :
       {"DISPLAY=" + display, std::string("QT_QPA_PLATFORM=xcb"), "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(), "XDG_RUNTIME_DIR=" + (home / "run").string()}) {
    env.push_back(set);
  }
  if (!bus.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  return env;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void StartToMap(benchmark::State& state, bool session_bus) {
  PrivateX x;
  const fs::path home = fs::temp_directory_path() / ("snibo-startup-bench-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::optional<SessionBus> bus;
  if (session_bus) bus.emplace(home / "run");
  const std::vector<std::string> env = ChildEnvironment(x.Display(), home, bus ? bus->Address() : "");
  const std::vector<std::string> snibo{SNIBO_PROGRAM, "--no-stand-ins"};
  const std::vector<std::string> label{SNIBO_LABEL_PROGRAM};
  x.StartToMap(snibo, env);  // warm-up, untimed
  x.StartToMap(label, env);
  const char* before_program = std::getenv("SNIBO_BEFORE_SNIBO");
  const std::vector<std::string> before{before_program != nullptr ? before_program : "", "--no-stand-ins"};
  if (!before[0].empty()) x.StartToMap(before, env);
  std::vector<double> snibo_ms, label_ms, before_ms, snibo_cpu, label_cpu, before_cpu;
  for (auto _ : state) {
    const PrivateX::Start a = x.StartToMap(snibo, env), b = x.StartToMap(label, env);
    snibo_ms.push_back(a.ms);
    snibo_cpu.push_back(a.cpu_ms);
    label_ms.push_back(b.ms);
    label_cpu.push_back(b.cpu_ms);
    if (before[0].empty()) continue;
    const PrivateX::Start c = x.StartToMap(before, env);
    before_ms.push_back(c.ms);
    before_cpu.push_back(c.cpu_ms);
  }
  bus.reset();
  fs::remove_all(home);
  state.counters["snibo_ms"] = Median(snibo_ms);
  state.counters["label_ms"] = Median(label_ms);
  state.counters["ratio"] = Median(snibo_ms) / Median(label_ms);
  state.counters["cpu_ratio"] = Median(snibo_cpu) / Median(label_cpu);
  if (before_ms.empty()) return;
  state.counters["before_ratio"] = Median(before_ms) / Median(label_ms);
  state.counters["before_cpu_ratio"] = Median(before_cpu) / Median(label_cpu);
}
void BM_StartToMap(benchmark::State& state) { StartToMap(state, false); }
void BM_StartToMapWithSessionBus(benchmark::State& state) { StartToMap(state, true); }
BENCHMARK(BM_StartToMap)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StartToMapWithSessionBus)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
