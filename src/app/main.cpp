#include <unistd.h>

#include <QApplication>
#include <QProcessEnvironment>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/boxes.h"
#include "app/close_on_signals.h"
#include "app/run_settings.h"
#include "app/stand_ins.h"
#include "app/unit1.h"
#include "web/download.h"

namespace {

// Whether a settings error is to be shown in a box too: nobody may read stderr (the
// program was started from a menu, not a terminal), and a display is there to show
// the box on.
bool ShowsSettingErrorInABox() {
  if (::isatty(STDERR_FILENO)) return false;
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return false;
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform == nullptr || *platform == '\0') return true;
  const std::string_view chosen(platform);
  return chosen.starts_with("xcb") || chosen.starts_with("wayland");
}

}  // namespace

int main(int argc, char* argv[]) {
  // The settings come first, so that --help, --version and a setting that cannot be
  // used need no display.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  const snibo::SettingsResolution resolved = snibo::ResolveSettings(arguments, environment);
  if (resolved.exit_status) {
    std::fputs(resolved.output.c_str(), stdout);
    if (!resolved.error.empty()) {
      std::fprintf(stderr, "%s\n", resolved.error.c_str());
      if (ShowsSettingErrorInABox()) {
        const QApplication app(argc, argv);
        snibo::ShowError(resolved.error);
      }
    }
    return *resolved.exit_status;
  }

  QApplication app(argc, argv);
  snibo::TForm1 form(resolved.settings);
  const snibo::CloseOnSignals close_on_signals(form);
  form.show();
  // libcurl and the TLS library under it are set up once the window is showing, not
  // before it (startup_bench). The call is queued before the event loop starts, so it
  // runs in the loop's first pass, before any input event is handled: every transfer
  // starts from a command, and commands run only from input. (A transfer also sets
  // libcurl up itself if that has not run.)
  QMetaObject::invokeMethod(&app, [] { snibo::InitTransfers(); }, Qt::QueuedConnection);
  // Started with the window showing: a command that needs one waits for it there.
  form.StartStandIns(snibo::StandInPlaces::ForThisProgram(environment));
  QApplication::exec();
  return 0;
}
