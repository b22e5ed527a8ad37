/*
 * Runs a helper process for each service whose configured host is plain http on loopback, and lets
 * a command wait until its helper is ready. Start launches them; after that, process and timer
 * signals from the event loop drive the states: TakeOutput moves one to Answering when it prints
 * its "listening on " line, Fail to Failed, and Stop to Stopped. All three paths call Wake, which
 * ends the nested event loop that WaitFor sits in. The processes and timers are children of
 * owner_, which is also the context of their connections.
 */
#include "app/stand_ins.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <deque>
#include <string>
#include <utility>

#include "web/listener_owner.h"

namespace snibo {

namespace {

constexpr std::size_t kKeptLines = 5;
// The wait blocks the calling thread, and Stop ends the helpers one after the other, so two that
// ignore SIGTERM hold it for about 20 s.
constexpr int kStopWaitMs = 10'000;

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// Whether something takes connections at the address.
bool Answers(const SocketAddress& target) {
  const int fd = ::socket(target.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A connection on loopback is taken or refused at once; a full backlog waits.
  const timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // On Linux the send timeout also bounds connect, so a full backlog fails here after 2 s and
  // counts as nothing answering.
  const bool connected = ::connect(fd, target.get(), target.length) == 0;
  ::close(fd);
  return connected;
}

// A process that runs gets SIGTERM, SIGKILL after kStopWaitMs, and is waited for;
// no signal of it is heard after.
void EndProcess(QProcess* process, const QObject* owner) {
  if (process == nullptr || process->state() == QProcess::NotRunning) return;
  // waitForFinished can emit `finished` itself. Still connected, that would call TakeOutput and
  // Fail in the middle of the ending.
  QObject::disconnect(process, nullptr, owner, nullptr);
  process->terminate();
  if (!process->waitForFinished(kStopWaitMs)) {
    process->kill();
    // -1 waits without limit, which ends because SIGKILL cannot be caught or ignored.
    process->waitForFinished(-1);
  }
}

QString FindProgram(const QString& name, const StandInPlaces& places) {
  // A program in this folder wins over one of the same name on PATH.
  if (!places.program_folder.isEmpty()) {
    const QString beside = QStandardPaths::findExecutable(name, {places.program_folder});
    if (!beside.isEmpty()) return beside;
  }
  const QStringList folders = places.path.split(QLatin1Char(':'), Qt::SkipEmptyParts);
  // findExecutable searches the system's PATH when given no folders.
  if (folders.isEmpty()) return {};
  return QStandardPaths::findExecutable(name, folders);
}

}  // namespace

struct StandIns::StandIn {
  // None means no start was needed or Start has not run, and WaitFor does not wait on it. Fail
  // acts only from Starting and Answering. Failed and Stopped are final: Start takes up only None.
  enum class State { None, Starting, Answering, Failed, Stopped };

  StandInKind service;
  const char* program;
  const char* data_name;
  State state = State::None;
  QProcess* process = nullptr;
  QTimer* deadline = nullptr;
  std::string command;
  std::string pending[2];  // a line not yet ended, of stdout and of stderr
  std::deque<std::string> last_lines;
  // Kept apart from last_lines, where later lines of either stream can push it out before Fail
  // needs it.
  std::string last_error_line;
};

StandInPlaces StandInPlaces::ForThisProgram(const QProcessEnvironment& environment) {
  StandInPlaces places;
  // applicationDirPath needs the application object, so this can be called only once that exists.
  places.program_folder = QCoreApplication::applicationDirPath();
  places.path = environment.value(QStringLiteral("PATH"));
  places.data_home = environment.value(QStringLiteral("XDG_DATA_HOME"));
  if (places.data_home.isEmpty()) {
    QString home = environment.value(QStringLiteral("HOME"));
    if (home.isEmpty()) home = QDir::homePath();
    places.data_home = home + QStringLiteral("/.local/share");
  }
  return places;
}

StandIns::StandIns(const Settings& settings, StandInPlaces places, Reporter report)
    : settings_(settings), places_(std::move(places)), report_(std::move(report)), owner_(std::make_unique<QObject>()) {
  // The slot must equal the StandInKind's numeric value, because WaitFor, Pid and Answering index
  // by it.
  stand_ins_[0] = std::make_unique<StandIn>(StandInKind::QuoteSite, "snibo-quote-site", "quotes");
  stand_ins_[1] = std::make_unique<StandIn>(StandInKind::ShortService, "snibo-short-service", "links");
}

StandIns::~StandIns() { Stop(); }

void StandIns::Start() {
  for (const auto& stand_in : stand_ins_) {
    if (stand_in->state == StandIn::State::None) StartOne(*stand_in);
  }
}

void StandIns::StartOne(StandIn& stand_in) {
  const std::string& setting =
      stand_in.service == StandInKind::QuoteSite ? settings_.QuoteSearchHost : settings_.ShortLinkHost;
  const HostParse parsed = ParseHost(setting);
  if (!parsed.host || !IsLoopbackHost(*parsed.host)) return;  // another machine's service
  // An https service needs a certificate of its own, which only its owner can give it.
  if (parsed.host->scheme != "http") return;
  std::string address = parsed.host->address;
  if (address != "127.0.0.1" && address != "::1") address = "127.0.0.1";  // localhost
  const int port = parsed.host->port;
  const SocketAddress target = *ParseSocketAddress(address, port);  // either address parses
  // Another user's process at the port gets nothing: no stand-in, and no request
  // (the transfers refuse it too), said once. A trusted user's is used as it is.
  if (const auto foreign = ForeignLocalListener(target.get(), settings_.TrustedLocalUsers)) {
    stand_in.state = StandIn::State::Starting;
    Fail(stand_in, foreign->listening + " is served by another user (uid " + std::to_string(foreign->uid) +
                       "); Snibo sends nothing there");
    return;
  }
  // Asked only after the owner check, since a connection alone does not tell whose process took
  // it. The state stays None, so Answering gives false for a service that was already running.
  if (Answers(target)) return;

  stand_in.state = StandIn::State::Starting;
  const QString program = FindProgram(QString::fromLatin1(stand_in.program), places_);
  if (program.isEmpty()) {
    Fail(stand_in, "it is neither beside the program (in " + Utf8(places_.program_folder) + ") nor on PATH");
    return;
  }
  // With HOME=/home/a and no XDG_DATA_HOME, the quotation helper's data folder is
  // /home/a/.local/share/snibo/quotes.
  const QStringList arguments{QStringLiteral("--listen"), QString::fromStdString(address),
                              QStringLiteral("--port"),   QString::number(port),
                              QStringLiteral("--data"),   places_.data_home + QStringLiteral("/snibo/") +
                                                              QString::fromLatin1(stand_in.data_name)};
  // This joined text is only for Fail's report; the process gets the arguments as a list, so
  // spaces in a path do no harm there.
  stand_in.command = Utf8(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));

  auto* process = new QProcess(owner_.get());
  // Stored before the start, because the handlers below read it and start may emit errorOccurred
  // before it returns.
  stand_in.process = process;
  process->setProgram(program);
  process->setArguments(arguments);
  process->setStandardInputFile(QProcess::nullDevice());
  // Dies with the thread that starts it, the program's main thread; a parent that is
  // already gone by then (it crashed meanwhile) sends no signal, so the child looks.
  const pid_t parent = ::getpid();
  // Runs in the child between fork and exec, where only async-signal-safe calls are allowed. The
  // parent's id is taken beforehand, as getpid here would give the child's own.
  process->setChildProcessModifier([parent] {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The order matters: a parent that dies before prctl is noticed here, one that dies after it
    // sends the signal.
    if (::getppid() != parent) ::_exit(1);
  });
  QObject::connect(process, &QProcess::readyReadStandardOutput, owner_.get(),
                   [this, &stand_in] { TakeOutput(stand_in, false); });
  QObject::connect(process, &QProcess::readyReadStandardError, owner_.get(),
                   [this, &stand_in] { TakeOutput(stand_in, true); });
  QObject::connect(process, &QProcess::errorOccurred, owner_.get(), [this, &stand_in](QProcess::ProcessError error) {
    // A process that failed to start emits no `finished`, so it is reported here. A crash emits
    // both signals and is left to the handler below.
    if (error == QProcess::FailedToStart) Fail(stand_in, "it cannot be run: " + Utf8(stand_in.process->errorString()));
  });
  QObject::connect(process, &QProcess::finished, owner_.get(),
                   [this, &stand_in](int exit_code, QProcess::ExitStatus status) {
                     // Output may still be unread when the process ends. Reading it first gives
                     // the report its last error line, even one without a newline.
                     TakeOutput(stand_in, false);
                     TakeOutput(stand_in, true);
                     std::string why = status == QProcess::CrashExit
                                           ? std::string("it was ended by a signal")
                                           : "it ended with exit status " + std::to_string(exit_code);
                     if (!stand_in.last_error_line.empty()) why += ": " + stand_in.last_error_line;
                     Fail(stand_in, why);
                   });
  stand_in.deadline = new QTimer(owner_.get());
  stand_in.deadline->setSingleShot(true);
  QObject::connect(stand_in.deadline, &QTimer::timeout, owner_.get(), [this, &stand_in] {
    Fail(stand_in, "it did not answer within " + std::to_string(kAnswerWithinMs / 1000) + " s");
  });
  // Started before the process, so that a failure raised inside start finds a running timer to
  // stop.
  stand_in.deadline->start(kAnswerWithinMs);
  process->start();
}

// Cuts a stream into lines and keeps an unfinished tail for the next call. If "listen" comes first
// and "ing on x\nab" next, the first call only stores, and the second handles "listening on x" and
// keeps "ab".
void StandIns::TakeOutput(StandIn& stand_in, bool from_stderr) {
  if (stand_in.process == nullptr) return;
  const QByteArray bytes = from_stderr ? stand_in.process->readAllStandardError()
                                       : stand_in.process->readAllStandardOutput();
  std::string& pending = stand_in.pending[from_stderr ? 1 : 0];
  pending.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  const bool ended = stand_in.process->state() == QProcess::NotRunning;
  std::size_t start = 0;
  while (start < pending.size()) {
    std::size_t end = pending.find('\n', start);
    if (end == std::string::npos) {
      // While the process runs, the rest of this line may still come; after its end, what is left
      // counts as a line.
      if (!ended) break;
      end = pending.size();
    }
    const std::string line = pending.substr(start, end - start);
    start = end + 1;
    std::fprintf(stderr, "[%s] %s\n", stand_in.program, line.c_str());
    stand_in.last_lines.push_back(line);
    if (stand_in.last_lines.size() > kKeptLines) stand_in.last_lines.pop_front();
    if (from_stderr && !line.empty()) stand_in.last_error_line = line;
    // rfind from position 0 tests for a prefix. The state check keeps a line read late, during
    // Stop for example, from turning a stopped helper into an answering one.
    if (!from_stderr && line.rfind("listening on ", 0) == 0 && stand_in.state == StandIn::State::Starting) {
      stand_in.state = StandIn::State::Answering;
      stand_in.deadline->stop();
      Wake();
    }
  }
  // After a last line without a newline, start is one past the end: for "bye" it is 4, which min
  // brings down to 3.
  pending.erase(0, std::min(start, pending.size()));
}

void StandIns::Fail(StandIn& stand_in, const std::string& why) {
  using State = StandIn::State;
  if (stand_in.state != State::Starting && stand_in.state != State::Answering) return;
  const bool was_answering = stand_in.state == State::Answering;
  stand_in.state = State::Failed;
  if (stand_in.deadline != nullptr) stand_in.deadline->stop();
  EndProcess(stand_in.process, owner_.get());
  Wake();

  const std::string text = "The stand-in " + std::string(stand_in.program) +
                           (was_answering ? " stopped: " : " could not be started: ") + why;
  std::string detail;
  if (!stand_in.command.empty()) detail += "Command: " + stand_in.command + "\n";
  if (!stand_in.last_lines.empty()) {
    detail += "Its last output:\n";
    for (const std::string& line : stand_in.last_lines) detail += line + "\n";
  }
  std::fprintf(stderr, "snibo: %s\n", text.c_str());
  // Queued, so that the report runs from the event loop and not inside Start or the signal that
  // led here. The call holds copies of its texts and is dropped if owner_ is destroyed first.
  QMetaObject::invokeMethod(
      owner_.get(), [report = report_, text, detail] { if (report) report(text, detail); }, Qt::QueuedConnection);
}

void StandIns::Wake() {
  // woke_ is set even when nobody waits; WaitFor clears it before each loop, so an old wake is not
  // taken for a new one.
  if (waiting_ != nullptr) waiting_->exit(0);
  woke_ = true;
}

void StandIns::WaitFor(StandInKind service) {
  const StandIn& stand_in = *stand_ins_[static_cast<std::size_t>(service)];
  // Either helper's change wakes the loop, so the state is looked at again: when the other one
  // answers first, this waits on.
  while (stand_in.state == StandIn::State::Starting && !stop_waiting_) {
    QEventLoop loop;
    waiting_ = &loop;
    woke_ = false;
    // The nested loop delivers the process and timer signals that change the state. waiting_ has
    // room for one loop, so waits must not nest.
    loop.exec();
    waiting_ = nullptr;
    // Not woken by a stand-in or StopWaiting: the application is quitting.
    if (!woke_) return;
  }
}

void StandIns::StopWaiting() {
  // Never cleared, so later calls of WaitFor return at once too.
  stop_waiting_ = true;
  Wake();
}

void StandIns::Stop() {
  for (const auto& stand_in : stand_ins_) {
    if (stand_in->deadline != nullptr) stand_in->deadline->stop();
    // Set before the output is read below, and a Failed state is kept.
    if (stand_in->state != StandIn::State::Failed) stand_in->state = StandIn::State::Stopped;
    EndProcess(stand_in->process, owner_.get());
    // EndProcess has cut the signals, so what the helper wrote while ending is fetched by hand and
    // still reaches standard error.
    TakeOutput(*stand_in, false);
    TakeOutput(*stand_in, true);
  }
  Wake();
}

qint64 StandIns::Pid(StandInKind service) const {
  const StandIn& stand_in = *stand_ins_[static_cast<std::size_t>(service)];
  // 0 stands for a helper that was never launched or has ended.
  if (stand_in.process == nullptr || stand_in.process->state() == QProcess::NotRunning) return 0;
  return stand_in.process->processId();
}

bool StandIns::Answering(StandInKind service) const {
  return stand_ins_[static_cast<std::size_t>(service)]->state == StandIn::State::Answering;
}

}  // namespace snibo
