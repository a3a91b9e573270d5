// The presets panel: every develop preset of the session grouped by its
// group name, applied with one click, re-weighed with the amount slider
// while it is the last edit, previewed on the loupe while hovered, and
// managed from its menus. Everything it shows is read from the session each
// frame; every change is a command.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/ids.hpp"
#include "engine/session/services.hpp"
#include "gui/ui.hpp"

namespace engine {
class Session;
}
namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::presets {

using catalog::model::PhotoId;

void show(OmbrevalisApp& app, gui::Ui& ui);

// AppliedPreset: the preset applied last from this panel.
struct AppliedPreset {
  std::optional<PhotoId> photo;
  std::string preset_id;
  std::vector<PhotoId> selection;
  double amount = 100;
  std::uint64_t commit_count = 0;

  static AppliedPreset make(const engine::Session& session, std::string preset_id, double amount);
  // is_current: nothing changed since the apply (selection, active photo,
  // commits, no open interaction, no redo, the newest undo step the preset's).
  bool is_current(const engine::Session& session) const;
};

// Group: the presets of one group name, by their positions in the list.
struct Group {
  std::string name;
  std::vector<std::size_t> indices;
  bool builtin = false;
  bool user = false;
};
// grouped: the groups of `list`, names in byte order.
std::vector<Group> grouped(const engine::presets::PresetList& list);

// preview_label: "Preset: {}" in the UI language (also the toast).
std::string preview_label(std::string_view name);
// updated_toast: "Updated “{}”" in the UI language.
std::string updated_toast(std::string_view name);
// visible_rows: the first and end row to lay out for a list of `count` rows
// of height `h` starting at `top`, seen through clip rows `clip_top` …
// `clip_bottom` (one row more on each side).
std::pair<std::size_t, std::size_t> visible_rows(std::size_t count, float h, float top, float clip_top,
                                                 float clip_bottom);

// PickRow: a row of the compact picker, a group header or a preset's
// position in the list.
struct PickHeader {
  std::string text;
  bool operator==(const PickHeader&) const = default;
};
using PickRow = std::variant<PickHeader, std::size_t>;
// pick_rows: the presets in list order, a header before each run of a group.
std::vector<PickRow> pick_rows(const engine::presets::PresetList& list);
// picker_rows: the compact picker (scroll id per `salt`, up to 300 points
// high); the id of the preset clicked in this frame.
std::optional<std::string> picker_rows(gui::Ui& ui, std::string_view salt, const engine::presets::PresetList& list,
                                       std::uint64_t generation, const std::optional<std::string>& selected);

}  // namespace ui::panels::presets
