/*
 * Formats values in the shapes the real server writes them. server_json escapes HTML-sensitive
 * characters in compact ordered JSON. duration_text and parse_duration_text convert between
 * nanoseconds and unit-suffixed text, and human_bytes scales byte counts to binary units.
 */
#include "server_text.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace sim {

std::string server_json(const nlohmann::ordered_json& value) {
  // An indent of -1 gives compact output, and the replace handler substitutes U+FFFD for invalid
  // UTF-8 instead of throwing.
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  // These characters can only stand inside strings in a JSON text, so a plain
  // pass over the bytes is enough.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// A number with at most `decimals` fraction digits, trailing zeros dropped.
std::string trimmed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  // Zeros are trimmed only after a decimal point, so 100 at 0 decimals stays "100", while 1.500
  // becomes "1.5" and 2.000 becomes "2".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

}  // namespace

std::string duration_text(std::int64_t ns) {
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  double a = std::fabs(double(ns));
  // Each branch picks the largest unit under which the value is at least 1. For example, 1500 ns
  // gives 1.5µs, 12000000 ns gives 12ms, and 3621714300 ns gives 3.6217143s.
  if (a < 1e3) return sign + trimmed(a, 0) + "ns";
  if (a < 1e6) return sign + trimmed(a / 1e3, 3) + "\xc2\xb5s";
  if (a < 1e9) return sign + trimmed(a / 1e6, 6) + "ms";
  double secs = a / 1e9;
  if (secs < 60) return sign + trimmed(secs, 9) + "s";
  // From one minute up, whole seconds split into hours and minutes. For example, 3723.5e9 ns gives
  // 1h2m3.5s, and 90e9 ns gives 1m30s; hours are dropped when zero, but minutes never are.
  long long whole = static_cast<long long>(secs);
  double frac = secs - double(whole);
  long long h = whole / 3600, m = (whole / 60) % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  out += std::to_string(m) + "m" + trimmed(double(whole % 60) + frac, 9) + "s";
  return out;
}

std::string human_bytes(std::uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = double(bytes);
  int u = 0;
  // Scaling stops at TiB. For example, 1023 gives "1023 B" and 1536 gives "1.5 KiB".
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  else std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::optional<std::int64_t> parse_duration_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  // Only a bare zero may omit its unit; any other number without a unit fails below.
  if (text.substr(i) == "0") return 0;
  double total = 0;
  bool any = false;
  while (i < text.size()) {
    char* end = nullptr;
    double v = std::strtod(text.c_str() + i, &end);
    std::size_t used = static_cast<std::size_t>(end - (text.c_str() + i));
    if (used == 0) return std::nullopt;
    i += used;
    std::size_t u = i;
    while (u < text.size() && !(std::isdigit(static_cast<unsigned char>(text[u])) || text[u] == '.')) ++u;
    std::string unit = text.substr(i, u - i);
    i = u;
    double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xc2\xb5s") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return std::nullopt;
    total += v * scale;
    any = true;
  }
  if (!any) return std::nullopt;
  return static_cast<std::int64_t>(negative ? -total : total);
}

}  // namespace sim
