// The Keywords section: the keyword tree with counts. A click filters the
// library by the keyword (from All Photos); the same click again clears it.
#include "catalog/keyword_list.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::left {
namespace {

// Draws one depth of the tree and calls itself for the open nodes, 16 further in each time: the
// rows of "a", "a|b" and "a|b|c" stand at 0, 16 and 32.
void level(OmbrevalisApp& app, gui::Ui& ui, const std::vector<catalog::keywords::KeywordNode>& nodes, float indent) {
  for (const auto& node : nodes) {
    const bool has_children = !node.children.empty();
    // Only a keyword with children has an open state.
    const gui::Id state = has_children ? gui::Id("kw-open").with(lower_ascii(node.path)) : gui::Id("kw-leaf");
    // The id is built from the lower case path, just as reveal_requests builds it to open the
    // parents of a new keyword; the two must stay alike. A keyword is closed until it has been
    // opened.
    bool open = has_children && open_state(ui.ctx(), state, false);
    // A row out of sight is not drawn, but its children can still reach into view, so an open node
    // is descended into before moving on.
    if (out_of_sight(app, ui, "keyword:", node.path, node.name, indent, node.count, false)) {
      if (open) level(app, ui, node.children, indent + 16);
      continue;
    }
    const std::string key = "keyword:" + node.path;
    // Both sides are lowered, so a filter spelled in another case still marks its row.
    const bool selected = app.session.filter.keyword && lower_ascii(*app.session.filter.keyword) == lower_ascii(node.path);
    gui::Response r = row_sensed(ui, app.state.showCounts,
                                 Row{.key = key, .icon = icons::Icon::Keywords, .indent = indent, .label = node.name,
                                     .count = node.count, .selected = selected});
    bool triangle = false;
    if (has_children) {
      triangle = tree_toggle(ui, r, state, open, "keywordToggle:" + node.path, indent).is_clicked();
      gui::on_hover_text(r, i18n::fill("{} ({})", {node.path, i18n::tr("includes the keywords below it")}));
    } else {
      gui::on_hover_text(r, node.path);
    }
    row_menu(r, [&](gui::Ui& menu) { keyword_menu(app, menu, node); });
    // The triangle belongs to the row, so its click is kept from changing the filter as well.
    if (r.is_clicked() && !triangle) {
      if (selected) {
        (void)app.run_typed("library.filter", json::Object{{"keyword", nullptr}});
      } else {
        browse_all_photos(app);
        (void)app.run_typed("library.filter", json::Object{{"keyword", node.path}});
      }
    }
    if (open) level(app, ui, node.children, indent + 16);
  }
}

// chosen: an entry ran; the menu closes.
void run_closing(OmbrevalisApp& app, gui::Ui& menu, std::string_view id, json::Value params) {
  (void)app.run_typed(id, std::move(params));
  // Closes whether or not the command succeeded; its result is not looked at.
  gui::close_popup(menu.ctx());
}

}  // namespace

// The first two entries change photos and need an active one. The others concern the keyword
// itself and open dialogs, so they stay enabled without a selection.
void keyword_menu(OmbrevalisApp& app, gui::Ui& menu, const catalog::keywords::KeywordNode& node) {
  const bool active = app.session.active().has_value();
  // A list with one full path, such as ["a|b"], not the last name alone.
  const json::Value path = json::Array{json::Value(node.path)};
  if (menu_entry(menu, "Add to Selected Photos", active, "keywordMenu:add"))
    run_closing(app, menu, "photo.setMeta", json::Object{{"addKeywords", path}});
  if (menu_entry(menu, "Remove from Selected Photos", active, "keywordMenu:remove"))
    run_closing(app, menu, "photo.setMeta", json::Object{{"removeKeywords", path}});
  menu.separator();
  const json::Value which = json::Object{{"keyword", node.path}};
  if (menu_entry(menu, "Edit Keyword…", true, "keywordMenu:edit")) run_closing(app, menu, "dialog.keywordTag", which);
  if (menu_entry(menu, "Rename Keyword…", true, "keywordMenu:rename"))
    run_closing(app, menu, "dialog.renameKeyword", which);
  if (menu_entry(menu, "Merge into…", true, "keywordMenu:merge")) run_closing(app, menu, "dialog.mergeKeywords", which);
  if (menu_entry(menu, "Delete Keyword", true, "keywordMenu:delete"))
    run_closing(app, menu, "dialog.deleteKeyword", which);
}

// The same dialog as "Edit Keyword…", but with no keyword given.
void new_keyword(OmbrevalisApp& app) { (void)app.run_typed("dialog.keywordTag", json::Value::object()); }

void keyword_rows(OmbrevalisApp& app, gui::Ui& ui) {
  level(app, ui, *app.caches.keyword_tree(app.session.catalog), 0);
}

}  // namespace ui::panels::left
