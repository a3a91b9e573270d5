// The names of undo steps made of a fixed text and what the step acted on
// ("Add 5 Photos", "Label Set: Review"). Every step is stored with its name
// in English; the window shows it in the user's language by matching the
// stored name against these forms, so a step named with what it acted on is
// written here and made with step_name, never put together by hand.
//
//   session.commit(steps::step_name(steps::kLabelSet, {set.name}), op);
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::steps {

// Slot: how the window shows what fills a form's slot.
enum class Slot : std::uint8_t {
  count,     // a number of photos (the form's one and other texts differ by it)
  name,      // a name the user gave (a folder's), shown as typed
  labelSet,  // a colour label set's name: a built-in set's translated
  preset,    // a develop preset's name: a built-in preset's translated
  word,      // one of the program's own words ("Exposure", "Crop"), translated
  step,      // another step's name, shown as that step is
  channel,   // a tone curve's channel ("red", "parametric"), shown by its name
};

// StepForm: `one` for a count of one (else equal to `other`); its
// `slots` slots, the first of the kind `slot` and the others of the kind
// `rest`, are written "{0}", "{1}" … where counted and "{}" where not.
struct StepForm {
  std::string_view one;
  std::string_view other;
  Slot slot;
  int slots = 1;
  Slot rest = Slot::count;
  // kind_of: the kind of slot `i` (from 0).
  constexpr Slot kind_of(std::size_t i) const { return i == 0 ? slot : rest; }
};

inline constexpr StepForm kAddPhotos{"Add {0} Photo", "Add {0} Photos", Slot::count};
inline constexpr StepForm kAddAndRestorePhotos{"Add {0} Photo, restore {1}", "Add {0} Photos, restore {1}",
                                               Slot::count, 2};
inline constexpr StepForm kRestorePhotos{"Restore {0} Photo", "Restore {0} Photos", Slot::count};
inline constexpr StepForm kRenamePhotos{"Rename {0} Photo", "Rename {0} Photos", Slot::count};
inline constexpr StepForm kRenamePhotosPartly{"Rename {0} Photo (partly)", "Rename {0} Photos (partly)", Slot::count};
inline constexpr StepForm kConvertToDng{"Convert {0} Photo to DNG", "Convert {0} Photos to DNG", Slot::count};
inline constexpr StepForm kLabelSet{"Label Set: {}", "Label Set: {}", Slot::labelSet};
inline constexpr StepForm kPreset{"Preset: {}", "Preset: {}", Slot::preset};
inline constexpr StepForm kQuickDevelop{"Quick Develop: {}", "Quick Develop: {}", Slot::word};
inline constexpr StepForm kReset{"Reset {}", "Reset {}", Slot::word};
inline constexpr StepForm kResetCurveChannel{"Reset Tone Curve ({})", "Reset Tone Curve ({})", Slot::channel};
inline constexpr StepForm kHistoryStep{"History: {}", "History: {}", Slot::step};
inline constexpr StepForm kRenameFolder{"Rename Folder to “{}”", "Rename Folder to “{}”", Slot::name};
inline constexpr StepForm kMoveFolder{"Move Folder “{}”", "Move Folder “{}”", Slot::name};
inline constexpr StepForm kCreateFolder{"Create Folder “{}”", "Create Folder “{}”", Slot::name};
inline constexpr StepForm kMoveToFolder{"Move {0} Photo to “{1}”", "Move {0} Photos to “{1}”", Slot::count, 2,
                                        Slot::name};

// forms: every form above, the most particular first (a name matching two
// forms is taken as the first).
std::span<const StepForm* const> forms();

// step_name: the form filled with `values` in slot order; a count's form
// is chosen by the first count.
std::string step_name(const StepForm& form, std::initializer_list<std::string_view> values);
std::string step_name(const StepForm& form, std::initializer_list<std::uint64_t> counts);
// step_name: a form counting `count` photos, then `names` in its other
// slots.
std::string step_name(const StepForm& form, std::uint64_t count, std::initializer_list<std::string_view> names);

// Matched: the form a stored name was made of, with the texts of its slots.
struct Matched {
  const StepForm* form;
  std::vector<std::string> values;
};
// match: the form `name` was made of, if any (a count is digits only).
std::optional<Matched> match(std::string_view name);

}  // namespace engine::steps
