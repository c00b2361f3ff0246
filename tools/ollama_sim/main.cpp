// The `ollama` stand-in: `serve` and `create`, plus `--version`.
#include <cstdio>
#include <string>
#include <vector>

#include "create.hpp"
#include "machine.hpp"
#include "os.hpp"
#include "serve.hpp"

// With no command word, usage goes to standard error and the exit status is still 0.
int main(int argc, char** argv) {
  std::vector<std::string> args = sim::utf8_arguments(argc, argv);
  if (args.size() < 2) {
    std::fprintf(stderr, "Usage:\n  ollama [flags]\n  ollama [command]\n\nAvailable Commands:\n"
                         "  serve       Start ollama\n  create      Create a model\n");
    return 0;
  }
  const std::string& verb = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  // Words after the command go only to create; serve takes none.
  if (verb == "serve") return sim::run_serve();
  if (verb == "create") return sim::run_create(rest);
  if (verb == "-v" || verb == "--version" || verb == "version") {
    // The built-in version is used when the machine description cannot be loaded.
    std::string version = "0.12.11";
    try {
      version = sim::load_machine().version;
    } catch (const std::exception&) {
    }
    std::printf("ollama version is %s\n", version.c_str());
    return 0;
  }
  std::fprintf(stderr, "Error: unknown command \"%s\" for \"ollama\"\n", verb.c_str());
  return 1;
}
