/*
 * Builds the English names of undo steps from forms and reads such names back into a form and its
 * values. Both directions cut a form's text at its braces into fixed pieces: the step_name
 * overloads put values between the pieces, while match looks for the pieces in a stored name and
 * takes what lies between them. A change to how texts are cut therefore affects both.
 */
#include "engine/session/steps.hpp"

#include <array>

namespace engine::steps {

namespace {

// Order decides between overlapping forms: "Reset Tone Curve (red)" also fits kReset, which would
// take "Tone Curve (red)" as its word, so kResetCurveChannel must come earlier. The size must
// equal the number of entries, since a spare place would hold a null pointer that match
// dereferences.
constexpr std::array<const StepForm*, 16> kStepForms{
    &kResetCurveChannel,
    &kAddAndRestorePhotos, &kAddPhotos,   &kRestorePhotos, &kRenamePhotosPartly, &kRenamePhotos,
    &kConvertToDng,        &kLabelSet,    &kPreset,        &kQuickDevelop,       &kHistoryStep,
    &kRenameFolder,        &kMoveFolder,  &kCreateFolder,  &kMoveToFolder,       &kReset,
};

// A form's text cut at its slots: the fixed pieces, one more than slots.
std::vector<std::string_view> step_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', from)) {
    const std::size_t close = text.find('}', at);
    if (close == std::string_view::npos) break;
    out.push_back(text.substr(from, at - from));
    from = close + 1;
  }
  // Added even when empty, so callers can rely on a first piece: "Label Set: {}" gives "Label Set:
  // " and "". The digits inside braces are dropped, so slots are filled by position.
  out.push_back(text.substr(from));
  return out;
}

// Slots beyond the given values stay empty, and surplus values are ignored.
std::string step_filled(std::string_view text, std::initializer_list<std::string_view> values) {
  const auto cut = step_pieces(text);
  std::string out(cut.front());
  auto value = values.begin();
  for (std::size_t i = 1; i < cut.size(); ++i) {
    if (value != values.end()) out += *value++;
    out += cut[i];
  }
  return out;
}

// Walks the name from left to right. With "Add 5 Photos, restore 2", the value "5" ends where "
// Photos, restore " is found, and the empty last piece lets "2" run to the end.
std::optional<std::vector<std::string>> step_matched(std::string_view name, std::string_view text, const StepForm& form) {
  const auto cut = step_pieces(text);
  if (!name.starts_with(cut.front())) return std::nullopt;
  std::size_t at = cut.front().size();
  std::vector<std::string> values;
  for (std::size_t i = 1; i < cut.size(); ++i) {
    // The last piece ends the name; an inner one is the first after the slot.
    std::size_t end = i + 1 == cut.size() ? (name.size() >= at + cut[i].size() && name.ends_with(cut[i])
                                                   ? name.size() - cut[i].size()
                                                   : std::string_view::npos)
                                          : name.find(cut[i], at + 1);
    // An empty slot is no match, so "Label Set: " alone is refused.
    if (end == std::string_view::npos || end <= at) return std::nullopt;
    const std::string_view value = name.substr(at, end - at);
    // Eighteen digits at most keep a count within 64 bits.
    if (form.kind_of(i - 1) == Slot::count &&
        (value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos))
      return std::nullopt;
    values.emplace_back(value);
    at = end + cut[i].size();
  }
  return values;
}

}  // namespace

std::span<const StepForm* const> forms() { return kStepForms; }

std::string step_name(const StepForm& form, std::initializer_list<std::string_view> values) {
  return step_filled(form.other, values);
}

std::string step_name(const StepForm& form, std::initializer_list<std::uint64_t> counts) {
  std::vector<std::string> texts;
  for (auto n : counts) texts.push_back(std::to_string(n));
  // Only the first count picks the text: 1 and 3 give "Add 1 Photo, restore 3". The size is tested
  // first because an empty list has no first count to read.
  const std::string_view text = counts.size() > 0 && *counts.begin() == 1 ? form.one : form.other;
  std::string out;
  const auto cut = step_pieces(text);
  out = cut.front();
  for (std::size_t i = 1; i < cut.size(); ++i) {
    if (i - 1 < texts.size()) out += texts[i - 1];
    out += cut[i];
  }
  return out;
}

std::string step_name(const StepForm& form, std::uint64_t count, std::initializer_list<std::string_view> names) {
  const std::string n = std::to_string(count);
  // The values are views, so the count's text is kept in a local that outlives them.
  std::vector<std::string_view> values{n};
  values.insert(values.end(), names.begin(), names.end());
  const auto cut = step_pieces(count == 1 ? form.one : form.other);
  std::string out(cut.front());
  for (std::size_t i = 1; i < cut.size(); ++i) {
    if (i - 1 < values.size()) out += values[i - 1];
    out += cut[i];
  }
  return out;
}

std::optional<Matched> match(std::string_view name) {
  for (const StepForm* form : kStepForms) {
    for (std::string_view text : {form->other, form->one}) {
      if (auto values = step_matched(name, text, *form)) return Matched{form, std::move(*values)};
      // Forms without a singular have two equal texts, so a second try would only repeat the
      // first.
      if (form->one == form->other) break;
    }
  }
  return std::nullopt;
}

}  // namespace engine::steps
