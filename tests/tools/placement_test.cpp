// The placement model against the bundled machine: the numbers the profiler's
// sweep and KV-cache A/B are meant to discover must really be in it.
#include "placement.hpp"

#include <gtest/gtest.h>

#include "state.hpp"

namespace sim {
namespace {

// The machine description from the file named at build time; the dereference assumes the file was
// read.
Machine bundled() { return parse_machine(*read_json_file(KELVANE_SIM_DEFAULT_MACHINE)); }

// The fraction of the model's bytes in VRAM, taken as 0 for a zero size rather than dividing by
// it.
double share(const Placement& p) { return p.size ? double(p.size_vram) / double(p.size) : 0.0; }

TEST(Placement, BundledMachineSpillsWhereTheProfilerShouldSeeIt) {
  struct Row {
    const char* name;
    const char* model;
    unsigned num_ctx;
    KvType kv;
    bool fits;
  };
  // For the 9b model each smaller KV type lifts the fitting context by one doubling: f16 fits 32k,
  // q8_0 fits 64k and q4_0 fits 128k, and the next size up spills in each case.
  const Row rows[] = {
      {"9b at 32k f16 fits", "qwen3.5:9b", 32768, KvType::F16, true},
      {"9b at 64k f16 spills", "qwen3.5:9b", 65536, KvType::F16, false},
      {"9b at 64k q8_0 fits", "qwen3.5:9b", 65536, KvType::Q8_0, true},
      {"9b at 128k q8_0 spills", "qwen3.5:9b", 131072, KvType::Q8_0, false},
      {"9b at 128k q4_0 fits", "qwen3.5:9b", 131072, KvType::Q4_0, true},
      {"9b at native 256k f16 spills", "qwen3.5:9b", 262144, KvType::F16, false},
      {"thinking 8b at its native 40k fits", "qwen3:8b", 40960, KvType::F16, true},
      {"small model at 32k fits", "tinychat:1b", 32768, KvType::F16, true},
  };
  Machine m = bundled();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ModelFacts* model = m.find(row.model);
    ASSERT_NE(model, nullptr);
    Placement p = place_model(m, *model, row.num_ctx, row.kv);
    EXPECT_LE(p.size_vram, p.size);
    if (row.fits) {
      // A fit means every byte and every layer is on the GPU, not just a high share.
      EXPECT_EQ(p.size_vram, p.size);
      EXPECT_EQ(p.gpu_layers, p.total_layers);
    } else {
      // A spill must fall below 0.99, the share the report counts as fully on the GPU, while still
      // keeping some bytes, and fewer layers, there.
      EXPECT_LT(share(p), 0.99);
      EXPECT_GT(p.size_vram, 0u);
      EXPECT_LT(p.gpu_layers, p.total_layers);
    }
  }
}

TEST(Placement, BundledModelsStateTheirContextAsDescribed) {
  Machine m = bundled();
  EXPECT_EQ(m.find("qwen3.5:9b")->trained_context(), 262144u);
  EXPECT_TRUE(m.find("qwen3:8b")->has_capability("thinking"));
  EXPECT_TRUE(m.find("qwen3:8b")->has_capability("tools"));
  EXPECT_FALSE(m.find("tinychat:1b")->context_length.has_value());
  // 16 << 30 is 16 GiB.
  EXPECT_EQ(m.vram_bytes, 16ull << 30);
}

TEST(Placement, GpuTooSmallForAnyLayerRunsOnTheCpu) {
  Machine m = bundled();
  // 1 GiB with 512 MiB reserved leaves room for no layer of the 9b model, so everything runs on
  // the CPU while the size stays nonzero.
  m.vram_bytes = 1ull << 30;
  m.reserved_vram_bytes = 512ull << 20;
  Placement p = place_model(m, *m.find("qwen3.5:9b"), 8192, KvType::F16);
  EXPECT_EQ(p.size_vram, 0u);
  EXPECT_EQ(p.gpu_layers, 0u);
  EXPECT_GT(p.size, 0u);
}

TEST(Placement, SpeedFallsOffACliffWhenLayersSpill) {
  Machine m = bundled();
  const ModelFacts& model = *m.find("qwen3.5:9b");
  Placement full = place_model(m, model, 32768, KvType::F16);
  Placement spilled = place_model(m, model, 131072, KvType::F16);
  // Fully placed, generation runs within 1% of the model's stated GPU speed; a spill at 131072
  // more than halves both generation and prefill.
  EXPECT_NEAR(generation_speed(model, full, 20), model.gen_tps_gpu, model.gen_tps_gpu * 0.01);
  EXPECT_LT(generation_speed(model, spilled, 20), 0.5 * generation_speed(model, full, 20));
  EXPECT_LT(prefill_speed(model, spilled, 4000), 0.5 * prefill_speed(model, full, 4000));
  // Quantised KV costs a little speed, never a cliff.
  Placement q8 = place_model(m, model, 32768, KvType::Q8_0);
  EXPECT_GT(generation_speed(model, q8, 20), 0.9 * generation_speed(model, full, 20));
}

TEST(ServerEnvironment, KvTypeIsHonouredOnlyAsTheServerWould) {
  struct Row {
    const char* name;
    std::optional<std::string> kv;
    bool flash_attention;
    KvType want;
    bool warns;
  };
  // A quantised type needs flash attention. Without it, or with an unknown name, the type falls
  // back to f16 and a warning is written. Unset and empty both give f16 without a warning, and
  // names are matched regardless of case.
  const Row rows[] = {
      {"unset is stock f16", std::nullopt, true, KvType::F16, false},
      {"empty is stock f16", "", true, KvType::F16, false},
      {"q8_0 with flash attention", "q8_0", true, KvType::Q8_0, false},
      {"upper case is lowered", "Q4_0", true, KvType::Q4_0, false},
      {"quantised without flash attention falls back", "q8_0", false, KvType::F16, true},
      {"unknown type falls back", "q5_1", true, KvType::F16, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string warning;
    EXPECT_EQ(effective_kv_type(row.kv, row.flash_attention, &warning), row.want);
    EXPECT_EQ(!warning.empty(), row.warns);
  }
}

TEST(ServerEnvironment, FlashAttentionParsesLikeGoParseBool) {
  struct Row {
    std::optional<std::string> value;
    bool want;
  };
  const Row rows[] = {{std::nullopt, false}, {"", false}, {"1", true},    {"true", true},
                      {"0", false},          {"F", false}, {"yes", true}};  // unparsable counts as on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    EXPECT_EQ(parse_flash_attention(row.value), row.want);
  }
}

}  // namespace
}  // namespace sim
