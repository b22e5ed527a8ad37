/*
 * Checks a connection URL before use by having libpq parse it without connecting, then looks
 * through the parsed options for a password. A parse error goes through the masking function
 * before it joins the reply, so quoted parts of the URL stay out of it.
 */
#include "database_url.h"

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace snibo::short_service {

// One flag flips at each double quote: bad "abc" x becomes bad "..." x. Line ends outside quotes
// turn into blanks, and trailing blanks are trimmed, since libpq ends its messages with a line
// end.
std::string MaskQuoted(std::string_view message) {
  std::string masked;
  bool inside = false;
  for (const char c : message) {
    if (c == '"') {
      masked += inside ? "...\"" : "\"";
      inside = !inside;
    } else if (c == '\n') {
      if (!inside) masked += ' ';
    } else if (!inside) {
      masked += c;
    }
  }
  // A quote left open hides the rest.
  if (inside) masked += "...\"";
  while (!masked.empty() && masked.back() == ' ') masked.pop_back();
  return masked;
}

std::optional<std::string> DatabaseUrlProblem(std::string_view url) {
  const std::string text(url);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  const std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> owned(options, &PQconninfoFree);
  // error stays null when libpq runs out of memory; PQfreemem accepts null.
  if (options == nullptr) {
    std::string why = error ? MaskQuoted(error) : "out of memory";
    PQfreemem(error);
    return "not a connection URL that libpq can read (" + why + ")";
  }
  // The array ends at a null keyword. PQconninfoParse fills in no defaults, so a PGPASSWORD in the
  // environment does not trip this check.
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val != nullptr && *option->val != '\0') {
      return "the URL holds a password, which every user of this machine could read on the command line (ps, "
             "/proc/PID/cmdline); leave it out and give it the way libpq reads one: a password file (~/.pgpass, "
             "or the file that PGPASSFILE names), the PGPASSWORD environment variable, or a connection service "
             "file (service=NAME in the URL, from ~/.pg_service.conf or PGSERVICEFILE)";
    }
  }
  return std::nullopt;
}

}  // namespace snibo::short_service
