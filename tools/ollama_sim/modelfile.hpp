#pragma once
// Reading a Modelfile the way the `ollama` command does before it talks to the
// server: instructions are case-insensitive, "#" starts a comment, values may
// span lines inside """...""". Errors carry the command's own wording.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

struct Modelfile {
  std::string from;
  nlohmann::ordered_json parameters = nlohmann::ordered_json::object();  // typed values; "stop" is a list
  std::optional<std::string> system;
  std::optional<std::string> template_text;
};

struct ModelfileResult {
  std::optional<Modelfile> file;
  std::string error;  // the message after "Error: " when `file` is empty
};

ModelfileResult parse_modelfile(const std::string& text);

}  // namespace sim
