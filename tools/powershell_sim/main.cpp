// The `powershell` stand-in: `-NoProfile -Command <script>` for the fixed
// scripts the program runs, nothing else.
#include <cstdio>
#include <string>
#include <vector>

#include "actions.hpp"
#include "os.hpp"
#include "scripts.hpp"
#include "state.hpp"

namespace {

// Appends one JSON line per run with the arguments after the program name, the kind and the exit
// status. Nothing is logged when state_file yields no file.
void record(const std::vector<std::string>& argv, const char* kind, int exit_code) {
  auto file = sim::state_file(sim::state_files::powershell_calls);
  if (!file) return;
  sim::append_json_line(*file, sim::OrderedJson{{"pid", sim::current_pid()}, {"argv", argv}, {"kind", kind}, {"exit", exit_code}});
}

// Both streams are written and flushed before logging. The exit status is returned so main can
// pass it straight back.
int finish(const std::vector<std::string>& argv, const char* kind, const sim::ActionResult& r) {
  std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  record(argv, kind, r.exit_code);
  return r.exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  sim::binary_stdout();
  std::vector<std::string> args = sim::utf8_arguments(argc, argv);
  // Drops the program name. For an empty list the offset is zero, so rest stays empty instead of
  // starting past the end.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (rest.size() != 3 || rest[0] != "-NoProfile" || rest[1] != "-Command")
    return finish(rest, "refused", {1, {}, "powershell stand-in: expected exactly -NoProfile -Command <script>\r\n"});
  // Only the script text is classified. The two flags were already checked exactly above.
  sim::Script script = sim::classify_script(rest[2]);
  if (script.kind == sim::ScriptKind::Refused)
    return finish(rest, "refused", {1, {}, "powershell stand-in: script not recognised: " + rest[2] + "\r\n"});
  return finish(rest, sim::kind_name(script.kind), sim::run_script(script));
}
