/*
 * Counts this process's threads as the entries of /proc/self/task, one per thread.
 */
#include <filesystem>

#include "main/thread_count.hpp"

namespace kelvane::testing {

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace kelvane::testing
