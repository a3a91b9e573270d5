#include "catalog/labels.hpp"

#include "catalog/text.hpp"

namespace catalog::model {

namespace {
constexpr std::array<std::string_view, 5> kLabelNames{"Red", "Yellow", "Green", "Blue", "Purple"};
constexpr std::array<std::string_view, 5> kLabelJson{"red", "yellow", "green", "blue", "purple"};
constexpr std::array<std::string_view, 3> kFlagNames{"None", "Pick", "Reject"};
constexpr std::array<std::string_view, 3> kFlagJson{"none", "pick", "reject"};
}  // namespace

std::string_view display_name(ColorLabel label) { return kLabelNames.at(static_cast<std::size_t>(label)); }
std::string_view json_name(ColorLabel label) { return kLabelJson.at(static_cast<std::size_t>(label)); }

std::optional<ColorLabel> parse_label(std::string_view text) {
  for (std::size_t i = 0; i < kLabelNames.size(); ++i)
    if (text::ascii_iequal(text, kLabelNames[i])) return static_cast<ColorLabel>(i);
  return std::nullopt;
}

std::string_view display_name(Flag flag) { return kFlagNames.at(static_cast<std::size_t>(flag)); }
std::string_view json_name(Flag flag) { return kFlagJson.at(static_cast<std::size_t>(flag)); }

std::optional<Flag> parse_flag(std::string_view text) {
  const std::string t = text::ascii_lower(text);
  if (t.empty() || t == "none" || t == "unflagged") return Flag::None;
  if (t == "pick" || t == "picked" || t == "flagged") return Flag::Pick;
  if (t == "reject" || t == "rejected") return Flag::Reject;
  return std::nullopt;
}

}  // namespace catalog::model
