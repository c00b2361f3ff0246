/*
 * Appends the newline before a single err call, then throws ProcessEnd{1} toward main.
 */
#include "main/fatal.hpp"

#include <string>

#include "platform/console.hpp"

namespace kelvane {

void fatal(std::string_view line) {
  std::string text(line);
  text += '\n';
  platform::err(text);
  throw ProcessEnd{1};
}

}  // namespace kelvane
