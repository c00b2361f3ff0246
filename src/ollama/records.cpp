// Field tables for the model server's reply records. Every field may be
// absent (it keeps its default), undeclared keys are read over, and the body
// must hold the one record and nothing else.

#include "ollama/records.hpp"

#include "json/record.hpp"

namespace kelvane::json {

using namespace kelvane::ollama;

// Declares which keys of one tags entry are read into TagModel: name and size.
template <>
struct RecordTable<TagModel> {
  static constexpr auto value = table<TagModel>("struct TagModel",  //
                                                field("name", &TagModel::name),
                                                field("size", &TagModel::size));
};

// The models array, each of its entries being a TagModel.
template <>
struct RecordTable<TagsResponse> {
  static constexpr auto value = table<TagsResponse>("struct TagsResponse",  //
                                                    field("models", &TagsResponse::models));
};

// A running model: its name, its total size and its size_vram, both as the server reports them.
template <>
struct RecordTable<PsModel> {
  static constexpr auto value = table<PsModel>("struct PsModel",  //
                                               field("name", &PsModel::name),
                                               field("size", &PsModel::size),
                                               field("size_vram", &PsModel::size_vram));
};

// The /api/ps reply: its list of running models.
template <>
struct RecordTable<PsResponse> {
  static constexpr auto value = table<PsResponse>("struct PsResponse",  //
                                                  field("models", &PsResponse::models));
};

// The three descriptive texts that report_text prints under Model.
template <>
struct RecordTable<ShowDetails> {
  static constexpr auto value = table<ShowDetails>("struct ShowDetails",  //
                                                   field("family", &ShowDetails::family),
                                                   field("parameter_size", &ShowDetails::parameter_size),
                                                   field("quantization_level", &ShowDetails::quantization_level));
};

// details nests a ShowDetails; model_info is kept as read, and native_context_length scans its
// keys for a context length.
template <>
struct RecordTable<ShowResponse> {
  static constexpr auto value = table<ShowResponse>("struct ShowResponse",  //
                                                    field("details", &ShowResponse::details),
                                                    field("capabilities", &ShowResponse::capabilities),
                                                    field("model_info", &ShowResponse::model_info));
};

// The token counts and durations of one non-streamed chat reply; any of them that the server
// leaves out keeps its default.
template <>
struct RecordTable<ChatResponse> {
  static constexpr auto value = table<ChatResponse>("struct ChatResponse",  //
                                                    field("prompt_eval_count", &ChatResponse::prompt_eval_count),
                                                    field("prompt_eval_duration", &ChatResponse::prompt_eval_duration),
                                                    field("eval_count", &ChatResponse::eval_count),
                                                    field("eval_duration", &ChatResponse::eval_duration),
                                                    field("load_duration", &ChatResponse::load_duration));
};

}  // namespace kelvane::json

namespace kelvane::ollama {

// Reads the body in reply mode and turns a read error into its text, so every caller gets a Result
// that holds a plain message.
template <class T>
Result<T> read_reply(std::string_view body) {
  json::ReadResult<T> r = json::read<T>(body, json::Mode::Reply);
  if (!r) return fail(r.error().text());
  return std::move(r).value();
}

// The definition lives in this file, so these seven explicit instantiations are the types it
// provides to other files.
template Result<TagsResponse> read_reply<TagsResponse>(std::string_view);
template Result<TagModel> read_reply<TagModel>(std::string_view);
template Result<PsResponse> read_reply<PsResponse>(std::string_view);
template Result<PsModel> read_reply<PsModel>(std::string_view);
template Result<ShowResponse> read_reply<ShowResponse>(std::string_view);
template Result<ShowDetails> read_reply<ShowDetails>(std::string_view);
template Result<ChatResponse> read_reply<ChatResponse>(std::string_view);

}  // namespace kelvane::ollama
