#pragma once

// What a test reads from the key form's pages.

#include <cstddef>
#include <string>
#include <string_view>

namespace snibo {

// The token in a page's form, or "" when it has no form.
inline std::string FormToken(std::string_view page) {
  const std::string_view before = "name=\"token\" value=\"";
  const std::size_t at = page.find(before);
  if (at == std::string_view::npos) return "";
  return std::string(page.substr(at + before.size(), page.find('"', at + before.size()) - at - before.size()));
}

// The Cookie header that carries back the cookie a page's Set-Cookie value sets
// (its first name=value), which the page's form must be posted with.
inline std::string FormCookie(std::string_view set_cookie) {
  return "Cookie: " + std::string(set_cookie.substr(0, set_cookie.find(';')));
}

// The key on the page that shows a new one, or "".
inline std::string ShownKey(std::string_view page) {
  const std::string_view before = "<code id=\"key\">";
  const std::size_t at = page.find(before);
  return at == std::string_view::npos ? "" : std::string(page.substr(at + before.size(), 64));
}

}  // namespace snibo
