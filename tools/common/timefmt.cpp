/*
 * Formats clock readings as the time stamps the server writes. Every formatter breaks its moment
 * into calendar fields through split_at. For local time, split_at shifts the Unix seconds by the
 * local offset and converts the shifted value as UTC, keeping the offset so offset_text can append
 * it. http_date always asks for UTC; the log stamps ask for local time.
 */
#include "timefmt.hpp"

#include <cstdio>
#include <cstdlib>

#include "os.hpp"

namespace sim {

namespace {

struct Split {
  std::tm tm;
  long nanos;
  long offset;
};

// Adding the offset before utc_tm yields local wall-clock fields. For example, secs 0 with offset
// 3600 gives 01:00 on 1970-01-01, and the 3600 stays in the result for the suffix.
Split split_at(std::int64_t secs, long nanos, bool utc) {
  auto tt = static_cast<std::time_t>(secs);
  long offset = utc ? 0 : utc_offset_seconds(tt);
  return Split{utc_tm(tt + offset), nanos, offset};
}

Split split(Clock::time_point t, bool utc) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long nanos = static_cast<long>(ns % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  return split_at(secs, nanos, utc);
}

// Seconds within the offset are dropped. For -19800, a is 19800, which gives 5 hours and 30
// minutes, so the text is "-05:30".
std::string offset_text(long offset) {
  if (offset == 0) return "Z";
  char buf[32];
  long a = std::labs(offset);
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return buf;
}

}  // namespace

std::string rfc3339(Clock::time_point t, bool utc) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long nanos = static_cast<long>(ns % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  return rfc3339_at(secs, nanos, utc);
}

std::string rfc3339_at(std::int64_t unix_seconds, long nanos, bool utc) {
  Split s = split_at(unix_seconds, nanos, utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  std::string out = buf;
  // Whole seconds get no fraction at all. 500000000 ns prints as ".500000000" and is trimmed to
  // ".5".
  if (s.nanos) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", s.nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + offset_text(s.offset);
}

std::string http_date(Clock::time_point t) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // UTC is forced so the fixed "GMT" suffix is true; tm_wday and tm_mon, both zero-based, index
  // the name tables directly.
  Split s = split(t, true);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[s.tm.tm_wday], s.tm.tm_mday,
                months[s.tm.tm_mon], s.tm.tm_year + 1900, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  return buf;
}

std::string gin_time(Clock::time_point t) {
  Split s = split(t, false);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d - %02d:%02d:%02d", s.tm.tm_year + 1900, s.tm.tm_mon + 1, s.tm.tm_mday,
                s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
  return buf;
}

std::string slog_time(Clock::time_point t) {
  Split s = split(t, false);
  char buf[64];
  // Milliseconds are truncated, not rounded: 999999999 ns prints as ".999".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec, s.nanos / 1000000);
  std::string off = offset_text(s.offset);
  return buf + (off == "Z" ? std::string("Z") : off);
}

}  // namespace sim
