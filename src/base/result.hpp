#pragma once
// Result<T>: a value or one error text. This is how every fallible step of the
// program reports failure; callers pass the text on unchanged or wrap it once.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelvane {

// The error side of a Result. Construct with fail("...").
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                 !std::is_same_v<std::decay_t<U>, Failure> &&
                                 !std::is_same_v<std::decay_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const& { return std::get<1>(v_).text; }
  std::string&& error() && { return std::move(std::get<1>(v_).text); }
  // The failure itself, for passing it on unchanged: `return r.failure();`
  Failure failure() const& { return std::get<1>(v_); }
  Failure failure() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : err_(std::move(f.text)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const& { return err_; }
  std::string&& error() && { return std::move(err_); }
  Failure failure() const& { return Failure{err_}; }
  Failure failure() && { return Failure{std::move(err_)}; }

 private:
  std::string err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kelvane
