#pragma once

#include <QObject>
#include <QProcessEnvironment>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "settings.h"

class QEventLoop;

namespace snibo {

// The two services the window talks to, and the program that stands in for each.
enum class StandInKind { QuoteSite = 0, ShortService = 1 };

// Where stand-ins are looked for and keep their files.
struct StandInPlaces {
  QString program_folder;  // searched first: the folder of the program's executable
  QString path;            // then these folders, ":"-separated as PATH
  QString data_home;       // $XDG_DATA_HOME, else ~/.local/share: data in <it>/snibo/<quotes|links>

  // The places for this program: its own folder, $PATH, $XDG_DATA_HOME or
  // $HOME/.local/share. Needs the QApplication.
  static StandInPlaces ForThisProgram(const QProcessEnvironment& environment);
};

// The stand-in services that the program starts for hosts on this machine (127.0.0.1,
// localhost, [::1]) where nothing listens at start: snibo-quote-site for
// QuoteSearchHost, snibo-short-service for ShortLinkHost, each run as
//   PROGRAM --listen ADDRESS --port PORT --data <data_home>/snibo/<quotes|links>
// A stand-in counts as answering once it prints "listening on "; one that cannot be
// found or run, ends before that, or takes more than 5 seconds is reported once
// through `report` (called from the event loop, never from within Start or WaitFor)
// and left alone afterwards. Their output goes to the program's stderr, each line
// after "[PROGRAM] ". Each dies with the program's main thread (PR_SET_PDEATHSIG),
// also when the program crashes; Stop, or the destructor, ends them with SIGTERM and
// waits for them.
class StandIns {
 public:
  // text: one line naming the program and why; detail: its command and last output.
  using Reporter = std::function<void(const std::string& text, const std::string& detail)>;

  StandIns(const Settings& settings, StandInPlaces places, Reporter report);
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // Looks at both hosts and starts the stand-ins that are needed; returns at once.
  void Start();
  // Returns once the service's stand-in answers or has failed, or StopWaiting is
  // called, or the application quits; the event loop runs meanwhile (the window
  // repaints; RunHandler holds the user's input). Returns at once when no stand-in
  // of it is starting.
  void WaitFor(StandInKind service);
  // Ends the running WaitFor, if any, and makes later ones return at once.
  void StopWaiting();
  // SIGTERM to every stand-in still running, then waits for each to end (SIGKILL
  // after 10 s). Nothing is reported about them from then on.
  void Stop();

  // The process id of the service's stand-in while it runs; 0 when none does.
  qint64 Pid(StandInKind service) const;
  // Whether the service's stand-in answers.
  bool Answering(StandInKind service) const;

  static constexpr int kAnswerWithinMs = 5000;

 private:
  struct StandIn;
  void StartOne(StandIn& stand_in);
  void TakeOutput(StandIn& stand_in, bool from_stderr);
  void Fail(StandIn& stand_in, const std::string& why);
  void Wake();

  Settings settings_;
  StandInPlaces places_;
  Reporter report_;
  std::array<std::unique_ptr<StandIn>, 2> stand_ins_;
  // The parent of the processes and timers, and what queued reports are bound to;
  // declared after stand_ins_, so that it goes before them.
  std::unique_ptr<QObject> owner_;
  QEventLoop* waiting_ = nullptr;
  bool stop_waiting_ = false;
  bool woke_ = false;
};

}  // namespace snibo
