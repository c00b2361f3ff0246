// The two lookups over model-server replies. The show replies are read from
// their JSON text, so the number kinds come from the real reader: 8192.0 and
// -0 must reach the lookup as something other than a non-negative integer.

#include "ollama/lookup.hpp"

#include <gtest/gtest.h>

namespace kelvane::ollama {
namespace {

// Wraps the given JSON text as the model_info value of a show body and reads it with read_reply,
// so each number keeps the kind the reader gave it; model_info `{}` becomes the body
// `{"model_info":{}}`. A reader error records a non-fatal failure and yields a default
// ShowResponse, so the remaining rows still run.
ShowResponse show_with(const std::string& model_info) {
  Result<ShowResponse> show = read_reply<ShowResponse>(R"({"model_info":)" + model_info + "}");
  EXPECT_TRUE(show.ok()) << show.error();
  return show ? std::move(*show) : ShowResponse{};
}

// Each row gives the whole model_info and the expected result. Together the rows show the rule:
// among keys that end exactly in ".context_length", case included, the first in byte order
// decides. It yields a value only when it was read as an integer from 0 to 2^64-1. Any other kind,
// even -0 or 8192.0, gives nothing rather than falling through to a later key.
TEST(NativeContextLength, TheFirstQualifyingKeyDecides) {
  struct Row {
    const char* name;
    std::string model_info;
    std::optional<std::uint64_t> want;
  };
  // Byte order traced: in the "upper case" row 'Z' (0x5A) sorts before 'a' (0x61), so the null
  // decides. In the "above ASCII" row the key's first byte is above 'z', so z's 4096 decides.
  const Row rows[] = {
      {"integer", R"({"qwen3.context_length":8192})", 8192},
      {"fraction", R"({"qwen3.context_length":8192.0})", std::nullopt},
      {"exponent", R"({"qwen3.context_length":8192e0})", std::nullopt},
      {"digits in a string", R"({"qwen3.context_length":"8192"})", std::nullopt},
      {"negative", R"({"qwen3.context_length":-1})", std::nullopt},
      {"minus zero", R"({"qwen3.context_length":-0})", std::nullopt},
      {"null", R"({"qwen3.context_length":null})", std::nullopt},
      {"list", R"({"qwen3.context_length":[8192]})", std::nullopt},
      {"object", R"({"qwen3.context_length":{"n":8192}})", std::nullopt},
      {"largest u64 in full", R"({"qwen3.context_length":18446744073709551615})", 18446744073709551615ULL},
      {"one above u64", R"({"qwen3.context_length":18446744073709551616})", std::nullopt},
      {"zero", R"({"qwen3.context_length":0})", 0},
      {"earlier key in byte order wins, even when unusable",
       R"({"b.context_length":8192,"a.context_length":"8192"})", std::nullopt},
      {"upper case sorts before lower case", R"({"a.context_length":8192,"Z.context_length":null})",
       std::nullopt},
      {"bytes above ASCII sort last", R"({"\u00e9.context_length":null,"z.context_length":4096})", 4096},
      {"non-qualifying keys are skipped", R"({"a.block_count":36,"general.name":"x","qwen3.context_length":40960})",
       40960},
      {"key without the dot", R"({"context_length":8192})", std::nullopt},
      {"the suffix alone", R"({".context_length":8192})", 8192},
      {"case matters", R"({"general.Context_Length":8192})", std::nullopt},
      {"suffix not at the end", R"({"qwen3.context_length.max":8192})", std::nullopt},
      {"empty", R"({})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(native_context_length(show_with(row.model_info)), row.want);
  }
  // A record that was never read has an empty model_info and gives nothing.
  EXPECT_EQ(native_context_length(ShowResponse{}), std::nullopt);
}

// The rows show that an entry counts when its name begins with the tag's text before the first
// colon, and that list order alone decides. "a:b:c" cuts to "a", which "ab:2" begins with, and an
// empty or colon-first tag cuts to nothing and so matches the first entry.
TEST(FindRunningModel, ExactTagOrBaseNameFirstMatchWins) {
  struct Row {
    const char* name;
    std::string tag;
    std::vector<std::string> running;
    std::optional<std::size_t> want;  // index into `running`
  };
  const Row rows[] = {
      {"an earlier base-name match beats a later exact one", "qwen3:8b", {"qwen3:14b", "qwen3:8b"}, 0},
      {"base name matches another tag", "qwen3:8b", {"qwen3:latest"}, 0},
      {"exact match after a stranger", "qwen3:8b", {"llama3.1:8b", "qwen3:8b"}, 1},
      {"tag without a colon is its own base", "qwen3", {"qwen3-coder:30b", "qwen3:8b"}, 0},
      {"tag without a colon, other order", "qwen3", {"qwen3:8b", "qwen3-coder:30b"}, 0},
      {"base name is cut at the first colon", "a:b:c", {"x:1", "ab:2"}, 1},
      {"empty tag matches the first entry", "", {"llama3.1:8b", "qwen3:8b"}, 0},
      {"leading colon matches the first entry", ":8b", {"llama3.1:8b", "qwen3:8b"}, 0},
      {"names are compared byte for byte", "qwen3:8b", {"Qwen3:8b"}, std::nullopt},
      {"an entry shorter than the base", "qwen3.5:9b", {"qwen3"}, std::nullopt},
      {"nothing running", "qwen3:8b", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<PsModel> models;
    // Sizes 1000+i and 500+i mark each entry's index, so the fields checked below show which entry
    // came back.
    for (std::size_t i = 0; i < row.running.size(); ++i) models.push_back(PsModel{row.running[i], 1000 + i, 500 + i});
    const std::optional<PsModel> found = find_running_model(models, row.tag);
    ASSERT_EQ(found.has_value(), row.want.has_value());
    if (!found) continue;
    // The whole entry comes back, not only its name.
    EXPECT_EQ(found->name, row.running[*row.want]);
    EXPECT_EQ(found->size, 1000 + *row.want);
    EXPECT_EQ(found->size_vram, 500 + *row.want);
  }
}

}  // namespace
}  // namespace kelvane::ollama
