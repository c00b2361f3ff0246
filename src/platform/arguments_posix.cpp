/*
 * Copies each argv entry into the result as given; a zero or negative argc gives an empty vector.
 */
#include "platform/arguments.hpp"

namespace kelvane::platform {

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace kelvane::platform
