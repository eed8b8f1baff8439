// Read by clang-tidy only (scripts/lint, through -include): clang 14 lacks
// the builtin that libstdc++ 12 needs before it declares std::source_location,
// so files that use it would not parse. A stand-in with the same members lets
// the checks see them; the compilers never read this file.
#pragma once

#if defined(__clang__) && !__has_builtin(__builtin_source_location)
#include <cstdint>

namespace std {
struct source_location {
  static constexpr source_location current() noexcept { return {}; }
  constexpr uint_least32_t line() const noexcept { return 0; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return ""; }
  constexpr const char* function_name() const noexcept { return ""; }
};
}  // namespace std
#endif
