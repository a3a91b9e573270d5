// The Local section: folders on disk looked at without importing them. The
// places (Pictures, Desktop, Downloads, Home when they exist, the folders
// the user added, minus the hidden ones, plus one for a folder browsed
// outside them all), each with its subfolders listed live from the disk.
#include <array>
#include <cstdlib>
#include <filesystem>

#include "catalog/paths.hpp"
#include "gui/containers.hpp"
#include "ui/app/app.hpp"
#include "ui/app/links.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/left/fs_cached.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/menus/platform_words.hpp"

namespace ui::panels::left {
namespace {

using Kind = engine::view::LibrarySource::Kind;

// Matches whole folders only: a hidden folder does not by itself hide the folders beneath it, and
// an empty list hides nothing.
bool hidden_by(const std::vector<std::string>& hidden, std::string_view path) {
  for (const auto& h : hidden)
    if (same_folder(h, path)) return true;
  return false;
}

// run_local: a Local command; the command shows its own refusal.
void run_local(OmbrevalisApp& app, std::string_view id, json::Value params) { (void)app.run_typed(id, std::move(params)); }

}  // namespace

std::string home_folder() {
  // HOME is tried before USERPROFILE, and a variable that is set but empty counts as missing. With
  // neither usable the result is empty, which makes local_places skip the four standard places.
  for (const char* name : {"HOME", "USERPROFILE"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

// The order of steps matters: standard places, then the user's roots, then the hidden filter, and
// last the extra row, because each step looks at the list the earlier ones left. Besides building
// the result it updates app.state.localExtraRoot, which carries the extra row from one call to the
// next.
LocalPlaces local_places(OmbrevalisApp& app, gui::Context& ctx, const std::string& home) {
  LocalPlaces out;
  if (!home.empty()) {
    static constexpr std::array<std::string_view, 4> kNames = {"Pictures", "Desktop", "Downloads", "Home"};
    // The four paths, put together once per home folder.
    thread_local std::string paths_home;
    thread_local std::array<std::string, 4> paths;
    // paths[3] is the home folder itself, so it is empty only before this thread's first fill.
    // Only the joined strings are kept; whether each folder is there is asked again on every call.
    if (paths_home != home || paths[3].empty()) {
      for (std::size_t i = 0; i < kNames.size(); ++i)
        paths[i] = kNames[i] == "Home" ? home : (std::filesystem::path(home) / std::string(kNames[i])).string();
      paths_home = home;
    }
    for (std::size_t i = 0; i < kNames.size(); ++i)
      if (local_now(ctx, paths[i])) out.places.push_back({std::string(i18n::tr(kNames[i])), paths[i]});
  }
  for (const auto& root : app.state.localRoots) {
    bool seen = false;
    // The scan also covers roots appended earlier in this loop, so a root listed twice, or one
    // equal to a standard place, yields a single row with the first label.
    for (const auto& p : out.places) seen = seen || same_folder(p.path, root);
    if (!seen) out.places.push_back({folder_label(root), root});
  }
  const auto& hidden = app.state.hiddenLocations;
  // Filtering after the merge lets a hidden entry win even over a folder the user added.
  std::erase_if(out.places, [&](const Place& p) { return hidden_by(hidden, p.path); });

  // Leaving here keeps localExtraRoot as it was, so the extra row can come back when a folder is
  // browsed again.
  if (app.session.source.kind != Kind::Folder || !app.session.browse) return out;
  const std::string browsed = app.session.browse->path;
  out.browsed = browsed;
  bool inside = false;
  for (const auto& p : out.places) inside = inside || catalog::query::folder_within(browsed, p.path);
  if (inside) {
    app.state.localExtraRoot.reset();
  } else {
    const auto& kept = app.state.localExtraRoot;
    // The kept root stays while browsing goes deeper, so the row does not jump. After /mnt/a,
    // browsing /mnt/a/b still gives /mnt/a; browsing /srv/c gives /srv/c.
    const std::string candidate = kept && catalog::query::folder_within(browsed, *kept) ? *kept : browsed;
    if (hidden_by(hidden, candidate)) {
      app.state.localExtraRoot.reset();
    } else {
      out.places.push_back({folder_label(candidate), candidate});
      out.extra = candidate;
      app.state.localExtraRoot = candidate;
    }
  }
  // Picks the one place whose tree may open itself to show the browsed folder: the deepest that
  // contains it. With Home at /u and Pictures at /u/Pictures, browsing /u/Pictures/x picks
  // Pictures. On equal lengths the later place wins.
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < out.places.size(); ++i) {
    const std::string& place = out.places[i].path;
    if (!catalog::query::folder_within(browsed, place)) continue;
    // A place is passed over when a hidden folder lies between it and the browsed one: with
    // /u/Pictures hidden, browsing /u/Pictures/x does not make /u the holder. The holder can
    // therefore stay empty.
    bool masked = false;
    for (const auto& h : hidden)
      masked = masked || (catalog::query::folder_within(browsed, h) && catalog::query::folder_within(h, place));
    if (masked) continue;
    const std::size_t len = catalog::query::folder_key(place).size();
    if (!out.holder || len >= best_len) {
      out.holder = i;
      best_len = len;
    }
  }
  return out;
}

void folder_tree(OmbrevalisApp& app, gui::Ui& ui, const DiskRow& row) {
  gui::Context& ctx = ui.ctx();
  // Both ids include the root as well as the path, so a folder shown under two places, such as
  // Home and Pictures, opens and closes separately in each.
  const gui::Id open_id = gui::Id("folder-open").with(row.root).with(row.path);
  const gui::Id revealed_id = gui::Id("folder-revealed").with(row.root).with(row.path);
  bool open = open_state(ctx, open_id, false);
  bool selected = false;
  if (row.browse) {
    if (same_folder(*row.browse, row.path)) {
      selected = true;
    } else if (row.reveal && catalog::query::folder_within(*row.browse, row.path)) {
      // Each ancestor row opens itself once per browsed path. Without this memory the row would be
      // forced open on every pass and the user could not close it.
      auto done = ctx.data().get<std::string>(revealed_id);
      if (!done || *done != *row.browse) {
        open = true;
        set_open_state(ctx, open_id, true);
        ctx.data().insert<std::string>(revealed_id, *row.browse);
      }
    }
  }
  const std::string key = "local:" + row.path;
  gui::Response r = row_sensed(ui, app.state.showCounts,
                               Row{.key = key, .icon = icons::Icon::Folder, .indent = row.indent + 12,
                                   .label = row.label, .selected = selected});
  gui::on_hover_text(r, row.path);
  const bool triangle = tree_toggle(ui, r, open_id, open, "folderToggle:" + row.path, row.indent + 12).is_clicked();
  // A click on the triangle only folds or unfolds; it must not also browse the folder.
  if (r.is_clicked() && !triangle) {
    if (auto res = app.run("library.browse", json::Object{{"path", row.path}}); !res)
      app.toast_for(&ctx, res.error(), 1.4);
  }
  row_menu(r, [&](gui::Ui& menu) {
    const auto node = library_node_for(*app.caches.folder_tree(app.session.catalog), row.path);
    auto item = [&](std::string_view name, std::string_view label, std::string_view tip) {
      return menu_entry(menu, label, true, name, tip);
    };
    auto done = [&] { gui::close_popup(ctx); };
    // Offered on the extra row and on subfolders; the other top-level rows are in Local already.
    if (row.extra || row.indent > 0) {
      if (item("localMenu:add", row.extra ? "Keep in Local" : "Add to Local", "List this folder in Local from now on")) {
        run_local(app, "local.addRoot", json::Object{{"path", row.path}});
        done();
      }
    }
    if (row.indent == 0 &&
        item("localMenu:remove", "Remove from Local", "Hides this shortcut only; the folder and its photos stay as they are")) {
      run_local(app, "local.hide", json::Object{{"path", row.path}});
      done();
    }
    if (item("localMenu:rename", "Rename Folder…", "")) {
      rename_folder_prompt(app, row.path, row.label, row.label);
      done();
    }
    if (folder_chooser(app, ctx) && item("localMenu:move", "Move Folder To…", "")) {
      choose_folder(app, ctx, FolderChoice::move, row.path);
      done();
    }
    if (app.services.reveal && item("localMenu:reveal", menus::reveal_text(), "")) {
      (void)links::start_opener(app, "Show in File Manager", [reveal = app.services.reveal, path = row.path] { return reveal(path); });
      done();
    }
    if (node) synchronize_item(app, menu, node->first, node->second);
  });
  // Limits the recursion: at 12 per level, rows with indent 0 to 84 list their subfolders, and a
  // row at 96 is drawn without any.
  if (open && row.indent < 96) {
    auto subs = fs_cached<Subfolders>(ctx, "subfolders", row.path, 2.0, list_subfolders);
    // Children keep the root of their place, so their ids stay tied to it, and are never marked
    // extra.
    if (subs)
      for (const auto& [name, path] : *subs)
        folder_tree(app, ui, DiskRow{row.root, name, path, row.indent + 12, row.browse, row.reveal, false});
  }
}

void local_body(OmbrevalisApp& app, gui::Ui& ui, const LocalPlaces& places) {
  for (std::size_t i = 0; i < places.places.size(); ++i) {
    const Place& p = places.places[i];
    const bool extra = places.extra && *places.extra == p.path;
    // A top-level row is its own root. An empty holder equals no index, so then no tree opens
    // itself.
    folder_tree(app, ui, DiskRow{p.path, p.label, p.path, 0, places.browsed, places.holder == i, extra});
  }
  gui::Context& ctx = ui.ctx();
  if (folder_chooser(app, ctx)) {
    gui::Response r = row_sensed(ui, app.state.showCounts,
                                 Row{.key = "local:browse", .icon = icons::Icon::Browse, .label = i18n::tr("Browse Folder…")});
    if (r.is_clicked()) choose_folder(app, ctx, FolderChoice::browse);
  }
  const auto& hidden = app.state.hiddenLocations;
  if (!hidden.empty()) {
    const std::string label = hidden_locations_label(hidden.size());
    gui::Response r = row_sensed(ui, app.state.showCounts,
                                 Row{.key = "local:restoreHidden", .icon = icons::Icon::Folder, .label = label});
    gui::on_hover_text(r, std::string(i18n::tr("Put the locations you removed from Local back (no files change)")));
    if (r.is_clicked()) run_local(app, "local.restoreHidden", json::Value::object());
  }
}

// The count is used twice, to choose the singular or plural text and to fill the braces: 1 gives
// "Show 1 hidden location", 3 gives "Show 3 hidden locations", before translation.
std::string hidden_locations_label(std::size_t n) {
  return i18n::fill(i18n::tr_count(n, "Show {} hidden location", "Show {} hidden locations"), {std::to_string(n)});
}

}  // namespace ui::panels::left
