// The Albums section: album folders (open unless closed), albums and smart
// albums with their counts; a click on an album shows it in the grid.
#include "catalog/album.hpp"
#include "ui/app/app.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::left {

void albums_tree(OmbrevalisApp& app, gui::Ui& ui, std::optional<std::uint64_t> parent, float indent) {
  const catalog::Catalog& c = app.session.catalog;
  std::optional<catalog::model::AlbumId> parent_id;
  if (parent) parent_id = catalog::model::AlbumId{*parent};
  const auto counts = app.caches.album_counts(c, app.session.now());
  const auto problems = app.caches.smart_album_problems(c);
  for (const catalog::model::Album* album : c.album_children(parent_id)) {
    const std::uint64_t id = album->id.value;
    if (album->folder) {
      const std::string key = "folder:" + std::to_string(id);
      const gui::Id state = gui::Id("folder-open").with(id);
      bool open = open_state(ui.ctx(), state, true);
      const bool has_children = !c.album_children(album->id).empty();
      gui::Response r = row_sensed(ui, app.state.showCounts,
                                   Row{.key = key, .icon = icons::Icon::Folder, .indent = indent, .label = album->name,
                                       .sense = gui::Sense::click_and_drag()});
      if (r.drag_started) app.state.albumDrag = album->id;
      if (album_drag_over(app, ui, r, id, has_children ? &open : nullptr, indent)) set_open_state(ui.ctx(), state, true);
      bool triangle = false;
      if (has_children) triangle = tree_toggle(ui, r, state, open, "albumToggle:" + std::to_string(id), indent).is_clicked();
      // A row click flips the stored state; the children follow next frame.
      if (r.is_clicked() && !triangle) set_open_state(ui.ctx(), state, !open);
      if (open) albums_tree(app, ui, id, indent + 16);
      continue;
    }
    std::string label = album->name;
    if (app.session.target_album == album->id) label = i18n::fill("{} +", {label});
    const bool has_problems = problems->contains(id) && !problems->at(id).empty();
    if (has_problems) label = i18n::fill("⚠ {}", {label});
    auto it = counts->find(id);
    const bool selected = app.session.source.kind == engine::view::LibrarySource::Kind::Album &&
                          app.session.source.album == album->id;
    const std::string key = "album:" + std::to_string(id);
    gui::Response r = row_sensed(ui, app.state.showCounts,
                                 Row{.key = key,
                                     .icon = album->is_smart() ? icons::Icon::SmartAlbum : icons::Icon::Album,
                                     .indent = indent,
                                     .label = label,
                                     .count = it == counts->end() ? 0 : it->second,
                                     .selected = selected,
                                     .sense = gui::Sense::click_and_drag()});
    if (r.drag_started) app.state.albumDrag = album->id;
    (void)album_drag_over(app, ui, r, id, nullptr, indent);
    if (has_problems) widgets::register_widget(ui.ctx(), "albumProblem:" + std::to_string(id), r.rect);
    if (r.is_clicked()) (void)app.run_typed("library.source", json::Object{{"kind", "album"}, {"id", id}});
  }
}

}  // namespace ui::panels::left
