#include "ui/panels/grid/context_menu.hpp"
#include "ui/panels/grid/skipped.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/app/pick_flow.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/menus/menus.hpp"
#include "ui/panels/grid/cell.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/menus/platform_words.hpp"
#include "ui/app/shown.hpp"
#include "ui/dialogs/subject.hpp"

namespace ui::panels::grid {

using catalog::model::ColorLabel;
using catalog::model::PhotoId;
using Kind = engine::view::LibrarySource::Kind;

namespace {

// Every toast of the menu stays this long.
constexpr double kToastSeconds = 1.4;
// The widths of the menu and its submenus (separators would otherwise
// span the window).
constexpr float kMenuWidth = 250, kSubmenuWidth = 220, kLabelsWidth = kSubmenuWidth;

void toast(OmbrevalisApp& app, const gui::Context& ctx, std::string text) {
  app.toast_for(&ctx, std::move(text), kToastSeconds);
}

std::size_t array_length(const json::Value& result, std::string_view key) {
  const json::Value* v = result.find(key);
  return v && v->is_array() ? v->as_array().size() : 0;
}

json::Value no_args() { return json::Value::object(); }

// The rows of the Stack submenu after Group into Stack, which need the
// clicked photo to be in a stack.
struct StackRow {
  std::string_view label, command;
};
constexpr std::array<StackRow, 7> kStackRows = {{
    {"Ungroup Stack", "stack.ungroup"},
    {"Remove from Stack", "stack.remove"},
    {"Set as Top of Stack", "stack.setTop"},
    {"Move Up in Stack", "stack.moveUp"},
    {"Move Down in Stack", "stack.moveDown"},
    {"Split Stack", "stack.split"},
    {"Expand/Collapse Stack", "stack.toggle"},
}};

// entry: one menu row, unframed, its text on the left; `arrow` marks a
// submenu.
gui::Response entry(gui::Ui& ui, std::string text, bool arrow = false) {
  if (!arrow) return ui.selectable_label(false, std::move(text));
  gui::widgets::ButtonOptions o;
  o.frame = false;
  o.arrow = gui::widgets::ButtonOptions::Arrow::right;
  return gui::widgets::button(ui, std::move(text), o);
}

// in_width: `fn` laid out top-down in a column `width` wide (rows laid out
// left to right would otherwise take all the room there is).
void in_width(gui::Ui& ui, float width, const std::function<void(gui::Ui&)>& fn) {
  gui::Ui column = ui.child_ui(gui::Rect::from_min_size(ui.cursor(), gui::vec2(width, INFINITY)),
                               gui::Layout::top_down().with_cross_justify(true));
  fn(column);
  ui.advance_cursor_after_rect(column.min_rect());
}

// Menu: the items of one frame of the menu, with what it needs to run them;
// `chosen` is set when one of them (or of a submenu) is chosen.
class Menu {
 public:
  Menu(OmbrevalisApp& app, gui::Ui& ui, bool& chosen) : app_(app), ui_(ui), chosen_(chosen) {}

  // item: a translated entry; true when chosen. `name` registers it.
  bool item(std::string_view label, bool enabled = true, std::string_view name = {}) {
    return plain(std::string(i18n::tr(label)), enabled, name);
  }
  // plain: an entry whose text is shown as it is.
  bool plain(std::string text, bool enabled, std::string_view name) {
    bool clicked = false;
    ui_.add_enabled_ui(enabled, [&](gui::Ui& row) {
      const gui::Response r = entry(row, std::move(text));
      if (!name.empty()) widgets::register_shown(row, std::string(name), r.rect);
      clicked = r.is_clicked();
    });
    if (clicked) chosen_ = true;
    return clicked;
  }
  // chose: a row drawn by other means than item was chosen.
  void chose() { chosen_ = true; }
  bool& chosen() { return chosen_; }
  // run: the item's command; a failure is shown in the toast.
  void run(std::string_view command, json::Value args = no_args()) { report(app_.run_typed(command, std::move(args))); }
  void report(const std::expected<json::Value, command_error::CommandError>& r) {
    if (!r) toast(app_, ui_.ctx(), r.error().message);
  }
  // command: an entry that runs `command` with {} when chosen.
  void command(std::string_view label, std::string_view command, bool enabled = true) {
    if (item(label, enabled, "contextItem:" + std::string(command))) run(command);
  }
  // submenu: a cascading submenu; disabled, a plain item that opens nothing.
  void submenu(std::string_view label, std::string_view name, bool enabled, const std::function<void(Menu&)>& fn) {
    const std::string title(i18n::tr(label));
    gui::Response r;
    if (enabled) {
      r = gui::menu_button(ui_, title, [&](gui::Ui& sub) {
        in_width(sub, kSubmenuWidth, [&](gui::Ui& column) {
          Menu inner(app_, column, chosen_);
          fn(inner);
        });
      });
    } else {
      ui_.add_enabled_ui(false, [&](gui::Ui& row) { r = entry(row, title, true); });
    }
    widgets::register_shown(ui_, "contextMenu:" + std::string(name), r.rect);
  }
  void separator() { ui_.separator(); }
  gui::Ui& ui() { return ui_; }
  OmbrevalisApp& app() { return app_; }

 private:
  OmbrevalisApp& app_;
  gui::Ui& ui_;
  bool& chosen_;
};

bool native_folder_dialog(const Services& s) {
  if (!s.pick) return false;
  return !s.no_file_dialog || !s.no_file_dialog();
}

// folder_dialog_offered: whether a native folder dialog is offered, asked
// of the platform once while the menu stays open (the question can mean a
// look through PATH and a call on the session bus).
bool folder_dialog_offered(OmbrevalisApp& app, gui::Context& ctx) {
  struct Asked {
    std::uint64_t frame = 0;
    bool offered = false;
  };
  const gui::Id key("photo-menu-folder-dialog");
  const auto asked = ctx.data().get<Asked>(key);
  const std::uint64_t now = ctx.frame_nr();
  const bool offered = asked && asked->frame + 1 >= now ? asked->offered : native_folder_dialog(app.services);
  ctx.data().insert<Asked>(key, Asked{now, offered});
  return offered;
}

void move_to_folder(Menu& m) {
  OmbrevalisApp& app = m.app();
  const pick::Fallback fallback = [](const Services& s) -> std::optional<Paths> {
    if (!s.pick_library_folder) return std::nullopt;
    auto chosen = s.pick_library_folder();
    return chosen ? Paths{*chosen} : Paths{};
  };
  auto asked = pick::ask(app, "photo.moveToFolder", no_args(), "folder",
                         pick::PickRequest::folder(std::string(i18n::tr("Move to Folder\u2026"))), fallback);
  if (auto* unavailable = std::get_if<pick::AskedUnavailable>(&asked)) {
    if (unavailable->reason) toast(app, m.ui().ctx(), *unavailable->reason);
    return;
  }
  const Paths* paths = std::get_if<Paths>(&asked);
  if (!paths || paths->empty()) return;
  json::Value args = no_args();
  args["folder"] = paths->front();
  auto r = app.run_typed("photo.moveToFolder", std::move(args));
  if (!r) return toast(app, m.ui().ctx(), r.error().message);
  const json::Value* moved = r->find("moved");
  toast(app, m.ui().ctx(), moved_toast(i18n::language(), moved ? *moved : json::Value()));
}

void add_to_album(Menu& m) {
  OmbrevalisApp& app = m.app();
  bool listed = false;
  for (const auto& [id, album] : app.session.catalog.albums()) {
    if (album.folder || album.is_smart()) continue;
    listed = true;
    if (!m.plain(album.name, true, "button:contextAlbum:" + std::to_string(id.value))) continue;
    json::Value args = no_args();
    args["id"] = id.value;
    auto r = app.run_typed("album.addPhotos", std::move(args));
    if (r) toast_skipped(app, *r);
    else toast(app, m.ui().ctx(), r.error().message);
  }
  if (listed) m.separator();
  if (m.item("New Album\u2026", true, "button:contextNewAlbum")) m.run("dialog.newAlbum");
}

void export_with_preset(Menu& m) {
  OmbrevalisApp& app = m.app();
  std::size_t n = 0;
  for (const auto& [preset, builtin] : app.session.all_export_presets()) {
    (void)builtin;
    if (!m.plain(preset.name, true, "contextExportPreset:" + std::to_string(n++))) continue;
    json::Value args = no_args();
    args["preset"] = preset.name;
    args["background"] = true;
    auto r = app.run_typed("app.export", std::move(args));
    if (!r) {
      toast(app, m.ui().ctx(), r.error().message);
    } else if (!r->find("background")) {
      toast(app, m.ui().ctx(), exported_toast(i18n::language(), array_length(*r, "files")));
    }
  }
}

bool is_deleted(const catalog::Catalog& c, PhotoId id) {
  const auto* p = c.photo(id);
  return p && p->deleted;
}

// label_block: the rows of label_items.
LabelChoice label_block(OmbrevalisApp& app, gui::Ui& menu, std::optional<ColorLabel> current, std::string_view prefix) {
  LabelChoice choice;
  const std::string name_prefix = std::string(prefix) + ":";
  for (const ColorLabel label : catalog::model::kColorLabels) {
    const gui::Response row = menu.horizontal([&](gui::Ui& r) {
      const auto [dot, _] = r.allocate_exact_size(gui::vec2(12, 12), gui::Sense::hover());
      r.painter().circle_filled(dot.center(), 5, label_colour(label));
      if (r.selectable_label(current == label, i18n::color_label(app.session.catalog, label)).is_clicked())
        choice = LabelChoice(label);
    });
    widgets::register_widget(menu.ctx(), name_prefix + label_param(label), row.rect);
  }
  const gui::Response none = menu.selectable_label(!current, std::string(i18n::tr("None")));
  widgets::register_widget(menu.ctx(), name_prefix + "none", none.rect);
  if (none.is_clicked()) choice = LabelChoice(std::optional<ColorLabel>());
  menu.separator();
  const gui::Response names = entry(menu, std::string(i18n::tr("Edit Label Names\u2026")));
  widgets::register_widget(menu.ctx(), name_prefix + "editNames", names.rect);
  if (names.is_clicked()) {
    auto r = app.run_typed("dialog.labelNames", no_args());
    if (!r) toast(app, menu.ctx(), r.error().message);
  }
  return choice;
}


}  // namespace

std::string label_param(std::optional<ColorLabel> label) {
  return label ? std::string(catalog::model::json_name(*label)) : std::string("none");
}

LabelChoice label_items(OmbrevalisApp& app, gui::Ui& ui, std::optional<ColorLabel> current, std::string_view prefix) {
  LabelChoice choice;
  in_width(ui, kLabelsWidth, [&](gui::Ui& menu) { choice = label_block(app, menu, current, prefix); });
  return choice;
}

bool label_menu(OmbrevalisApp& app, gui::Ui& menu) {
  std::optional<ColorLabel> current;
  if (const auto active = app.session.active())
    if (const auto* p = app.session.catalog.photo(*active)) current = p->label;
  const LabelChoice choice = label_items(app, menu, current, "photoLabel");
  if (!choice) return false;
  json::Value args = no_args();
  args["label"] = label_param(*choice);
  auto r = app.run_typed("photo.label", std::move(args));
  if (!r) toast(app, menu.ctx(), r.error().message);
  gui::close_popup(menu.ctx());
  return true;
}

std::string similar_toast(i18n::Locale locale, std::size_t found) {
  return menus::fill(i18n::tr_count(locale, found, "{n} similar photo · View ▸ Clear Filters to see all",
                                    "{n} similar photos · View ▸ Clear Filters to see all"),
                     {}, {{"n", std::to_string(found)}});
}

std::string moved_toast(i18n::Locale locale, const json::Value& moved) {
  const std::uint64_t n = moved.if_u64() ? *moved.if_u64() : 0;
  return menus::fill(i18n::tr_count(locale, n, "Moved {n} photo", "Moved {n} photos"), {}, {{"n", std::to_string(n)}});
}

std::string exported_toast(i18n::Locale locale, std::size_t files) {
  return menus::fill(i18n::tr_count(locale, files, "Exported {n} photo", "Exported {n} photos"), {},
                     {{"n", std::to_string(files)}});
}

MenuConditions menu_conditions(OmbrevalisApp& app, PhotoId photo) {
  engine::Session& s = app.session;
  const catalog::Catalog& c = s.catalog;
  MenuConditions out;
  out.edit_in = menus::ui_enabled(app, "photo.editInFendryLaxe");
  const auto targets = shown_targets(app);
  out.add_to_album = targets.empty() || std::any_of(targets.begin(), targets.end(), [&](PhotoId id) {
                       const auto* p = c.photo(id);
                       return !p || !p->local;
                     });
  if (s.source.kind == Kind::Album) {
    const auto* album = c.album(s.source.album);
    if (album && !album->folder && !album->is_smart()) out.album = album->id;
  }
  out.paste = s.clipboard.has_value();
  out.group = targets.size() > 1;
  out.in_stack = c.stack_of(photo) != nullptr;
  out.merge = targets.size() > 1;
  if (const auto* p = c.photo(photo); p && s.availability) {
    const std::string* path = catalog::model::file_path(p->source);
    out.locate = path && s.availability->exists(*path) == false;
  }
  out.show_in_finder = menus::ui_enabled(app, "app.showInFinder");
  const auto active = s.active();
  out.deleted = (active && is_deleted(c, *active)) ||
                std::any_of(s.selection.ids.begin(), s.selection.ids.end(), [&](PhotoId id) { return is_deleted(c, id); });
  return out;
}

namespace {

// PhotoMenu: what an open menu was opened on: the selection then (the
// clicked photo among it), those of its photos in Recently Deleted and
// the others, in the library it was opened in; the menu's layer and the
// pass it was last drawn in (a pass after the next is another opening).
struct PhotoMenu {
  gui::Id layer;
  std::uint64_t drawn = 0;
  engine::view::Selection selection;
  state::Subject kept, deleted;
};
const gui::Id kPhotoMenu("photo-menu-opened-on");

// opened_on: the selection the menu acts on, taken in its first pass,
// where an unselected clicked photo becomes the selection. None once
// another library is open or one of its photos left the library or went
// in or out of Recently Deleted: the menu closes then.
std::optional<engine::view::Selection> opened_on(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo) {
  gui::Context& ctx = ui.ctx();
  engine::Session& s = app.session;
  const gui::Id layer = ui.layer_id().id;
  const std::uint64_t now = ctx.frame_nr();
  std::optional<PhotoMenu> menu = ctx.data().get<PhotoMenu>(kPhotoMenu);
  if (menu && menu->layer == layer && menu->drawn + 1 >= now) {
    const bool whole = dialogs::held_of(app, menu->kept, false).whole() && dialogs::held_of(app, menu->deleted, true).whole();
    if (!whole) {
      ctx.data().remove<PhotoMenu>(kPhotoMenu);
      return std::nullopt;
    }
    menu->drawn = now;
  } else {
    if (!s.selection.contains(photo)) {
      json::Value args = no_args();
      args["ids"] = json::Value(json::Array{json::Value(photo.value)});
      if (!app.run_typed("library.select", std::move(args))) return std::nullopt;
    }
    menu = PhotoMenu{layer, now, s.selection, {s.library_gen, {}}, {s.library_gen, {}}};
    for (const PhotoId id : s.selection.ids) (is_deleted(s.catalog, id) ? menu->deleted : menu->kept).photos.push_back(id);
  }
  ctx.data().insert(kPhotoMenu, *menu);
  return menu->selection;
}

// rows: the menu's rows; `chosen` is set when one is chosen.
void rows(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, bool& chosen);

}  // namespace

void context_menu(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo) {
  engine::Session& s = app.session;
  const std::optional<engine::view::Selection> opened = opened_on(app, ui, photo);
  if (!opened) {
    gui::close_popup(ui.ctx());
    return;
  }
  // The rows show and act on the photos the menu was opened on, whatever
  // was selected meanwhile (an import's or a merge's photo, a script's
  // selection); a row chosen leaves them selected, and otherwise what was
  // selected meanwhile stays.
  const engine::view::Selection meanwhile = s.selection;
  s.selection = *opened;
  bool chosen = false;
  rows(app, ui, photo, chosen);
  if (!chosen && s.selection == *opened) s.selection = meanwhile;
}

namespace {

void rows(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, bool& chosen) {
  MenuConditions when = menu_conditions(app, photo);
  when.move_to_folder = folder_dialog_offered(app, ui.ctx());
  Menu m(app, ui, chosen);
  const auto photo_args = [&] {
    json::Value args = no_args();
    args["id"] = photo.value;
    return args;
  };

  m.command("Open in Detail", "view.detail");
  m.submenu("Edit In", "editIn", when.edit_in, [](Menu& sub) {
    if (menus::companion_installed(sub.app())) sub.command("Edit in Kessimbra Pictal", "photo.editInFendryLaxe");
    sub.command("Edit in Other Editor", "photo.editInExternal");
    sub.command("Open Original in Other Editor (RAW, no copy)", "photo.openOriginalInExternal",
                menus::ui_enabled(sub.app(), "photo.openOriginalInExternal"));
  });
  if (m.item("Find Similar Photos", true, "contextItem:library.findSimilar")) {
    auto r = app.run_typed("library.findSimilar", photo_args());
    toast(app, ui.ctx(), r ? similar_toast(i18n::language(), array_length(*r, "photos")) : r.error().message);
  }
  if (m.item("Set as Reference Photo", true, "contextItem:photo.setReference"))
    m.report(app.run_typed("photo.setReference", photo_args()));
  m.separator();

  m.submenu("Set Rating", "rating", true, [](Menu& sub) {
    for (int n = 0; n <= 5; ++n) {
      std::string stars;
      for (int i = 0; i < n; ++i) stars += "\u2605";
      const std::string name = "contextRating:" + std::to_string(n);
      if (n == 0 ? sub.item("No Stars", true, name) : sub.plain(stars, true, name)) {
        json::Value args = no_args();
        args["rating"] = static_cast<std::uint64_t>(n);
        sub.run("photo.rate", std::move(args));
      }
    }
  });
  m.submenu("Set Flag", "flag", true, [](Menu& sub) {
    for (const auto& [label, flag] : {std::pair{"Pick", "pick"}, {"Reject", "reject"}, {"Unflagged", "none"}}) {
      if (!sub.item(label, true, "contextFlag:" + std::string(flag))) continue;
      json::Value args = no_args();
      args["flag"] = flag;
      sub.run("photo.flag", std::move(args));
    }
  });
  m.submenu("Set Color Label", "labels", true, [](Menu& sub) {
    if (label_menu(sub.app(), sub.ui())) sub.chose();
  });
  if (when.add_to_album) {
    const gui::Response r = gui::menu_button(ui, std::string(i18n::tr("Add to Album")), [&](gui::Ui& sub) {
      in_width(sub, kSubmenuWidth, [&](gui::Ui& column) {
        Menu inner(app, column, m.chosen());
        add_to_album(inner);
      });
    });
    widgets::register_widget(ui.ctx(), "button:contextAddToAlbum", r.rect);
  } else {
    ui.add_enabled_ui(false, [&](gui::Ui& row) {
      const gui::Response r = entry(row, std::string(i18n::tr("Add to Album")));
      widgets::register_widget(row.ctx(), "button:contextAddToAlbum", r.rect);
      gui::on_hover_text(r, std::string(i18n::tr("Albums hold library photos: Add to My Photos first")));
    });
  }
  if (when.album) {
    json::Value album = no_args();
    album["id"] = when.album->value;
    if (m.item("Remove from Album", true, "contextItem:album.removePhotos")) m.run("album.removePhotos", album);
    if (m.item("Set as Album Cover", true, "contextItem:album.setCover")) {
      album["photo"] = photo.value;
      m.run("album.setCover", std::move(album));
    }
  }
  m.command("Rename\u2026", "dialog.rename");
  if (when.move_to_folder && m.item("Move to Folder\u2026", true, "contextItem:photo.moveToFolder")) move_to_folder(m);
  m.command("Reload from Disk", "photo.reload");
  m.command("Create Virtual Copy", "photo.virtualCopy");
  m.command("Create Version", "version.create");
  m.submenu("Stack", "stack", true, [&](Menu& sub) {
    sub.command("Group into Stack", "stack.group", when.group);
    for (const StackRow& row : kStackRows) sub.command(row.label, row.command, when.in_stack);
    sub.separator();
    sub.command("Auto-Stack by Capture Time\u2026", "dialog.autoStack");
  });
  m.separator();

  m.command("Copy Edit Settings", "develop.copy");
  m.command("Paste Edit Settings", "develop.paste", when.paste);
  m.command("Paste Selected Settings\u2026", "dialog.pasteSettings", when.paste);
  m.command("Reset Edits", "develop.reset");
  m.submenu("Photo Merge", "merge", true, [&](Menu& sub) {
    sub.command("HDR\u2026", "dialog.mergeHdr", when.merge);
    sub.command("Panorama\u2026", "dialog.mergePanorama", when.merge);
    sub.command("HDR Panorama\u2026", "dialog.mergeHdrPanorama", when.merge);
  });
  m.separator();

  m.command("Rotate Left", "photo.rotateLeft");
  m.command("Rotate Right", "photo.rotateRight");
  m.separator();

  // The clicked photo is relinked, whichever photo is active.
  if (when.locate && m.item("Locate Missing File\u2026", true, "contextItem:photo.locate"))
    m.run("photo.locate", photo_args());
  m.command(menus::reveal_text(), "app.showInFinder", when.show_in_finder);
  m.command("Export\u2026", "dialog.export");
  m.submenu("Export with Preset", "exportPreset", true, [](Menu& sub) { export_with_preset(sub); });
  m.separator();

  if (when.deleted) {
    m.command("Restore", "photo.restore");
    // Asked first, as emptying Recently Deleted is.
    if (m.item("Delete Permanently", true, "contextItem:photo.deletePermanently")) {
      auto r = menubar::run_item(app, "photo.deletePermanently", std::nullopt);
      if (!r) toast(app, ui.ctx(), r.error());
    }
  } else if (m.item("Delete Photo", true, "button:contextDeletePhoto")) {
    auto r = menubar::run_item(app, "photo.delete", std::nullopt);
    if (!r) toast(app, ui.ctx(), r.error());
  }
}

}  // namespace

void photo_menu(OmbrevalisApp& app, const gui::Response& target, PhotoId photo) {
  // Every cell asks, every frame; while no menu is open and none is asked
  // for there is nothing to set up.
  // While the grid draws its cells it has asked once whether a popup was
  // open: one that opens later in the frame is another cell's, whose own
  // call shows it.
  if (target.ctx == nullptr) return;
  if (!target.secondary_clicked() && (app.grid_caches.no_popup_before_cells || !gui::any_popup_open(*target.ctx))) {
    gui::note_popup_opener(target, target.id.with("context menu"), true);
    return;
  }
  gui::context_menu(target, [&](gui::Ui& menu) {
    in_width(menu, kMenuWidth, [&](gui::Ui& inner) { context_menu(app, inner, photo); });
  });
}

}  // namespace ui::panels::grid
