/*
 * Runs the create command. run_create reads its flags and the Modelfile and records the call in
 * the state folder. A "create" fault, if set, is then played back; otherwise the Modelfile is
 * parsed, its FROM model is looked up in the registry and a derived entry is registered. Progress
 * remembers whether a status line has been written, so fail can clear that line before printing
 * the error.
 */
#include "create.hpp"

#include <cstdio>
#include <filesystem>

#include "machine.hpp"
#include "modelfile.hpp"
#include "registry.hpp"
#include "state.hpp"
#include "timefmt.hpp"

namespace sim {

namespace {

// The real command redraws a spinner list on standard error; keep its shape
// (synchronised output, hidden cursor, line clears) so a caller that shows
// standard error on failure shows what users would see.
class Progress {
 public:
  void status(const std::string& text) {
    std::fprintf(stderr, "\x1b[?2026h\x1b[?25l\x1b[1G\x1b[K%s \xe2\xa0\x8b \x1b[?25h\x1b[?2026l\n", text.c_str());
    first_ = false;
  }
  int fail(const std::string& message) {
    if (!first_) std::fprintf(stderr, "\x1b[2K\x1b[1G\x1b[?25h");
    std::fprintf(stderr, "Error: %s\n", message.c_str());
    return 1;
  }

 private:
  bool first_ = true;
};

// The "create" word leads argv. cwd is empty when the current folder cannot be read, and modelfile
// is null when the file could not be read. Nothing is recorded without a state folder.
void record_call(const std::vector<std::string>& args, const std::optional<std::string>& modelfile) {
  auto file = state_file(state_files::create_calls);
  if (!file) return;
  std::error_code ec;
  OrderedJson line = {{"argv", args}, {"cwd", std::filesystem::current_path(ec).string()}};
  line["modelfile"] = modelfile ? OrderedJson(*modelfile) : OrderedJson(nullptr);
  append_json_line(*file, line);
}

}  // namespace

// -f FILE, --file FILE, --file=FILE and -f=FILE all set the file; a later one overrides an earlier
// one.
int run_create(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::string file = "Modelfile";
  Progress progress;
  std::vector<std::string> argv = {"create"};
  argv.insert(argv.end(), args.begin(), args.end());

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-f" || a == "--file") {
      // A trailing -f or --file has no value, so the call fails with the flag's own spelling in
      // the message.
      if (i + 1 >= args.size()) {
        record_call(argv, std::nullopt);
        return progress.fail("flag needs an argument: " + std::string(a == "-f" ? "'f' in -f" : "--file"));
      }
      file = args[++i];
    } else if (a.rfind("--file=", 0) == 0) {
      file = a.substr(7);
    } else if (a.rfind("-f=", 0) == 0) {
      file = a.substr(3);
    } else if (a == "-q" || a == "--quantize") {
      // The value after -q is skipped; if -q is the last word, i passes the end and the loop
      // stops.
      ++i;  // accepted; the simulation keeps the source's quantisation
    } else if (a.size() > 1 && a[0] == '-') {
      record_call(argv, std::nullopt);
      if (a.rfind("--", 0) == 0) return progress.fail("unknown flag: " + a);
      return progress.fail(std::string("unknown shorthand flag: '") + a[1] + "' in " + a);
    } else {
      positional.push_back(a);
    }
  }

  // The argument is UTF-8; a path made from a narrow string would be read in
  // the ANSI code page on Windows.
  auto text = read_text_file(std::filesystem::path(std::u8string(file.begin(), file.end())));
  // The call is recorded before any argument check, so a test sees failed calls too. The argument
  // count is reported ahead of a missing file.
  record_call(argv, text);
  if (positional.size() != 1)
    return progress.fail("accepts 1 arg(s), received " + std::to_string(positional.size()));
  if (!text) return progress.fail("specified Modelfile wasn't found");

  // A "create" entry replaces the whole run: its "stderr" text is printed as is, and "exit" gives
  // the status, defaulting to 1. An unreadable faults file fails with the error that names it.
  if (auto knob = state_file(state_files::faults)) {
    try {
      auto faults = read_json_file(*knob);
      if (faults && faults->contains("create")) {
        const auto& c = (*faults)["create"];
        std::fputs(c.value("stderr", "").c_str(), stderr);
        return c.value("exit", 1);
      }
    } catch (const std::exception& e) {
      return progress.fail(e.what());
    }
  }

  ModelfileResult parsed = parse_modelfile(*text);
  if (!parsed.file) return progress.fail(parsed.error);
  const Modelfile& mf = *parsed.file;

  std::string name = normalize_model_name(positional[0]);
  try {
    Machine machine = load_machine();
    Registry registry = Registry::load(machine);
    progress.status("gathering model components");
    const InstalledModel* base = registry.find(mf.from);
    if (!base) {
      // The server tries to pull an unknown source, which fails offline and for made-up names.
      progress.status("pulling manifest");
      return progress.fail("pull model manifest: file does not exist");
    }
    progress.status("using existing layer sha256:" + base->facts.digest);
    // The digest is computed from the normalized name and the Modelfile text, joined by a newline.
    std::string digest = fake_digest(name + "\n" + *text);
    progress.status("creating new layer sha256:" + fake_digest(mf.parameters.dump()));
    progress.status("writing manifest");

    // Parsing the dump turns the ordered parameters into plain json, whose keys are sorted. The
    // size adds 400 plus the compact parameters length to the base size. For example, a base of
    // 1000 with {"num_ctx":4096} (16 characters) gives 1416.
    nlohmann::json entry = {{"name", name},
                            {"from", mf.from},
                            {"parameters", nlohmann::json::parse(mf.parameters.dump())},
                            {"modified_at", rfc3339(Clock::now(), false)},
                            {"digest", digest},
                            {"size", base->facts.size + 400 + mf.parameters.dump().size()}};
    if (mf.system) entry["system"] = *mf.system;
    register_created_model(entry);
    progress.status("success");
    return 0;
  } catch (const std::exception& e) {
    return progress.fail(e.what());
  }
}

}  // namespace sim
