// The Folders section: the folders the library's photos came from, under
// their disks; a click shows that folder and the folders inside it.
#include "catalog/folders.hpp"
#include "catalog/paths.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::left {
namespace {

using Kind = engine::view::LibrarySource::Kind;
using catalog::folders::FolderNode;

bool default_open(const FolderNode& n) { return n.volume || (n.own == 0 && n.children.size() == 1); }

void level(OmbrevalisApp& app, gui::Ui& ui, const std::vector<FolderNode>& nodes, float indent) {
  const auto& chosen = app.session.filter.library_folder;
  for (const FolderNode& node : nodes) {
    const gui::Id state = gui::Id("libfolder-open").with(catalog::query::folder_key(node.path));
    bool open = open_state(ui.ctx(), state, default_open(node));
    const std::string key = "libfolder:" + node.path;
    const std::string label = node.volume && node.path == "/" ? std::string(i18n::tr("This Computer")) : node.name;
    if (out_of_sight(app, ui, key, label, indent, node.count, node.label.has_value())) {
      if (open) level(app, ui, node.children, indent + 16);
      continue;
    }
    const bool selected = node.selectable && app.session.source.kind == Kind::LibraryFolder && chosen &&
                          same_folder(*chosen, node.path);
    gui::Response r = row_sensed(ui, app.state.showCounts,
                                 Row{.key = key, .icon = icons::Icon::Folder, .indent = indent, .label = label,
                                     .count = node.count, .selected = selected});
    bool triangle = false;
    if (!node.children.empty()) {
      triangle = tree_toggle(ui, r, state, open, "libraryFolderToggle:" + node.path, indent).is_clicked();
      gui::on_hover_text(r, i18n::fill("{} ({})", {node.path, i18n::tr("includes the folders inside it")}));
    } else {
      gui::on_hover_text(r, node.path);
    }
    if (r.is_clicked() && !triangle) {
      if (node.selectable) {
        (void)app.run_typed("library.source", json::Object{{"kind", "libraryFolder"}, {"path", node.path}});
      } else {
        open = !open;
        set_open_state(ui.ctx(), state, open);
      }
    }
    if (open) level(app, ui, node.children, indent + 16);
  }
}

}  // namespace

void folder_rows(OmbrevalisApp& app, gui::Ui& ui, float indent) {
  level(app, ui, *app.caches.folder_tree(app.session.catalog), indent);
}

}  // namespace ui::panels::left
