// The Import tab: the library's import defaults, XMP sidecar preferences and
// the watched folder, read from the session each frame and changed only
// through library commands.
#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/presets/presets.hpp"
#include "ui/panels/settings/library.hpp"
#include "ui/panels/settings/settings.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::settings {
namespace {

std::string tr(std::string_view s) { return std::string(i18n::tr(s)); }

// Positions in the array that Tokens::colors() returns, so they must follow any reordering there.
constexpr std::size_t kText = 14, kTextMuted = 16;

// std::tolower is undefined for negative values other than EOF, and the bytes of non-ASCII text
// can be negative as char, hence the cast first.
char lower(char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = lower(ch);
  return out;
}

// The lengths are compared first, since std::equal would otherwise read past the end of a shorter
// b.
bool same_camera(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Sorted by the lower-case form, keeping the first of each run of names
// equal but for ASCII case.
std::vector<std::string> sort_unique(std::vector<std::string> names) {
  // Each name is lowered once here and sorted with its index, rather than lowered again in each
  // comparison.
  std::vector<std::pair<std::string, std::size_t>> keyed;
  keyed.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) keyed.emplace_back(lowered(names[i]), i);
  // Stability decides which spelling survives: of "Canon R5" and then "CANON R5" in the input, the
  // first stays ahead and is the one kept.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  // Equal names are neighbours after the sort, so looking at the last one kept is enough. Each
  // index occurs once, so no name is read after it was moved out.
  for (const auto& [key, i] : keyed)
    if (out.empty() || !same_camera(out.back(), names[i])) out.push_back(std::move(names[i]));
  return out;
}

// The raw cameras of a catalog, by the catalog's revision.
struct CameraCache {
  // Compared as an address only, never followed, so it may outlive the catalog it points to.
  const catalog::Catalog* catalog = nullptr;
  std::uint64_t revision = 0;
  // Counts the rebuilds; zero also marks a cache that was never filled.
  std::uint64_t builds = 0;
  std::vector<std::string> names;
};
// Each thread has its own cache, so no lock is needed, and camera_list_builds reports the count of
// the thread that calls it.
thread_local CameraCache camera_cache;

// The camera names of the catalog's raw photos, rebuilt only when the catalog or its revision
// differs from the last call's, as the tab asks for them in each frame it lists them. The
// reference is into the cache: a later call on the same thread can rewrite the list, so callers
// that keep it need a copy.
const std::vector<std::string>& raw_cameras(const catalog::Catalog& cat) {
  CameraCache& c = camera_cache;
  if (c.catalog != &cat || c.revision != cat.revision() || c.builds == 0) {
    // One name per lower-case form, the first in catalog order; then sorted
    // by that form (the same as sorting them all stably and keeping the
    // first of each run).
    std::unordered_map<std::string, std::string> first;
    std::string key;
    for (const auto& [id, photo] : cat.photos()) {
      const std::string& camera = photo->meta.camera;
      if (photo->kind != catalog::model::MediaKind::Raw || camera.empty()) continue;
      // The one buffer is reused for all photos, which spares an allocation for most lookups in a
      // large catalog.
      key.assign(camera);
      for (char& ch : key) ch = lower(ch);
      if (!first.contains(key)) first.emplace(key, camera);
    }
    // The map has no order of its own. Its keys are distinct, so the sort is decided by the
    // lower-case form and never by the spelling.
    std::vector<std::pair<std::string, std::string>> sorted(first.begin(), first.end());
    std::sort(sorted.begin(), sorted.end());
    c.names.clear();
    for (auto& [k, name] : sorted) c.names.push_back(std::move(name));
    c.catalog = &cat;
    c.revision = cat.revision();
    ++c.builds;
  }
  return c.names;
}

// Wraps a single preference for library.preferences: "perCamera" with true becomes {"import":
// {"perCamera": true}}, so the command is given just the setting that changed.
json::Value import_change(std::string_view key, json::Value value) {
  json::Object inner;
  inner.insert_or_assign(std::string(key), std::move(value));
  return json::Object{{"import", json::Value(std::move(inner))}};
}

// No value becomes JSON null, which is how the preset settings say that none is chosen.
json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

void label(gui::Ui& ui, std::string text, gui::Color32 colour) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  gui::widgets::label(ui, std::move(text), o);
}

// combo: a combo box with `shown` in its button and `entries` in its popup.
gui::Response combo(gui::Ui& ui, std::string_view id, const std::string& shown, float width,
                    const std::function<void(gui::Ui&)>& entries) {
  // The popup's identity and the registered widget name both come from id, so two combos shown
  // together need different ids.
  const gui::Id pid = gui::Id("settings-combo").with(std::string(id));
  gui::widgets::ButtonOptions o;
  o.min_size = gui::vec2(width, 0);
  o.shortcut_text = "    ";  // room for the chevron
  gui::Response b = gui::widgets::button(ui, shown, o);
  // Only the chevron is skipped when the Ui isn't visible; the click handling and the registration
  // below run either way.
  if (ui.is_visible()) {
    const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
    const gui::Pos2 c = b.rect.center();
    icons::paint_with(ui.painter(),
                               gui::Rect(gui::pos2(b.rect.max.x - 18, c.y - 6), gui::pos2(b.rect.max.x - 6, c.y + 6)),
                               icons::Icon::ChevronDown, t.icon);
  }
  gui::toggle_on_click(b, pid);
  gui::popup_below(ui, pid, b, gui::PopupClose::OnClick, [&](gui::Ui& p) {
    p.allocate_ui_at_rect(gui::Rect::from_min_size(p.cursor(), gui::vec2(width, 340)), [&](gui::Ui& in) {
      in.with_layout(gui::Layout::top_down().with_cross_justify(true), entries);
    });
  });
  b.widget_info(gui::Role::ComboBox, shown);
  widgets::register_widget(ui.ctx(), "combo:" + std::string(id), b.rect);
  return b;
}

// The name to show for a preset id. Built-in names are translated, the others shown as they are.
// An id that isn't in the list is shown itself, marked as missing when suffix is set, so a default
// whose preset is gone can still be recognised.
std::string preset_name(const engine::presets::PresetList& list, const std::string& id, bool suffix) {
  for (const auto& p : list)
    if (p.id == id) return p.builtin ? tr(p.name) : p.name;
  return suffix ? i18n::fill(i18n::tr("{} (missing)"), {id}) : id;
}

// Narrows the view from both ends and copies once at the end; text of nothing but white space
// gives an empty string.
std::string trim(std::string_view s) {
  const auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A text field for one import preference, committed when it loses focus. While it has focus the
// typed text lives in the context's data under a key of its own, because the tab is drawn afresh
// each frame and stored still has the old value. Without focus the field follows stored.
void meta_field(OmbrevalisApp& app, gui::Ui& ui, std::string_view label_text, std::string_view key,
                std::string_view placeholder, const std::string& stored) {
  row(ui, label_text, [&](gui::Ui& r) {
    gui::Context& ctx = r.ctx();
    const gui::Id memo = gui::Id("settingsMeta").with(std::string(key));
    std::string text = ctx.data().get<std::string>(memo).value_or(stored);
    text_field::TextField f("field:settings." + std::string(key), text);
    f.hint_text = std::string(i18n::tr(placeholder));
    f.width = 240;
    const auto out = f.show(r);
    if (out.response.lost_focus) {
      // Only a real change runs the command: leaving the field untouched, or with just spaces
      // added around the text, sends nothing. An emptied field sends the empty string, which
      // differs from a stored name.
      const std::string trimmed = trim(text);
      if (trimmed != stored) (void)app.run_typed("library.preferences", import_change(key, trimmed));
    }
    // Dropping the text once focus is gone lets the field show what the session holds, so a value
    // the command refused doesn't linger.
    if (out.response.has_focus) ctx.data().insert(memo, text);
    else ctx.data().remove<std::string>(memo);
  });
}

// The album field's text, kept for the library it was typed for.
struct AlbumText {
  // The session's library_gen at the time of typing; a different number now means another library
  // is open.
  std::uint64_t library = 0;
  std::string text;
};

}  // namespace

// The cameras to list: those of the raw photos together with those that have a default of their
// own, so an entry can still be changed or removed when no photo of its camera is in the library.
// The raw names go in first, so where spellings differ in case the catalog's is shown.
std::vector<std::string> cameras(const catalog::Catalog& catalog, const std::vector<engine::import::CameraDefault>& entries) {
  const std::vector<std::string>& raw = raw_cameras(catalog);
  // The cached list is already sorted and free of duplicates.
  if (entries.empty()) return raw;
  std::vector<std::string> all = raw;
  for (const auto& e : entries) all.push_back(e.camera);
  return sort_unique(std::move(all));
}

std::vector<std::string> cameras(OmbrevalisApp& app, const std::vector<engine::import::CameraDefault>& entries) {
  return cameras(app.session.catalog, entries);
}

std::uint64_t camera_list_builds() { return camera_cache.builds; }

// Shows a preset combo and reports a choice without running any command; the caller does that when
// changed is set. A set preset that no longer exists is shown as missing.
PresetChoice preset_combo(OmbrevalisApp& app, gui::Ui& ui, std::string_view id, const std::optional<std::string>& current,
                          std::string_view none_label) {
  const auto& list = app.session.presets;
  const std::string shown = current ? preset_name(list, *current, true) : tr(none_label);
  // Two levels: the outer one is empty when nothing was clicked in this frame, the inner one when
  // the row for no preset was clicked.
  std::optional<std::optional<std::string>> picked;
  combo(ui, id, shown, 240, [&](gui::Ui& p) {
    if (p.selectable_label(!current, tr(none_label)).is_clicked()) picked = std::optional<std::string>();
    if (auto chosen = presets::picker_rows(p, id, list, app.session.preset_generation, current))
      picked = std::optional<std::string>(*chosen);
  });
  // Clicking the row that is already current counts as no change. With "a" current, clicking "a"
  // returns changed as false, while clicking the none row returns true with an empty preset.
  if (!picked || *picked == current) return PresetChoice{};
  return PresetChoice{true, *picked};
}

// Draws the whole tab from copies of the session's settings taken at the top. A click sends a
// command, and the result shows when the next frame reads the session again.
void import_tab(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t) {
  engine::Session& s = app.session;
  // A copy, not a reference: commands run further down may change the session's defaults while
  // entry still points into d.cameras and the rows still read d.
  const engine::import::ImportDefaults d = s.import_defaults;
  const engine::sidecar::XmpPrefs xmp = s.xmp_prefs();
  const auto colour = [&](std::size_t i) { return t.colors()[i]; };

  heading(ui, t, "Raw defaults");
  hint(ui, t, "Settings new raw photos start from. Changing them doesn't touch photos already in the library.");
  row(ui, "Raw photos", [&](gui::Ui& r) {
    if (auto c = preset_combo(app, r, "settingsRawPreset", d.raw_preset, "Kessimbra Veloro Default"); c.changed)
      (void)app.run_typed("library.preferences", import_change("rawPreset", opt(c.preset)));
  });
  // check writes the new state into this local, so the camera list below appears or goes in the
  // frame of the click, before the defaults are read again.
  bool per_camera = d.per_camera;
  row(ui, "", [&](gui::Ui& r) {
    if (check(r, "settings.perCamera", per_camera, "Use camera-specific defaults"))
      (void)app.run_typed("library.preferences", import_change("perCamera", per_camera));
  });
  if (per_camera) {
    // This list is a copy as well, so a command run inside the loop can't change it while it is
    // being walked.
    const std::vector<std::string> names = cameras(app, d.cameras);
    if (names.empty()) hint(ui, t, "No raw photos yet: cameras appear here once their photos are in the library.");
    gui::ScrollArea::vertical().id_salt("settingsCameras").max_height(150).min_scrolled_height(0).show(ui, [&](gui::Ui& area) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        // Stays null when the camera has no entry, which is not the same as an entry without a
        // preset: the first follows the raw default above, the second keeps to the program's
        // default whatever the raw default is.
        const engine::import::CameraDefault* entry = nullptr;
        for (const auto& e : d.cameras)
          if (same_camera(e.camera, name)) {
            entry = &e;
            break;
          }
        const std::string shown = !entry          ? tr("Same as raw default")
                                  : !entry->preset ? tr("Kessimbra Veloro Default")
                                                   : preset_name(s.presets, *entry->preset, false);
        // Filled by a click in the popup and run once the row is drawn, so no command runs in the
        // middle of drawing the popup.
        std::optional<json::Value> change;
        row(area, name, [&](gui::Ui& r) {
          // The ids use the position in the list rather than the camera's name, so they belong to
          // a row and pass to another camera when the list changes.
          combo(r, "settingsCamera-" + std::to_string(i), shown, 240, [&](gui::Ui& p) {
            // Removing the entry is what brings the camera back to the raw default.
            if (p.selectable_label(!entry, tr("Same as raw default")).is_clicked())
              change = json::Object{{"camera", name}, {"remove", true}};
            // Sends a null preset, which keeps an entry for the camera but names no preset in it.
            if (p.selectable_label(entry && !entry->preset, tr("Kessimbra Veloro Default")).is_clicked())
              change = json::Object{{"camera", name}, {"preset", json::Value()}};
            // Empty in both cases without a preset, so no preset row is marked then and one of the
            // two rows above is.
            const std::optional<std::string> marked = entry ? entry->preset : std::nullopt;
            if (auto chosen = presets::picker_rows(p, "settingsCamera-" + std::to_string(i), s.presets,
                                                   s.preset_generation, marked))
              change = json::Object{{"camera", name}, {"preset", *chosen}};
          });
        });
        if (change) (void)app.run_typed("library.preferences", json::Object{{"camera", std::move(*change)}});
      }
    });
  }

  heading(ui, t, "Other images (JPEG, PNG, TIFF, HEIC…)");
  row(ui, "Non-raw photos", [&](gui::Ui& r) {
    if (auto c = preset_combo(app, r, "settingsOtherPreset", d.other_preset, "None"); c.changed)
      (void)app.run_typed("library.preferences", import_change("otherPreset", opt(c.preset)));
  });

  heading(ui, t, "Metadata");
  hint(ui, t, "Added to photos you import that don't already have it.");
  meta_field(app, ui, "Copyright", "copyright", "© 2026 Your Name", d.copyright);
  meta_field(app, ui, "Creator", "creator", "Your Name", d.creator);
  // With no metadata presets there is nothing to pick, so the row is left out.
  if (!s.metadata_presets.empty()) {
    row(ui, "Metadata preset", [&](gui::Ui& r) {
      // Empty until a row is clicked; None is passed on as an empty string, not as null as in the
      // preset combos.
      std::optional<std::string> picked;
      combo(r, "settingsMetaPreset", d.metadata_preset ? *d.metadata_preset : tr("None"), 240, [&](gui::Ui& p) {
        if (p.selectable_label(!d.metadata_preset, tr("None")).is_clicked()) picked = std::string();
        for (const auto& m : s.metadata_presets)
          if (p.selectable_label(d.metadata_preset == m.name, m.name).is_clicked()) picked = m.name;
      });
      if (picked) (void)app.run_typed("library.preferences", import_change("metadataPreset", *picked));
    });
  }

  heading(ui, t, "XMP sidecars");
  // xmp is const and check needs something it can write to, hence the local.
  bool auto_write = xmp.auto_write;
  if (check(ui, "settings.autoWriteXmp", auto_write, "Automatically write changes into XMP sidecars"))
    (void)app.run_typed("library.xmpPreferences", json::Object{{"autoWrite", auto_write}});
  row(ui, "Sidecar names", [&](gui::Ui& r) {
    r.style_mut().spacing.item_spacing.x = 4;
    // Exactly one of the two buttons is shown as chosen, and a click on that one sends nothing.
    // For a photo IMG_1.CR3, "stem" replaces the extension and "full" appends to the whole name.
    const bool stem = xmp.naming == engine::sidecar::SidecarNaming::Stem;
    if (widgets::text_button(r, "settingsXmpNaming-0", "IMG_1.xmp", stem).is_clicked() && !stem)
      (void)app.run_typed("library.xmpPreferences", json::Object{{"naming", "stem"}});
    if (widgets::text_button(r, "settingsXmpNaming-1", "IMG_1.CR3.xmp", !stem).is_clicked() && stem)
      (void)app.run_typed("library.xmpPreferences", json::Object{{"naming", "full"}});
  });

  heading(ui, t, "Auto Import");
  hint(ui, t, "Photos that arrive in this folder (tethering, a scanner, a sync app) are added as soon as they're complete.");
  row(ui, "Watched folder", [&](gui::Ui& r) {
    label(r, d.auto_folder ? *d.auto_folder : tr("Off"), colour(kText));
    // Without a folder dialog the button is disabled but still drawn and registered.
    const bool picker = static_cast<bool>(app.services.pick_library_folder);
    r.add_enabled_ui(picker, [&](gui::Ui& b) {
      const gui::Response choose = b.button(tr("Choose…"));
      widgets::register_widget(b.ctx(), "button:settingsAutoFolder", choose.rect);
      // A cancelled dialog gives no folder and runs nothing. A folder the command refuses is
      // reported in a toast, since the row would otherwise just stay as it was.
      if (choose.is_clicked())
        if (auto folder = app.services.pick_library_folder())
          if (auto res = app.run_typed("library.autoImport", json::Object{{"folder", *folder}}); !res)
            app.toast_for(&b.ctx(), res.error().message, 1.4);
    });
    if (d.auto_folder) {
      const gui::Response off = r.button(tr("Turn Off"));
      widgets::register_widget(r.ctx(), "button:settingsAutoOff", off.rect);
      // A null folder switches the watching off; the two rows below depend on a folder being set
      // and go with it.
      if (off.is_clicked()) (void)app.run_typed("library.autoImport", json::Object{{"folder", json::Value()}});
    }
  });
  if (d.auto_folder) {
    row(ui, "", [&](gui::Ui& r) {
      bool copy = d.auto_copy;
      if (check(r, "settings.autoCopy", copy, "Copy into the library (else use the files where they are)"))
        (void)app.run_typed("library.autoImport", json::Object{{"copy", copy}});
    });
    row(ui, "Album", [&](gui::Ui& r) {
      gui::Context& ctx = r.ctx();
      const gui::Id memo("auto-album");
      // The text typed for another library is not carried into this one.
      std::optional<AlbumText> kept = ctx.data().get<AlbumText>(memo);
      // library_gen tells libraries apart, so after a switch the field starts from the new
      // library's own album.
      if (kept && kept->library != s.library_gen) kept.reset();
      // Whether text was kept is what counts, not whether it is empty: a field the user has
      // cleared stays clear instead of filling up again with the stored album.
      std::string text = kept ? kept->text : d.auto_album.value_or(std::string());
      text_field::TextField f("field:settings.autoAlbum", text);
      f.hint_text = tr("None");
      f.width = 180;
      const auto out = f.show(r);
      // The album is sent each time the field loses focus, changed or not, with the white space
      // around it removed.
      if (out.response.lost_focus) (void)app.run_typed("library.autoImport", json::Object{{"album", trim(text)}});
      // Kept in every frame, focused or not, unlike the metadata fields, so the text stays as
      // typed even where the command got a trimmed form.
      ctx.data().insert(memo, AlbumText{s.library_gen, text});
    });
  }
  // No folder means the session isn't backed by a library on disk.
  if (!library_folder(app))
    hint(ui, t, "In-memory session: these settings last until Kessimbra Veloro quits.");
  (void)kTextMuted;
}

}  // namespace ui::panels::settings
