#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace snibo::short_service {

// Why a --database or --copy-to URL is refused, or nothing when libpq reads it and
// it holds no password. A password on the command line is readable by every user
// of the machine (ps, /proc/PID/cmdline) for as long as the service runs, so one in
// the URL's user part or its password= parameter is refused, with the ways libpq
// takes one instead (a password file, PGPASSWORD, a service file). The message
// never holds the URL's text: libpq's own reasons for a URL it cannot read quote
// the URL, and their quotes are left out (MaskQuoted).
std::optional<std::string> DatabaseUrlProblem(std::string_view url);

// The message with everything between double quotes replaced by "...": what libpq
// quotes of a connection string may be its password.
std::string MaskQuoted(std::string_view message);

}  // namespace snibo::short_service
