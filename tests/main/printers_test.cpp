// The report and A/B table texts: the cases that the stored whole outputs of
// the profile runs do not show.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/printers.hpp"
#include "ollama/records.hpp"

namespace kelvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// On a parse failure this records a non-fatal failure and returns an empty ShowResponse, so the
// calling test goes on.
ollama::ShowResponse show_from(const std::string& body) {
  Result<ollama::ShowResponse> show = ollama::read_reply<ollama::ShowResponse>(body);
  EXPECT_TRUE(show) << show.error();
  return show ? *show : ollama::ShowResponse{};
}

// The defaults make a complete report: 16 GiB of non-unified VRAM, one sweep sample at num_ctx
// 2048, one Good finding, and a recommendation with both flags set. Each edge case below changes
// just one part.
struct Inputs {
  std::string model = "qwen3.5:9b";
  ollama::ShowResponse show = show_from(
      R"({"details":{"family":"qwen35","parameter_size":"9.0B","quantization_level":"Q4_K_M"},)"
      R"("capabilities":["tools","thinking"],"model_info":{"qwen35.context_length":262144}})");
  hardware::HardwareInfo hw{"AMD Radeon RX 7800 XT", 17179869184ull, "Vulkan", false};
  // Going by the empty-sweep case, the two values after the samples are the prefill rate and its
  // prompt token count.
  bench::SweepResult sweep{{{2048, 1.0, 41.5, 3.7}}, 1500.0, 4892};
  report::Report report{{{report::Severity::Good, "Fits", "All good."}}, {2048, true, true, "qwen3.5:9b"}};
};

std::string print(const Inputs& in) {
  return report_text(in.model, in.show, in.hw, in.sweep, in.report);
}

TEST(PrintReport, EdgeCases) {
  struct Case {
    const char* name;
    // A plain function pointer works because every case's lambda captures nothing.
    void (*change)(Inputs&);
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  // Each case is checked by substrings, so sections it does not touch don't matter. A bare
  // "context_length" without a prefix before the dot is not found. A native context above 2^32 is
  // not truncated. Capabilities match only exact lowercase spellings. On-GPU shares print as whole
  // percents: 0.624 shows as 62%, 9.25 as 9.2 and 0.04 as 0.0. The tuned model's name is the text
  // before the first ':' plus "-tuned", and is empty for ":7b". With the serving layer off, the KV
  // cache comment line stays. With flash attention off, the Env block starts at that comment.
  const std::vector<Case> cases = {
      {"an empty sweep prints the header and no rows", [](Inputs& in) { in.sweep = {{}, 0.0, 0}; },
       {"  num_ctx      on-GPU   gen tok/s    load s\n  prefill : ~0 tok/s over 0 prompt tokens\n"}, {}},
      {"an empty findings list", [](Inputs& in) { in.report.findings.clear(); },
       {"\nFindings\n\nRecommended config\n"}, {}},
      {"details are reflowed at any white space",
       [](Inputs& in) {
         // Runs of ASCII white space, no-break space U+00A0 and em space U+2003 all fold into
         // single spaces, with the ends trimmed. A detail made only of white space leaves an empty
         // indented line.
         in.report.findings = {{report::Severity::Warn, "Mixed", " one  two\nthree\tfour\u00a0five\u2003six "},
                               {report::Severity::Critical, "Blank", " \t\n"}};
       },
       {"  [warn] Mixed\n      one two three four five six\n", "  [CRIT] Blank\n      \n"}, {}},
      {"the severity tags", [](Inputs& in) {
         // Severity tags are padded to three characters inside the brackets: "i  " and "OK ".
         in.report.findings = {{report::Severity::Info, "I", "i"}, {report::Severity::Good, "G", "g"}};
       },
       {"  [i  ] I\n      i\n  [OK ] G\n      g\n"}, {}},
      {"8 GiB of VRAM", [](Inputs& in) { in.hw.vram_bytes = 8589934592ull; }, {"  VRAM    : 8.0 GiB\n"}, {}},
      {"nothing known about the hardware, on unified memory",
       [](Inputs& in) { in.hw = {std::nullopt, std::nullopt, std::nullopt, true}; },
       {"Hardware\n  GPU     : unknown\n  VRAM    : unknown (unified)\n  Backend : unknown\n"}, {}},
      {"unified memory with a size", [](Inputs& in) { in.hw.unified_memory = true; },
       {"  VRAM    : 16.0 GiB (unified)\n"}, {}},
      {"the first context key holds a text",
       [](Inputs& in) {
         // Only the first key ending in ".context_length" counts. If it holds a text, "?" is shown
         // even though the later key holds a valid integer, and the same holds for a fraction.
         in.show = show_from(R"({"model_info":{"a.context_length":"4096","b.context_length":4096}})");
       },
       {"  Native ctx: ?\n"}, {}},
      {"the first context key holds a fraction",
       [](Inputs& in) { in.show = show_from(R"({"model_info":{"a.context_length":4096.5,"z.context_length":8}})"); },
       {"  Native ctx: ?\n"}, {}},
      {"no context key", [](Inputs& in) { in.show = show_from(R"({"model_info":{"context_length":4096}})"); },
       {"  Native ctx: ?\n"}, {}},
      {"a native context beyond 32 bits is shown whole",
       [](Inputs& in) { in.show = show_from(R"({"model_info":{"llama.context_length":4294975489}})"); },
       {"  Native ctx: 4294975489\n"}, {}},
      {"capabilities count only spelled exactly",
       [](Inputs& in) { in.show = show_from(R"({"capabilities":["Thinking","Tools","thinking-mode"]})"); },
       {"  Thinking: false   Tools: false\n"}, {}},
      {"empty details print nothing after the colon", [](Inputs& in) { in.show = {}; },
       {"\nModel\n  Family  : \n  Params  : \n  Quant   : \n"}, {}},
      {"shares round to whole percent, right-aligned",
       [](Inputs& in) { in.sweep.samples = {{8192, 0.624, 9.25, 12.0}, {16384, 0.0, 0.0, 0.04}}; },
       {"      8192         62%         9.2      12.0\n     16384          0%         0.0       0.0\n"}, {}},
      {"a model without ':' is tuned whole", [](Inputs& in) { in.report.recommendation.model = "plain"; },
       {"  Modelfile (plain-tuned):\n    FROM plain\n"}, {}},
      {"only the text before the first ':' names the tuned model",
       [](Inputs& in) { in.report.recommendation.model = "a:b:c"; }, {"  Modelfile (a-tuned):\n    FROM a:b:c\n"},
       {}},
      {"a model that begins with ':'", [](Inputs& in) { in.report.recommendation.model = ":7b"; },
       {"  Modelfile (-tuned):\n"}, {}},
      {"no serving layer, the KV-cache line stays",
       [](Inputs& in) { in.report.recommendation.needs_serving_layer = false; },
       {"    OLLAMA_FLASH_ATTENTION=1\n    # KV cache: keep default f16 \u2014 q8_0 can force CPU spill on "
        "RDNA2/Vulkan.\n"},
       {"Serving layer", "thinkgate"}},
      {"no flash attention", [](Inputs& in) { in.report.recommendation.flash_attention = false; },
       {"  Env:\n    # KV cache:"}, {"OLLAMA_FLASH_ATTENTION"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh default Inputs for each case, so no change carries over into the next.
    Inputs in;
    c.change(in);
    const std::string text = print(in);
    for (const std::string& piece : c.has) EXPECT_THAT(text, HasSubstr(piece));
    for (const std::string& piece : c.lacks) EXPECT_THAT(text, Not(HasSubstr(piece)));
  }
}

TEST(PrintReport, TheServingLayerLinesEndTheReport) {
  // With the defaults, the report opens with a header naming the model. Because the serving layer
  // is needed, its three lines come last.
  const std::string text = print(Inputs{});
  EXPECT_TRUE(text.starts_with("\n=== kelvane report: qwen3.5:9b ===\n\nHardware\n")) << text;
  EXPECT_TRUE(text.ends_with("  Serving layer:\n"
                             "    Front this model with thinkgate (native /api/chat + think:false)\n"
                             "    so reasoning doesn't eat the token budget.\n"))
      << text;
}

TEST(PrintReport, TextsFromOutsideShowTheirControlCharactersEscaped) {
  Inputs in;
  in.model = "m\x1b[2J:1b";
  in.report.recommendation.model = in.model;
  in.hw.gpu_name = "GPU\r\xc2\x9b";
  // The backend tries to start a forged Model block on lines of its own. Once escaped, it stays on
  // the Backend line.
  in.hw.backend = "Vulkan\r\nModel\r\n  Family  : forged";
  in.show.details.family = "fam\x07";
  in.show.details.parameter_size = "9B\n";
  in.show.details.quantization_level = "Q4\u202e_K_M";
  // In the detail, the tab is folded into a space by the reflow, DEL is escaped, and the em dash
  // passes through as printable text.
  in.report.findings = {{report::Severity::Info, "t\x1b]0;x\x07\nx", "tab\tand\x7f \u2014 kept"}};
  const std::string text = print(in);
  // find_first_of checks the raw bytes: none of ESC, BEL, CR or DEL may survive anywhere in the
  // text.
  EXPECT_EQ(text.find_first_of("\x1b\x07\r\x7f"), std::string::npos) << text;
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  EXPECT_EQ(text.find("\u202e"), std::string::npos) << text;
  for (const char* piece : {"=== kelvane report: m\\u{1b}[2J:1b ===\n", "  GPU     : GPU\\r\\u{9b}\n",
                            "  Backend : Vulkan\\r\\nModel\\r\\n  Family  : forged\n\nModel\n  Family  : fam\\u{7}\n",
                            "  Params  : 9B\\n\n", "  Quant   : Q4\\u{202e}_K_M\n", "  [i  ] t\\u{1b}]0;x\\u{7}\\nx\n",
                            "      tab and\\u{7f} \u2014 kept\n", "  Modelfile (m\\u{1b}[2J-tuned):\n",
                            "    FROM m\\u{1b}[2J:1b\n"}) {
    EXPECT_THAT(text, HasSubstr(piece));
  }
  // Every line is one of the report's own: only one starts a Model block.
  EXPECT_EQ(text.find("\nModel\n"), text.rfind("\nModel\n")) << text;
}

// best is given by the caller: row 1 is marked even though f16 is faster. Values round to one
// decimal, or to whole numbers for prefill: 41.54 gives 41.5, 40.66 gives 40.7 and 1517.6 gives
// 1518. kv_type is right-aligned to 10 characters, counting characters, so "q4_é" gets 6 spaces. A
// row's note goes on the line below it.
TEST(PrintKvAbTable, MarksTheBestRowAndPutsNotesUnderTheirRow) {
  deep::DeepResult result;
  result.num_ctx = 32768;
  result.samples = {{"f16", 1.0, 41.54, 1517.6, std::nullopt},
                    {"q8_0", 0.624, 40.66, 1488.4, std::nullopt},
                    {"q4_é", 0.0, 0.0, 0.0, "gen failed: status 500 Internal Server Error: {\"error\":\"boom\"}"}};
  result.best = 1;
  EXPECT_EQ(kv_ab_table_text(result),
            "\nKV cache A/B  (num_ctx 32768)\n"
            "   kv_type    on-GPU   gen tok/s   prefill t/s\n"
            "       f16      100%        41.5          1518\n"
            "      q8_0       62%        40.7          1488 <= best\n"
            "      q4_é        0%         0.0             0\n"
            "      note: gen failed: status 500 Internal Server Error: {\"error\":\"boom\"}\n"
            "  -> recommend KV cache: q8_0\n");
}

TEST(PrintKvAbTable, TypesAndNotesShowTheirControlCharactersEscaped) {
  deep::DeepResult result;
  result.num_ctx = 2048;
  result.samples = {{"q\x1b", 1.0, 40.0, 1500.0, "gen failed: \x1b[31mred\r\n"}};
  // best is never set here, yet the single row is marked, so its default points at row 0. The
  // 7-character escaped type still fills the 10-character column after 3 spaces.
  EXPECT_EQ(kv_ab_table_text(result),
            "\nKV cache A/B  (num_ctx 2048)\n"
            "   kv_type    on-GPU   gen tok/s   prefill t/s\n"
            "   q\\u{1b}      100%        40.0          1500 <= best\n"
            "      note: gen failed: \\u{1b}[31mred\\r\\n\n"
            "  -> recommend KV cache: q\\u{1b}\n");
}

TEST(PrintKvAbTable, WithoutAValidBestNoRowIsMarkedAndNothingIsRecommended) {
  deep::DeepResult empty;
  empty.num_ctx = 8192;
  // With no samples, only the two heading lines remain: no mark and no recommend line.
  EXPECT_EQ(kv_ab_table_text(empty),
            "\nKV cache A/B  (num_ctx 8192)\n"
            "   kv_type    on-GPU   gen tok/s   prefill t/s\n");

  // Rows, none of them measured: one line says so.
  deep::DeepResult none_measured;
  none_measured.num_ctx = 8192;
  none_measured.samples = {{"f16", 0.0, 0.0, 1500.0, "gen failed: status 500 Internal Server Error: x", true},
                           {"q8_0", 0.0, 0.0, 0.0, "gen failed: status 500 Internal Server Error: x", true}};
  // Index 2 is past the two rows, so no row is marked. A row with a prefill figure of 1500 still
  // counts as not measured.
  none_measured.best = 2;
  EXPECT_EQ(kv_ab_table_text(none_measured),
            "\nKV cache A/B  (num_ctx 8192)\n"
            "   kv_type    on-GPU   gen tok/s   prefill t/s\n"
            "       f16        0%         0.0          1500\n"
            "      note: gen failed: status 500 Internal Server Error: x\n"
            "      q8_0        0%         0.0             0\n"
            "      note: gen failed: status 500 Internal Server Error: x\n"
            "  -> no KV cache type could be measured\n");
}

}  // namespace
}  // namespace kelvane::cli
