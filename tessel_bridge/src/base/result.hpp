// Result<T, E>: the value-or-error type used at every module boundary.
// GCC 12 in C++20 mode has no std::expected; this is the small subset we use.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace tessel {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

/// Marker for a Result<void, E> that succeeded.
struct Ok {};

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  template <class U>
  Result(Err<U> err) : state_(std::in_place_index<1>, std::move(err.error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E> state_;
};

}  // namespace tessel
