#pragma once
// json::Value: one JSON value of any kind. Numbers keep the kind they were
// written in (a digits-only integer, a negative integer, or anything else as a
// 64-bit float), because callers treat "8192" and "8192.0" differently.
// Objects are std::map, so their keys come out in ascending byte order both
// when iterated and when written.
//
// A Value is 16 bytes: scalars and texts of up to 14 bytes live inside it, so
// the token lists of a model's metadata (tens of thousands of short texts)
// read without an allocation per element.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvane::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

// UInt holds every integer >= 0 and Int only negative ones, so one number has
// exactly one representation and equality needs no cross-kind rules.
enum class Kind : unsigned char { Null, Bool, UInt, Int, Float, String, Array, Object };

class Value {
 public:
  Value() noexcept { clear_bits(); }  // null
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : Value() { set_bool(b); }
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  Value(I i) noexcept : Value() {
    if constexpr (std::is_signed_v<I>) {
      set_int(static_cast<std::int64_t>(i));
    } else {
      set_uint(static_cast<std::uint64_t>(i));
    }
  }
  Value(double d) noexcept : Value() { set_float(d); }
  Value(std::string_view s) : Value() { set_string(s); }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept : Value() { take(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~Value() { release(); }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_uint() const noexcept { return kind_ == Kind::UInt; }
  bool is_int() const noexcept { return kind_ == Kind::Int; }
  bool is_float() const noexcept { return kind_ == Kind::Float; }
  bool is_number() const noexcept { return is_uint() || is_int() || is_float(); }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Checked access: none (or nullptr) when the value is of another kind.
  std::optional<bool> if_bool() const noexcept { return is_bool() ? std::optional<bool>(load<bool>()) : std::nullopt; }
  std::optional<std::uint64_t> if_uint() const noexcept {
    return is_uint() ? std::optional<std::uint64_t>(load<std::uint64_t>()) : std::nullopt;
  }
  std::optional<std::int64_t> if_int() const noexcept {
    return is_int() ? std::optional<std::int64_t>(load<std::int64_t>()) : std::nullopt;
  }
  std::optional<double> if_float() const noexcept { return is_float() ? std::optional<double>(load<double>()) : std::nullopt; }
  std::optional<std::string_view> if_string() const noexcept {
    return is_string() ? std::optional<std::string_view>(string_view()) : std::nullopt;
  }
  const Array* if_array() const noexcept { return is_array() ? load<Array*>() : nullptr; }
  Array* if_array() noexcept { return is_array() ? load<Array*>() : nullptr; }
  const Object* if_object() const noexcept { return is_object() ? load<Object*>() : nullptr; }
  Object* if_object() noexcept { return is_object() ? load<Object*>() : nullptr; }

  // Unchecked access for a caller that has tested the kind. On another kind
  // they yield false, 0, an empty text or an empty container.
  bool as_bool() const noexcept { return is_bool() && load<bool>(); }
  std::uint64_t as_uint() const noexcept { return is_uint() ? load<std::uint64_t>() : 0; }
  std::int64_t as_int() const noexcept { return is_int() ? load<std::int64_t>() : 0; }
  double as_float() const noexcept { return is_float() ? load<double>() : 0.0; }
  std::string_view as_string() const noexcept { return is_string() ? string_view() : std::string_view(); }
  const Array& as_array() const noexcept;
  const Object& as_object() const noexcept;

  // In-place replacement, cheaper than assigning a temporary.
  void set_null() noexcept {
    release();
    clear_bits();
  }
  void set_bool(bool b) noexcept {
    set_null();
    store(b);
    kind_ = Kind::Bool;
  }
  void set_uint(std::uint64_t u) noexcept {
    set_null();
    store(u);
    kind_ = Kind::UInt;
  }
  // A non-negative `i` becomes a UInt, as with the constructor.
  void set_int(std::int64_t i) noexcept {
    if (i >= 0) return set_uint(static_cast<std::uint64_t>(i));
    set_null();
    store(i);
    kind_ = Kind::Int;
  }
  void set_float(double d) noexcept {
    set_null();
    store(d);
    kind_ = Kind::Float;
  }
  void set_string(std::string_view s);
  // Replaces the value with an empty container and returns it, so builders
  // (and the reader) can fill it in place.
  Array& emplace_array();
  Object& emplace_object();

  // Same kind and same content; 1 and 1.0 differ, NaN equals nothing.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  static constexpr std::size_t k_inline = 14;  // text bytes kept inside the value
  static constexpr unsigned char k_on_heap = 0xFF;

  // A text longer than k_inline: one block holding its size and its bytes.
  struct HeapText {
    std::size_t size;
    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* data() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };

  // Scalars and pointers sit in the first eight bytes of raw_; memcpy keeps
  // that free of aliasing questions and compiles to plain moves.
  template <class T>
  T load() const noexcept {
    T v;
    std::memcpy(&v, raw_, sizeof v);
    return v;
  }
  template <class T>
  void store(T v) noexcept {
    std::memcpy(raw_, &v, sizeof v);
  }
  void clear_bits() noexcept {
    std::memset(raw_, 0, sizeof raw_);
    inline_len_ = 0;
    kind_ = Kind::Null;
  }
  std::string_view string_view() const noexcept {
    if (inline_len_ == k_on_heap) {
      const HeapText* t = load<HeapText*>();
      return {t->data(), t->size};
    }
    return {reinterpret_cast<const char*>(raw_), inline_len_};
  }
  void release() noexcept;
  void take(Value& other) noexcept;  // steals other's contents; other becomes null

  alignas(8) unsigned char raw_[k_inline];
  unsigned char inline_len_;  // text length when inline, k_on_heap otherwise
  Kind kind_;
};

static_assert(sizeof(Value) == 16, "Value must stay two words");

}  // namespace kelvane::json
