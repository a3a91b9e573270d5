/*
 * Turns labels and flags into fixed words and reads words back into them. The enum value is the
 * index into parallel name tables, so enum order and table order have to change together. The
 * parsers match whole words only and return nullopt for a word they do not know. label_of_word
 * builds on parse_label and turns to its own wider table only when that finds nothing.
 */
#include "catalog/labels.hpp"

#include <utility>

#include "catalog/text.hpp"

namespace catalog::model {

namespace {
constexpr std::array<std::string_view, 5> kLabelNames{"Red", "Yellow", "Green", "Blue", "Purple"};
constexpr std::array<std::string_view, 5> kLabelJson{"red", "yellow", "green", "blue", "purple"};
constexpr std::array<std::string_view, 3> kFlagNames{"None", "Pick", "Reject"};
constexpr std::array<std::string_view, 3> kFlagJson{"none", "pick", "reject"};
}  // namespace

// at() checks the index, so a value cast from a number outside the enum, such as 7, throws
// std::out_of_range instead of reading past the table.
std::string_view display_name(ColorLabel label) { return kLabelNames.at(static_cast<std::size_t>(label)); }
std::string_view json_name(ColorLabel label) { return kLabelJson.at(static_cast<std::size_t>(label)); }

std::optional<ColorLabel> parse_label(std::string_view text) {
  for (std::size_t i = 0; i < kLabelNames.size(); ++i)
    if (text::ascii_iequal(text, kLabelNames[i])) return static_cast<ColorLabel>(i);
  return std::nullopt;
}

std::optional<ColorLabel> label_of_word(std::string_view text) {
  const std::string_view t = text::trim(text);
  // parse_label does not trim, so it gets the trimmed view.
  if (auto built_in = parse_label(t)) return built_in;
  // Each label's other names, lower-cased: German, French, Spanish,
  // Brazilian Portuguese, Russian, Ukrainian, Japanese, Chinese (simplified
  // and traditional), and Bridge's.
  using L = ColorLabel;
  // Entries are compared exactly with lower-cased text, so a new word must be written in lower
  // case, and variant spellings such as "желтый" and "жёлтый" each need an entry.
  static constexpr std::pair<std::string_view, ColorLabel> kWords[] = {
      {"rot", L::Red},          {"rouge", L::Red},        {"rojo", L::Red},          {"vermelho", L::Red},
      {"красный", L::Red},      {"червоний", L::Red},     {"レッド", L::Red},        {"赤", L::Red},
      {"红色", L::Red},         {"紅色", L::Red},         {"红", L::Red},            {"紅", L::Red},
      {"select", L::Red},       {"gelb", L::Yellow},      {"jaune", L::Yellow},      {"amarillo", L::Yellow},
      {"amarelo", L::Yellow},   {"желтый", L::Yellow},    {"жёлтый", L::Yellow},     {"жовтий", L::Yellow},
      {"イエロー", L::Yellow},  {"黄", L::Yellow},        {"黄色", L::Yellow},       {"黃色", L::Yellow},
      {"黃", L::Yellow},        {"second", L::Yellow},    {"grün", L::Green},        {"vert", L::Green},
      {"verde", L::Green},      {"зеленый", L::Green},    {"зелёный", L::Green},     {"зелений", L::Green},
      {"グリーン", L::Green},   {"緑", L::Green},         {"绿色", L::Green},        {"綠色", L::Green},
      {"绿", L::Green},         {"綠", L::Green},         {"approved", L::Green},    {"blau", L::Blue},
      {"bleu", L::Blue},        {"azul", L::Blue},        {"синий", L::Blue},        {"синій", L::Blue},
      {"ブルー", L::Blue},      {"青", L::Blue},          {"蓝色", L::Blue},         {"藍色", L::Blue},
      {"蓝", L::Blue},          {"藍", L::Blue},          {"review", L::Blue},       {"lila", L::Purple},
      {"violett", L::Purple},   {"violet", L::Purple},    {"morado", L::Purple},     {"púrpura", L::Purple},
      {"roxo", L::Purple},      {"фиолетовый", L::Purple}, {"фіолетовий", L::Purple}, {"パープル", L::Purple},
      {"紫", L::Purple},        {"紫色", L::Purple},      {"to do", L::Purple},
  };
  // An ASCII-only fold would leave letters such as a capital Ü unchanged, and the word would miss
  // its entry.
  const std::string l = text::lower(t);
  for (const auto& [word, label] : kWords)
    if (l == word) return label;
  return std::nullopt;
}

std::string_view display_name(Flag flag) { return kFlagNames.at(static_cast<std::size_t>(flag)); }
std::string_view json_name(Flag flag) { return kFlagJson.at(static_cast<std::size_t>(flag)); }

std::optional<Flag> parse_flag(std::string_view text) {
  const std::string t = text::ascii_lower(text);
  // Empty text is a valid answer here, Flag::None, and differs from the nullopt of an unknown
  // word. " pick" with its leading space is unknown.
  if (t.empty() || t == "none" || t == "unflagged") return Flag::None;
  if (t == "pick" || t == "picked" || t == "flagged") return Flag::Pick;
  if (t == "reject" || t == "rejected") return Flag::Reject;
  return std::nullopt;
}

}  // namespace catalog::model
