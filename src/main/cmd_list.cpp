#include "main/cmd_list.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "main/fatal.hpp"
#include "platform/console.hpp"

namespace kelvane {

std::string model_list_text(const ollama::TagsResponse& tags) {
  std::string text = "Installed models:\n";
  for (const ollama::TagModel& model : tags.models) {
    // The name as shown (controls escaped), padded by its characters, not by
    // display width as fmt would.
    text += fmt::format("  {} {:.1f} GB\n", pad_right(console_text(model.name), 28), static_cast<double>(model.size) / 1e9);
  }
  return text;
}

Task<void> cmd_list(ollama::OllamaClient client) {
  Result<ollama::TagsResponse> tags = co_await ollama::list_models(client);
  if (!tags) fatal(fmt::format("error listing models: {}", console_lines(tags.error())));
  platform::out(model_list_text(*tags));
}

}  // namespace kelvane
