/*
 * Holds the out-of-line parts of Value: deep copying, freeing, moving by raw bytes, storing texts
 * inline or on the heap, creating containers, and equality. The copy constructor duplicates texts
 * and containers, while a move hands over the bytes, pointers included, and leaves the source
 * null. release() frees only what the kind owns and is always followed by clear_bits() or take(),
 * so no freed pointer stays readable.
 */
#include "json/value.hpp"

#include <new>

namespace kelvane::json {

Value::Value(Array a) : Value() { emplace_array() = std::move(a); }

Value::Value(Object o) : Value() { emplace_object() = std::move(o); }

Value::Value(const Value& other) : Value() {
  switch (other.kind_) {
    case Kind::String: set_string(other.string_view()); return;
    // A deep copy: the new value gets its own Array, filled from the other's elements.
    case Kind::Array: emplace_array() = *other.load<Array*>(); return;
    case Kind::Object: emplace_object() = *other.load<Object*>(); return;
    default:
      // Scalars are plain bytes.
      std::memcpy(raw_, other.raw_, sizeof raw_);
      inline_len_ = other.inline_len_;
      kind_ = other.kind_;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first means a throwing allocation leaves *this with its old contents.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Value::release() noexcept {
  switch (kind_) {
    case Kind::String:
      // Inline texts own no memory. A heap text is one raw block from operator new with a trivial
      // header, so operator delete alone frees it.
      if (inline_len_ == k_on_heap) ::operator delete(load<HeapText*>());
      break;
    case Kind::Array: delete load<Array*>(); break;
    case Kind::Object: delete load<Object*>(); break;
    default: break;
  }
}

void Value::take(Value& other) noexcept {
  // Every kind, pointers included, moves as its bytes.
  std::memcpy(raw_, other.raw_, sizeof raw_);
  inline_len_ = other.inline_len_;
  kind_ = other.kind_;
  // Nulling the source keeps its destructor from freeing the pointers that now belong to this
  // value.
  other.clear_bits();
}

void Value::set_string(std::string_view s) {
  // Build the new contents before releasing the old ones: `s` may view them.
  unsigned char bytes[k_inline] = {};
  HeapText* t = nullptr;
  // Up to 14 bytes stay inline with inline_len_ holding the length (0 to 14). A 15-byte text goes
  // to the heap and inline_len_ becomes 0xFF.
  if (s.size() <= k_inline) {
    if (!s.empty()) std::memcpy(bytes, s.data(), s.size());
  } else {
    // The header and the text bytes share one block; data() points just past the header.
    t = new (::operator new(sizeof(HeapText) + s.size())) HeapText{s.size()};
    std::memcpy(t->data(), s.data(), s.size());
  }
  release();
  if (t) {
    std::memset(raw_, 0, sizeof raw_);
    store(t);
    inline_len_ = k_on_heap;
  } else {
    std::memcpy(raw_, bytes, sizeof raw_);
    inline_len_ = static_cast<unsigned char>(s.size());
  }
  kind_ = Kind::String;
}

Array& Value::emplace_array() {
  // The container is allocated before the old contents are released, so a failed allocation leaves
  // the value unchanged.
  Array* a = new Array();
  set_null();
  store(a);
  kind_ = Kind::Array;
  return *a;
}

Object& Value::emplace_object() {
  Object* o = new Object();
  set_null();
  store(o);
  kind_ = Kind::Object;
  return *o;
}

const Array& Value::as_array() const noexcept {
  // Other kinds get a shared empty container, so no reference ever dangles.
  static const Array k_empty;
  return is_array() ? *load<Array*>() : k_empty;
}

const Object& Value::as_object() const noexcept {
  static const Object k_empty;
  return is_object() ? *load<Object*>() : k_empty;
}

bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.load<bool>() == b.load<bool>();
    case Kind::UInt: return a.load<std::uint64_t>() == b.load<std::uint64_t>();
    case Kind::Int: return a.load<std::int64_t>() == b.load<std::int64_t>();
    case Kind::Float: return a.load<double>() == b.load<double>();
    case Kind::String: return a.string_view() == b.string_view();
    case Kind::Array: return *a.load<Array*>() == *b.load<Array*>();
    case Kind::Object: return *a.load<Object*>() == *b.load<Object*>();
  }
  return false;
}

}  // namespace kelvane::json
