/*
 * Checks the rule for KV cache type tokens and the exact PowerShell text that starts the server.
 * The table accepts lowercase letters, digits and underscores up to 16 bytes. It refuses an empty
 * type, 17 bytes, a hyphen, a space, a non-ASCII byte and a quote, each with a fixed message
 * quoting the type. start_script sets or removes OLLAMA_KV_CACHE_TYPE before a hidden `ollama
 * serve`.
 */
#include <gtest/gtest.h>

#include "ollama_ctl/control.hpp"
#include "ollama_ctl/powershell.hpp"

namespace kelvane::ollama_ctl {
namespace {

TEST(KvTokenRule, AcceptsShortAsciiTokensOnly) {
  struct Row {
    std::string type;
    bool ok;
  };
  // A quote matters because start_script places the type inside a single-quoted PowerShell string.
  const Row rows[] = {
      {"q8_0", true},         {"f16", true},  {"abcdefghijklmnop", true}, {"", false},
      {"abcdefghijklmnopq", false}, {"q8-0", false}, {"q8 0", false}, {"q8_\xC3\xA9", false},
      {"q8'0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    const Status s = validate_kv_type(row.type);
    EXPECT_EQ(s.ok(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(s.error(), "invalid KV cache type '" + row.type + "' (expected a token like q8_0)");
    }
  }
}

TEST(Scripts, StartScriptSetsOrRemovesTheKvType) {
  EXPECT_EQ(start_script("q8_0"),
            "$env:OLLAMA_FLASH_ATTENTION='1'; $env:OLLAMA_KV_CACHE_TYPE='q8_0'; Start-Process -WindowStyle Hidden "
            "-FilePath 'ollama' -ArgumentList 'serve'; 'started'");
  // With no type the variable is removed, and SilentlyContinue keeps an already absent one from
  // raising an error.
  EXPECT_EQ(start_script(std::nullopt),
            "$env:OLLAMA_FLASH_ATTENTION='1'; Remove-Item Env:\\OLLAMA_KV_CACHE_TYPE -ErrorAction SilentlyContinue; "
            "Start-Process -WindowStyle Hidden -FilePath 'ollama' -ArgumentList 'serve'; 'started'");
}

}  // namespace
}  // namespace kelvane::ollama_ctl
