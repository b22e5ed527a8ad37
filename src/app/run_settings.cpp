/*
 * Turns the command line and the settings file into one Settings value, or into texts and an exit
 * status for main to act on. ResolveSettings parses the options first, so help, version and a bad
 * option return before the file is touched. It then lays the file's values, and after them the
 * options' values, over BuildSettings, passing texts through CheckedValue and ApplySetting. A
 * SettingError thrown on the way becomes exit status 2 in one catch. It needs no application
 * object, so it can run before one exists.
 */
#include "app/run_settings.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QSettings>

#include <string_view>

namespace snibo {

namespace {

// The file is asked for these keys alone, so a key of another name in it is passed over without an
// error. Values are applied in this order, so of two that do not fit, the one listed first is
// reported.
constexpr const char* kSettingNames[] = {"QuoteSearchHost", "ShortLinkHost", "SampleLongUrl", "BatchInFlight",
                                         "NoStandIns", "CaFile", "TrustedLocalUsers"};

std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

// The most a settings file and one value of a setting may hold: more is no setting
// anybody wrote, and a window would choke on it.
constexpr qint64 kMaxFileBytes = qint64{1} << 20;
// 64 << 10 is 65 536, the number that CheckedValue's message spells out, so the two must change
// together. A value of exactly that size still passes.
constexpr std::size_t kMaxValueBytes = std::size_t{64} << 10;

// A value of a setting, unless it is longer than kMaxValueBytes.
std::string CheckedValue(std::string value, std::string_view name, std::string_view source) {
  if (value.size() > kMaxValueBytes) {
    throw SettingError("snibo: " + std::string(name) + " from " + std::string(source) +
                       " is longer than 65 536 bytes");
  }
  return value;
}

// An INI value with unquoted commas comes back from QSettings as a list.
QString IniText(const QVariant& value) {
  // TrustedLocalUsers=root,www-data arrives as a list of two and leaves as "root,www-data";
  // toString on a list of two would give an empty text.
  if (value.userType() == QMetaType::QStringList) return value.toStringList().join(QLatin1Char(','));
  return value.toString();
}

// The settings in this result are default-built, so a caller must look at exit_status before using
// them.
SettingsResolution Exit(int status, std::string error, std::string output = {}) {
  return {.settings = {}, .exit_status = status, .output = std::move(output), .error = std::move(error)};
}

}  // namespace

QString SettingsFilePath(const QProcessEnvironment& environment) {
  QString config = environment.value(QStringLiteral("XDG_CONFIG_HOME"));
  // An unset variable reads as an empty string, so unset and empty both end here. HOME=/home/a
  // gives /home/a/.config/snibo/snibo.conf.
  if (config.isEmpty()) config = environment.value(QStringLiteral("HOME")) + QStringLiteral("/.config");
  return config + QStringLiteral("/snibo/snibo.conf");
}

SettingsResolution ResolveSettings(const QStringList& arguments, const QProcessEnvironment& environment) {
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Harvests quotations for a keyword and shortens links. Settings come from the build, then from "
      "$XDG_CONFIG_HOME/snibo/snibo.conf (keys QuoteSearchHost, ShortLinkHost, SampleLongUrl, "
      "BatchInFlight, NoStandIns, CaFile, TrustedLocalUsers), then from these options. Nothing is sent to "
      "a port of this machine where another user listens, unless that user is trusted."));
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Shows this help."));
  const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Shows the version."));
  const QCommandLineOption quote_host(QStringLiteral("quote-host"),
                                      QStringLiteral("The quotation site (QuoteSearchHost)."),
                                      QStringLiteral("[https://]HOST[:PORT]"));
  const QCommandLineOption short_host(QStringLiteral("short-host"),
                                      QStringLiteral("The shortening service (ShortLinkHost)."),
                                      QStringLiteral("[https://]HOST[:PORT]"));
  const QCommandLineOption long_url(QStringLiteral("long-url"),
                                    QStringLiteral("The long URL offered at start (SampleLongUrl)."),
                                    QStringLiteral("URL"));
  const QCommandLineOption no_stand_ins(
      QStringLiteral("no-stand-ins"),
      QStringLiteral("Starts no stand-in service for a host on this machine (NoStandIns=true)."));
  const QCommandLineOption ca_file(
      QStringLiteral("ca-file"),
      QStringLiteral("PEM certificates trusted for https besides the system's (CaFile)."), QStringLiteral("FILE"));
  const QCommandLineOption trust_local_user(
      QStringLiteral("trust-local-user"),
      QStringLiteral("Takes this local user's listening ports as your own, so that requests may go there (a proxy "
                     "that root or www-data runs). A name or uid; give it once for each user. Replaces the "
                     "settings file's TrustedLocalUsers."),
      QStringLiteral("USER"));
  parser.addOptions({help, version, quote_host, short_host, long_url, no_stand_ins, ca_file, trust_local_user});
  // parse leaves errors to the caller, where process would print them and end the program itself.
  if (!parser.parse(arguments)) return Exit(2, "snibo: " + Utf8(parser.errorText()) + " (see snibo --help)");
  if (!parser.positionalArguments().isEmpty()) {
    return Exit(2, "snibo: unexpected argument \"" + Utf8(parser.positionalArguments().constFirst()) +
                       "\" (see snibo --help)");
  }
  if (parser.isSet(help)) {
    // The parser names the program by QCoreApplication, which does not exist yet.
    QString text = parser.helpText();
    text.replace(QStringLiteral("<executable_name>"), QStringLiteral("snibo"));
    return Exit(0, {}, Utf8(text));
  }
  if (parser.isSet(version)) return Exit(0, {}, "snibo " SNIBO_VERSION "\n");

  SettingsResolution resolution;
  Settings& settings = resolution.settings;
  // `settings` refers into `resolution`, so everything applied below lands in the value returned
  // at the end.
  settings = BuildSettings();
  bool long_url_set = false;
  try {
    const QString path = SettingsFilePath(environment);
    const QFileInfo file(path);
    // A missing file is no error: the build's values stand. A folder of that name is one.
    if (file.exists()) {
      if (!file.isFile() || !file.isReadable()) {
        return Exit(2, "snibo: cannot read the settings file " + Utf8(path));
      }
      // QSettings reads the file when it is constructed, so the size has to be checked before
      // that.
      if (file.size() > kMaxFileBytes) {
        return Exit(2, "snibo: the settings file " + Utf8(path) + " is larger than 1 MiB");
      }
      const QSettings ini(path, QSettings::IniFormat);
      if (ini.status() != QSettings::NoError) {
        return Exit(2, "snibo: the settings file " + Utf8(path) + " is not in INI format");
      }
      for (const char* name : kSettingNames) {
        const QString key = QString::fromLatin1(name);
        if (!ini.contains(key)) continue;
        ApplySetting(settings, name, CheckedValue(Utf8(IniText(ini.value(key))), name, Utf8(path)), Utf8(path));
        // Being named in the file is what counts, even with the build's own value: the URL then no
        // longer follows the host.
        if (key == QLatin1String("SampleLongUrl")) long_url_set = true;
      }
    }
    const struct {
      const QCommandLineOption& option;
      const char* setting;
    } given[] = {{quote_host, "QuoteSearchHost"},
                 {short_host, "ShortLinkHost"},
                 {long_url, "SampleLongUrl"},
                 {ca_file, "CaFile"}};
    for (const auto& [option, setting] : given) {
      if (!parser.isSet(option)) continue;
      const std::string source = "--" + Utf8(option.names().constFirst());
      // For an option given twice, value gives the last one. The source text is built from the
      // option's first name, "--quote-host" for example, so that an error names what the user
      // typed.
      ApplySetting(settings, setting, CheckedValue(Utf8(parser.value(option)), setting, source), source);
      if (option.names() == long_url.names()) long_url_set = true;
    }
    // The option can only switch this on; a true from the file cannot be undone on the command
    // line.
    if (parser.isSet(no_stand_ins)) settings.NoStandIns = true;
    if (parser.isSet(trust_local_user)) {
      // Each option names one user; together they are the list.
      const std::string source = "--trust-local-user";
      // Giving root and then www-data makes "root,www-data". The size limit holds for the joined
      // text, not for each name.
      const std::string users = Utf8(parser.values(trust_local_user).join(QLatin1Char(',')));
      ApplySetting(settings, "TrustedLocalUsers", CheckedValue(users, "TrustedLocalUsers", source), source);
    }
  } catch (const SettingError& error) {
    return Exit(2, error.what());
  }
  // The bare names are the build's values, those behind `settings.` the resolved ones. This must
  // come after both sources, since either may have changed the host.
  if (!long_url_set && SampleLongUrl == SampleLongUrlFor(QuoteSearchHost)) {
    settings.SampleLongUrl = SampleLongUrlFor(settings.QuoteSearchHost);
  }
  return resolution;
}

}  // namespace snibo
