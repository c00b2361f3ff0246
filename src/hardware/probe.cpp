#include <array>
#include <utility>

#include "base/text.hpp"
#include "hardware/hardware.hpp"
#include "hardware/powershell_queries.hpp"

namespace kelvane::hardware {
namespace {

// Lower-cases by the Unicode rules as far as the ASCII pieces below can tell:
// every piece is ASCII, and the only characters outside ASCII whose lower
// case holds ASCII letters are U+212A KELVIN SIGN (k) and U+0130 (i + U+0307).
std::string lower_for_matching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    if (cp == 0x212A) {
      out.push_back('k');
    } else if (cp == 0x0130) {
      out.push_back('i');
      append_utf8(out, 0x0307);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// The server prints its whole configuration at every start, and that line
// names HIP_VISIBLE_DEVICES, CUDA_VISIBLE_DEVICES and OLLAMA_VULKAN on every
// machine: it says nothing about the backend it then selects.
constexpr std::string_view k_config_line_marker = "msg=\"server config\"";

std::string without_config_lines(std::string_view log) {
  std::string out;
  out.reserve(log.size());
  std::size_t start = 0;
  while (start <= log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string_view::npos) end = log.size();
    const std::string_view line = log.substr(start, end - start);
    if (line.find(k_config_line_marker) == std::string_view::npos) {
      out.append(line);
      out.push_back('\n');
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> normalize_backend(std::string_view log) {
  const std::string text = lower_for_matching(without_config_lines(utf8_lossy(log)));
  // When several names appear, the first entry of this table wins, wherever
  // in the log each name turns up.
  static const std::array<std::pair<std::vector<std::string_view>, std::string_view>, 5> k_tests = {{
      {{"vulkan"}, "Vulkan"},
      {{"rocm", "hip", "gfx"}, "ROCm/HIP"},
      {{"cuda"}, "CUDA"},
      {{"metal"}, "Metal"},
      {{"cpu"}, "CPU"},
  }};
  for (const auto& [pieces, name] : k_tests) {
    for (std::string_view piece : pieces) {
      if (text.find(piece) != std::string::npos) return std::string(name);
    }
  }
  return std::nullopt;
}

Task<HardwareInfo> probe_hardware() { co_return co_await probe_with_powershell(); }

}  // namespace kelvane::hardware
