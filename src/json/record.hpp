#pragma once
// Typed records read through field tables. A record type gets one
// declarative table, its fields in declaration order:
//
//   template <> struct kelvane::json::RecordTable<TagModel> {
//     static constexpr auto value = table<TagModel>("struct TagModel",
//         field("name", &TagModel::name),
//         field("size", &TagModel::size));
//   };
//
// and is then read with read<TagModel>(text, Mode::Reply). A record comes
// from a JSON object (fields by key) or a JSON array (fields by position).
// Keys the table does not declare are read over, however often they repeat.
//
// Field types: std::string ("a string"), std::uint64_t ("u64"),
// std::uint32_t ("u32"), bool ("a boolean"), std::vector<T> ("a sequence"),
// std::optional<T> (null reads as none), Object ("a map", any values),
// Value (anything) and other records ("struct X"). A field may name a
// reading rule of its own (the fourth argument of field()), for values that
// its type allows but the record does not.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace kelvane::json {

enum class Presence {
  // An absent key, or an array that ends before the field, keeps the
  // member's default.
  Defaulted,
  // Object: "missing field `x`" when absent. Array: must be present by
  // position ("invalid length N, expected struct X with M elements").
  Required,
  // A std::optional member: an absent key is none; in the array form it
  // must be present by position, as null or a value.
  Optional,
};

// A field's own reading rule, in place of its type's: reads the value under
// the cursor into the member, or records the first error and returns false.
template <class M>
using ReadRule = bool (*)(Reader&, M&);

template <class R, class M>
struct Field {
  using Record = R;
  std::string_view key;
  M R::*member;
  Presence presence;
  ReadRule<M> rule = nullptr;  // none: the rule of the member's type
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Presence presence = Presence::Defaulted,
                            ReadRule<M> rule = nullptr) {
  return {key, member, presence, rule};
}

template <class R, class... Fs>
struct Table {
  std::string_view name;  // the record as messages name it: "struct TagModel"
  std::tuple<Fs...> fields;
};

template <class R, class... Fs>
constexpr Table<R, Fs...> table(std::string_view name, Fs... fields) {
  static_assert((std::is_same_v<typename Fs::Record, R> && ...), "every field must belong to the record");
  return {name, std::tuple<Fs...>(fields...)};
}

// Specialise with `static constexpr auto value = table<R>(...)`.
template <class R>
struct RecordTable;

namespace detail {

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(RecordTable<T>::value)>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Pushes one path segment for the duration of a scope (request mode only).
class PathScope {
 public:
  PathScope(Reader& r, std::string_view key) : r_(r.tracks_path() ? &r : nullptr) {
    if (r_) r_->push_key(key);
  }
  PathScope(Reader& r, std::size_t index) : r_(r.tracks_path() ? &r : nullptr) {
    if (r_) r_->push_index(index);
  }
  ~PathScope() {
    if (r_) r_->pop_path();
  }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  Reader* r_;
};

template <class T>
bool read_typed(Reader& r, T& out);

template <class R, class F>
bool read_member(Reader& r, R& out, const F& f) {
  return f.rule ? f.rule(r, out.*f.member) : read_typed(r, out.*f.member);
}

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(RecordTable<R>::value.fields)>;
}

template <class R, std::size_t... I>
int find_field(std::string_view key, std::index_sequence<I...>) {
  constexpr const auto& t = RecordTable<R>::value;
  int found = -1;
  ((found < 0 && key == std::get<I>(t.fields).key ? (found = static_cast<int>(I), 0) : 0), ...);
  return found;
}

template <class R, std::size_t... I>
bool read_field(Reader& r, R& out, int index, std::index_sequence<I...>) {
  constexpr const auto& t = RecordTable<R>::value;
  bool ok = false;
  ((index == static_cast<int>(I) ? (ok = read_member(r, out, std::get<I>(t.fields)), 0) : 0), ...);
  return ok;
}

template <class R, std::size_t... I>
constexpr std::array<Presence, sizeof...(I)> presences(std::index_sequence<I...>) {
  return {std::get<I>(RecordTable<R>::value.fields).presence...};
}

template <class R, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keys(std::index_sequence<I...>) {
  return {std::get<I>(RecordTable<R>::value.fields).key...};
}

template <class R>
bool read_record_object(Reader& r, R& out) {
  constexpr std::size_t n = field_count<R>();
  constexpr auto seq = std::make_index_sequence<n>{};
  constexpr auto pres = presences<R>(seq);
  std::array<bool, n> seen{};
  bool first = true;
  std::string_view key;
  for (;;) {
    const Reader::Step s = r.map_next_key(first, key);
    if (s == Reader::Step::Fail) return false;
    if (s == Reader::Step::End) break;
    const int index = find_field<R>(key, seq);
    if (index >= 0) {
      if (seen[static_cast<std::size_t>(index)]) {
        // Refused before the second value is read.
        return r.data_error_after_close(
            '}', "duplicate field `" + std::string(keys<R>(seq)[static_cast<std::size_t>(index)]) + "`");
      }
      seen[static_cast<std::size_t>(index)] = true;
      if (!r.map_colon()) return false;
      PathScope scope(r, key);
      if (!read_field(r, out, index, seq)) return false;
    } else {
      if (!r.map_colon()) return false;
      PathScope scope(r, key);
      if (!r.skip_value()) return false;
    }
  }
  // Required fields are reported in declaration order.
  for (std::size_t i = 0; i < n; ++i) {
    if (pres[i] == Presence::Required && !seen[i])
      return r.data_error_after_close('}', "missing field `" + std::string(keys<R>(seq)[i]) + "`");
  }
  return r.map_end();
}

template <class R>
bool read_record_array(Reader& r, R& out) {
  constexpr std::size_t n = field_count<R>();
  constexpr auto seq = std::make_index_sequence<n>{};
  constexpr auto pres = presences<R>(seq);
  bool first = true;
  bool ended = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!ended) {
      const Reader::Step s = r.seq_next(first);
      if (s == Reader::Step::Fail) return false;
      ended = s == Reader::Step::End;
    }
    if (ended) {
      if (pres[i] == Presence::Defaulted) continue;
      return r.data_error_after_close(']', "invalid length " + std::to_string(i) + ", expected " +
                                               std::string(RecordTable<R>::value.name) + " with " +
                                               std::to_string(n) + (n == 1 ? " element" : " elements"));
    }
    PathScope scope(r, i);
    if (!read_field(r, out, static_cast<int>(i), seq)) return false;
  }
  // More values than fields are refused here.
  return r.seq_end();
}

template <class R>
bool read_record(Reader& r, R& out) {
  const int c = r.peek();
  if (c < 0) return r.eof_value();
  if (c != '{' && c != '[') return r.invalid_type(RecordTable<R>::value.name);
  if (!r.enter()) return false;
  if (!(c == '{' ? read_record_object(r, out) : read_record_array(r, out))) return false;
  r.leave();
  return true;
}

// The elements by `element` when given, else by their type's rule.
template <class T>
bool read_vector(Reader& r, std::vector<T>& out, ReadRule<T> element = nullptr) {
  const int c = r.peek();
  if (c < 0) return r.eof_value();
  if (c != '[') return r.invalid_type("a sequence");
  if (!r.enter()) return false;
  out.clear();
  bool first = true;
  for (;;) {
    const Reader::Step s = r.seq_next(first);
    if (s == Reader::Step::Fail) return false;
    if (s == Reader::Step::End) break;
    PathScope scope(r, out.size());
    out.emplace_back();
    if (!(element ? element(r, out.back()) : read_typed(r, out.back()))) return false;
  }
  if (!r.seq_end()) return false;
  r.leave();
  return true;
}

template <class T>
bool read_typed(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string(out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return r.read_u64(out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return r.read_u32(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(out);
  } else if constexpr (std::is_same_v<T, Object>) {
    return r.read_object(out);
  } else if constexpr (std::is_same_v<T, Value>) {
    return r.read_value(out);
  } else if constexpr (IsVector<T>::value) {
    return read_vector(r, out);
  } else if constexpr (IsOptional<T>::value) {
    bool was_null = false;
    if (!r.read_null_or(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    return read_typed(r, out.emplace());
  } else {
    static_assert(IsRecord<T>::value, "no JSON reading rule for this field type");
    return read_record(r, out);
  }
}

}  // namespace detail

// A JSON array into `out`, each element read by `element` under its own path
// segment: for a field rule whose elements have a rule of their own.
template <class T>
bool read_list(Reader& r, std::vector<T>& out, ReadRule<T> element) {
  return detail::read_vector(r, out, element);
}

// Reads a T (a record, or any supported field type) from `text`.
// Reply mode: the value must be the whole text. Request mode: the rest after
// the value is not examined, and errors carry the field path.
template <class T>
ReadResult<T> read(std::string_view text, Mode mode) {
  Reader r(text, mode);
  ReadResult<T> out{T{}};
  if (!detail::read_typed(r, out.value())) return r.take_error();
  if (mode == Mode::Reply && !r.expect_end()) return r.take_error();
  return out;
}

}  // namespace kelvane::json
