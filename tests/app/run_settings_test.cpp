// How main resolves its settings: the build's values, the settings file, the command
// line, later ones winning, and every refusal with its line and exit status 2; and
// the real program doing the same before any window.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/run_settings.h"
#include "settings.h"

namespace snibo {
namespace {

namespace fs = std::filesystem;

// Drives ResolveSettings with made-up command lines and environments, then runs the built program
// with the same kinds of input. A test first calls WriteFile, which moves the fixture to a new
// home and points HOME there, then Resolve, and compares the returned settings, error, output and
// exit status. An unset exit status means the program may go on, while a set one tells it to stop
// with that number. Because home and environment change together, FilePath and the environment
// must be read after the WriteFile they belong to. The tests are mostly tables of rows, with
// SCOPED_TRACE naming the row that failed.
class ResolveSettingsTest : public ::testing::Test {
 protected:
  // Tests that write no settings file still need a valid HOME with an existing config folder.
  void SetUp() override { NewHome(); }

  // Each file is written into a home of its own: QSettings keeps what it read of a
  // file, and reads it again only when its size or time has changed.
  void NewHome() {
    // Static, so the count runs on across the tests of one process. GoogleTest builds a new
    // fixture for each test, and a plain member would start again at 1 and reuse a path that
    // QSettings may remember.
    static int homes = 0;
    home = fs::absolute("homes") / std::to_string(++homes);
    // A run that was cut short may have left a folder of this number behind. Only this one folder
    // is cleared, so homes made earlier in the same test stay usable.
    fs::remove_all(home);
    fs::create_directories(home / ".config" / "snibo");
    // Replaces the previous HOME. Copies of the environment taken before this call keep pointing
    // at their older home.
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
  }

  // Writes the settings file at ~/.config/snibo/snibo.conf in a fresh home; nullopt: none.
  void WriteFile(const std::optional<std::string>& text) {
    // Done even when there is no text, so a row without a file can't see the file of the row
    // before it.
    NewHome();
    // An empty string still creates a file, of zero bytes, unlike nullopt. The temporary stream
    // closes at the end of this statement, so the text is on disk before anything reads it.
    if (text) std::ofstream(FilePath()) << *text;
  }
  void TearDown() override { fs::remove_all("homes"); }
  // Built from the current home, so the result changes with each NewHome. Keep a copy if an
  // earlier path is needed later.
  std::string FilePath() const { return (home / ".config" / "snibo" / "snibo.conf").string(); }

  static SettingsResolution Resolve(const std::vector<const char*>& options, const QProcessEnvironment& env) {
    // The first element stands where argv[0] would be, and the options under test start at the
    // second.
    QStringList arguments{QStringLiteral("snibo")};
    for (const char* option : options) arguments << QString::fromUtf8(option);
    return ResolveSettings(arguments, env);
  }

  fs::path home;
  // Starts empty rather than as a copy of the test process's environment, so an XDG_CONFIG_HOME
  // set on the machine running the tests has no effect here.
  QProcessEnvironment environment;
};

TEST_F(ResolveSettingsTest, LaterSourcesWin) {
  // The CA file must exist and be readable, or the row that names it would be refused. The path is
  // relative, and is expected back just as it was given.
  std::ofstream("ca.pem") << "certificates\n";
  const Settings build = BuildSettings();
  const std::string build_quote = build.QuoteSearchHost, build_short = build.ShortLinkHost;
  // The expected settings are filled by position: quote host, short host, long URL, batch count,
  // NoStandIns, CA file, trusted users. The literal 8 and false in many rows are the build's own
  // values, so changing those defaults means changing these rows too.
  const struct Row {
    const char* name;
    std::optional<std::string> file;
    std::vector<const char*> options;
    Settings expected;
  } rows[] = {
      {"build values", std::nullopt, {}, build},
      {"an empty file", "", {}, build},
      {"the file",
       "QuoteSearchHost=q.example:81\nShortLinkHost=[::1]:9000\nSampleLongUrl=http://x/\nBatchInFlight=3\n"
       "NoStandIns=true\n",
       {},
       {"q.example:81", "[::1]:9000", "http://x/", 3, true}},
      {"the file in its [General] group", "[General]\nShortLinkHost=s.example\n", {},
       {build_quote, "s.example", build.SampleLongUrl, 8, false}},
      {"a value with commas", "SampleLongUrl=http://x/?a=1,b=2\n", {},
       {build_quote, build_short, "http://x/?a=1,b=2", 8, false}},
      {"keys of no setting are left alone", "ApiKey=secret\nquotesearchhost=nothing\n", {}, build},
      {"the command line",
       std::nullopt,
       {"--quote-host", "localhost:1", "--short-host=127.0.0.1:2", "--long-url", "http://y/", "--no-stand-ins"},
       {"localhost:1", "127.0.0.1:2", "http://y/", 8, true}},
      {"both: the command line wins",
       "QuoteSearchHost=q.example:81\nShortLinkHost=s.example\nSampleLongUrl=http://x/\nBatchInFlight=2\n",
       {"--short-host", "t.example:3", "--long-url", "http://y/"},
       {"q.example:81", "t.example:3", "http://y/", 2, false}},
      {"--no-stand-ins over NoStandIns=false", "NoStandIns=false\n", {"--no-stand-ins"},
       {build_quote, build_short, build.SampleLongUrl, 8, true}},
      {"https hosts and a CA file",
       "QuoteSearchHost=https://q.example\n",
       {"--short-host", "https://[::1]:8443", "--ca-file", "ca.pem"},
       {"https://q.example", "https://[::1]:8443", build.SampleLongUrl, 8, false, "ca.pem"}},
      {"the last of an option given twice", std::nullopt, {"--quote-host", "a.example", "--quote-host", "b.example"},
       {"b.example", build_short, SampleLongUrlFor("b.example"), 8, false}},
      {"trusted users from the file", "TrustedLocalUsers=root, 1001\n", {},
       {build_quote, build_short, build.SampleLongUrl, 8, false, "", {0, 1001}}},
      {"--trust-local-user, once for each user, over the file's", "TrustedLocalUsers=1001\n",
       {"--trust-local-user", "root", "--trust-local-user=1002"},
       {build_quote, build_short, build.SampleLongUrl, 8, false, "", {0, 1002}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteFile(r.file);
    const SettingsResolution resolved = Resolve(r.options, environment);
    // An assertion, not an expectation: after a refusal the settings mean nothing, so the test
    // ends here and shows the error.
    ASSERT_FALSE(resolved.exit_status.has_value()) << resolved.error;
    EXPECT_EQ(resolved.error, "");
    EXPECT_EQ(resolved.output, "");
    const Settings& s = resolved.settings;
    EXPECT_EQ(s.QuoteSearchHost, r.expected.QuoteSearchHost);
    EXPECT_EQ(s.ShortLinkHost, r.expected.ShortLinkHost);
    EXPECT_EQ(s.BatchInFlight, r.expected.BatchInFlight);
    EXPECT_EQ(s.NoStandIns, r.expected.NoStandIns);
    EXPECT_EQ(s.CaFile, r.expected.CaFile);
    // User names are expected as uids: "root, 1001" gives 0 and 1001. The command line replaces
    // the file's list instead of adding to it, so 1001 in the file with root and 1002 as options
    // gives 0 and 1002.
    EXPECT_EQ(s.TrustedLocalUsers, r.expected.TrustedLocalUsers);
    // The start long URL is the chosen quotation site's love page unless one is given.
    const bool long_url_given = r.expected.SampleLongUrl != build.SampleLongUrl;
    EXPECT_EQ(s.SampleLongUrl,
              long_url_given ? r.expected.SampleLongUrl : SampleLongUrlFor(r.expected.QuoteSearchHost));
  }
}

TEST_F(ResolveSettingsTest, TheFileIsUnderXdgConfigHomeWhenItIsSet) {
  // Placed under "homes" so that TearDown removes it too. WriteFile below clears only its own
  // numbered folder and leaves this one alone.
  const fs::path config = fs::absolute("homes/xdg-config");
  fs::create_directories(config / "snibo");
  std::ofstream(config / "snibo" / "snibo.conf") << "ShortLinkHost=from-xdg.example\n";
  // Both files exist at once with different hosts, so the host that comes back tells which file
  // was read.
  WriteFile("ShortLinkHost=from-home.example\n");
  const struct Row {
    const char* name;
    // Separates a variable that is present but empty from one that is absent. Both must fall back
    // to the folder under HOME.
    std::optional<QString> xdg;
    const char* short_host;
  } rows[] = {
      {"set", QString::fromStdString(config.string()), "from-xdg.example"},
      {"empty", QString(), "from-home.example"},
      {"unset", std::nullopt, "from-home.example"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Copied for each row, so that the variable set for the first row does not reach the "unset"
    // one.
    QProcessEnvironment env = environment;
    if (r.xdg) env.insert(QStringLiteral("XDG_CONFIG_HOME"), *r.xdg);
    const SettingsResolution resolved = Resolve({}, env);
    ASSERT_FALSE(resolved.exit_status.has_value()) << resolved.error;
    EXPECT_EQ(resolved.settings.ShortLinkHost, r.short_host);
  }
  EXPECT_EQ(SettingsFilePath(environment).toStdString(), FilePath());
}

TEST_F(ResolveSettingsTest, RefusesWithOneLineAndStatusTwo) {
  // Stands in the expected texts for a path that isn't known yet, since each row gets its home
  // only when the loop calls WriteFile.
  const std::string file = "<file>";
  const struct Row {
    const char* name;
    std::optional<std::string> file;
    std::vector<const char*> options;
    std::string error;
  } rows[] = {
      {"another scheme on the command line", std::nullopt, {"--quote-host", "ftp://127.0.0.1:8701"},
       "snibo: QuoteSearchHost from --quote-host is not a host[:port]: \"ftp://127.0.0.1:8701\": only http:// or "
       "https:// may come before the host"},
      {"a CA file that is not there", std::nullopt, {"--ca-file", "/no/such/ca.pem"},
       "snibo: CaFile from --ca-file is not a readable file: \"/no/such/ca.pem\": No such file or directory"},
      {"a user nobody has", std::nullopt, {"--trust-local-user", "root", "--trust-local-user", "no-such-user-37"},
       "snibo: TrustedLocalUsers from --trust-local-user is not a list of user names or uids: "
       "\"root,no-such-user-37\": there is no user \"no-such-user-37\""},
      {"a blank value", std::nullopt, {"--short-host", ""},
       "snibo: ShortLinkHost from --short-host is not a host[:port]: \"\": it is empty"},
      {"spaces", std::nullopt, {"--short-host", "a host"},
       "snibo: ShortLinkHost from --short-host is not a host[:port]: \"a host\": it holds a blank or a control "
       "character"},
      {"a path", std::nullopt, {"--quote-host", "h/search/"},
       "snibo: QuoteSearchHost from --quote-host is not a host[:port]: \"h/search/\": it holds a path"},
      {"a bad port", std::nullopt, {"--quote-host", "h:70000"},
       "snibo: QuoteSearchHost from --quote-host is not a host[:port]: \"h:70000\": the port is not a number "
       "from 1 to 65535"},
      {"a bare IPv6 address", std::nullopt, {"--short-host", "::1"},
       "snibo: ShortLinkHost from --short-host is not a host[:port]: \"::1\": an IPv6 address goes in brackets, "
       "as [::1]:8702"},
      {"a bad host in the file", "ShortLinkHost=http://s.example/\n", {},
       "snibo: ShortLinkHost from " + file + " is not a host[:port]: \"http://s.example/\": it holds a path"},
      {"an empty host in the file", "QuoteSearchHost=\n", {},
       "snibo: QuoteSearchHost from " + file + " is not a host[:port]: \"\": it is empty"},
      {"a bad port in the file", "QuoteSearchHost=h:0\n", {},
       "snibo: QuoteSearchHost from " + file + " is not a host[:port]: \"h:0\": the port is not a number from 1 "
       "to 65535"},
      {"a file's bad host, even when the command line sets it", "QuoteSearchHost=a b\n", {"--quote-host", "ok"},
       "snibo: QuoteSearchHost from " + file + " is not a host[:port]: \"a b\": it holds a blank or a control "
       "character"},
      {"BatchInFlight 0", "BatchInFlight=0\n", {},
       "snibo: BatchInFlight from " + file + " is not a whole number from 1 to 1000000: \"0\""},
      {"BatchInFlight not a number", "BatchInFlight=many\n", {},
       "snibo: BatchInFlight from " + file + " is not a whole number from 1 to 1000000: \"many\""},
      {"NoStandIns neither", "NoStandIns=perhaps\n", {},
       "snibo: NoStandIns from " + file + " is not true or false: \"perhaps\""},
      {"an unknown option", std::nullopt, {"--api-key", "k"}, "snibo: Unknown option 'api-key'. (see snibo --help)"},
      {"an option without its value", std::nullopt, {"--long-url"},
       "snibo: Missing value after '--long-url'. (see snibo --help)"},
      {"a stray argument", std::nullopt, {"127.0.0.1:8701"},
       "snibo: unexpected argument \"127.0.0.1:8701\" (see snibo --help)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteFile(r.file);
    const SettingsResolution resolved = Resolve(r.options, environment);
    // Compared as optionals, so a resolution that wrongly goes on, with no status, fails here
    // without being dereferenced.
    EXPECT_EQ(resolved.exit_status, std::optional<int>(2));
    std::string error = r.error;
    // Must come after WriteFile, when FilePath names this row's home. Rows about the command line
    // hold no placeholder and stay as written.
    if (const std::size_t at = error.find(file); at != std::string::npos) error.replace(at, file.size(), FilePath());
    EXPECT_EQ(resolved.error, error);
    EXPECT_EQ(resolved.output, "");
  }
}

TEST_F(ResolveSettingsTest, ValuesAndFilesPastTheirSizeAreRefused) {
  // The cap is 64 << 10 = 65 536. These strings and long_url must outlive the rows, whose options
  // hold bare pointers into them.
  const std::string at_cap(64 << 10, 'u'), past_cap((64 << 10) + 1, 'u');
  const std::string long_url = "http://x/" + at_cap.substr(9);  // 65 536 bytes in all
  const struct Row {
    const char* name;
    std::optional<std::string> file;
    std::vector<const char*> options;
    std::string error;  // "": accepted; "<file>" stands for the file's path
  } rows[] = {
      {"a file value of 65 536 bytes", "SampleLongUrl=" + long_url + "\n", {}, ""},
      {"a file value of 65 537 bytes", "SampleLongUrl=" + long_url + "x\n", {},
       "snibo: SampleLongUrl from <file> is longer than 65 536 bytes"},
      {"a host past the cap in the file", "QuoteSearchHost=" + past_cap + "\n", {},
       "snibo: QuoteSearchHost from <file> is longer than 65 536 bytes"},
      {"an option of 65 536 bytes", std::nullopt, {"--long-url", long_url.c_str()}, ""},
      {"an option of 65 537 bytes", std::nullopt, {"--ca-file", past_cap.c_str()},
       "snibo: CaFile from --ca-file is longer than 65 536 bytes"},
      {"a file of 1 MiB", "SampleLongUrl=http://x/\n" + std::string((1 << 20) - 24, '#'), {}, ""},
      {"a file of 1 MiB and a byte", "SampleLongUrl=http://x/\n" + std::string((1 << 20) - 23, '#'), {},
       "snibo: the settings file <file> is larger than 1 MiB"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WriteFile(r.file);
    const SettingsResolution resolved = Resolve(r.options, environment);
    if (r.error.empty()) {
      EXPECT_EQ(resolved.exit_status, std::nullopt) << resolved.error;
      // An accepted row has no message to compare, and an empty expected error would fail the
      // status check below.
      continue;
    }
    std::string error = r.error;
    if (const std::size_t at = error.find("<file>"); at != std::string::npos) error.replace(at, 6, FilePath());
    EXPECT_EQ(resolved.exit_status, std::optional<int>(2));
    EXPECT_EQ(resolved.error, error);
  }
}

TEST_F(ResolveSettingsTest, AFileThatCannotBeReadStopsTheProgram) {
  // A folder where the file should be cannot be read as one.
  fs::create_directories(FilePath());
  // WriteFile is not called in this test, since it would move to a new home and leave the folder
  // made above behind.
  const SettingsResolution resolved = Resolve({}, environment);
  EXPECT_EQ(resolved.exit_status, std::optional<int>(2));
  EXPECT_EQ(resolved.error, "snibo: cannot read the settings file " + FilePath());
}

TEST_F(ResolveSettingsTest, HelpAndVersionPrintAndEndWithStatusZero) {
  const SettingsResolution help = Resolve({"--help"}, environment);
  EXPECT_EQ(help.exit_status, std::optional<int>(0));
  EXPECT_EQ(help.error, "");
  // Searching backwards from position 0 can match only at the start, so this checks how the text
  // begins.
  EXPECT_EQ(help.output.rfind("Usage: snibo [options]\n", 0), 0u) << help.output;
  for (const char* option : {"--quote-host <[https://]HOST[:PORT]>", "--short-host <[https://]HOST[:PORT]>",
                             "--long-url <URL>", "--ca-file <FILE>", "--no-stand-ins", "--trust-local-user <USER>",
                             "TrustedLocalUsers", "--version", "snibo.conf"}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
  // SNIBO_VERSION has to be a string literal, because the expected text is joined to it at compile
  // time.
  const SettingsResolution version = Resolve({"--version"}, environment);
  EXPECT_EQ(version.exit_status, std::optional<int>(0));
  EXPECT_EQ(version.output, "snibo " SNIBO_VERSION "\n");
}

// The real program: main resolves the settings before any window, and says so on stderr.
TEST_F(ResolveSettingsTest, TheProgramStopsBeforeTheWindow) {
  // The order matters: the path and the environment of the bad file are saved before the second
  // WriteFile moves to a home without one. The first home stays on disk until TearDown, so both
  // environments work in the loop.
  WriteFile("ShortLinkHost=s.example:99999\n");
  const std::string bad_file = FilePath();
  const QProcessEnvironment with_bad_file = environment;
  WriteFile(std::nullopt);
  // The first row shows that --version is answered even with a bad settings file. The same file
  // without that option stops the program with status 2.
  const struct Row {
    QProcessEnvironment environment;
    QStringList arguments;
    int status;
    std::string out;
    std::string err;
  } rows[] = {
      {with_bad_file, {QStringLiteral("--version")}, 0, "snibo " SNIBO_VERSION "\n", ""},
      {with_bad_file,
       {},
       2,
       "",
       "snibo: ShortLinkHost from " + bad_file +
           " is not a host[:port]: \"s.example:99999\": the port is not a number from 1 to 65535\n"},
      {environment,
       {QStringLiteral("--long-url"), QString(100'000, QLatin1Char('u'))},
       2,
       "",
       "snibo: SampleLongUrl from --long-url is longer than 65 536 bytes\n"},
      {environment,
       {QStringLiteral("--quote-host"), QStringLiteral("h:1/")},
       2,
       "",
       "snibo: QuoteSearchHost from --quote-host is not a host[:port]: \"h:1/\": it holds a path\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.arguments.join(QLatin1Char(' ')).toStdString());
    QProcess program;
    QProcessEnvironment env = r.environment;
    // No display: the program must not need one to get this far.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("none-such"));
    // The child gets this environment instead of inheriting the test's, so it reads the settings
    // under the row's HOME.
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(SNIBO_PROGRAM), r.arguments);
    // Waits without a time limit, and is false if the program could not be started at all.
    ASSERT_TRUE(program.waitForFinished(-1));
    // Qt aborts when it cannot load its platform plugin, which would show as a crash. A normal
    // exit therefore means that the program ended before it set up its windows.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), r.status);
    EXPECT_EQ(program.readAllStandardOutput().toStdString(), r.out);
    // The whole of stderr must match, so a stray warning fails the row too. The line ends in a
    // newline here, while the error from ResolveSettings has none.
    EXPECT_EQ(program.readAllStandardError().toStdString(), r.err);
  }
}

}  // namespace
}  // namespace snibo
