/*
 * Simulates the server's chat and ps endpoints around a single cached runner. parse_chat_request
 * decodes a body into a ChatRequest with the server's error texts; Scheduler::chat resolves the
 * model, context size and keep_alive, then under the mutex reuses, replaces or expires the one
 * Runner and computes load and token timings from placement.cpp. Durations are scaled by jitter(),
 * a seeded stream, so the same seed and request sequence give the same numbers. ps reads that same
 * Runner under the same lock, dropping it first if expired.
 */
#include "scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "server_text.hpp"

namespace sim {

namespace {

const char* json_kind(const nlohmann::json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  // Objects and any other kind, null included, are named object.
  return "object";
}

std::string field_type_error(const nlohmann::json& v, const std::string& field, const std::string& type_name) {
  return std::string("json: cannot unmarshal ") + json_kind(v) + " into Go struct field ChatRequest." + field +
         " of type " + type_name;
}

// An option the server converts to an integer: JSON numbers (a fraction is cut
// off), anything else is the scheduler's 500.
bool read_int_option(const nlohmann::json& options, const char* name, std::optional<std::int64_t>& out,
                     ChatRequest& req) {
  auto it = options.find(name);
  // A missing or null option leaves `out` unset and counts as success.
  if (it == options.end() || it->is_null()) return true;
  if (!it->is_number()) {
    req.error_status = 500;
    req.error = std::string("option \"") + name + "\" must be of type integer";
    return false;
  }
  // Fractions are truncated toward zero: 3.9 becomes 3, -2.5 becomes -2.
  out = it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
  return true;
}

// Cycles through `list`: a count of 3 from a two-word list repeats its first word; a count of 0
// gives an empty string.
std::string words(unsigned count, const char* const* list, std::size_t n) {
  std::string out;
  for (unsigned i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += list[i % n];
  }
  return out;
}

const char* const k_answer[] = {"ok", "Sure,", "here", "is", "a", "longer", "reply", "that", "keeps", "going", "on",
                                "about", "the", "request", "and", "its", "context."};
const char* const k_thinking[] = {"The", "user", "wants", "a", "single", "word", "reply.", "Let", "me", "think",
                                  "about", "what", "they", "mean", "here."};

}  // namespace

std::string decode_error_text(const std::string& body) {
  try {
    nlohmann::json parsed = nlohmann::json::parse(body);
    (void)parsed;
    // A body that parses after all gets the generic EOF text.
    return "unexpected EOF";
  } catch (const nlohmann::json::parse_error& e) {
    std::size_t pos = e.byte;  // 1-based position of the offending byte
    // A position past the end means the input ran out, reported as EOF like a truncated body.
    if (pos == 0 || pos > body.size()) return "unexpected EOF";
    char c = body[pos - 1];
    // Only a single quote is escaped. Example: body "x" gives invalid character 'x' looking for
    // beginning of value.
    std::string shown = c == '\'' ? std::string("\\'") : std::string(1, c);
    return "invalid character '" + shown + "' looking for beginning of value";
  }
}

ChatRequest parse_chat_request(const std::string& body) {
  ChatRequest req;
  // A whitespace-only body is caught before parsing, so it reports a missing body rather than EOF.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
    req.error_status = 400;
    req.error = "missing request body";
    return req;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    req.error_status = 400;
    req.error = decode_error_text(body);
    return req;
  }
  // A literal null body decodes as an empty request, which then fails with "model is required".
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) {
    req.error_status = 400;
    req.error = std::string("json: cannot unmarshal ") + json_kind(doc) + " into Go value of type api.ChatRequest";
    return req;
  }
  // Returns a copy of req with the 400 status and text set, for use in a return statement.
  auto fail = [&](std::string text) {
    req.error_status = 400;
    req.error = std::move(text);
    return req;
  };
  // Fields are checked in order (model, messages, stream, think, keep_alive, options) and the
  // first bad one wins; a missing model is reported only after all of them pass.
  if (auto it = doc.find("model"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail(field_type_error(*it, "model", "string"));
    req.model = it->get<std::string>();
  }
  if (auto it = doc.find("messages"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return fail(field_type_error(*it, "messages", "[]api.Message"));
    for (const auto& m : *it) {
      if (!m.is_object()) return fail(field_type_error(m, "messages", "api.Message"));
      std::string role = m.value("role", "");
      // Roles are lower-cased; chat later ignores them when building the prompt.
      std::transform(role.begin(), role.end(), role.begin(), [](unsigned char c) { return std::tolower(c); });
      auto content = m.find("content");
      if (content != m.end() && !content->is_null() && !content->is_string())
        return fail(field_type_error(*content, "messages.content", "string"));
      // Absent or null content becomes an empty string.
      req.messages.emplace_back(role, content != m.end() && content->is_string() ? content->get<std::string>() : "");
    }
  }
  if (auto it = doc.find("stream"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(field_type_error(*it, "stream", "bool"));
    req.stream = it->get<bool>();
  }
  if (auto it = doc.find("think"); it != doc.end() && !it->is_null()) {
    if (it->is_string()) {
      std::string v = it->get<std::string>();
      // Only these four level strings are accepted; booleans pass and any other type is rejected
      // with its JSON text.
      if (v != "high" && v != "medium" && v != "low" && v != "max")
        return fail("invalid think value: \"" + v + "\" (must be \"high\", \"medium\", \"low\", \"max\", true, or false)");
    } else if (!it->is_boolean()) {
      return fail("invalid think value: " + it->dump() +
                  " (must be \"high\", \"medium\", \"low\", \"max\", true, or false)");
    }
    // Stored as sent, so chat can tell a level string from true or false.
    req.think = *it;
  }
  if (auto it = doc.find("keep_alive"); it != doc.end() && !it->is_null()) {
    if (it->is_number()) {
      // Numbers are seconds: 300 gives 3e11 ns; a negative number stays negative, which chat reads
      // as keep loaded.
      req.keep_alive_ns = static_cast<std::int64_t>(it->get<double>() * 1e9);
    } else if (it->is_string()) {
      auto d = parse_duration_text(it->get<std::string>());
      if (!d) return fail("time: invalid duration \"" + it->get<std::string>() + "\"");
      req.keep_alive_ns = *d;
    } else {
      return fail(field_type_error(*it, "keep_alive", "api.Duration"));
    }
  }
  if (auto it = doc.find("options"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail(field_type_error(*it, "options", "map[string]interface {}"));
    // On an option error read_int_option has already set a 500 status, so req is returned as is.
    if (!read_int_option(*it, "num_ctx", req.num_ctx, req)) return req;
    if (!read_int_option(*it, "num_predict", req.num_predict, req)) return req;
  }
  if (req.model.empty()) return fail("model is required");
  return req;
}

Scheduler::Scheduler(ServerConfig config, Machine machine, Log log)
    : config_(std::move(config)), machine_(std::move(machine)), log_(std::move(log)), rng_(machine_.seed * 0x9e3779b97f4a7c15ull + 1) {}

double Scheduler::jitter() {
  // splitmix64: the same sequence of requests gives the same numbers.
  std::uint64_t z = (rng_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  // The top 53 bits give u in [0,1); the factor lies in [1 - jitter, 1 + jitter). Example: jitter
  // 0.05 gives 0.95 to 1.05.
  double u = double(z >> 11) / double(1ull << 53);
  return 1.0 + machine_.jitter * (2 * u - 1);
}

void Scheduler::log_load(const Runner& r, double seconds) {
  const Placement& p = r.placement;
  const ModelFacts& s = r.model.facts;
  // One GPU only: the device name is the library with index 0.
  std::string device = machine_.library + "0";
  if (!config_.kv_warning.empty()) log_("WARN", "msg=\"" + config_.kv_warning + "\"");
  log_("INFO", "msg=\"starting runner\" cmd=\"C:\\\\Users\\\\user\\\\AppData\\\\Local\\\\Programs\\\\Ollama\\\\ollama.exe runner "
               "--ollama-engine --port 61234\"");
  // The output layer is the one above block_count, so this counts only repeating blocks on the
  // GPU.
  unsigned blocks_on_gpu = std::min(p.gpu_layers, s.block_count);
  char req[512];
  // The GPU layers are the top ones. Example: 33 total, 20 on GPU prints Layers:20(13..32); f16 KV
  // prints an empty KvCacheType.
  std::snprintf(req, sizeof req,
                "msg=load request=\"{Operation:commit LoraPath:[] Parallel:1 BatchSize:512 FlashAttention:%s "
                "KvSize:%u KvCacheType:%s NumThreads:8 GPULayers:%u[ID:0 Layers:%u(%u..%u)] MultiUserCache:false "
                "ProjectorPath: MainGPU:0 UseMmap:false}\"",
                config_.flash_attention ? "true" : "false", p.num_ctx,
                p.kv == KvType::F16 ? "" : kv_type_name(p.kv).c_str(), p.gpu_layers, p.gpu_layers,
                p.total_layers - p.gpu_layers, p.total_layers ? p.total_layers - 1 : 0);
  log_("INFO", req);
  log_("INFO", "msg=\"offloading " + std::to_string(blocks_on_gpu) + " repeating layers to GPU\"");
  if (p.gpu_layers == p.total_layers) log_("INFO", "msg=\"offloading output layer to GPU\"");
  log_("INFO", "msg=\"offloaded " + std::to_string(p.gpu_layers) + "/" + std::to_string(p.total_layers) +
                   " layers to GPU\"");
  // Weights are the total minus KV and graph, split between GPU and CPU by the layer share.
  std::uint64_t weights = p.size - p.kv_bytes - s.overhead_bytes;
  double share = p.layer_share();
  log_("INFO", "msg=\"model weights\" device=" + device + " size=\"" +
                   human_bytes(static_cast<std::uint64_t>(weights * share)) + "\"");
  if (share < 1.0)
    log_("INFO", "msg=\"model weights\" device=CPU size=\"" +
                     human_bytes(static_cast<std::uint64_t>(weights * (1 - share))) + "\"");
  // KV is split by blocks, not layers: 24 of 32 blocks on GPU puts 75% of the cache there.
  log_("INFO", "msg=\"kv cache\" device=" + device + " size=\"" +
                   human_bytes(static_cast<std::uint64_t>(p.kv_bytes * double(blocks_on_gpu) / s.block_count)) + "\"");
  if (blocks_on_gpu < s.block_count)
    log_("INFO", "msg=\"kv cache\" device=CPU size=\"" +
                     human_bytes(static_cast<std::uint64_t>(p.kv_bytes * double(s.block_count - blocks_on_gpu) /
                                                            s.block_count)) +
                     "\"");
  log_("INFO", "msg=\"compute graph\" device=" + device + " size=\"" + human_bytes(s.overhead_bytes) + "\"");
  log_("INFO", "msg=\"total memory\" size=\"" + human_bytes(p.size) + "\"");
  char started[96];
  std::snprintf(started, sizeof started, "msg=\"llama runner started in %.2f seconds\"", seconds);
  log_("INFO", started);
}

ChatOutcome Scheduler::chat(const Registry& registry, const std::string& body) {
  ChatOutcome out;
  ChatRequest req = parse_chat_request(body);
  if (req.error_status) {
    out.status = req.error_status;
    out.reply = error_json(req.error);
    return out;
  }
  const InstalledModel* model = registry.find(req.model);
  if (!model) {
    out.status = 404;
    out.reply = error_json("model '" + req.model + "' not found");
    return out;
  }
  const ModelFacts& facts = model->facts;
  // Completion is checked before thinking, so a model lacking both reports the chat error.
  if (!facts.has_capability("completion")) {
    out.status = 400;
    out.reply = error_json("\"" + req.model + "\" does not support chat");
    return out;
  }
  // true or any level string counts as a request to think; false or absent does not.
  bool asked_to_think = req.think && (req.think->is_string() || req.think->get<bool>());
  if (asked_to_think && !facts.has_capability("thinking")) {
    out.status = 400;
    out.reply = error_json("\"" + req.model + "\" does not support thinking");
    return out;
  }
  // Thinking models think unless told not to.
  bool thinking = facts.has_capability("thinking") && (!req.think || asked_to_think);

  // Context size: request > Modelfile > OLLAMA_CONTEXT_LENGTH > the server's default.
  std::int64_t ctx = machine_.default_num_ctx;
  // Each later source overrides the earlier: server default, then OLLAMA_CONTEXT_LENGTH, then the
  // Modelfile, then the request.
  if (config_.context_length) ctx = *config_.context_length;
  if (auto p = parameter_num_ctx(*model)) ctx = *p;
  if (req.num_ctx) ctx = *req.num_ctx;
  // Values under 4, zero and negatives included, become 4.
  if (ctx < 4) ctx = 4;
  if (ctx > 0xffffffffll) ctx = 0xffffffffll;
  // Example: a request for 262144 on a model trained at 131072 logs a warning and runs at 131072.
  if (auto trained = facts.trained_context(); trained && std::uint64_t(ctx) > *trained) {
    log_("WARN", "msg=\"requested context size too large for model\" num_ctx=" + std::to_string(ctx) +
                     " n_ctx_train=" + std::to_string(*trained));
    ctx = static_cast<std::int64_t>(*trained);
  }
  const unsigned num_ctx = static_cast<unsigned>(ctx);
  const std::int64_t keep_alive = req.keep_alive_ns.value_or(config_.keep_alive_ns);

  // The lock is held for the rest of the call, so chats and ps never overlap; expiry is checked
  // lazily here rather than by a timer.
  std::lock_guard<std::mutex> lock(mu_);
  auto now = Clock::now();
  if (runner_ && runner_->expires_at <= now) runner_.reset();

  // Only a different model name or context size forces a reload; the KV type comes from the server
  // config and cannot change per request.
  bool reload = !runner_ || runner_->model.facts.name != facts.name || runner_->placement.num_ctx != num_ctx;
  double load_s;
  if (reload) {
    Runner r{*model, place_model(machine_, facts, num_ctx, config_.kv), now, {}};
    // The part not in VRAM must fit in RAM; on failure the current runner is dropped as well.
    std::uint64_t cpu_part = r.placement.size - r.placement.size_vram;
    if (cpu_part > machine_.ram_bytes) {
      char msg[160];
      std::snprintf(msg, sizeof msg, "model requires more system memory (%.1f GiB) than is available (%.1f GiB)",
                    double(cpu_part) / double(1ull << 30), double(machine_.ram_bytes) / double(1ull << 30));
      runner_.reset();
      out.status = 500;
      out.reply = error_json(msg);
      return out;
    }
    load_s = cold_load_seconds(machine_, r.placement) * jitter();
    log_load(r, load_s);
    runner_ = std::move(r);
  } else {
    // A warm request costs roughly 2 to 8 ms of load time.
    load_s = 0.006 * jitter() + 0.002;
  }
  // Refreshed on every call, so changed parameters show in ps without a reload.
  runner_->model = *model;
  auto expiry = [&](Clock::time_point t) {
    // Negative keep_alive keeps the model loaded "forever".
    if (keep_alive < 0) return Clock::time_point::max();
    return t + std::chrono::nanoseconds(keep_alive);
  };

  const std::int64_t load_ns = static_cast<std::int64_t>(load_s * 1e9);
  const std::string created_at = rfc3339(now, true);
  // No messages means a pure load or unload request: no prompt, no metrics, only the load time.
  if (req.messages.empty()) {
    bool unload = keep_alive == 0;
    out.reply = OJson{{"model", req.model},
                      {"created_at", created_at},
                      {"message", OJson{{"role", "assistant"}, {"content", ""}}},
                      {"done", true},
                      {"done_reason", unload ? "unload" : "load"}};
    if (unload) runner_.reset();
    else runner_->expires_at = expiry(now);
    out.busy_ns = load_ns;
    out.streamed = req.stream;
    if (req.stream) out.stream_lines.push_back(out.reply);
    return out;
  }

  std::string prompt;
  // Contents are joined with newlines; roles do not affect the prompt.
  for (const auto& [role, content] : req.messages) {
    if (!prompt.empty()) prompt += "\n";
    prompt += content;
  }
  const Placement& placement = runner_->placement;
  const std::uint64_t ptoks = prompt_tokens(prompt.size(), facts.template_tokens, num_ctx);
  // The prefix counts as cached only when the runner was reused and the prompt text is identical.
  const bool cached = !reload && runner_->last_prompt == prompt;
  const double gen = generation_speed(facts, placement, ptoks);
  const double pre = prefill_speed(facts, placement, ptoks);

  // Without a positive num_predict the cap is ten times the context, e.g. 40960 tokens at 4096.
  const std::int64_t limit = req.num_predict && *req.num_predict > 0 ? *req.num_predict : 10LL * num_ctx;
  const std::int64_t think_n = thinking ? facts.think_tokens : 0;
  const bool open_ended = facts.answer_tokens == 0;
  // answer_tokens of 0 marks an open-ended answer: num_predict tokens when given, otherwise 120.
  const std::int64_t answer_n =
      !open_ended ? facts.answer_tokens : (req.num_predict && *req.num_predict > 0 ? limit : 120);
  const std::int64_t wanted = think_n + answer_n;
  const std::int64_t eval_count = std::min(wanted, limit);
  // Example: 50 thinking plus 30 answer tokens with num_predict 60 gives eval_count 60, 50
  // thought, 10 answered and done_reason "length".
  const bool hit_limit = wanted > limit || (open_ended && eval_count == limit);
  const std::int64_t thought = std::min(think_n, eval_count);
  const std::int64_t answered = eval_count - thought;

  // A cached prefix is not evaluated again, but the count still reports it all.
  const double evaluated = cached ? 1.0 : double(ptoks);
  // Prompt time also covers the first decoded token and 15 ms of fixed overhead.
  const std::int64_t prompt_ns = static_cast<std::int64_t>((evaluated / pre + 1.0 / gen + 0.015) * 1e9 * jitter());
  const std::int64_t eval_ns = eval_count ? static_cast<std::int64_t>(double(eval_count) / gen * 1e9 * jitter()) : 0;
  const std::int64_t total_ns = load_ns + prompt_ns + eval_ns + static_cast<std::int64_t>(6e6 * jitter());

  runner_->last_prompt = prompt;
  if (keep_alive == 0) runner_.reset();
  else runner_->expires_at = expiry(now + std::chrono::nanoseconds(total_ns));

  std::string content = words(static_cast<unsigned>(answered), k_answer, std::size(k_answer));
  std::string thinking_text = words(static_cast<unsigned>(thought), k_thinking, std::size(k_thinking));
  OJson message{{"role", "assistant"}, {"content", content}};
  // The thinking field appears only when the model thinks, even if it is empty.
  if (thinking) message["thinking"] = thinking_text;
  OJson final{{"model", req.model}, {"created_at", created_at}, {"message", message}, {"done", true},
              {"done_reason", hit_limit ? "length" : "stop"}};
  auto put = [&](const char* key, std::int64_t v) {
    if (v) final[key] = v;  // the real server leaves zero metrics out
  };
  put("total_duration", total_ns);
  put("load_duration", load_ns);
  put("prompt_eval_count", static_cast<std::int64_t>(ptoks));
  put("prompt_eval_duration", prompt_ns);
  put("eval_count", eval_count);
  put("eval_duration", eval_ns);
  out.busy_ns = total_ns;

  if (!req.stream) {
    out.reply = final;
    return out;
  }
  out.streamed = true;
  // Each streamed chunk carries one word and a trailing space; thinking chunks keep an empty
  // content.
  auto piece = [&](const char* field, const std::string& text) {
    OJson m{{"role", "assistant"}, {"content", ""}};
    if (std::string(field) == "thinking") m["thinking"] = text;
    else m["content"] = text;
    out.stream_lines.push_back(OJson{{"model", req.model}, {"created_at", created_at}, {"message", m}, {"done", false}});
  };
  for (std::int64_t i = 0; i < thought; ++i) piece("thinking", std::string(k_thinking[i % std::size(k_thinking)]) + " ");
  for (std::int64_t i = 0; i < answered; ++i) piece("content", std::string(k_answer[i % std::size(k_answer)]) + " ");
  // The final line keeps the metrics and done_reason but carries no text, since the chunks already
  // sent it.
  final["message"] = OJson{{"role", "assistant"}, {"content", ""}};
  out.stream_lines.push_back(final);
  return out;
}

OJson Scheduler::ps() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = Clock::now();
  // Expiring first keeps an outdated runner out of the list.
  if (runner_ && runner_->expires_at <= now) runner_.reset();
  OJson models = OJson::array();
  if (runner_) {
    const Runner& r = *runner_;
    std::string expires;
    // A negative keep_alive stored time_point::max(), which cannot be formatted directly.
    if (r.expires_at == Clock::time_point::max()) {
      // "forever" is now plus the largest duration the real server can hold.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      expires = rfc3339_at(secs + 9223372036LL, 854775807L, false);
    } else {
      expires = rfc3339(r.expires_at, false);
    }
    // details_json is asked for the ps form, whose parent_model is always empty.
    models.push_back(OJson{{"name", r.model.facts.name},
                           {"model", r.model.facts.name},
                           {"size", r.placement.size},
                           {"digest", r.model.facts.digest},
                           {"details", details_json(r.model, true)},
                           {"expires_at", expires},
                           {"size_vram", r.placement.size_vram},
                           {"context_length", r.placement.num_ctx}});
  }
  return OJson{{"models", models}};
}

}  // namespace sim
