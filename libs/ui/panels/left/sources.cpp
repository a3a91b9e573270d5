// The library block: All Photos, Recently Added, Picks, Missing Photos and
// Recently Deleted, each choosing a whole-library source for the grid.
#include <array>

#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/left/fs_cached.hpp"
#include "ui/panels/left/left.hpp"

namespace ui::panels::left {
namespace {

using Kind = engine::view::LibrarySource::Kind;

struct SourceRow {
  std::string_view key, label;
  icons::Icon icon;
  Kind kind;
};
// The order here is the order on screen. Each key is also the "kind" sent to library.source, and
// must be in kSourceKeys of rows.cpp for the label to be translated.
constexpr std::array<SourceRow, 5> kRows = {{
    {"all", "All Photos", icons::Icon::Photo, Kind::All},
    {"recentlyAdded", "Recently Added", icons::Icon::Clock, Kind::RecentlyAdded},
    {"picks", "Picks", icons::Icon::Flag, Kind::Picks},
    {"missing", "Missing Photos", icons::Icon::Folder, Kind::Missing},
    {"recentlyDeleted", "Recently Deleted", icons::Icon::Trash, Kind::RecentlyDeleted},
}};

}  // namespace

void library_block(OmbrevalisApp& app, gui::Ui& ui, const LibraryCounts& counts) {
  const std::uint64_t missing = missing_count(ui.ctx(), app.session.catalog);
  // Read once before the loop, so a click changes the highlight from the next frame on, not
  // halfway down the list.
  const Kind current = app.session.source.kind;
  for (const SourceRow& s : kRows) {
    std::optional<std::uint64_t> count;
    switch (s.kind) {
      case Kind::All: count = counts.all; break;
      case Kind::Picks: count = counts.picks; break;
      case Kind::Missing: count = missing; break;
      case Kind::RecentlyDeleted: count = counts.deleted; break;
      // Recently Added goes without a count.
      default: break;
    }
    // With nothing missing the row is left out, unless it is the chosen source: the current choice
    // would otherwise vanish from the list.
    if (s.kind == Kind::Missing && missing == 0 && current != Kind::Missing) continue;
    Row row{.key = s.key, .icon = s.icon, .label = s.label, .count = count, .selected = current == s.kind};
    if (row_sensed(ui, app.state.showCounts, row).is_clicked()) {
      (void)app.run_typed("library.source", json::Object{{"kind", s.key}});
    }
  }
}

// Sends no command when all photos are already shown.
void browse_all_photos(OmbrevalisApp& app) {
  if (app.session.source.kind == Kind::All) return;
  (void)app.run_typed("library.source", json::Object{{"kind", "all"}});
}

}  // namespace ui::panels::left
