// The information dialogs: What's New (the built-in change notes), System
// Info (a table with a copy button) and All Metadata (every field of a
// photo, grouped, with a filter).
#include <algorithm>
#include <cmath>

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs {

namespace {

// The change notes: "# " title, "## " release date, "### " topic, "- "
// bullets and plain paragraphs; `code` in backquotes.
constexpr std::string_view kNotes = R"(# What's new in Kessimbra Veloro
## 2026-12-20
### Object masks
- The SAM 3 model dialog shows the model's size, folder and licence, follows a running download with its figures and a Cancel Download button, and explains how to install the model by hand.
- Show in File Manager creates the model folder and opens it; `app.openSamModelFolder` does the same over the control channel.
### Keyboard shortcuts
- Shift with the bracket keys (Shift+{ and Shift+}) makes the brush's feather softer or harder.
## 2026-12-19
### Dialogs
- Albums, folders, capture times, label names, renaming, contact sheets, keywords and keyword sets are edited in dialogs.
- Auto-Stack shows how many stacks it would make while you choose the gap; Assisted Culling, presets, copying and pasting settings, deleting and removing folders have their dialogs too.
- A refused change keeps the dialog open with what you typed and says why.
- What's New, System Info, All Metadata and About show what the program knows.
### Settings and libraries
- The settings window has its General, Import, Performance, Display and Interface tabs, with theme cards and a miniature of each theme.
- Keyboard shortcuts are changed in Help ▸ Keyboard Shortcuts; a shortcut taken from another command says so.
- Libraries are created, opened and switched from the File menu, with a list of recent libraries.
### Photo Merge
- HDR, panorama and HDR panorama merges make a linear DNG beside the first photo, stacked with its sources.
## 2026-12-18
### Importing and presets
- The import window lists the photos of a folder or card with their file types, names them from a template and copies, moves or adds them in one undo step.
- Develop presets are imported from `.zvpreset`, Camera Raw XMP, Lightroom and Luminar files, and what could not be carried over is listed.
- Lightroom Classic catalogs are imported with their ratings, labels, keywords, collections and develop settings.
### Exports
- The Export dialog sets the format, size, sharpening, metadata, naming and a text or graphic watermark with a live preview.
## 2026-12-17
### The window
- The six menus (File, Edit, View, Photo, Window, Help) live in the window, with cascading submenus.
- The thumbnail grid, the loupe, Compare and Survey, the library sidebar and the inspector pages show and edit the library.
- Every menu command can be run by its id over the control channel.
)";

std::string without_backquotes(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '`') out += c;
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->if_string() ? *m->if_string() : std::string();
}

}  // namespace

std::string_view release_notes() { return kNotes; }

std::vector<NoteLine> release_note_lines() {
  std::vector<NoteLine> out;
  std::size_t start = 0;
  while (start < kNotes.size()) {
    std::size_t end = kNotes.find('\n', start);
    if (end == std::string_view::npos) end = kNotes.size();
    std::string_view line = kNotes.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.starts_with("# ")) continue;
    if (line.starts_with("### ")) out.push_back({NoteLine::Kind::Topic, std::string(line.substr(4))});
    else if (line.starts_with("## ")) out.push_back({NoteLine::Kind::Release, std::string(line.substr(3))});
    else if (line.starts_with("- ")) out.push_back({NoteLine::Kind::Bullet, std::string(line.substr(2))});
    else out.push_back({NoteLine::Kind::Text, trimmed(line)});
  }
  return out;
}

void whats_new_body(gui::Ui& ui, state::Dialog&, DrawFrame& frame) {
  const float h = list_height(ui.ctx(), 460);
  static const std::vector<NoteLine> lines = release_note_lines();
  gui::ScrollArea::vertical().id_salt("whats-new").max_height(h).show(ui, [&](gui::Ui& in) {
    for (const NoteLine& line : lines) {
      gui::widgets::LabelOptions o;
      o.wrap = true;
      const std::string_view text = i18n::tr(line.text);
      const bool release = line.kind == NoteLine::Kind::Release;
      if (release || line.kind == NoteLine::Kind::Topic) {
        in.add_space(release ? 8 : 6);
        o.font = theme::Tokens::semibold(release ? 14 : 12.5f);
        o.color = frame.tokens.text_strong;
        gui::widgets::label(in, std::string(text), o);
      } else {
        o.color = frame.tokens.text;
        gui::widgets::label(in, (line.kind == NoteLine::Kind::Bullet ? "•  " : "") + without_backquotes(text), o);
      }
    }
  });
}

std::string system_info_value(std::string_view english) {
  constexpr std::string_view kMb = " MB";
  if (english.ends_with(kMb) && english.size() > kMb.size()) {
    const std::string_view number = english.substr(0, english.size() - kMb.size());
    if (std::all_of(number.begin(), number.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
      return i18n::size_text(i18n::language(), number, i18n::SizeUnit::megabytes);
  }
  // Numbers in a catalog's words ("16.7 ms (60 fps)") take the language's
  // decimal mark; a name with a version in it ("Ubuntu 22.04") stays.
  std::string words;
  std::vector<std::string> numbers;
  for (std::size_t i = 0; i < english.size();) {
    if (english[i] < '0' || english[i] > '9') {
      words += english[i++];
      continue;
    }
    const std::size_t from = i;
    while (i < english.size() && ((english[i] >= '0' && english[i] <= '9') ||
                                   (english[i] == '.' && i + 1 < english.size() && english[i + 1] >= '0' && english[i + 1] <= '9')))
      ++i;
    numbers.push_back(i18n::local_number(english.substr(from, i - from)));
    words += "{}";
  }
  // The catalog's words with the numbers put back ("0 мс" as "0,3 мс"):
  // a short one ("{} ms") is no template the lookup of filled texts knows.
  if (const auto shown = words != english ? i18n::lookup(words) : std::nullopt) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < shown->size(); ++i) {
      if (shown->compare(i, 2, "{}") == 0 && next < numbers.size()) {
        out += numbers[next++];
        ++i;
      } else {
        out += (*shown)[i];
      }
    }
    return out;
  }
  return i18n::tr_filled(english);
}

void system_info_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::SystemInfo>();
  if (!d) return;
  // The values take what the names leave of the window; a longer one is cut
  // with "…" and shown whole on hover.
  const gui::FontId& font = ui.style().font(gui::TextStyle::Body);
  float names = 0;
  for (const auto& [name, value] : d->rows)
    names = std::max(names, ui.ctx().layout(std::string(i18n::tr(name)), font, {}, 1e9f)->size().x);
  const float room = std::max(ui.available_width() - names - 16, 60.0f);
  gui::Grid(ui.make_persistent_id("sysinfo")).striped(true).spacing(gui::vec2(16, 4)).show(ui, [&](gui::Grid::Rows& rows) {
    for (const auto& [name, english] : d->rows) {
      // The values are kept as the control channel reads them; the words
      // among them ("on", "automatic") are shown in the window's language.
      const std::string value = system_info_value(english);
      rows.cell([&](gui::Ui& c) { note(c, std::string(i18n::tr(name)), frame.tokens.text_muted); });
      rows.cell([&](gui::Ui& c) {
        auto g = widgets::one_line(c.ctx(), value, font, frame.tokens.text, room);
        const auto [rect, r] = c.allocate_exact_size(g->size(), gui::Sense::hover());
        c.painter().galley(rect.min, g, frame.tokens.text);
        if (g->elided) gui::on_hover_text(r, value);
      });
      rows.end_row();
    }
  });
  if (gui::widgets::button(ui, std::string(i18n::tr("Copy to Clipboard"))).is_clicked()) {
    std::string text;
    for (const auto& [name, value] : d->rows) text += name + ": " + value + "\n";
    ui.ctx().copy_text(std::move(text));
  }
}

std::string metadata_name(std::string_view name) {
  // A tag the listing has no name for is "Tag 0x" and its number.
  constexpr std::string_view kNumbered = "Tag 0x";
  if (name.starts_with(kNumbered)) return fill(std::string(i18n::tr("Tag {}")), {std::string(name.substr(4))});
  // "Model" is a camera's here, which some languages say otherwise than an
  // AI model.
  return std::string(i18n::tr_ctx("metadata field", name));
}

std::vector<std::pair<std::string, MetaRows>> metadata_groups(const json::Value& reply, std::string_view filter) {
  const std::string key = lower(trimmed(filter));
  // A field is found by its name as the window shows it, or as the file
  // has it.
  auto passes = [&](const std::string& name, const std::string& value) {
    return key.empty() || lower(name).find(key) != std::string::npos ||
           lower(metadata_name(name)).find(key) != std::string::npos || lower(value).find(key) != std::string::npos;
  };
  std::vector<std::pair<std::string, MetaRows>> groups;
  if (const json::Value* exif = reply.find("exif"); exif && exif->is_array()) {
    for (const json::Value& e : exif->as_array()) {
      std::string name = text_of(e, "name"), value = text_of(e, "value"), group = text_of(e, "group");
      if (!passes(name, value)) continue;
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
      if (it == groups.end()) it = groups.insert(groups.end(), {group, {}});
      it->second.emplace_back(std::move(name), std::move(value));
    }
  }
  MetaRows xmp_rows;
  if (const json::Value* xmp = reply.find("xmp"); xmp && xmp->is_array()) {
    for (const json::Value& e : xmp->as_array()) {
      std::string name = text_of(e, "name"), value = text_of(e, "value");
      if (passes(name, value)) xmp_rows.emplace_back(std::move(name), std::move(value));
    }
  }
  if (!xmp_rows.empty()) groups.emplace_back("XMP", std::move(xmp_rows));
  return groups;
}

std::string_view shown_value(std::string_view value) {
  if (value.size() <= kWholeValueBytes) return value;
  std::size_t cut = kWholeValueBytes;
  // Cut between characters.
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return value.substr(0, cut);
}

namespace {

// MetaList: the rows All Metadata shows (each group's title, then its
// fields), made once for the reply, the filter, the language and the
// width they were made for, with each row's height as it was last laid
// out (one text row until then) and where each row begins. A frame lays
// out only the rows in view.
struct MetaList {
  struct Row {
    bool title = false;
    std::string name;   // as shown (the group's title, or the field's name)
    std::string value;  // the whole value
  };
  const json::Value* source = nullptr;
  std::string filter;
  i18n::Locale language = i18n::Locale::En;
  float width = -1;
  float font_size = 0;
  std::vector<Row> rows;
  std::vector<float> heights;  // 0: not laid out yet
  std::vector<float> tops;     // where each row begins, and the end
  bool placed = false;
  float names = 0;  // the width of the names' column
};

// kMeasuredNames: the names measured for the width of their column (the
// longest of a list of hundreds of thousands need not be looked for).
constexpr std::size_t kMeasuredNames = 512;

void make_rows(MetaList& list, const json::Value& reply, std::string_view filter, gui::Context& ctx,
               const gui::FontId& font, float width) {
  list.rows.clear();
  std::vector<std::string> distinct;
  float names = 0;
  for (auto& [title, rows] : metadata_groups(reply, filter)) {
    list.rows.push_back({true, title, {}});
    for (auto& [name, value] : rows) {
      std::string shown = metadata_name(name);
      if (distinct.size() < kMeasuredNames && std::find(distinct.begin(), distinct.end(), shown) == distinct.end()) {
        names = std::max(names, ctx.fonts().layout_no_wrap(shown, font, {})->size().x);
        distinct.push_back(shown);
      }
      list.rows.push_back({false, std::move(shown), std::move(value)});
    }
  }
  list.heights.assign(list.rows.size(), 0.0f);
  list.placed = false;
  list.names = std::ceil(std::min(names, std::max(width * 0.45f, 40.0f)));
}

void place_rows(MetaList& list, float estimate) {
  list.tops.resize(list.rows.size() + 1);
  float y = 0;
  for (std::size_t i = 0; i < list.rows.size(); ++i) {
    list.tops[i] = y;
    y += list.heights[i] > 0 ? list.heights[i] : estimate;
  }
  list.tops[list.rows.size()] = y;
  list.placed = true;
}

}  // namespace

void all_metadata_body(gui::Ui& ui, state::Dialog& dialog, DrawFrame& frame) {
  auto* d = dialog.get<state::dialogs::AllMetadata>();
  if (!d) return;
  note(ui, d->title, frame.tokens.text);
  text_field::TextField f("field:metadataSearch", d->filter);
  f.hint(std::string(i18n::tr("Filter fields")));
  f.label(std::string(i18n::tr("Filter fields")));
  f.width = ui.available_width();
  f.show(ui);
  static const json::Value kNone = json::Value::object();
  const json::Value& reply = d->metadata ? *d->metadata : kNone;
  const gui::FontId& font = ui.style().font(gui::TextStyle::Body);
  const float h = list_height(ui.ctx(), 440);
  auto& held = ui.ctx().data().get_or_default<std::shared_ptr<MetaList>>(gui::Id("all-metadata-rows"));
  if (!held) held = std::make_shared<MetaList>();
  MetaList& list = *held;
  // Every group shares one column of names, as wide as the widest but no
  // more than 45 % of the list (a longer name wraps), so that the values
  // keep room beside it; a value wraps in what is left, and a long one (a
  // date and time, a program's name) shows whole on more rows. A value
  // longer than a paragraph shows its beginning on a few rows, cut, with a
  // button that copies it whole.
  const float width = std::max(ui.available_width() - ui.spacing().scroll_bar_width, 1.0f);
  if (list.source != &reply || list.filter != d->filter || list.language != i18n::language() || list.width != width ||
      list.font_size != font.size) {
    list.source = &reply;
    list.filter = d->filter;
    list.language = i18n::language();
    list.width = width;
    list.font_size = font.size;
    make_rows(list, reply, d->filter, ui.ctx(), font, width);
  }
  constexpr float kGap = 16;
  constexpr float kRowGap = 3;
  constexpr std::size_t kCutRows = 3;
  const float line = ui.ctx().fonts().row_height(font);
  if (!list.placed) place_rows(list, line + kRowGap);
  gui::ScrollArea::vertical().id_salt("all-metadata").max_height(h).show_viewport(ui, [&](gui::Ui& in, gui::Rect view) {
    if (list.rows.empty()) {
      const json::Value* n = reply.find("note");
      note(in, n && n->if_string() ? *n->if_string() : std::string(i18n::tr("No metadata found")),
           frame.tokens.text_muted);
      return;
    }
    const float top = in.max_rect().min.y;
    const float left = in.max_rect().min.x;
    const float room = std::max(width - list.names - kGap, 40.0f);
    // The rows in view, from the last one that begins above it.
    const auto first_it = std::upper_bound(list.tops.begin(), list.tops.end() - 1, view.min.y - top);
    std::size_t first = first_it == list.tops.begin() ? 0 : static_cast<std::size_t>(first_it - list.tops.begin()) - 1;
    bool moved = false;
    std::size_t stripe = 0;
    for (std::size_t i = first; i > 0 && !list.rows[i - 1].title; --i) ++stripe;
    for (std::size_t i = first; i < list.rows.size() && top + list.tops[i] < view.max.y; ++i) {
      const MetaList::Row& row = list.rows[i];
      const gui::Pos2 at(left, top + list.tops[i]);
      float used = 0;
      if (row.title) {
        stripe = 0;
        const auto g = in.ctx().fonts().layout_no_wrap(row.name, theme::Tokens::semibold(12.5f), frame.tokens.text_strong);
        in.painter().galley(gui::pos2(at.x, at.y + 6), g, frame.tokens.text_strong);
        used = 6 + g->size().y + kRowGap;
      } else {
        const auto name = in.ctx().fonts().layout_simple(row.name, font, frame.tokens.text_muted, list.names);
        const std::string_view part = shown_value(row.value);
        const bool cut = part.size() < row.value.size();
        const auto value = cut ? in.ctx().fonts().layout_simple(std::string(part) + "\u2026", font, frame.tokens.text,
                                                                room, kCutRows)
                               : in.ctx().fonts().layout_simple(row.value, font, frame.tokens.text, room);
        const float vx = at.x + list.names + kGap;
        float value_h = value->size().y;
        if (cut) {
          // The whole value goes to the clipboard.
          const gui::Rect button = gui::Rect::from_min_size(gui::pos2(vx, at.y + value_h + 2), gui::vec2(room, line + 6));
          in.allocate_ui_at_rect(button, "copy-" + std::to_string(i), [&](gui::Ui& b) {
            const gui::Response copy = widgets::text_button(b, "copyValue", "Copy Whole Value", false, room);
            if (copy.is_clicked()) b.ctx().copy_text(row.value);
          });
          value_h += line + 10;
        }
        const float row_h = std::max({name->size().y, value_h, line});
        if (stripe++ % 2 == 1)
          in.painter().rect_filled(gui::Rect::from_min_size(gui::pos2(at.x, at.y - kRowGap * 0.5f), gui::vec2(width, row_h + kRowGap)),
                                   gui::CornerRadius::same(0), in.visuals().faint_bg_color);
        in.painter().galley(at, name, frame.tokens.text_muted);
        in.painter().galley(gui::pos2(vx, at.y), value, frame.tokens.text);
        used = row_h + kRowGap;
      }
      if (std::fabs(list.heights[i] - used) > 0.25f) {
        list.heights[i] = used;
        moved = true;
      }
    }
    if (moved) {
      place_rows(list, line + kRowGap);
      in.ctx().request_repaint();
    }
    in.expand_to_include_rect(gui::Rect::from_min_size(gui::pos2(left, top), gui::vec2(width, list.tops.back())));
  });
}

}  // namespace ui::dialogs
