#pragma once
// The records we read out of the model server's HTTP replies; the program
// never writes them. All share one reader: a missing key leaves the default
// given below, a key we do not declare is ignored, and a key seen twice, a
// null, or a value whose JSON kind does not fit the field fails the read.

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

// Reads one reply record from a whole body (object or array form). A failure
// text names the reader's complaint and where in the body it arose, as
// " at line {} column {}". Instantiated for the seven records above.
template <class T>
Result<T> read_reply(std::string_view body);

}  // namespace kelvane::ollama
