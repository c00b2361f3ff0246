/*
 * Table tests for the two parsers behind the hardware probe: normalize_backend names a backend
 * from server log text, and parse_vram_answer reads the byte count of GPU memory.
 */
#include <gtest/gtest.h>

#include "hardware/hardware.hpp"
#include "hardware/powershell_queries.hpp"

namespace kelvane::hardware {
namespace {

TEST(NormalizeBackend, TestOrderDecidesNotPosition) {
  struct Row {
    const char* name;
    std::string log;
    std::optional<std::string> want;
  };
  // Matching ignores case and position. Vulkan is tested before CUDA and CUDA before CPU, so "cuda
  // ... vulkan" gives Vulkan. A bare "hip" or "gfx" gives ROCm/HIP even inside a word. Each line
  // holding msg="server config" is dropped whole before matching, whatever its line end, while
  // other lines that mention the config stay.
  const Row rows[] = {
      {"upper-case CUDA", "CUDA", "CUDA"},
      {"gfx number", "found gfx1030", "ROCm/HIP"},
      {"vulkan wins over cuda after it", "load_backend: cuda\n...\nggml_vulkan: Found 1 Vulkan devices", "Vulkan"},
      {"cuda before vulkan in text", "vulkan\ncuda", "Vulkan"},
      {"hip inside chip", "a chip on a ship", "ROCm/HIP"},
      {"cuda and cpu", "cpu fallback, cuda device", "CUDA"},
      {"metal", "using METAL", "Metal"},
      {"cpu only", "inference compute id=cpu", "CPU"},
      {"kelvin sign lower-cases to k", "VUL\xE2\x84\xAA" "AN", "Vulkan"},
      {"nothing", "listening on 127.0.0.1:11434", std::nullopt},
      {"empty", "", std::nullopt},
      {"server config line says nothing",
       "time=x level=INFO source=routes.go:1331 msg=\"server config\" env=\"map[CUDA_VISIBLE_DEVICES: "
       "HIP_VISIBLE_DEVICES: OLLAMA_VULKAN:false]\"\n"
       "time=x level=INFO msg=\"inference compute\" id=GPU-1 library=CUDA compute=8.6",
       "CUDA"},
      {"only the config line", "msg=\"server config\" env=\"map[HIP_VISIBLE_DEVICES: OLLAMA_VULKAN:false]\"",
       std::nullopt},
      {"config line among Windows line ends",
       "msg=\"server config\" env=\"map[HIP_VISIBLE_DEVICES: OLLAMA_VULKAN:false]\"\r\n"
       "load_backend: loaded CPU backend from ggml-cpu-icelake.dll\r\n",
       "CPU"},
      {"config line last, without a line end", "library=cpu\nmsg=\"server config\" env=\"map[CUDA_VISIBLE_DEVICES:]\"",
       "CPU"},
      {"every config line goes, not only the first",
       "msg=\"server config\" env=\"map[HIP_VISIBLE_DEVICES:]\"\nok\nmsg=\"server config\" env=\"map[OLLAMA_VULKAN:false]\"",
       std::nullopt},
      {"other lines that talk of the config stay", "reading server config: vulkan requested", "Vulkan"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // nullopt means no backend was recognised, as for empty text.
    EXPECT_EQ(normalize_backend(row.log), row.want);
  }
}

TEST(VramAnswer, DigitsWithOptionalPlusOnly) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // Surrounding blanks and line ends are trimmed, and one leading plus is allowed. The rest must
  // be decimal digits that fit in 64 bits: the largest 64-bit value parses, and one more gives
  // nullopt. A minus, a lone plus, a decimal point, inner breaks or blanks, and a hex prefix also
  // give nullopt.
  const Row rows[] = {
      {"17163091968", 17163091968ULL},
      {"+8589934592", 8589934592ULL},
      {"  8589934592 \r\n", 8589934592ULL},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"8.5", std::nullopt},
      {"1\n2", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_vram_answer(row.text), row.want);
  }
}

}  // namespace
}  // namespace kelvane::hardware
