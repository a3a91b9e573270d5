/*
 * Intersects the selection with the session's visible list; the target list, the count and the
 * hidden test build on that one cached answer. ShownTargets swaps the intersection into the
 * session's selection while a command runs, and ControlRoad turns the swap off. The cache and the
 * depth counter are plain statics without a lock, so callers have to stay on one thread.
 */
#include "ui/app/shown.hpp"

#include <algorithm>

#include "ui/app/app.hpp"

namespace ui {
namespace {

using catalog::model::PhotoId;

int control_depth = 0;  // the GUI thread's alone

// acts_on_view: commands that choose or read the selection or the view
// themselves, not act on the selected photos.
bool acts_on_view(std::string_view id) {
  return id.starts_with("library.select") || id == "library.next" || id == "library.previous" ||
         id == "library.up" || id == "library.down" || id.starts_with("view.") || id.starts_with("ui.") ||
         id.starts_with("activity.") || id == "edit.undo" || id == "edit.redo";
}

}  // namespace

std::vector<PhotoId> shown_selection(OmbrevalisApp& app) {
  const auto& ids = app.session.selection.ids;
  if (ids.empty()) return {};
  // The panels ask every frame: the visible list is sorted once per
  // generation, and the answer kept while the selection stays.
  struct Known {
    std::uint64_t generation = 0;
    std::vector<PhotoId> sorted_visible, selection, shown;
  };
  static Known known;
  const std::vector<PhotoId>& visible = app.session.visible();
  const std::uint64_t generation = app.session.visible_generation();
  // The size is compared too: a fresh cache has generation 0 and no photos, so a session still at
  // generation 0 with photos in view is sorted, not taken as known.
  if (known.generation != generation || known.sorted_visible.size() != visible.size()) {
    known.sorted_visible = visible;
    std::sort(known.sorted_visible.begin(), known.sorted_visible.end());
    known.generation = generation;
    // An emptied selection can't equal ids, which isn't empty here, so the next test recomputes
    // the shown photos.
    known.selection.clear();
    known.shown.clear();
  }
  if (known.selection != ids || (known.selection.empty() && !ids.empty())) {
    known.selection = ids;
    known.shown.clear();
    for (PhotoId id : ids)
      if (std::binary_search(known.sorted_visible.begin(), known.sorted_visible.end(), id)) known.shown.push_back(id);
  }
  return known.shown;
}

std::vector<PhotoId> shown_targets(OmbrevalisApp& app) {
  std::vector<PhotoId> shown = shown_selection(app);
  return shown.empty() ? app.session.targets() : shown;
}

std::size_t shown_target_count(OmbrevalisApp& app) {
  const std::size_t shown = shown_selection(app).size();
  return shown ? shown : app.session.targets().size();
}

bool selection_hidden(OmbrevalisApp& app) {
  const auto& selection = app.session.selection;
  if (selection.ids.empty() || app.session.filter == catalog::query::Filter{}) return false;
  // The loupe, Compare and Survey show their photos whatever the filter.
  const bool grid = app.state.view == state::ViewMode::photoGrid || app.state.view == state::ViewMode::squareGrid;
  if (!grid && selection.active && selection.contains(*selection.active)) return false;
  return shown_selection(app).empty();
}

ControlRoad::ControlRoad() { ++control_depth; }
ControlRoad::~ControlRoad() { --control_depth; }
bool ControlRoad::active() { return control_depth > 0; }

ShownTargets::ShownTargets(OmbrevalisApp& app, std::string_view id) : app_(app) {
  if (ControlRoad::active() || acts_on_view(id) || app.session.selection.ids.empty()) return;
  std::vector<PhotoId> shown = shown_selection(app);
  // The shown photos are a subset, so equal sizes mean that nothing is hidden. whole_ then stays
  // empty and the destructor does nothing.
  if (shown.empty() || shown.size() == app.session.selection.ids.size()) return;
  whole_ = app.session.selection.ids;
  narrowed_ = shown;
  app.session.selection.ids = std::move(shown);
}

ShownTargets::~ShownTargets() {
  if (!whole_) return;
  // With 1, 2, 3 selected and 2 hidden, the command sees 1, 3. If it leaves 1, 3, the selection
  // becomes 1, 2, 3 again; if it selects 7, that stays.
  if (app_.session.selection.ids == narrowed_) app_.session.selection.ids = std::move(*whole_);
}

}  // namespace ui
