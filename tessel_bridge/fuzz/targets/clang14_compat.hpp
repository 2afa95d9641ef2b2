// What clang 14 needs to compile the node's coroutine code against GCC 12's
// libstdc++ and Boost 1.74. Force-included in every object of the fuzz build
// (-DTESSEL_FUZZ=ON), which also turns off UBSan's function check
// (-fno-sanitize=function), whose prologue data clang 14 cannot place in split
// coroutine functions
// ("Cannot represent a difference across sections").
#pragma once

// Boost 1.74 recognises C++20 coroutines only under GCC's macros; clang 14 has them.
#if defined(__clang__) && defined(__cpp_impl_coroutine)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#define BOOST_ASIO_HAS_STD_COROUTINE 1
#endif

// libstdc++ 12 declares std::source_location only with __builtin_source_location,
// which clang gains in version 15; the older builtins give the same answers.
#include <source_location>
#if defined(__clang__) && !defined(__cpp_lib_source_location)
#include <cstdint>
namespace std {
struct source_location {
  static constexpr source_location current(std::uint_least32_t line = __builtin_LINE(),
                                           std::uint_least32_t column = __builtin_COLUMN(),
                                           const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION()) noexcept {
    source_location here;
    here.line_ = line;
    here.column_ = column;
    here.file_ = file;
    here.function_ = function;
    return here;
  }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
  const char* file_ = "";
  const char* function_ = "";
};
}  // namespace std
#endif
