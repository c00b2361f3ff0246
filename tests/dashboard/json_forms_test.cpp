// The engine's results turned into JSON, as the dashboard's replies carry them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "dashboard/json_forms.hpp"
#include "json/writer.hpp"

namespace kelvane::dashboard {
namespace {

// Checks the dashboard's JSON forms of engine results byte for byte: each serialize_* function
// builds a json::Value, and json::write renders it compactly with object keys in ascending order.
// A table of rows pairs each built value with the exact text expected, so any change to field
// names, key order, null handling or number formatting shows up as a string mismatch. A second
// test covers every report::Severity by name. Non-finite doubles are written as null, and unsigned
// integers keep every digit.
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_inf = std::numeric_limits<double>::infinity();

// Each row's expected text fixes the key order (ascending) and the number forms; doubles always
// carry a fractional part, so 0 is written 0.0 and 1 is written 1.0.
TEST(JsonForms, EachRecordAsWritten) {
  report::RecommendedConfig config;
  config.optimal_ctx = 32768;
  config.flash_attention = true;
  config.needs_serving_layer = true;
  config.model = "qwen3.5:9b";

  hardware::HardwareInfo full;
  full.gpu_name = "AMD Radeon RX 6800 XT";
  full.vram_bytes = 17'163'091'968ull;
  full.backend = "Vulkan";

  hardware::HardwareInfo huge;
  huge.vram_bytes = (1ull << 53) + 1;  // exact, not rounded through a double

  bench::SweepResult sweep;
  // Fields go in order num_ctx, gpu_fraction, gen_tps, load_s: the first sample becomes num_ctx
  // 2048, gpu_fraction 1.0, gen_tps 0.0, load_s 1.25, and in the second the NaN gen_tps and the
  // infinite load_s both become null.
  sweep.samples = {{2048, 1.0, 0.0, 1.25}, {131072, 0.5, k_nan, k_inf}};
  sweep.prefill_tps = 1234.5;
  sweep.prefill_prompt_tokens = 4000;

  bench::SweepResult small_numbers;
  // Positional form holds down to 0.00001, while 1e16 is written 1e+16 and 1.5e-7 keeps its
  // exponent; the unset prefill fields default to 0 and 0.0.
  small_numbers.samples = {{8192, 0.00001, 1e16, 1.5e-7}};

  // Fields are kv_type, gpu_fraction, gen_tps, prefill_tps, note; the quotes and newline in the
  // note come out as \" and \n.
  deep::KvResult failed{"q8_0", 0.0, 0.0, 0.0, std::string("gen failed: status 500 Internal Server Error: \"x\"\n")};
  // A prefill_tps of minus infinity and an absent note both turn into null.
  deep::KvResult ok{"f16", 1.0, 42.25, -k_inf, std::nullopt};

  struct Row {
    const char* name;
    json::Value value;
    std::string want;
  };
  // A HardwareInfo left default shows its optional fields as null and unified_memory as false.
  const Row rows[] = {
      {"recommended config", serialize_recommended_config(config),
       R"({"flash_attention":true,"model":"qwen3.5:9b","needs_serving_layer":true,"optimal_ctx":32768})"},
      {"hardware fully known", serialize_hardware_info(full),
       R"({"backend":"Vulkan","gpu_name":"AMD Radeon RX 6800 XT","unified_memory":false,"vram_bytes":17163091968})"},
      {"hardware unknown", serialize_hardware_info(hardware::HardwareInfo{}),
       R"({"backend":null,"gpu_name":null,"unified_memory":false,"vram_bytes":null})"},
      {"vram above 2^53", serialize_hardware_info(huge),
       R"({"backend":null,"gpu_name":null,"unified_memory":false,"vram_bytes":9007199254740993})"},
      {"sweep with a non-finite sample", serialize_sweep_result(sweep),
       R"({"prefill_prompt_tokens":4000,"prefill_tps":1234.5,"samples":[)"
       R"({"gen_tps":0.0,"gpu_fraction":1.0,"load_s":1.25,"num_ctx":2048},)"
       R"({"gen_tps":null,"gpu_fraction":0.5,"load_s":null,"num_ctx":131072}]})"},
      {"sweep with numbers at the edges of positional form", serialize_sweep_result(small_numbers),
       R"({"prefill_prompt_tokens":0,"prefill_tps":0.0,"samples":[)"
       R"({"gen_tps":1e+16,"gpu_fraction":0.00001,"load_s":1.5e-7,"num_ctx":8192}]})"},
      {"empty sweep", serialize_sweep_result(bench::SweepResult{}),
       R"({"prefill_prompt_tokens":0,"prefill_tps":0.0,"samples":[]})"},
      {"no findings", serialize_findings({}), "[]"},
      {"findings in order, severity by name, text unescaped beyond JSON's needs",
       serialize_findings({{report::Severity::Critical, "Spills to CPU", "at 65536 \xE2\x80\x94 \"slow\"\t"},
                           {report::Severity::Good, "Fits", ""}}),
       "[{\"detail\":\"at 65536 \xE2\x80\x94 \\\"slow\\\"\\t\",\"severity\":\"Critical\",\"title\":\"Spills to CPU\"},"
       "{\"detail\":\"\",\"severity\":\"Good\",\"title\":\"Fits\"}]"},
      {"no KV rows", serialize_kv_results({}), "[]"},
      {"KV rows with and without a note", serialize_kv_results({failed, ok}),
       R"([{"gen_tps":0.0,"gpu_fraction":0.0,"kv_type":"q8_0",)"
       R"("note":"gen failed: status 500 Internal Server Error: \"x\"\n","prefill_tps":0.0},)"
       R"({"gen_tps":42.25,"gpu_fraction":1.0,"kv_type":"f16","note":null,"prefill_tps":null}])"},
  };
  // SCOPED_TRACE puts the row's name on any mismatch, so one failing row does not hide the others.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::write(row.value), row.want);
  }
}

// Serializes a single finding for each of the four severities and reads back only its severity
// string.
TEST(JsonForms, EverySeverityByName) {
  const std::pair<report::Severity, const char*> rows[] = {{report::Severity::Good, "Good"},
                                                           {report::Severity::Info, "Info"},
                                                           {report::Severity::Warn, "Warn"},
                                                           {report::Severity::Critical, "Critical"}};
  for (const auto& [severity, name] : rows) {
    SCOPED_TRACE(name);
    const json::Value v = serialize_findings({{severity, "t", "d"}});
    EXPECT_EQ(v.as_array().at(0).as_object().at("severity").as_string(), name);
  }
}

}  // namespace
}  // namespace kelvane::dashboard
