// Colour labels and pick flags: the two small value types every photo
// carries, with their built-in display names and the lenient text parsers
// through which commands, sidecars, imports and rules name them.
//
// The library's own names for the labels are kept by the catalog
// (Catalog::label_name, label_from_name).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace catalog::model {

// ColorLabel: five labels in this order (the order of every label list).
enum class ColorLabel : std::uint8_t { Red, Yellow, Green, Blue, Purple };

inline constexpr std::array<ColorLabel, 5> kColorLabels{ColorLabel::Red, ColorLabel::Yellow, ColorLabel::Green,
                                                        ColorLabel::Blue, ColorLabel::Purple};

// display_name: "Red" … "Purple".
std::string_view display_name(ColorLabel label);
// json_name: "red" … "purple".
std::string_view json_name(ColorLabel label);
// parse_label: the label whose built-in name the text spells, ignoring the
// case of ASCII letters only (no trimming; "none" is not a label).
std::optional<ColorLabel> parse_label(std::string_view text);

// label_of_word: the label another program names with a word of its own:
// the built-in names, then the default names other photo programs give the
// labels (the labels' names in the ten languages of the program, and the
// names of a Bridge library: Select, Second, Approved, Review, To Do),
// trimmed and compared in lower case.
std::optional<ColorLabel> label_of_word(std::string_view text);

// Flag: none (unflagged), pick, reject.
enum class Flag : std::uint8_t { None, Pick, Reject };

// display_name: "None", "Pick", "Reject".
std::string_view display_name(Flag flag);
// json_name: "none", "pick", "reject".
std::string_view json_name(Flag flag);
// parse_flag: the ASCII-lower-cased text (no trimming) matched exactly:
// "", "none", "unflagged" → none; "pick", "picked", "flagged" → pick;
// "reject", "rejected" → reject.
std::optional<Flag> parse_flag(std::string_view text);

}  // namespace catalog::model
