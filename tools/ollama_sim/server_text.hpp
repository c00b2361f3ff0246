#pragma once
// Texts in the shapes the real server writes them: its JSON, its durations and
// its byte sizes.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

// Compact JSON with "<", ">", "&", U+2028 and U+2029 escaped as \u sequences;
// keys in the order given (the real server writes its fields in a fixed order).
std::string server_json(const nlohmann::ordered_json& value);

// "3.6217143s", "512.3µs", "12ms", "1h2m3s": the unit follows the size.
std::string duration_text(std::int64_t ns);

// "5.7 GiB", "768.0 MiB": binary units, one decimal.
std::string human_bytes(std::uint64_t bytes);

// A duration text ("5m", "1h30m", "-1s", "300ms") in nanoseconds, or none
// when malformed.
std::optional<std::int64_t> parse_duration_text(const std::string& text);

}  // namespace sim
