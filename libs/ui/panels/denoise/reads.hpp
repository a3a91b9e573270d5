// Lenient reading of engine answers for the denoise panels (a missing or
// mistyped key reads as its default), and "{}" templates.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace ui::panels::denoise::reads {

inline const std::string* text_of(const json::Value& o, std::string_view key) {
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v ? v->if_string() : nullptr;
}
inline bool is_true(const json::Value* v) { return v && v->if_bool() && *v->if_bool(); }
inline bool is_true(const json::Value& o, std::string_view key) { return is_true(o.is_object() ? o.find(key) : nullptr); }
inline const json::Value& member(const json::Value& o, std::string_view key) {
  static const json::Value none;
  const json::Value* v = o.is_object() ? o.find(key) : nullptr;
  return v ? *v : none;
}
// fill: each "{}" takes the next argument.
inline std::string fill(std::string_view templ, std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < templ.size();) {
    if (templ.substr(i, 2) == "{}") {
      if (next != args.end()) out += *next++;
      i += 2;
    } else {
      out += templ[i++];
    }
  }
  return out;
}

}  // namespace ui::panels::denoise::reads
