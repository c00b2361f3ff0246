#include "apply/apply.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "apply/home.hpp"
#include "base/blocking.hpp"
#include "base/text.hpp"
#include "bench/bench.hpp"
#include "ollama_ctl/control.hpp"
#include "proc/powershell.hpp"
#include "report/report.hpp"

namespace kelvane::apply {
namespace {

constexpr std::string_view k_flash_var = "OLLAMA_FLASH_ATTENTION";
constexpr std::string_view k_kv_var = "OLLAMA_KV_CACHE_TYPE";

// The tag as a message shows it: control and bidirectional formatting
// characters escaped.
std::string quoted_tag(std::string_view tag) {
  std::string quoted = "'";
  quoted += escape_controls(utf8_lossy(tag));
  quoted += '\'';
  return quoted;
}

}  // namespace

std::optional<std::string> check_model_tag(std::string_view model) {
  const std::string text = utf8_lossy(model);
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_control_char(next_code_point(text, i))) {
      return fmt::format("invalid model tag {} (control characters are not allowed)", quoted_tag(model));
    }
  }
  // The base becomes a file name in the home directory: no separators.
  const std::string_view base = model.substr(0, model.find(':'));
  if (base.find_first_of("/\\") != std::string_view::npos) {
    return fmt::format("invalid model tag {} (the name before ':' must not contain '/' or '\\')", quoted_tag(model));
  }
  // The tuned name is the base plus "-tuned"; one that begins with "-" (an
  // empty base included) reaches `ollama create` as an option, not a name.
  if (base.empty() || base.front() == '-') {
    return fmt::format("invalid model tag {} (the name before ':' must not be empty or begin with '-')",
                       quoted_tag(model));
  }
  // The tag goes whole into the FROM line, where the server reads a backslash
  // anywhere as part of a file path ("C:\x\y" would name a file, not a model).
  if (model.find('\\') != std::string_view::npos) {
    return fmt::format("invalid model tag {} (it must not contain '\\')", quoted_tag(model));
  }
  if (!is_valid_utf8(model)) return fmt::format("invalid model tag {} (it is not valid UTF-8)", quoted_tag(model));
  // Embedding, override and isolate characters make the tag, the Modelfile
  // and every line that shows them read other than they are.
  for (std::size_t i = 0; i < model.size();) {
    if (is_bidi_control(next_code_point(model, i))) {
      return fmt::format("invalid model tag {} (bidirectional formatting characters are not allowed)",
                         quoted_tag(model));
    }
  }
  return std::nullopt;
}

std::string create_failure_text(std::string_view err) {
  const std::string plain = strip_terminal_sequences(utf8_lossy(err));
  constexpr std::string_view marker = "Error: ";
  std::size_t line = 0;
  while (line < plain.size()) {
    const std::size_t at = plain.find_first_not_of(" \t", line);
    if (at == std::string::npos) break;
    if (std::string_view(plain).substr(at).starts_with(marker)) {
      return std::string(trim(std::string_view(plain).substr(at)));
    }
    const std::size_t lf = plain.find('\n', line);
    if (lf == std::string::npos) break;
    line = lf + 1;
  }
  return std::string(trim(plain));
}

Task<Status> set_user_env_var(std::string name, std::optional<std::string> value) {
  // Only our two variable names and validated tokens get here, so neither can
  // hold a quote.
  const std::string value_text = value ? fmt::format("'{}'", *value) : std::string("$null");
  std::string script = fmt::format("[Environment]::SetEnvironmentVariable('{}',{},'User')", name, value_text);
  Result<proc::Output> ran = co_await proc::run_powershell_script(std::move(script));
  if (!ran) co_return fail(fmt::format("spawn powershell: {}", ran.error()));
  if (ran->exit_code != 0) co_return fail(fmt::format("set env {}: {}", name, decode_trimmed(ran->err)));
  co_return Status{};
}

Task<Result<std::vector<std::string>>> persist_env(bool flash_attention, std::optional<std::string> kv_type) {
  std::vector<std::string> steps;
  if (flash_attention) {
    if (Status s = co_await set_user_env_var(std::string(k_flash_var), "1"); !s) co_return s.failure();
    steps.push_back(fmt::format("persisted {}=1", k_flash_var));
  }
  if (!kv_type || *kv_type == bench::STOCK_KV_TYPE) {
    if (Status s = co_await set_user_env_var(std::string(k_kv_var), std::nullopt); !s) co_return s.failure();
    steps.push_back(fmt::format("cleared {} (using stock f16)", k_kv_var));
  } else {
    if (Status s = co_await set_user_env_var(std::string(k_kv_var), *kv_type); !s) co_return s.failure();
    steps.push_back(fmt::format("persisted {}={}", k_kv_var, *kv_type));
  }
  co_return steps;
}

Task<Result<ApplyOutcome>> apply_tuned_model(ApplyParams params) {
  // Every refusal comes before anything is written or run.
  if (params.kv_type) {
    if (Status valid = ollama_ctl::validate_kv_type(*params.kv_type); !valid) co_return valid.failure();
  }
  if (auto refused = check_model_tag(params.model)) co_return fail(std::move(*refused));

  ApplyOutcome outcome;
  outcome.tuned_model = report::tuned_model_name(params.model);
  const std::string path = join_path(home_dir(), fmt::format("{}.Modelfile", outcome.tuned_model));

  // On the blocking pool: a path that never opens (a pipe nobody reads, a
  // share that does not answer) must not hold a worker of the runtime.
  std::function<Status()> write = [path, text = report::modelfile_text(params.model, params.num_ctx)] {
    return write_file(path, text);
  };
  Task<Status> writing = on_blocking_pool(std::move(write));
  if (Status wrote = co_await std::move(writing); !wrote) {
    co_return fail(fmt::format("write Modelfile: {}", wrote.error()));
  }
  outcome.steps.push_back(fmt::format("wrote {}", path));

  std::vector<std::string> create_args{"create", outcome.tuned_model, "-f", path};
  Result<proc::Output> created = co_await proc::run("ollama", std::move(create_args));
  if (!created) co_return fail(fmt::format("spawn ollama create: {}", created.error()));
  if (created->exit_code != 0) {
    co_return fail(fmt::format("ollama create failed: {}", create_failure_text(created->err)));
  }
  outcome.steps.push_back(fmt::format("created model '{}' (num_ctx {})", outcome.tuned_model, params.num_ctx));

  Result<std::vector<std::string>> persisted = co_await persist_env(params.flash_attention, std::move(params.kv_type));
  if (!persisted) co_return persisted.failure();
  for (std::string& step : *persisted) outcome.steps.push_back(std::move(step));
  co_return outcome;
}

}  // namespace kelvane::apply
