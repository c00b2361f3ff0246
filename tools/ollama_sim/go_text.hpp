#pragma once
// Texts in the shapes Go's standard library gives them: JSON as encoding/json
// writes it, durations as time.Duration prints them, byte sizes as the
// server's log does.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

// Compact JSON with "<", ">", "&", U+2028 and U+2029 escaped as Go does; keys in
// the order given (the server writes struct fields in declaration order).
std::string go_json(const nlohmann::ordered_json& value);

// "3.6217143s", "512.3µs", "12ms": time.Duration's String.
std::string go_duration(std::int64_t ns);

// "5.7 GiB", "768.0 MiB": the server's format.HumanBytes2.
std::string human_bytes(std::uint64_t bytes);

// A Go duration text ("5m", "1h30m", "-1s", "300ms") or none when malformed.
std::optional<std::int64_t> parse_go_duration(const std::string& text);

}  // namespace sim
