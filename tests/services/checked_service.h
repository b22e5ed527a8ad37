#pragma once

// The service process of tests/support, checked as a test wants it: one still running
// at the end must stop on SIGTERM with status 0.

#include <signal.h>
#include <string.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service_process.h"

namespace snibo {

class CheckedService : public ServiceProcess {
 public:
  using ServiceProcess::ServiceProcess;
  ~CheckedService() {
    if (pid() > 0) {
      const int status = Stop();
      EXPECT_EQ(status, 0) << name() << " did not end cleanly on SIGTERM; it printed:\n" << output();
    }
  }
  CheckedService(const CheckedService&) = delete;
  CheckedService& operator=(const CheckedService&) = delete;
};

// Runs the program once for each stop signal (SIGTERM, SIGINT, SIGHUP) with
// TMPDIR at an empty folder "tmp": while it runs, its scratch folder is there and
// `check` gets its port; on the signal it ends with status 0 and leaves "tmp" empty.
inline void ExpectCleanEndOnEachStopSignal(const std::string& program, const std::vector<std::string>& options,
                                           const std::function<void(int port)>& check) {
  namespace fs = std::filesystem;
  fs::remove_all("tmp");
  fs::create_directory("tmp");
  const std::string tmpdir = "TMPDIR=" + fs::absolute("tmp").string();
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    ServiceProcess service(program, options, {tmpdir});
    EXPECT_FALSE(fs::is_empty("tmp"));
    check(service.port());
    EXPECT_EQ(service.Stop(signal_number), 0);
    EXPECT_TRUE(fs::is_empty("tmp"));
  }
}

}  // namespace snibo
