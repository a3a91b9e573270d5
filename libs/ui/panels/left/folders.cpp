// The Folders section: the folders the library's photos came from, under
// their disks; a click shows that folder and the folders inside it.
#include <memory>
#include <unordered_map>

#include "catalog/folders.hpp"
#include "catalog/paths.hpp"
#include "ui/app/app.hpp"
#include "ui/app/links.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/app/sync.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/panels/grid/context_menu.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/widgets.hpp"
#include "json/json.hpp"
#include "ui/menus/platform_words.hpp"

namespace ui::panels::left {
namespace {

using Kind = engine::view::LibrarySource::Kind;
using catalog::folders::FolderNode;

// mark_colour: the dot of a folder's colour label.
gui::Color32 mark_colour(catalog::model::ColorLabel label) {
  using L = catalog::model::ColorLabel;
  switch (label) {
    case L::Red: return gui::Color32::from_rgb(229, 72, 77);
    case L::Yellow: return gui::Color32::from_rgb(240, 196, 50);
    case L::Green: return gui::Color32::from_rgb(76, 182, 92);
    case L::Blue: return gui::Color32::from_rgb(64, 132, 232);
    case L::Purple: return gui::Color32::from_rgb(164, 98, 224);
  }
  // Reached for a label value outside the five cases, which gets a neutral grey.
  return gui::Color32::from_rgb(128, 128, 128);
}

void toast_failure(OmbrevalisApp& app, gui::Ui& menu, const std::expected<json::Value, std::string>& r) {
  if (!r) app.toast_for(&menu.ctx(), r.error(), 1.4);
}

// closing: an entry was chosen; the menu closes after its action.
void closing(gui::Ui& menu) { gui::close_popup(menu.ctx()); }

}  // namespace

void synchronize_item(OmbrevalisApp& app, gui::Ui& menu, const FolderNode& node, const std::string& name) {
  if (menu_entry(menu, "Synchronize Folder…", true, "folderSynchronize",
                "Find photos added to or missing from this folder on disk, and XMP sidecars changed by other apps")) {
    // The last argument is true for a disk and for a row that cannot be selected, and false for an
    // ordinary folder. The menu closes whether or not opening succeeds; a failure is shown as a
    // toast.
    if (auto r = sync::open(app, node.path, name, !node.selectable || node.volume); !r)
      app.toast_for(&menu.ctx(), r.error(), 1.4);
    closing(menu);
  }
}

// These entries are common to the disk menu and the folder menu. `name` is used only by the
// synchronize entry, because the other commands work from node.path alone.
void shared_folder_items(OmbrevalisApp& app, gui::Ui& menu, const FolderNode& node, const std::string& name) {
  submenu(menu, "Set Color Label", "folderLabelMenu", [&](gui::Ui& sub) {
    const auto choice = grid::label_items(app, sub, node.label, "folderLabel");
    // No label was picked in this frame, so the submenu stays open and no command runs.
    if (!choice) return;
    toast_failure(app, sub,
                  app.run("folder.label", json::Object{{"path", node.path}, {"label", grid::label_param(*choice)}}));
    closing(sub);
  });
  if (menu_entry(menu, "Locate Missing Files…", true, "folderLocateMissing")) {
    toast_failure(app, menu, app.run("file.findMissing", json::Object{{"within", node.path}}));
    closing(menu);
  }
  synchronize_item(app, menu, node, name);
}

// `label` goes into the title and `text` is the name to start from. The path is fixed in the
// command's parameters now, so a later change of selection does not redirect the rename.
void rename_folder_prompt(OmbrevalisApp& app, const std::string& path, const std::string& label,
                          std::string text) {
  dialogs::prompt(app, i18n::fill(i18n::tr("Rename “{}”"), {label}),
                  std::string(i18n::tr("Folder name (renamed on disk; its photos follow)")), std::move(text),
                  "folder.rename", json::Object{{"path", path}}, "name");
}

void folder_menu_for(OmbrevalisApp& app, gui::Ui& menu, const FolderNode& node) {
  // The root disk has no menu. level makes the same test before attaching one, so the two
  // conditions have to change together.
  if (node.volume && node.path == "/") return;
  const std::string name = folder_label(node.path);
  // A disk gets the shared entries and its own removal, then returns, so rename, move and create
  // are not offered for it.
  if (node.volume) {
    shared_folder_items(app, menu, node, node.name);
    menu.separator();
    if (menu_entry(menu, "Remove Disk from Library…", true, {},
                  "Moves every photo imported from this disk to Recently Deleted; no file is touched")) {
      // Only the dialog is opened here; nothing is removed yet. The final flag tells a disk (true)
      // from a folder (false, further down).
      app.state.dialog = state::Dialog{state::dialogs::RemoveFolder{node.path, node.name, node.count, true}};
      closing(menu);
    }
    return;
  }
  if (menu_entry(menu, "Rename Folder…", true, "folderRename")) {
    rename_folder_prompt(app, node.path, catalog::folders::folder_label(node.path), name);
    closing(menu);
  }
  // The chooser is tested first, so without one the entry is not drawn at all. The selection and
  // reveal entries below rely on the same short-circuit.
  if (folder_chooser(app, menu.ctx()) && menu_entry(menu, "Move Folder To…", true, "folderMove")) {
    choose_folder(app, menu.ctx(), FolderChoice::move, node.path);
    closing(menu);
  }
  if (menu_entry(menu, "New Folder on Disk…", true, "folderCreate")) {
    dialogs::prompt(app, i18n::fill(i18n::tr("New Folder in “{}”"), {catalog::folders::folder_label(node.path)}),
                    std::string(i18n::tr("Folder name (created on disk)")), "", "folder.create",
                    json::Object{{"parent", node.path}}, "name");
    closing(menu);
  }
  if (!app.session.selection.ids.empty() &&
      menu_entry(menu, "Move Selected Photos Here", true, {},
                "Moves the files and their XMP sidecars into this folder; never overwrites")) {
    auto r = app.run("photo.moveToFolder", json::Object{{"folder", node.path}});
    if (r) {
      const json::Value* moved = r->find("moved");
      // A reply with no unsigned "moved" value counts as 0, so the toast then reads "Moved 0
      // photos".
      const std::uint64_t n = moved && moved->if_u64() ? *moved->if_u64() : 0;
      app.toast_for(&menu.ctx(), i18n::fill(i18n::tr_count(n, "Moved {} photo", "Moved {} photos"), {std::to_string(n)}),
                    1.4);
    } else {
      app.toast_for(&menu.ctx(), r.error(), 1.4);
    }
    closing(menu);
  }
  // The opener gets its own copies of the function and the path, so it does not depend on the node
  // or the menu still being there when it runs.
  if (app.services.reveal && menu_entry(menu, menus::reveal_text())) {
    (void)links::start_opener(app, "Show in File Manager", [reveal = app.services.reveal, path = node.path] { return reveal(path); });
    closing(menu);
  }
  shared_folder_items(app, menu, node, catalog::folders::folder_label(node.path));
  menu.separator();
  if (menu_entry(menu, "Remove from Library…", true, {},
                "Moves the photos imported from this folder to Recently Deleted; no file is touched")) {
    app.state.dialog = state::Dialog{state::dialogs::RemoveFolder{node.path, name, node.count, false}};
    closing(menu);
  }
}

namespace {

// Decides the state of a node the user has not toggled. Disks start open, as do folders with own
// == 0 and exactly one child, so a chain of such folders unfolds down to the first one with photos
// or a branch. With own == 3, or with two children, a folder starts closed.
bool default_open(const FolderNode& n) { return n.volume || (n.own == 0 && n.children.size() == 1); }

// OpenIds: the open-state id of every node of one folder tree (its folder
// key hashed), made once per tree rather than once per row and frame.
struct OpenIds {
  // Held because the keys of `ids` are addresses of nodes inside this tree. It also keeps a new
  // tree from being allocated at the same address and taken for this one.
  std::shared_ptr<const std::vector<FolderNode>> tree;
  std::unordered_map<const FolderNode*, gui::Id> ids;
};

void collect_ids(OpenIds& out, const std::vector<FolderNode>& nodes) {
  for (const FolderNode& n : nodes) {
    out.ids.emplace(&n, gui::Id("libfolder-open").with(catalog::query::folder_key(n.path)));
    collect_ids(out, n.children);
  }
}

std::shared_ptr<const OpenIds> open_ids(gui::Context& ctx, const std::shared_ptr<const std::vector<FolderNode>>& tree) {
  auto& slot = ctx.data().get_or_default<std::shared_ptr<const OpenIds>>(memory_id("libfolder-open-ids"));
  // The tree is compared by pointer, not by content, so the ids are rebuilt whenever the cache
  // hands out another tree.
  if (!slot || slot->tree != tree) {
    auto made = std::make_shared<OpenIds>();
    made->tree = tree;
    collect_ids(*made, *tree);
    slot = std::move(made);
  }
  return slot;
}

// Draws one level and calls itself for the children of open nodes, 16 further right each time.
// `ids` must have been made from the same tree as `nodes`, since the lookup by node address throws
// for a node it does not hold.
void level(OmbrevalisApp& app, gui::Ui& ui, const OpenIds& ids, const std::vector<FolderNode>& nodes, float indent) {
  const auto& chosen = app.session.library_folder;
  for (const FolderNode& node : nodes) {
    const std::string_view label = node.selectable ? std::string_view(node.name) : i18n::tr("This Computer");
    // A row outside the view is not drawn, but its open children are still walked, as some of them
    // may be in view.
    if (out_of_sight(app, ui, "libfolder:", node.path, label, indent, node.count, node.label.has_value())) {
      // A folder with nothing inside shows nothing more, open or not.
      if (!node.children.empty() && open_state(ui.ctx(), ids.ids.at(&node), default_open(node)))
        level(app, ui, ids, node.children, indent + 16);
      continue;
    }
    const gui::Id state = ids.ids.at(&node);
    bool open = open_state(ui.ctx(), state, default_open(node));
    const std::string key = "libfolder:" + node.path;
    const bool selected = node.selectable && app.session.source.kind == Kind::LibraryFolder && chosen &&
                          same_folder(*chosen, node.path);
    std::optional<std::string> name;
    // The colour is otherwise only a painted dot, so it is put into the accessible name, as in
    // "Trips, Red".
    if (node.label)
      name = i18n::fill("{}, {}", {std::string(label), i18n::color_label(app.session.catalog, *node.label)});
    gui::Response r = row_sensed(ui, app.state.showCounts,
                                 Row{.key = key, .icon = icons::Icon::Folder, .indent = indent, .label = label,
                                     .accessible_name = name, .count = node.count, .selected = selected,
                                     .label_mark = node.label ? std::optional(mark_colour(*node.label)) : std::nullopt});
    // Remembers a click on the triangle, so that opening or closing a folder does not also select
    // it.
    bool triangle = false;
    if (!node.children.empty()) {
      triangle = tree_toggle(ui, r, state, open, "libraryFolderToggle:" + node.path, indent).is_clicked();
      gui::on_hover_text(r, i18n::fill("{} ({})", {node.path, i18n::tr("includes the folders inside it")}));
    } else {
      gui::on_hover_text(r, node.path);
    }
    if (!(node.volume && node.path == "/"))
      row_menu(r, [&](gui::Ui& menu) { folder_menu_for(app, menu, node); });
    if (r.is_clicked() && !triangle) {
      if (node.selectable) {
        (void)app.run_typed("library.source", json::Object{{"kind", "libraryFolder"}, {"path", node.path}});
      } else {
        // A row that cannot be selected uses the click to open or close. The local value takes
        // effect for the children drawn below in this frame, and the stored one for later frames.
        open = !open;
        set_open_state(ui.ctx(), state, open);
      }
    }
    if (open) level(app, ui, ids, node.children, indent + 16);
  }
}

}  // namespace

namespace {

// Searches depth first, testing a node before its children, and returns a pointer into `nodes`
// that is valid only as long as that tree is.
const FolderNode* exact_node(const std::vector<FolderNode>& nodes, std::string_view path) {
  for (const FolderNode& n : nodes) {
    if (same_folder(n.path, path)) return &n;
    if (const FolderNode* inner = exact_node(n.children, path)) return inner;
  }
  return nullptr;
}

bool holds_photos_below(const std::vector<FolderNode>& nodes, std::string_view path) {
  for (const FolderNode& n : nodes) {
    // The node has to lie in `path`, not the reverse: for /photos, a node /photos/2024 with a
    // count of 5 answers true.
    if (n.count > 0 && catalog::query::folder_within(n.path, path)) return true;
    if (holds_photos_below(n.children, path)) return true;
  }
  return false;
}

}  // namespace

// Finds a node to act on for a path that may have no row of its own. An exact match with photos is
// copied. Otherwise, if photos lie at or below the path, a bare node is made; if not, the result
// is empty. Returning copies lets the result outlive the tree.
std::optional<std::pair<FolderNode, std::string>> library_node_for(const std::vector<FolderNode>& nodes,
                                                                   std::string_view path) {
  if (const FolderNode* n = exact_node(nodes, path); n && n->count > 0)
    return std::pair{*n, catalog::folders::folder_label(n->path)};
  if (!holds_photos_below(nodes, path)) return std::nullopt;
  FolderNode alone;
  alone.name = folder_label(path);
  alone.path = std::string(path);
  // Marked as not selectable, so synchronize_item passes true for it, as it does for a disk.
  alone.selectable = false;
  alone.volume = false;
  return std::pair{alone, alone.name};
}

void open_above(gui::Context& ctx, const std::vector<FolderNode>& nodes, const std::string& chosen) {
  for (const FolderNode& node : nodes) {
    // Follows only the branch that leads to the choice and stops short of the choice itself. For
    // /a/b/c this opens /a and /a/b but leaves /a/b/c as it was.
    if (!catalog::query::folder_within(chosen, node.path) || same_folder(chosen, node.path)) continue;
    // The id has to be built exactly as in collect_ids, or level would read a different open
    // state.
    set_open_state(ctx, gui::Id("libfolder-open").with(catalog::query::folder_key(node.path)), true);
    open_above(ctx, node.children, chosen);
  }
}

void folder_rows(OmbrevalisApp& app, gui::Ui& ui, float indent) {
  const auto tree = app.caches.folder_tree(app.session.catalog);
  // The chosen library folder is revealed once each time the choice changes.
  std::optional<std::string> chosen;
  if (app.session.source.kind == Kind::LibraryFolder && app.session.library_folder &&
      !catalog::query::folder_key(*app.session.library_folder).empty())
    chosen = app.session.library_folder;
  const std::optional<std::string> key = chosen ? std::optional(catalog::query::folder_key(*chosen)) : std::nullopt;
  const gui::Id revealed("libfolder-revealed");
  // There are two layers of optional: the outer one is empty before the first run, the inner one
  // when no library folder is chosen.
  auto stored = ui.ctx().data().get<std::optional<std::string>>(revealed);
  if (!stored || *stored != key) {
    // An empty choice is stored too, so going to another source and back to the same folder
    // reveals it again. While the key stays the same, folders the user closes remain closed.
    ui.ctx().data().insert<std::optional<std::string>>(revealed, key);
    if (chosen) open_above(ui.ctx(), *tree, *chosen);
  }
  // Held for the whole walk: a menu command may change the catalog meanwhile.
  const std::shared_ptr<const OpenIds> ids = open_ids(ui.ctx(), tree);
  level(app, ui, *ids, *tree, indent);
}

}  // namespace ui::panels::left
