// What the window's actions act on: the selected photos that the view
// shows. A filter leaves hidden photos selected; keys, menus, the bars and
// the panels change only the shown ones, and their counts say so. Commands
// that arrive over the control channel still act on the whole selection.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "catalog/ids.hpp"

namespace ui {
class OmbrevalisApp;

// shown_selection: the selected photos the view shows, in selection order.
std::vector<catalog::model::PhotoId> shown_selection(OmbrevalisApp& app);

// shown_targets: the photos a window action on the selection changes: the
// shown selected photos; a selection the view shows none of (Local photos
// it does not list, a photo opened on its own) is taken whole, and with
// nothing selected the active photo.
std::vector<catalog::model::PhotoId> shown_targets(OmbrevalisApp& app);
// shown_target_count: how many that is.
std::size_t shown_target_count(OmbrevalisApp& app);

// selection_hidden: photos are selected, the view's filter shows none of
// them, and no single view shows the active one: a key that changes the
// selected photos then changes nothing (the user would not see it happen).
bool selection_hidden(OmbrevalisApp& app);

// ControlRoad: marks the commands run while it lives as the control
// channel's, which act on the whole selection.
class ControlRoad {
 public:
  ControlRoad();
  ~ControlRoad();
  ControlRoad(const ControlRoad&) = delete;
  ControlRoad& operator=(const ControlRoad&) = delete;
  static bool active();
};

// ShownTargets: while it lives, a command started from the window sees only
// the shown selected photos as the selection (all of it when none is
// shown, as shown_targets says); afterwards the hidden ones are selected
// again, unless the command chose a new selection itself.
// Selection and view commands, and the control channel's, are left alone.
class ShownTargets {
 public:
  ShownTargets(OmbrevalisApp& app, std::string_view id);
  ~ShownTargets();
  ShownTargets(const ShownTargets&) = delete;
  ShownTargets& operator=(const ShownTargets&) = delete;

 private:
  OmbrevalisApp& app_;
  std::optional<std::vector<catalog::model::PhotoId>> whole_;
  std::vector<catalog::model::PhotoId> narrowed_;
};

}  // namespace ui
