// Feeds arbitrary bytes through the path a reply body takes (lenient UTF-8
// decoding, then the record readers) and checks that every generic value
// written back reads as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "ollama/records.hpp"

namespace {

// A request-mode record, so that path tracking and the unlimited skipper run too.
struct Request {
  std::string model;
  std::uint32_t num_ctx = 0;
  std::optional<std::vector<std::string>> kv_types;
  std::uint32_t gen_tokens = 32;
};

}  // namespace

template <>
struct kelvane::json::RecordTable<Request> {
  static constexpr auto value = table<Request>("struct Request",  //
                                               field("model", &Request::model, Presence::Required),
                                               field("num_ctx", &Request::num_ctx, Presence::Required),
                                               field("kv_types", &Request::kv_types, Presence::Optional),
                                               field("gen_tokens", &Request::gen_tokens));
};

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_error(const kelvane::json::ReadError& e, std::string_view text) {
  check(!e.message.empty());
  check(e.line >= 1 && e.column <= text.size());
}

// Generic values and request records; `text` may or may not be valid UTF-8.
void read_generic(std::string_view text) {
  using namespace kelvane;
  const json::ReadResult<Request> req = json::read<Request>(text, json::Mode::Request);
  if (!req) check_error(req.error(), text);

  const json::ReadResult<json::Value> v = json::parse(text);
  if (!v) {
    check_error(v.error(), text);
    return;
  }
  const std::string written = json::write(v.value());
  const json::ReadResult<json::Value> back = json::parse(written);
  check(back.ok());
  check(back.value() == v.value());
  check(json::write(back.value()) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvane;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string text = utf8_lossy(raw);

  // The reply path: bodies are decoded leniently first.
  (void)ollama::read_reply<ollama::ShowResponse>(text);
  (void)ollama::read_reply<ollama::ChatResponse>(text);
  (void)ollama::read_reply<ollama::TagsResponse>(text);
  read_generic(text);

  // Raw bytes must not trip the reader either (request bodies may arrive undecoded).
  read_generic(raw);
  return 0;
}
