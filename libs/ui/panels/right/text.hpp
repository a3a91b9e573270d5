// Filling the pages' templates: "{}" placeholders taken in order by texts
// and whole numbers; fractions are written beforehand with `fixed`.
#pragma once

#include <concepts>
#include <cstdio>
#include <string>
#include <string_view>

#include "ui/widgets/labels.hpp"

namespace ui::panels::right {

// fixed: the number with exactly `decimals` digits after the point.
inline std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

namespace detail {
inline std::string piece(std::string_view s) { return std::string(s); }
inline std::string piece(const char* s) { return std::string(s); }
template <std::integral T>
std::string piece(T v) {
  return std::to_string(v);
}
}  // namespace detail

template <class... A>
std::string fmt(std::string_view templ, const A&... args) {
  return i18n::fill(templ, {std::string_view(detail::piece(args))...});
}

}  // namespace ui::panels::right
