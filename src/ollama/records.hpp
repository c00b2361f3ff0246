#pragma once
// The reply records of the model server's HTTP API. They are read only, by one
// reading rule: no field is required, absent keys keep the defaults below,
// undeclared keys are skipped, and a duplicate key, a null or a value of the
// wrong type is a decode error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/value.hpp"

namespace kelvane::ollama {

struct TagModel {
  std::string name;
  std::uint64_t size = 0;  // bytes
};

struct TagsResponse {
  std::vector<TagModel> models;
};

struct PsModel {
  std::string name;
  std::uint64_t size = 0;       // bytes the loaded model occupies
  std::uint64_t size_vram = 0;  // bytes of it in GPU memory
};

struct PsResponse {
  std::vector<PsModel> models;
};

struct ShowDetails {
  std::string family;
  std::string parameter_size;
  std::string quantization_level;
};

struct ShowResponse {
  ShowDetails details;
  std::vector<std::string> capabilities;
  json::Object model_info;  // ascending key order
};

struct ChatResponse {
  std::uint64_t prompt_eval_count = 0;
  std::uint64_t prompt_eval_duration = 0;  // nanoseconds
  std::uint64_t eval_count = 0;
  std::uint64_t eval_duration = 0;  // nanoseconds
  std::uint64_t load_duration = 0;  // nanoseconds
};

// Reads one reply record from a whole body (object or array form). On failure
// the text is the reader's message followed by " at line {} column {}".
// Instantiated for the seven records above.
template <class T>
Result<T> read_reply(std::string_view body);

}  // namespace kelvane::ollama
