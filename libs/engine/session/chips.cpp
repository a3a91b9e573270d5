/*
 * Builds the chips for the active parts of a library filter and turns date keys into English text.
 * filter_chips walks the filter's fields in a fixed order; a field that is set adds a label
 * together with a patch object holding the reset value for its key or keys. The patches are only
 * built here and the filter itself is read, not changed. date_label serves the two date chips and
 * hands back its input when it can't read it.
 */
#include "engine/session/chips.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "catalog/folders.hpp"

namespace engine::view {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Wraps one key and its reset value in an object. Optional fields reset to null; text, rating and
// only reset to an empty value of their own type.
json::Value patch1(std::string_view key, json::Value value) {
  json::Object o;
  o.insert_or_assign(std::string(key), std::move(value));
  return json::Value(std::move(o));
}

}  // namespace

// Splits at each dash and needs two or three parts, so a lone year such as "2024" comes back as it
// is.
std::string date_label(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find('-', start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::string(text);
  std::string_view m = parts[1];
  // from_chars takes no plus sign, so one is dropped first: "2024-+3" reads as March 2024.
  if (!m.empty() && m.front() == '+') m.remove_prefix(1);
  if (m.empty() || !std::all_of(m.begin(), m.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(text);
  }
  unsigned month = 0;
  auto [ptr, ec] = std::from_chars(m.data(), m.data() + m.size(), month);
  // A month with too many digits for unsigned fails in ec, and "00" or "13" fails the range test.
  // This check keeps the index month - 1 inside kMonths.
  if (ec != std::errc{} || ptr != m.data() + m.size() || month < 1 || month > 12) return std::string(text);
  std::string name(kMonths[month - 1]);
  if (parts.size() == 2) return name + " " + std::string(parts[0]);
  // The day is kept as text and only loses its leading zeros, so "2024-03-05" gives "March 5,
  // 2024".
  std::string_view day = parts[2];
  while (!day.empty() && day.front() == '0') day.remove_prefix(1);
  return name + " " + std::string(day) + ", " + std::string(parts[0]);
}

std::vector<FilterChip> filter_chips(const catalog::query::Filter& f, const catalog::Catalog& catalog) {
  using catalog::query::RatingOp;
  std::vector<FilterChip> chips;
  auto add = [&](std::string label, json::Value patch) { chips.push_back({std::move(label), std::move(patch)}); };

  // A search of nothing but white space gets no chip, and the label shows the trimmed text.
  if (auto t = trim(f.text); !t.empty()) add("Search: \u201C" + std::string(t) + "\u201D", patch1("text", ""));
  // A rating of 0 means no rating filter, whatever the operator says. AtLeast with 3 gives "Rating
  // ≥ 3★".
  if (f.rating != 0) {
    std::string_view sign = f.rating_op == RatingOp::AtLeast ? "\u2265" : f.rating_op == RatingOp::Exactly ? "=" : "\u2264";
    add("Rating " + std::string(sign) + " " + std::to_string(f.rating) + "\u2605", patch1("rating", 0));
  }
  if (f.flag) add("Flag: " + std::string(catalog::model::json_name(*f.flag)), patch1("flag", nullptr));
  // The filter can hold a single label and a list of labels. Both go into one chip, and the single
  // one is appended only if the list lacks it, so no name is added twice by it.
  if (!f.labels.empty() || f.label) {
    std::vector<catalog::model::ColorLabel> shown = f.labels;
    if (f.label && std::find(shown.begin(), shown.end(), *f.label) == shown.end()) shown.push_back(*f.label);
    std::string text;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (i) text += " or ";
      text += catalog.label_name(shown[i]);
    }
    // Both keys are reset together; with only one of them cleared, the other could keep the chip
    // alive.
    json::Object o;
    o.insert_or_assign("label", nullptr);
    o.insert_or_assign("labels", json::Value::array());
    add("Label: " + text, json::Value(std::move(o)));
  }
  if (f.kind) {
    std::string_view k = *f.kind == catalog::model::MediaKind::Image ? "Photos"
                         : *f.kind == catalog::model::MediaKind::Raw ? "Raw"
                                                                      : "Videos";
    add("Type: " + std::string(k), patch1("kind", nullptr));
  }
  if (f.merged) {
    // A value other than the three named ones still gets a chip, with the general word "Merged".
    std::string_view m = *f.merged == "hdr"           ? "HDR"
                         : *f.merged == "panorama"    ? "Panoramas"
                         : *f.merged == "hdrPanorama" ? "HDR panoramas"
                                                      : "Merged";
    add("Type: " + std::string(m), patch1("merged", nullptr));
  }
  // Three states: unset gives no chip, true gives "Edited" and false gives "Unedited".
  if (f.edited) add(*f.edited ? "Edited" : "Unedited", patch1("edited", nullptr));
  if (f.camera) add("Camera: " + *f.camera, patch1("camera", nullptr));
  if (f.lens) add("Lens: " + *f.lens, patch1("lens", nullptr));
  if (f.keyword) add("Keyword: " + *f.keyword, patch1("keyword", nullptr));
  if (f.person) add("Person: " + *f.person, patch1("person", nullptr));
  if (f.date) add("Date: " + date_label(*f.date), patch1("date", nullptr));
  if (f.library_folder && !trim(*f.library_folder).empty()) {
    add("Folder: " + catalog::folders::folder_label(*f.library_folder), patch1("libraryFolder", nullptr));
  }
  if (f.imported) add("Imported: " + date_label(*f.imported), patch1("imported", nullptr));
  // Two bounds share one chip whose patch clears both; a single bound gets its own wording and
  // clears only its own key.
  if (f.date_from && f.date_to) {
    json::Object o;
    o.insert_or_assign("dateFrom", nullptr);
    o.insert_or_assign("dateTo", nullptr);
    add("Captured " + *f.date_from + " \u2013 " + *f.date_to, json::Value(std::move(o)));
  } else if (f.date_from) {
    add("Captured from " + *f.date_from, patch1("dateFrom", nullptr));
  } else if (f.date_to) {
    add("Captured until " + *f.date_to, patch1("dateTo", nullptr));
  }
  if (f.rule_set && !f.rule_set->rules.empty()) {
    add("Rules: " + f.rule_set->describe_with(&catalog), patch1("ruleSet", nullptr));
  }
  if (!f.only.empty()) add("Only " + std::to_string(f.only.size()) + " photos", patch1("only", json::Value::array()));
  return chips;
}

}  // namespace engine::view
