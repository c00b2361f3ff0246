// The asynchronous face of run_blocking: the blocking start, drain and wait
// happen on the blocking pool, and the awaiting coroutine is resumed on its
// own executor afterwards, so no runtime worker waits for a child. Each child
// holds a pool thread of its own for its whole life, so a child that never
// ends holds up no other.

#include <exception>
#include <functional>
#include <utility>

#include "base/blocking.hpp"
#include "proc/process.hpp"
#include "proc/run_child.hpp"

namespace kelvane::proc {

Result<Output> run_blocking(const std::string& program, const std::vector<std::string>& args) {
  try {
    return detail::run_child(program, args);
  } catch (const std::exception& e) {
    // Only allocation can throw in there (a child with huge output); keep it a value.
    return fail(e.what());
  }
}

Task<Result<Output>> run(std::string program, std::vector<std::string> args) {
  std::function<Result<Output>()> work = [program = std::move(program), args = std::move(args)] {
    return run_blocking(program, args);
  };
  return on_blocking_pool(std::move(work));
}

}  // namespace kelvane::proc
