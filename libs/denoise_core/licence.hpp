// The licence block of a denoise model (what the user accepts before a
// model is installed or downloaded) and the rule for model ids, which are
// also the names of the model folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace denoise_core::licence {

// Commercial: whether the licence allows commercial use; written "yes",
// "no" or "unknown".
enum class Commercial : std::uint8_t { Yes, No, Unknown };

struct Licence {
  std::string name;
  Commercial commercial = Commercial::Unknown;
  std::optional<std::string> url;  // an https address of the licence text
  std::string notice;
  bool operator==(const Licence&) const = default;
};

// valid_id: 1 to 64 bytes of lower-case letters, digits, `.`, `_` or `-`,
// the first a letter or a digit.
bool valid_id(std::string_view id);

const json::Enum<Commercial>& json_describe(json::tag<Commercial>);
const json::Record<Licence>& json_describe(json::tag<Licence>);

}  // namespace denoise_core::licence
