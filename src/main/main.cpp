// Process entry: start the runtime, run the main routine on it, stop the
// runtime, end. Every end of the process happens here, on the main thread,
// once the runtime's workers, the threads of its I/O context and the blocking
// pool have been joined.

#include <exception>
#include <memory>
#include <string>

#include "main/async_main.hpp"
#include "main/runtime.hpp"
#include "platform/arguments.hpp"
#include "platform/console.hpp"

namespace {

[[noreturn]] void panic(const std::string& message) {
  kelvane::platform::err("thread 'main' panicked at src/main/main.cpp:\n" + message + "\n");
  kelvane::platform::exit_process(101);
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<kelvane::Runtime> runtime;
  try {
    runtime = std::make_unique<kelvane::Runtime>();
  } catch (const std::exception& e) {
    // The constructor has joined whatever workers it started.
    panic(std::string("Failed building the Runtime: ") + e.what());
  }

  int status = 0;
  try {
    status = runtime->run_main(kelvane::async_main(kelvane::platform::process_arguments(argc, argv)));
  } catch (const std::exception& e) {
    panic(e.what());
  }
  // run_main has left no thread of ours but this one: the process ends with
  // nothing of the program still inside a wait.
  kelvane::platform::exit_process(status);
}
