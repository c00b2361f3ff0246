/*
 * Parses a Content-Type value by hand as a type, "/", a subtype and optional parameters, then
 * checks the lowercased type and subtype for JSON. Every helper advances the same index through
 * the string, so the steps must run in this order: blanks, type token, slash, subtype token, then
 * parameters from where the subtype ended.
 */
#include "http/server_media_type.hpp"

#include <cstddef>
#include <string>

namespace kelvane::http::detail {
namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A token at `i`; empty when none starts there.
std::string_view token(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && is_tchar(s[i])) ++i;
  return s.substr(start, i - start);
}

void skip_blanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// name=value parameters after the subtype, the value a token or a quoted string.
bool parameters_ok(std::string_view s, std::size_t i) {
  for (;;) {
    skip_blanks(s, i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skip_blanks(s, i);
    // A trailing ";" with nothing after it is accepted.
    if (i == s.size()) return true;
    if (token(s, i).empty()) return false;
    if (i == s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash skips the character after it, so an escaped quote does not end the string; a
        // backslash at the very end pushes i past the end, and the check after the loop refuses
        // that.
        if (s[i] == '\\') ++i;
        ++i;
      }
      if (i >= s.size()) return false;
      ++i;
    } else if (token(s, i).empty()) {
      return false;
    }
  }
}

}  // namespace

bool is_json_media_type(std::string_view value) {
  // Header text must be visible ASCII, blanks and tabs.
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  std::size_t i = 0;
  skip_blanks(value, i);
  // Both the type and the subtype are lowercased before comparison, so "Application/JSON" matches.
  const std::string type = lower(token(value, i));
  if (type.empty() || i == value.size() || value[i] != '/') return false;
  ++i;
  const std::string subtype = lower(token(value, i));
  if (subtype.empty() || !parameters_ok(value, i)) return false;
  if (type != "application") return false;
  if (subtype == "json") return true;
  // A structured-syntax suffix: the part after the last "+".
  const std::size_t plus = subtype.rfind('+');
  // The check plus > 0 refuses a bare "+json"; "vnd.api+json" is accepted, and "json+xml" is not.
  return plus != std::string::npos && plus > 0 && subtype.compare(plus + 1, std::string::npos, "json") == 0;
}

}  // namespace kelvane::http::detail
