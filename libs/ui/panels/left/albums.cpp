// The Albums section: album folders (open unless closed), albums and smart
// albums with their counts; a click on an album shows it in the grid.
#include <bit>

#include "catalog/album.hpp"
#include "engine/files/devices.hpp"
#include "ui/panels/grid/skipped.hpp"
#include "ui/panels/left/fs_cached.hpp"
#include "ui/app/app.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/widgets/widgets.hpp"

#include <algorithm>

namespace ui::panels::left {
namespace {

using catalog::model::Album;
using catalog::model::AlbumId;

// chosen: a menu entry ran; its failure shows for 1.4 seconds.
void menu_run(OmbrevalisApp& app, gui::Ui& menu, std::string_view id, json::Value params) {
  if (auto r = app.run(id, std::move(params)); !r) app.toast_for(&menu.ctx(), r.error(), 1.4);
  // The popup closes after a failure too; the toast is then what tells the user.
  gui::close_popup(menu.ctx());
}

// effective_target: the album B adds to: the target album while it exists
// and is a regular album, else the Quick Collection.
std::optional<AlbumId> effective_target(const OmbrevalisApp& app, gui::Context& ctx) {
  const auto& albums = app.session.catalog.albums();
  if (const auto& t = app.session.target_album) {
    // The stored id can outlive its album, so it is looked up before use. Without a usable target
    // the answer is the Quick Collection, or nothing when the catalog has none.
    auto it = albums.find(*t);
    if (it != albums.end() && !it->second.folder && !it->second.is_smart()) return *t;
  }
  return album_shape(ctx, app.session.catalog).quick;
}

// show_all_of: the album becomes the source with all its photos selected.
void show_all_of(OmbrevalisApp& app, std::uint64_t id) {
  (void)app.run_typed("library.source", json::Object{{"kind", "album"}, {"id", id}});
  (void)app.run_typed("library.selectAll", json::Value::object());
}

// The entries shared by folders, smart albums and regular albums; album_menu puts them last, below
// the separator.
void common_items(OmbrevalisApp& app, gui::Ui& menu, const Album& album) {
  const std::uint64_t id = album.id.value;
  submenu(menu, "Move to", "albumMenu:moveTo", [&](gui::Ui& sub) {
    // A null parent means the top level, so the entry is enabled just for an album that now lies
    // in a folder.
    if (menu_entry(sub, "Top Level", album.parent.has_value()))
      menu_run(app, sub, "album.move", json::Object{{"id", id}, {"parent", nullptr}});
    for (const auto& [fid, name] : move_targets(app.session.catalog, id)) {
      // The folder the album is already in stays in the list but is not enabled, so the list keeps
      // its shape and a move to the same place cannot be picked.
      if (menu_plain(sub, name, "albumMoveTo:" + std::to_string(fid), album.parent != AlbumId{fid}))
        menu_run(app, sub, "album.move", json::Object{{"id", id}, {"parent", fid}});
    }
  });
  if (menu_entry(menu, "Rename…", true, "albumRename:" + std::to_string(id))) {
    app.state.dialog = state::Dialog{state::dialogs::RenameAlbum{AlbumId{id}, album.name}};
    gui::close_popup(menu.ctx());
  }
  if (menu_entry(menu, "Delete", true, "albumDelete:" + std::to_string(id),
           "Photos stay in All Photos. Deleting a folder also deletes its albums. You can undo this."))
    menu_run(app, menu, "album.delete", json::Object{{"id", id}});
}

// Builds the part of the menu that depends on the kind: folder, smart album or regular album. The
// two album kinds then share the export entries, and common_items closes the menu. The album
// passed in by the rows is a copy without its photo list, so anything about its photos has to be
// asked of the catalog.
void album_menu(OmbrevalisApp& app, gui::Ui& menu, const Album& album) {
  const std::uint64_t id = album.id.value;
  const catalog::Catalog& c = app.session.catalog;
  if (album.folder) {
    submenu(menu, "New", "albumMenu:new", [&](gui::Ui& sub) {
      static constexpr std::pair<std::string_view, std::string_view> kNew[] = {
          {"Create Album…", "dialog.newAlbum"},
          {"Create Smart Album…", "dialog.smartAlbum"},
          {"Create Smart Album from Filter…", "dialog.newSmartAlbum"},
          {"Create Folder…", "dialog.newFolder"}};
      // The folder's id goes along as the parent with each of the four commands, so the dialog
      // knows where the new entry belongs.
      for (const auto& [label, command] : kNew)
        if (menu_entry(sub, label)) menu_run(app, sub, command, json::Object{{"parent", id}});
    });
    if (c.album_children_are_ordered(album.id) &&
        menu_entry(menu, "Sort Contents A–Z", true, {}, "Go back to listing them by name"))
      menu_run(app, menu, "album.sort", json::Object{{"parent", id}});
  } else if (album.is_smart()) {
    if (menu_entry(menu, "Edit Smart Album…")) menu_run(app, menu, "dialog.smartAlbum", json::Object{{"id", id}});
    if (menu_entry(menu, "Update Rules from Current Filter"))
      menu_run(app, menu, "album.setRules", json::Object{{"id", id}, {"fromView", true}});
  } else {
    // A target the catalog does not know counts as not local. With three local targets the entry
    // is disabled; with two local ones and a library photo it is enabled, and the result is handed
    // to toast_skipped. With no targets it stays enabled too, and the command itself gives the
    // answer.
    bool all_local = true;
    const auto targets = app.session.targets();
    for (const auto& p : targets) {
      const auto* photo = c.photo(p);
      all_local = all_local && photo && photo->local;
    }
    const bool enabled = targets.empty() || !all_local;
    if (menu_entry(menu, "Add Selected Photos", enabled, {},
                   enabled ? std::string_view{} : std::string_view{"Albums hold library photos: Add to My Photos first"})) {
      // menu_run would drop the result of a success, and toast_skipped needs it, so the command is
      // run here by hand with the same handling of failure and popup.
      if (auto r = app.run("album.addPhotos", json::Object{{"id", id}})) grid::toast_skipped(app, *r);
      else app.toast_for(&menu.ctx(), r.error(), 1.4);
      gui::close_popup(menu.ctx());
    }
    submenu(menu, "Import", "button:albumImport", [&](gui::Ui& sub) {
      if (menu_entry(sub, "Import Photos…", true, "button:albumImportPhotos"))
        menu_run(app, sub, "file.addPhotos", json::Object{{"album", id}});
      if (menu_entry(sub, "Import from Folder…", true, "button:albumImportFolder"))
        menu_run(app, sub, "file.addFolder", json::Object{{"album", id}});
      submenu(sub, "Import from Device", "button:albumImportDevice", [&](gui::Ui& dev) {
        const auto found = engine::devices::devices();
        for (std::size_t i = 0; i < found.size(); ++i) {
          // The key uses the position in the list, so two devices with the same name still have
          // distinct keys.
          if (menu_plain(dev, i18n::fill("{}…", {found[i].name}), "button:albumImportDevice:" + std::to_string(i)))
            menu_run(app, dev, "file.addFromDevice", json::Object{{"path", found[i].path}, {"album", id}});
        }
        if (found.empty()) (void)menu_entry(dev, "No Camera or Card Found", false);
      });
    });
    // With no target set, the Quick Collection already receives what B adds, so its menu offers
    // neither entry. With album 7 as target, album 7 offers to stop, and the Quick Collection
    // offers to take over by setting the target to null, which brings effective_target back to its
    // fallback.
    const bool is_target = app.session.target_album == album.id;
    if (is_target && !album.quick) {
      if (menu_entry(menu, "Stop Using as Target Album"))
        menu_run(app, menu, "album.setTarget", json::Object{{"id", nullptr}});
    } else if (!is_target && !(album.quick && !app.session.target_album)) {
      if (menu_entry(menu, "Set as Target Album (B adds to it)"))
        menu_run(app, menu, "album.setTarget",
                 album.quick ? json::Object{{"id", nullptr}} : json::Object{{"id", id}});
    }
    if (album.quick && menu_entry(menu, "Clear Quick Collection")) menu_run(app, menu, "album.clearQuick", json::Value::object());
  }
  if (!album.folder) {
    // Smart albums come through here as well; an album that counts no photos keeps both export
    // entries visible but disabled.
    const bool has_photos = c.album_count(album.id) > 0;
    if (menu_entry(menu, "Export Album…", has_photos, "albumMenu:export")) {
      // The dialog opens first: while it cannot, the view and the
      // selection stay as they are.
      if (auto r = app.run("dialog.export", json::Value::object()); !r) {
        app.toast_for(&menu.ctx(), r.error(), 1.4);
      } else {
        show_all_of(app, id);
      }
      gui::close_popup(menu.ctx());
    }
    menu.add_enabled_ui(has_photos, [&](gui::Ui& row) {
      submenu(row, "Export Album with Preset", "albumMenu:exportPreset", [&](gui::Ui& sub) {
        std::size_t n = 0;
        for (const auto& [preset, builtin] : app.session.all_export_presets()) {
          (void)builtin;
          // The counter advances for presets that were not clicked too, so a preset's key is its
          // position in the list.
          if (!menu_plain(sub, preset.name, "albumExportPreset:" + std::to_string(n++))) continue;
          // The export command is given a preset but no photos, so the album must be shown and
          // selected before it runs.
          show_all_of(app, id);
          menu_run(app, sub, "app.export", json::Object{{"preset", preset.name}, {"background", true}});
        }
      });
    });
  }
  menu.separator();
  common_items(app, menu, album);
}

}  // namespace

// The folders an album or folder may be moved into, by name. A folder is left out if it is the
// moved one or lies anywhere below it, since such a move would close a loop. With folder 3 in 2
// and 2 in 1, moving 2 leaves just 1: the climb from 3 meets 2, and the climb from 2 starts on it.
std::vector<std::pair<std::uint64_t, std::string>> move_targets(const catalog::Catalog& c, std::uint64_t moved) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (const auto& [id, a] : c.albums()) {
    if (!a.folder) continue;
    bool inside = false;
    std::optional<AlbumId> at = id;
    // The step limit ends the climb even if the parents form a loop; an unknown parent ends it as
    // well.
    for (int i = 0; at && i <= 64; ++i) {
      if (at->value == moved) {
        inside = true;
        break;
      }
      auto it = c.albums().find(*at);
      at = it == c.albums().end() ? std::nullopt : it->second.parent;
    }
    if (!inside) out.emplace_back(id.value, a.name);
  }
  // Names that differ just in case compare as equal and keep the order in which the catalog lists
  // them.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return unicode_lower(x.second) < unicode_lower(y.second); });
  return out;
}

// The folders to open so that the album's row can be seen, nearest first and without the album
// itself: album 5 in folder 3 in folder 1 gives {3, 1}. No album, an unknown one or one at the top
// level gives an empty list.
std::vector<std::uint64_t> reveal_list(const catalog::Catalog& c, std::optional<std::uint64_t> album) {
  std::vector<std::uint64_t> out;
  if (!album) return out;
  std::optional<AlbumId> at = AlbumId{*album};
  while (at && out.size() < 64) {
    auto it = c.albums().find(*at);
    if (it == c.albums().end() || !it->second.parent) break;
    const std::uint64_t parent = it->second.parent->value;
    // A folder met a second time means the parents form a loop, and the climb stops with what it
    // has.
    if (std::find(out.begin(), out.end(), parent) != out.end()) break;
    out.push_back(parent);
    at = it->second.parent;
  }
  return out;
}

namespace {

// The child lists together with the catalog revision they were built from. A null pointer means
// nothing was built yet, which revision 0 alone could not tell.
struct KeptChildren {
  std::uint64_t revision = 0;
  std::shared_ptr<const AlbumRows::Children> children;
};

// Groups the albums by parent once per catalog revision. A new revision gets a new map instead of
// changes to the old one, so whoever still holds the earlier pointer keeps a consistent list.
std::shared_ptr<const AlbumRows::Children> album_children(gui::Context& ctx, const catalog::Catalog& c) {
  auto& kept = ctx.data().get_or_default<KeptChildren>(memory_id("left-album-children"));
  if (kept.children && kept.revision == c.revision()) return kept.children;
  auto out = std::make_shared<AlbumRows::Children>();
  for (const auto& [parent, list] : c.album_children_by_parent()) {
    // The entry without a parent id holds the top level, where albums_tree starts when it is given
    // no parent.
    auto& rows = (*out)[parent ? std::optional(parent->value) : std::nullopt];
    rows.reserve(list.size());
    for (const Album* a : list) {
      // The records the rows and menus read, without the photo lists.
      Album copy;
      copy.id = a->id;
      copy.name = a->name;
      copy.parent = a->parent;
      copy.folder = a->folder;
      copy.smart = a->smart;
      copy.quick = a->quick;
      copy.order = a->order;
      rows.push_back(std::move(copy));
    }
  }
  kept = KeptChildren{c.revision(), out};
  return out;
}

}  // namespace

// Counts the top-level entries, folders included, and finds the Quick Collection in one pass,
// repeated when the revision changes. If several albums were marked quick, the first one listed
// would win.
AlbumShape album_shape(gui::Context& ctx, const catalog::Catalog& c) {
  struct Kept {
    std::uint64_t revision = 0;
    // Optional, so that a fresh entry with revision 0 is not taken for a finished result.
    std::optional<AlbumShape> shape;
  };
  static const gui::Id id = memory_id("left-album-shape");
  Kept& kept = ctx.data().get_or_default<Kept>(id);
  if (!kept.shape || kept.revision != c.revision()) {
    AlbumShape shape;
    for (const auto& [aid, a] : c.albums()) {
      if (!a.parent) ++shape.top_level;
      if (a.quick && !shape.quick) shape.quick = aid;
    }
    kept = Kept{c.revision(), shape};
  }
  return *kept.shape;
}

// Gathers what the rows need to know about the albums, so that the recursion in albums_tree hands
// one bundle down instead of asking the caches again at each level.
AlbumRows albums_rows(OmbrevalisApp& app, gui::Context& ctx, std::optional<std::uint64_t> reveal_album) {
  const catalog::Catalog& c = app.session.catalog;
  AlbumRows out;
  out.children = album_children(ctx, c);
  out.target = effective_target(app, ctx);
  out.reveal = reveal_list(c, reveal_album);
  out.counts = app.caches.album_counts(c, app.session.now());
  out.problems = app.caches.smart_album_problems(c);
  return out;
}

namespace {

// Widest row of a stretch of albums, by stretch, with the key it was taken under.
using StretchWidths = std::unordered_map<gui::Id, std::pair<std::uint64_t, float>>;

// One album's row and what it reacts to: drag, drop, menu and click. The label arrives already
// decorated, because the same text must serve for drawing here and for measuring hidden rows in
// albums_tree.
void album_row(OmbrevalisApp& app, gui::Ui& ui, const AlbumRows& rows, const Album& entry, const std::string& label,
               std::uint64_t count, float indent) {
  const Album* album = &entry;
  const std::uint64_t id = album->id.value;
  auto listed = rows.problems->find(id);
  const bool has_problems = listed != rows.problems->end() && !listed->second.empty();
  const std::string key = "album:" + std::to_string(id);
  // A row out of sight ends here, before its menu, drag and click handling.
  if (out_of_sight(app, ui, key, label, indent, count, false)) return;
  // The kind is compared as well as the id, so an album id held while another kind of source is
  // shown would not mark the row.
  const bool selected = app.session.source.kind == engine::view::LibrarySource::Kind::Album &&
                        app.session.source.album == album->id;
  gui::Response r = row_sensed(ui, app.state.showCounts,
                               Row{.key = key,
                                   .icon = album->is_smart() ? icons::Icon::SmartAlbum : icons::Icon::Album,
                                   .indent = indent,
                                   .label = label,
                                   .count = count,
                                   .selected = selected,
                                   .sense = gui::Sense::click_and_drag()});
  if (r.drag_started) app.state.albumDrag = album->id;
  (void)album_drag_over(app, ui, r, id, nullptr, indent);
  // A smart album takes no dropped photos, as its rules decide what it contains.
  if (!album->is_smart()) drop_target(app, ui, r, *album);
  row_menu(r, [&](gui::Ui& menu) { album_menu(app, menu, *album); });
  if (has_problems) widgets::register_widget(ui.ctx(), "albumProblem:" + std::to_string(id), r.rect);
  if (r.is_clicked()) (void)app.run_typed("library.source", json::Object{{"kind", "album"}, {"id", id}});
}

}  // namespace

// Draws one level of the tree and calls itself for open folders with 16 points more indent.
// Folders are handled one by one; the albums between them are handled as stretches, so that a long
// list costs little when most of it is scrolled away.
void albums_tree(OmbrevalisApp& app, gui::Ui& ui, const AlbumRows& rows, std::optional<std::uint64_t> parent,
                 float indent) {
  // Bounds the recursion: starting from indent 0, levels at 0, 16 and so on up to 1024 are drawn,
  // 65 in total.
  if (indent > 1024.0f) return;
  auto level = rows.children->find(parent);
  if (level == rows.children->end()) return;
  const auto& counts = rows.counts;
  const auto& problems = rows.problems;
  const auto& reveal = rows.reveal;
  // A folder's albums lie out of sight together: while nothing their rows
  // show changed, they are taken whole.
  std::uint64_t key = 0;
  // While an album is to be revealed the key stays 0, which turns off both shortcuts below: hidden
  // folders are walked in full, so closed ones on the path can be opened.
  if (reveal.empty()) {
    const auto mix = [&](std::uint64_t v) { key = gui::Id::from_value(key).with(v).value(); };
    // Whatever changes a row's width or the set of rows has to be mixed in, or a stale size would
    // be reused. The selected source is not, since it is not passed to the measuring of hidden
    // rows.
    mix(app.session.catalog.revision());
    mix(open_epoch(ui.ctx()));
    mix(std::bit_cast<std::uint32_t>(ui.ctx().pixels_per_point()));
    mix(app.state.showCounts);
    mix(static_cast<std::uint64_t>(i18n::language()));
    // The target adds a mark to one label and so widens it. Adding 1 keeps the value for no
    // target, 0, apart from an album with id 0.
    mix(rows.target ? rows.target->value + 1 : 0);
    // The shared tables enter by address, not by content, so the key costs the same however many
    // albums there are.
    mix(reinterpret_cast<std::uintptr_t>(counts.get()));
    mix(reinterpret_cast<std::uintptr_t>(problems.get()));
    mix(reinterpret_cast<std::uintptr_t>(rows.children.get()));
    mix(std::bit_cast<std::uint32_t>(indent));
  }
  const auto children = [&](std::uint64_t id) {
    const auto inner = [&] { albums_tree(app, ui, rows, id, indent + 16); };
    if (key == 0)
      inner();
    else
      hidden_run(ui, gui::Id("album-run").with(id), key, inner);
  };
  // The target mark goes on first and the warning around it: a target named Trips reads "Trips +",
  // and with problems "⚠ Trips +".
  const auto labelled = [&](const Album& album) {
    std::string label = album.name;
    if (rows.target == album.id) label = i18n::fill("{} +", {label});
    auto listed = problems->find(album.id.value);
    if (listed != problems->end() && !listed->second.empty()) label = i18n::fill("⚠ {}", {label});
    return label;
  };
  const auto count_of = [&](std::uint64_t id) {
    auto it = counts->find(id);
    return it == counts->end() ? std::uint64_t{0} : it->second;
  };
  const std::vector<Album>& list = level->second;
  // In a list of folder, album, album, folder, album, the stretches start at positions 1 and 4,
  // and the folders are taken at 0 and 3.
  for (std::size_t at = 0; at < list.size(); ++at) {
    const Album* album = &list[at];
    const std::uint64_t id = album->id.value;
    if (album->folder) {
      const std::string key = "folder:" + std::to_string(id);
      const gui::Id state = gui::Id("folder-open").with(id);
      bool open = open_state(ui.ctx(), state, true);
      // The opening is stored, not just applied to this frame, so the folder stays open once there
      // is nothing left to reveal.
      if (!open && std::find(reveal.begin(), reveal.end(), id) != reveal.end()) {
        open = true;
        set_open_state(ui.ctx(), state, true);
      }
      auto inner = rows.children->find(id);
      const bool has_children = inner != rows.children->end() && !inner->second.empty();
      // A folder's own row can be scrolled off while its albums are still in view, so an open
      // folder passes on to its children even when its row is skipped.
      if (out_of_sight(app, ui, key, album->name, indent, 0, false)) {
        if (open) children(id);
        continue;
      }
      gui::Response r = row_sensed(ui, app.state.showCounts,
                                   Row{.key = key, .icon = icons::Icon::Folder, .indent = indent, .label = album->name,
                                       .sense = gui::Sense::click_and_drag()});
      if (r.drag_started) app.state.albumDrag = album->id;
      // A folder without children hands over no open state, just as album rows do.
      if (album_drag_over(app, ui, r, id, has_children ? &open : nullptr, indent)) set_open_state(ui.ctx(), state, true);
      row_menu(r, [&](gui::Ui& menu) { album_menu(app, menu, *album); });
      bool triangle = false;
      // The result is kept so that a click on the triangle is left out of the row's own flip
      // below; otherwise one click could act twice.
      if (has_children) triangle = tree_toggle(ui, r, state, open, "albumToggle:" + std::to_string(id), indent).is_clicked();
      // A row click flips the stored state; the children follow next frame.
      if (r.is_clicked() && !triangle) set_open_state(ui.ctx(), state, !open);
      if (open) children(id);
      continue;
    }
    // A stretch of albums (rows of one height): the rows the view cuts off
    // are taken at once, with the widest of the stretch, kept while `key`
    // holds.
    std::size_t end = at;
    while (end < list.size() && !list[end].folder) ++end;
    const std::optional<Stretch> cut = key == 0 ? std::nullopt : stretch_in_view(ui, end - at);
    std::size_t from = at, to = end;
    float widest = 0;
    // A stretch wholly in view needs no width, so nothing is measured or looked up for it.
    if (cut && (cut->before > 0 || cut->after < end - at)) {
      auto& held = ui.ctx().data().get_or_default<std::shared_ptr<StretchWidths>>(memory_id("left-album-stretches"));
      // Slots of deleted folders would pile up, so past 10000 entries the map starts afresh;
      // widths still in use are simply measured again.
      if (!held || held->size() > 10000) held = std::make_shared<StretchWidths>();
      // A stretch is known by its parent and its starting position, with 0 for the top level and
      // the parent's id plus 1 otherwise.
      const gui::Id slot = gui::Id("album-stretch").with(parent ? *parent + 1 : 0).with(at);
      auto known = held->find(slot);
      if (known != held->end() && known->second.first == key) {
        widest = known->second.second;
      } else {
        // The whole stretch is measured, including rows in view, so the width does not depend on
        // the scroll position. This cost comes once per key; later frames read the kept value.
        for (std::size_t i = at; i < end; ++i) {
          const float w = hidden_row_width(app, ui, labelled(list[i]), indent, count_of(list[i].id.value), false);
          if (!std::isnan(w)) widest = std::max(widest, w);
        }
        (*held)[slot] = {key, widest};
      }
      // For a stretch of 100 rows starting at 10, with before 30 and after 45, rows 40 to 54 are
      // drawn, with 30 skipped above them and 55 below.
      from = at + cut->before;
      to = at + cut->after;
      skip_rows(ui, from - at, widest);
    }
    for (std::size_t i = from; i < to; ++i) album_row(app, ui, rows, list[i], labelled(list[i]), count_of(list[i].id.value), indent);
    if (to < end) skip_rows(ui, end - to, widest);
    // The loop's own step then lands on the folder after the stretch, or past the end of the list.
    // The stretch holds at least the current album, so this does not move backwards.
    at = end - 1;
  }
}

}  // namespace ui::panels::left
