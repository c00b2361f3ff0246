/*
 * Gives serve_dashboard a body that names 'serve' as unavailable in this build and ends the run
 * through fatal.
 */
#include "main/flows.hpp"

#include <fmt/format.h>

#include "main/fatal.hpp"

namespace kelvane {
namespace {

[[noreturn]] void not_available(std::string_view command) {
  fatal(fmt::format("error: the '{}' command is not available in this build", command));
}

}  // namespace

Task<std::string> serve_dashboard(std::string, std::uint16_t) {
  not_available("serve");
  co_return std::string();
}

}  // namespace kelvane
