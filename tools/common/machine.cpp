/*
 * Turns a JSON machine description into a Machine: its GPU, memory, timing settings and installed
 * models, with every absent field filled from a default. load_machine picks a file through
 * machine_path, reads it, and hands it to parse_machine. parse_machine reads the top-level and
 * "gpu" fields, then runs parse_model on each entry of "models". Every field is read through
 * get_or, so a missing or null key takes the fallback and a key of the wrong type throws
 * std::runtime_error. Model names are stored normalized, so callers must normalize a name before
 * passing it to Machine::find.
 */
#include "machine.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "os.hpp"
#include "state.hpp"

namespace sim {

namespace {

// A missing key and a JSON null both give `fallback`. A present value that cannot convert to T
// becomes a runtime_error naming the key. The fallback expression is evaluated at every call, even
// when the key is present.
template <class T>
T get_or(const nlohmann::json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw std::runtime_error(std::string("machine description: field '") + key + "' has the wrong type");
  }
}

ModelFacts parse_model(const nlohmann::json& m) {
  if (!m.is_object()) throw std::runtime_error("machine description: a model entry is not an object");
  ModelFacts s;
  // A missing name normalizes to ":latest", which the next line rejects.
  s.name = normalize_model_name(get_or<std::string>(m, "name", ""));
  if (s.name == ":latest" || s.name.empty()) throw std::runtime_error("machine description: a model has no name");
  s.size = get_or<std::uint64_t>(m, "size", 4'000'000'000ull);
  s.digest = get_or<std::string>(m, "digest", fake_digest(s.name));
  s.modified_at = get_or<std::string>(m, "modified_at", "2025-10-28T09:02:51.884213+01:00");
  s.family = get_or<std::string>(m, "family", "llama");
  // A present "families" is kept as it stands, null included. Without it the list holds only the
  // family.
  s.families = m.contains("families") ? m["families"] : nlohmann::json::array({s.family});
  s.parameter_size = get_or<std::string>(m, "parameter_size", "8.0B");
  s.quantization_level = get_or<std::string>(m, "quantization_level", "Q4_K_M");
  s.capabilities = get_or<std::vector<std::string>>(m, "capabilities", {"completion"});
  s.arch = get_or<std::string>(m, "arch", s.family);
  // Stored whatever its JSON type; trained_context decides later whether it counts.
  if (m.contains("context_length")) s.context_length = m["context_length"];
  s.model_info_extra = get_or<nlohmann::json>(m, "model_info", nlohmann::json::object());
  s.parameters = get_or<nlohmann::json>(m, "parameters", nlohmann::json::object());
  s.template_text = get_or<std::string>(m, "template", "{{ .Prompt }}");
  s.license = get_or<std::string>(m, "license", "");
  s.block_count = get_or<unsigned>(m, "block_count", 32);
  s.kv_heads = get_or<unsigned>(m, "kv_heads", 8);
  s.head_dim = get_or<unsigned>(m, "head_dim", 128);
  s.head_count = get_or<unsigned>(m, "head_count", 32);
  // Defaults chain on values read just above, so the order matters: 32 heads × 128 gives 4096, and
  // then feed_forward_length defaults to 4096 × 3 = 12288.
  s.embedding_length = get_or<unsigned>(m, "embedding_length", s.head_count * s.head_dim);
  s.feed_forward_length = get_or<unsigned>(m, "feed_forward_length", s.embedding_length * 3);
  s.vocab_size = get_or<unsigned>(m, "vocab_size", 128256);
  // Dividing before multiplying keeps large sizes from overflowing. 4'000'000'000 / 100 × 7 =
  // 280'000'000, while a size of 150 gives 1 × 7 = 7.
  s.output_bytes = get_or<std::uint64_t>(m, "output_bytes", s.size / 100 * 7);
  s.overhead_bytes = get_or<std::uint64_t>(m, "overhead_bytes", 600ull << 20);
  s.gen_tps_gpu = get_or<double>(m, "gen_tps_gpu", 45);
  s.gen_tps_cpu = get_or<double>(m, "gen_tps_cpu", 7);
  s.prefill_tps_gpu = get_or<double>(m, "prefill_tps_gpu", 1800);
  s.prefill_tps_cpu = get_or<double>(m, "prefill_tps_cpu", 60);
  s.answer_tokens = get_or<unsigned>(m, "answer_tokens", 0);
  s.think_tokens = get_or<unsigned>(m, "think_tokens", 240);
  s.template_tokens = get_or<unsigned>(m, "template_tokens", 12);
  if (s.block_count == 0) throw std::runtime_error("machine description: " + s.name + " has no layers");
  if (s.gen_tps_gpu <= 0 || s.gen_tps_cpu <= 0 || s.prefill_tps_gpu <= 0 || s.prefill_tps_cpu <= 0)
    throw std::runtime_error("machine description: " + s.name + " needs positive speeds");
  return s;
}

}  // namespace

// Linear, case-sensitive exact match against the listed capabilities.
bool ModelFacts::has_capability(const std::string& c) const {
  return std::find(capabilities.begin(), capabilities.end(), c) != capabilities.end();
}

std::optional<std::uint64_t> ModelFacts::trained_context() const {
  // Floats, strings and null all give nullopt; 4096.0 is not an integer here.
  if (!context_length || !context_length->is_number_integer()) return std::nullopt;
  // Unsigned and signed JSON integers are read separately so that a negative value such as -1 is
  // seen as negative and rejected, rather than wrapping to a huge count.
  if (context_length->is_number_unsigned()) {
    auto v = context_length->get<std::uint64_t>();
    if (v > 0) return v;
    return std::nullopt;
  }
  auto v = context_length->get<std::int64_t>();
  if (v > 0) return static_cast<std::uint64_t>(v);
  return std::nullopt;
}

// Linear scan that returns the first model with that exact name. The name must already carry its
// tag ("llama3:latest", not "llama3").
const ModelFacts* Machine::find(const std::string& normalized_name) const {
  for (const auto& m : models)
    if (m.name == normalized_name) return &m;
  return nullptr;
}

std::string normalize_model_name(const std::string& name) {
  auto slash = name.rfind('/');
  auto colon = name.rfind(':');
  // A colon after the last slash is a tag. "llama3:8b" stays unchanged. "llama3" becomes
  // "llama3:latest". "host:5000/llama3" has its colon before the slash, so it also gets ":latest".
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) return name;
  return name + ":latest";
}

Machine parse_machine(const nlohmann::json& doc) {
  if (!doc.is_object()) throw std::runtime_error("machine description: not a JSON object");
  Machine m;
  // Each fallback is the member's own initializer, so an absent key leaves Machine's default in
  // place.
  m.version = get_or<std::string>(doc, "version", m.version);
  // A missing "gpu" object acts as an empty one, so all its fields take their defaults.
  nlohmann::json gpu = get_or<nlohmann::json>(doc, "gpu", nlohmann::json::object());
  m.gpu_name = get_or<std::string>(gpu, "name", "");
  m.vram_bytes = get_or<std::uint64_t>(gpu, "vram_bytes", 0);
  // Read after vram_bytes so that the fallback can copy the value just parsed.
  m.registry_memory_bytes = get_or<std::uint64_t>(gpu, "registry_memory_bytes", m.vram_bytes);
  m.reserved_vram_bytes = get_or<std::uint64_t>(gpu, "reserved_vram_bytes", 0);
  m.library = get_or<std::string>(gpu, "library", m.library);
  m.log_lines = get_or<std::vector<std::string>>(gpu, "log_lines", {});
  m.ram_bytes = get_or<std::uint64_t>(doc, "ram_bytes", m.ram_bytes);
  m.default_num_ctx = get_or<unsigned>(doc, "default_num_ctx", m.default_num_ctx);
  m.load_bytes_per_s = get_or<double>(doc, "load_bytes_per_s", m.load_bytes_per_s);
  m.jitter = get_or<double>(doc, "jitter", m.jitter);
  m.seed = get_or<std::uint64_t>(doc, "seed", m.seed);
  if (doc.contains("models")) {
    if (!doc["models"].is_array()) throw std::runtime_error("machine description: 'models' is not a list");
    // Entries are not checked for duplicate names; find returns the first one.
    for (const auto& entry : doc["models"]) m.models.push_back(parse_model(entry));
  }
  return m;
}

std::filesystem::path machine_path() {
  // An empty variable counts as unset.
  if (auto env = get_env("KELVANE_SIM_MACHINE"); env && !env->empty()) return *env;
  std::error_code ec;
  // The error_code overload keeps exists from throwing on an unreadable path.
  if (auto f = state_file(state_files::machine); f && std::filesystem::exists(*f, ec)) return *f;
  auto exe = executable_path();
  if (!exe.empty()) {
    auto beside = exe.parent_path() / "default-machine.json";
    if (std::filesystem::exists(beside, ec)) return beside;
  }
#ifdef KELVANE_SIM_SOURCE_MACHINE
  return KELVANE_SIM_SOURCE_MACHINE;
#else
  // A relative path, resolved against the current directory when read.
  return "default-machine.json";
#endif
}

Machine load_machine() {
  auto path = machine_path();
  auto doc = read_json_file(path);
  // A file that is missing or unreadable ends here; invalid fields throw from parse_machine
  // instead.
  if (!doc) throw std::runtime_error("machine description not found: " + path.string());
  return parse_machine(*doc);
}

std::string fake_digest(const std::string& seed) {
  // Four rounds of 64-bit FNV-1a over the seed give 64 hex digits; stable
  // across runs, which is all a digest needs to be here.
  std::string out;
  // Each round starts from a different basis, so the four 16-digit blocks differ. Together they
  // make 64 hex digits.
  for (int round = 0; round < 4; ++round) {
    std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint64_t>(round * 0x9e3779b97f4a7c15ull);
    for (unsigned char c : seed) {
      h ^= c;
      h *= 1099511628211ull;
    }
    // Mixes the high bits into the low ones so that seeds differing by one character differ across
    // the whole block.
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    // 16 hex digits plus the terminating null.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    out += buf;
  }
  return out;
}

}  // namespace sim
