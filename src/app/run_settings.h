#pragma once

#include <QProcessEnvironment>
#include <QStringList>

#include <optional>
#include <string>

#include "settings.h"

namespace snibo {

// The settings file: $XDG_CONFIG_HOME/snibo/snibo.conf, or ~/.config/snibo/snibo.conf
// when XDG_CONFIG_HOME is unset or empty (HOME from `environment`).
QString SettingsFilePath(const QProcessEnvironment& environment);

// What main does with its command line before any window: run on with `settings`,
// or print `output` (to stdout) and `error` (one line, to stderr) and exit with
// `exit_status`.
struct SettingsResolution {
  Settings settings;
  std::optional<int> exit_status;
  std::string output;
  std::string error;
};

// Resolves the settings from the build's values, the settings file (read with
// QSettings in INI format, keys named as the Settings fields; never written) and the
// command line `arguments` (program name first):
//   --quote-host [https://]HOST[:PORT]  --short-host [https://]HOST[:PORT]
//   --long-url URL  --ca-file FILE  --no-stand-ins  --trust-local-user USER (once for
//   each user; together they replace the file's TrustedLocalUsers)  --help (exit 0)
//   --version (exit 0)
// later sources winning. While SampleLongUrl is set nowhere and the build's value is
// the quotation site's love page, it follows the chosen QuoteSearchHost. A value that
// does not fit, a file that cannot be read or is larger than 1 MiB, a value longer
// than 65 536 bytes and an unknown option give exit status 2 with a line naming the
// setting (or file) and its source.
SettingsResolution ResolveSettings(const QStringList& arguments, const QProcessEnvironment& environment);

}  // namespace snibo
