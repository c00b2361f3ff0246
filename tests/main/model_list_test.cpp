// The lines of `list`: names padded by characters, sizes in decimal GB.

#include <gtest/gtest.h>

#include "main/cmd_list.hpp"

namespace kelvane {
namespace {

// The 28-character name gets exactly one space. 50000000 bytes (0.05) shows as 0.1. 999999999999
// bytes shows as 1000.0 GB, with no cap and no padding for the long name.
TEST(ModelList, PadsByCharactersAndRoundsToOneDecimal) {
  ollama::TagsResponse tags;
  tags.models = {
      {"llama3:8b", 4920000000},
      {"qwen2.5:7b", 5368709120},
      {"empty", 0},
      {"exactly-twenty-eight-chars:x", 50000000},
      {"a-model-name-longer-than-28-chars:latest", 999999999999},
      {"modèle-été:7b", 1949999999},
  };
  EXPECT_EQ(model_list_text(tags),
            "Installed models:\n"
            "  llama3:8b                    4.9 GB\n"
            "  qwen2.5:7b                   5.4 GB\n"
            "  empty                        0.0 GB\n"
            "  exactly-twenty-eight-chars:x 0.1 GB\n"
            "  a-model-name-longer-than-28-chars:latest 1000.0 GB\n"
            "  modèle-été:7b                1.9 GB\n");
}

TEST(ModelList, NamesShowTheirControlCharactersEscapedAndPadByTheShownText) {
  ollama::TagsResponse tags;
  tags.models = {{"red\x1b[31m:1b", 1000000000}, {"c1\xc2\x9b\tx", 0}};
  EXPECT_EQ(model_list_text(tags),
            "Installed models:\n"
            "  red\\u{1b}[31m:1b             1.0 GB\n"
            "  c1\\u{9b}\\tx                  0.0 GB\n");
}

TEST(ModelList, NoModelsIsTheHeadingAlone) {
  // A default-constructed TagsResponse, with no models, gives the heading line alone.
  EXPECT_EQ(model_list_text({}), "Installed models:\n");
}

}  // namespace
}  // namespace kelvane
