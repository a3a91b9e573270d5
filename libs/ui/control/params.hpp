// How control-channel methods read their parameters: numbers (any JSON
// number; otherwise absent), counts (a non-negative integer written
// without fraction or exponent; otherwise the default), texts and flags
// (true only for the JSON value true).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace ui::control::params {

std::optional<double> number(const json::Value& args, std::string_view key);
std::optional<std::uint64_t> count(const json::Value& args, std::string_view key);
const std::string* text(const json::Value& args, std::string_view key);
bool flag(const json::Value& args, std::string_view key);
// coord: a number as a single-precision coordinate, else `fallback`.
float coord(const json::Value& args, std::string_view key, float fallback);

}  // namespace ui::control::params
