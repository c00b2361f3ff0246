#pragma once
// Time stamps in the forms the Ollama server writes them.

#include <chrono>
#include <cstdint>
#include <string>

namespace sim {

using Clock = std::chrono::system_clock;

// RFC 3339 with up to nine fraction digits, trailing zeros trimmed: UTC ends
// in "Z", local time in the local offset ("+01:00"; "Z" when it is 0).
std::string rfc3339(Clock::time_point t, bool utc);
// The same for a moment given in Unix seconds, for dates past what a
// nanosecond time_point holds (keep_alive "forever" lies in year 2318).
std::string rfc3339_at(std::int64_t unix_seconds, long nanos, bool utc);

// "Mon, 02 Jan 2006 15:04:05 GMT", the HTTP Date header.
std::string http_date(Clock::time_point t);

// "2006/01/02 - 15:04:05" in local time, the stamp of a request log line.
std::string gin_time(Clock::time_point t);

// "2006-01-02T15:04:05.000+01:00", the time of a leveled log line.
std::string slog_time(Clock::time_point t);

}  // namespace sim
