#pragma once
// The strict JSON reader. Its messages, and where it says it stopped, are
// fixed texts: clients of the dashboard and the program's own error texts
// show them verbatim.
//
// `parse` reads a generic Value. Typed records are read through field tables
// (json/record.hpp), which drive the Reader below; the Reader is the one
// parser behind both.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace kelvane::json {

// Syntax: the text is not well-formed JSON. Data: it is, but it does not fit
// the record (wrong kind, out of range, missing, duplicate, too short).
enum class ErrorClass { Syntax, Data };

struct ReadError {
  ErrorClass error_class = ErrorClass::Syntax;
  std::string message;  // e.g. "missing field `model`"
  std::string path;     // request records only: "model", "ctx[1]", "[2][0]"; empty for the whole record
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes from the start of that line up to where reading stopped

  // The printed form: path and ": " when there is a path, the message, then
  // " at line {} column {}".
  std::string text() const;
};

template <class T>
class [[nodiscard]] ReadResult {
 public:
  ReadResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ReadResult(ReadError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ReadError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ReadError> v_;
};

// How a body is read.
enum class Mode {
  // A model-server reply: the value must be the whole text (white space may
  // surround it), nesting beyond 128 levels is refused everywhere, and
  // errors carry no path.
  Reply,
  // A dashboard request: reading ends after the record and the rest is not
  // examined, errors carry the field path, and the values of undeclared keys
  // may nest without limit (the body size bounds them). Every string that is
  // read (keys and values, not the skipped values of undeclared keys) must
  // be valid UTF-8: the bytes arrive undecoded, and what is read goes on to
  // the model server and into replies.
  Request,
};

// Reads one generic value that must be the whole text (white space around it
// allowed). Nesting beyond 128 levels is an error.
ReadResult<Value> parse(std::string_view text);

// The cursor and the building blocks of every read. Each bool-returning
// member returns false after recording the first error; callers stop at once
// and hand back take_error().
class Reader {
 public:
  static constexpr int k_max_depth = 128;
  enum class Step { Item, End, Fail };

  Reader(std::string_view text, Mode mode) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), mode_(mode) {}

  Mode mode() const noexcept { return mode_; }
  bool tracks_path() const noexcept { return mode_ == Mode::Request; }

  // Skips JSON white space; the next byte without consuming it, or -1 at the end.
  int peek() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ != end_ ? static_cast<unsigned char>(*p_) : -1;
  }
  void bump() noexcept { ++p_; }

  // Errors. All return false.
  bool eof_value();                                      // nothing where a value must start
  bool invalid_type(std::string_view expected);           // reads the value under the cursor to describe it
  bool data_error(std::string message);                   // positioned where the cursor is
  bool data_error_after_close(char close, std::string message);  // after `close` when it comes next

  // Containers. enter() checks the depth at the bracket under the cursor and
  // consumes it; leave() undoes the depth when the container is closed.
  bool enter();
  void leave() noexcept { --depth_; }
  // Before each element; `first` starts true. Item: an element starts under the cursor.
  Step seq_next(bool& first);
  // After the elements that were wanted: the closing bracket, or an error
  // about what stands in its place.
  bool seq_end();
  // Before each key; on Item, `key` holds the decoded key (valid until the next read).
  Step map_next_key(bool& first, std::string_view& key);
  bool map_colon();
  bool map_end();

  // Whole values, each starting with the white space before it.
  bool read_null_or(bool& was_null);  // consumes a null when one comes next
  bool read_string(std::string& out);
  bool read_u64(std::uint64_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_bool(bool& out);
  bool read_value(Value& out);
  bool read_object(Object& out);
  // Reads over one well-formed value without building it, iteratively.
  bool skip_value();
  // Only white space may follow.
  bool expect_end();

  // Where the reading is, for error paths (request mode only).
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop_path() noexcept { path_.pop_back(); }

  ReadError take_error() const;

 private:
  enum class Code : unsigned char;
  struct Number {
    enum class Kind : unsigned char { UInt, Int, Float } kind = Kind::UInt;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  struct PathSegment {
    std::string key;
    std::size_t index = 0;
    bool is_index = false;
  };

  bool fail(const char* at, Code code);
  bool error(Code code) { return fail(p_, code); }
  bool peek_error(Code code) { return fail(p_ != end_ ? p_ + 1 : end_, code); }
  bool data_error_at(const char* at, std::string message);
  std::string path_text() const;

  bool ident(std::string_view rest);
  bool parse_number(bool negative, const char* start, Number& out);
  bool scan_string_run();
  bool utf8_sequence();
  bool parse_str(std::string_view& out);
  bool parse_str_into(std::string& out);
  bool parse_escape(std::string& out);
  bool hex4(unsigned& out);
  bool skip_str();
  bool skip_escape();
  bool skip_number();
  bool read_number_value(Value& out, bool negative);
  bool read_object_body(Object& out);
  std::string describe_number(const Number& n) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  Mode mode_;
  int depth_ = 0;
  std::string scratch_;     // decoded keys that held escapes
  std::string skip_stack_;  // open brackets of the value being skipped

  // The first error.
  ErrorClass error_class_ = ErrorClass::Syntax;
  std::string message_;
  std::string error_path_;
  const char* error_at_ = nullptr;

  std::vector<PathSegment> path_;
};

}  // namespace kelvane::json
