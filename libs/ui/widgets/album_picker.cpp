/*
 * Flattens the album hierarchy into one list, parents before children, and draws a button whose
 * popup picks an album from it. Both the tree view and the search return positions in that list,
 * and an id-to-position index, rebuilt from the list on each use, leads from a parent id back to
 * its entry. The caller fills the list beforehand and the widget only reads it. What the popup
 * remembers is kept in the GUI context: each frame copies it out, lets the popup edit the copy and
 * stores it again. A pick or an Escape is only noted while the popup is drawn and takes effect
 * afterwards.
 */
#include "ui/widgets/album_picker.hpp"

#include <algorithm>
#include <cmath>

#include "catalog/text.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::album_picker {
namespace {

// Accepts the same six characters as trimmed_empty in show, so a query that counts as blank there
// also yields no words in search. Plain comparisons also avoid std::isspace, which is undefined
// for negative char values such as UTF-8 bytes where char is signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

namespace entries_from {

void walk(std::optional<AlbumId> parent, const ChildrenByParent& children_by_parent, const Reason& reason,
          std::set<AlbumId>& seen, std::vector<AlbumEntry>& out, std::uint32_t depth) {
  // Depth 64 is still listed and depth 65 is not, so a walk started at 0 gives at most 65 levels.
  if (depth > 64 || children_by_parent.empty()) return;
  auto it = children_by_parent.find(parent);
  if (it == children_by_parent.end()) return;
  for (const catalog::model::Album* album : it->second) {
    // The id is marked as seen before descending, so a folder that turns up again inside its own
    // subtree is skipped and the recursion ends.
    if (album == nullptr || !seen.insert(album->id).second) continue;
    AlbumEntry e;
    e.id = album->id;
    e.parent = album->parent;
    e.name = album->name;
    e.depth = depth;
    e.is_folder = album->folder;
    e.is_smart = album->smart.has_value();
    // Folders get no reason because they cannot be picked anyway. The test of `reason` matters,
    // since calling an empty std::function throws.
    if (!e.is_folder && reason) e.disabled_reason = reason(*album);
    out.push_back(std::move(e));
    if (album->folder) walk(album->id, children_by_parent, reason, seen, out, depth + 1);
  }
}

}  // namespace entries_from

Index index(const std::vector<AlbumEntry>& entries) {
  Index out;
  for (std::size_t i = 0; i < entries.size(); ++i) out[entries[i].id] = i;
  return out;
}

// Climbs the parent links through the index. For Rome inside 2024 inside Trips the result is 2024,
// Trips. An unknown id gives an empty list, just as a top-level entry does.
std::vector<AlbumId> ancestors_in(const std::vector<AlbumEntry>& entries, const Index& idx, AlbumId id) {
  std::vector<AlbumId> out;
  auto at = idx.find(id);
  if (at == idx.end()) return out;
  const AlbumEntry* cur = &entries[at->second];
  while (cur->parent) {
    AlbumId p = *cur->parent;
    if (std::find(out.begin(), out.end(), p) != out.end() || out.size() >= 65) break;
    // The parent is added before it is looked up, so a parent missing from `entries` still ends
    // the list. visible_tree then hides the entry unless that id is expanded, while path_in leaves
    // the missing name out.
    out.push_back(p);
    auto next = idx.find(p);
    if (next == idx.end()) break;
    cur = &entries[next->second];
  }
  return out;
}

std::string path_in(const std::vector<AlbumEntry>& entries, const Index& idx, AlbumId id) {
  auto at = idx.find(id);
  if (at == idx.end()) return {};
  auto up = ancestors_in(entries, idx, id);
  std::string out;
  // Ancestors come nearest first, so they are read backwards to put the outermost folder at the
  // front.
  for (auto it = up.rbegin(); it != up.rend(); ++it) {
    auto e = idx.find(*it);
    if (e == idx.end()) continue;
    out += entries[e->second].name;
    out += " / ";
  }
  return out + entries[at->second].name;
}

std::vector<std::size_t> visible_tree(const std::vector<AlbumEntry>& entries, const std::vector<AlbumId>& expanded) {
  Index idx = index(entries);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto up = ancestors_in(entries, idx, entries[i].id);
    // Every ancestor must be open, not just the nearest. Closing an outer folder hides the whole
    // subtree while inner folders stay in `expanded` and reappear open later. Top-level entries
    // have no ancestors, and all_of over nothing is true, so they are shown.
    bool shown = std::all_of(up.begin(), up.end(), [&](AlbumId a) {
      return std::find(expanded.begin(), expanded.end(), a) != expanded.end();
    });
    if (shown) out.push_back(i);
  }
  return out;
}

// Matches each word anywhere in the full path, in any order: "rome trips" finds "Trips / 2024 /
// Rome" through its folder name. Albums whose own name starts with the whole trimmed query come
// first, and both groups keep the order of `entries`. A blank query returns nothing.
std::vector<std::size_t> search(const std::vector<AlbumEntry>& entries, std::string_view query) {
  while (!query.empty() && is_space(query.front())) query.remove_prefix(1);
  while (!query.empty() && is_space(query.back())) query.remove_suffix(1);
  std::string q = catalog::text::ascii_lower(query);
  std::vector<std::string> words;
  for (std::size_t i = 0; i < q.size();) {
    while (i < q.size() && is_space(q[i])) ++i;
    std::size_t j = i;
    while (j < q.size() && !is_space(q[j])) ++j;
    if (j > i) words.push_back(q.substr(i, j - i));
    i = j;
  }
  if (words.empty()) return {};
  Index idx = index(entries);
  std::vector<std::size_t> first, rest;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_folder) continue;
    std::string path = catalog::text::ascii_lower(path_in(entries, idx, entries[i].id));
    bool all = std::all_of(words.begin(), words.end(), [&](const std::string& w) { return path.find(w) != std::string::npos; });
    if (!all) continue;
    (catalog::text::ascii_lower(entries[i].name).starts_with(q) ? first : rest).push_back(i);
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

void triangle(const gui::Painter& painter, bool expanded, gui::Color32 colour, float x, float y) {
  using gui::pos2;
  // Screen y grows downwards, so the open shape has its tip at y + 3 and the closed one points
  // right with its tip at x + 3.
  std::vector<gui::Pos2> pts = expanded ? std::vector<gui::Pos2>{pos2(x - 4, y - 2), pos2(x + 4, y - 2), pos2(x, y + 3)}
                                        : std::vector<gui::Pos2>{pos2(x - 2, y - 4), pos2(x + 3, y), pos2(x - 2, y + 4)};
  painter.add(gui::Shape::convex_polygon(std::move(pts), colour, gui::Stroke{}));
}

}  // namespace ui::album_picker

namespace ui::album_picker {

gui::Response AlbumPicker::show(gui::Ui& ui) {
  using gui::pos2;
  using gui::vec2;
  gui::Context& ctx = ui.ctx();
  const theme::Tokens tk = theme::Tokens::get_or_charcoal(ctx);
  const Index idx = index(entries);
  const float row_h = ui.spacing().interact_size.y;

  // 1.–2. The button with the current album's path.
  std::optional<AlbumId> current;
  std::string label;
  // A value that is unknown or names a folder counts as no choice: the prompt is shown, but
  // `value` itself is left as it is.
  if (value) {
    if (auto at = idx.find(*value); at != idx.end() && !entries[at->second].is_folder) {
      current = *value;
      label = path_in(entries, idx, *value);
    }
  }
  if (!current) label = std::string(i18n::tr("Choose an album…"));
  gui::widgets::ButtonOptions bo;
  bo.min_size = vec2(width, row_h);
  gui::Response button = gui::widgets::button(ui, label, bo);
  triangle(ui.painter(), true, tk.icon, button.rect.max.x - 10, button.rect.center().y);
  widgets::register_widget(ctx, "albumPicker:" + id, button.rect);

  // 3.–4. The popup, opened with a fresh state on the current album.
  const gui::Id popup = gui::Id("albumPicker").with(id);
  if (gui::toggle_on_click(button, popup)) {
    State fresh;
    // Opening every folder above the current album makes its row visible in the tree at once.
    if (current) fresh.expanded = ancestors_in(entries, idx, *current);
    fresh.focus_search = true;
    ctx.data().insert(popup, fresh);
  }
  // The popup callback edits this local copy, which is stored again further down. A fresh state
  // inserted just above is already read here in the same frame.
  State st = ctx.data().get<State>(popup).value_or(State{});
  std::optional<AlbumId> picked;
  bool escape = false;
  auto trimmed_empty = [](const std::string& q) { return q.find_first_not_of(" \t\r\n\f\v") == std::string::npos; };

  gui::popup_below(ui, popup, button, gui::PopupClose::OnClickOutside, [&](gui::Ui& p) {
    const float w = std::max(width, 260.0f);
    p.allocate_space(vec2(w, 0));
    // The list's keys are taken before the search field can see them.
    bool down = false, up = false, enter = false;
    // Tests the query as the last frame left it, because the field has not run yet. With a blank
    // query the keys are left alone, as the tree has no keyboard cursor.
    if (!trimmed_empty(st.query)) {
      down = ctx.consume_key({}, gui::Key::ArrowDown);
      up = ctx.consume_key({}, gui::Key::ArrowUp);
      enter = ctx.consume_key({}, gui::Key::Enter);
    }
    // The search field.
    const std::string search_salt = "albumPickerSearch:" + id;
    std::string before = st.query;
    text_field::TextField field(search_salt, st.query);
    field.hint(std::string(i18n::tr("Search albums")));
    field.width = w;
    field.focus_now = st.focus_search;
    // Focus is a one-time request; left set, it would be asked for again in every frame.
    st.focus_search = false;
    field.show(p);
    // The search field keeps the up and down arrows for the list.
    ctx.memory().set_focus_lock_filter(text_field::field_id(search_salt), gui::EventFilter{false, true, true, false});
    // A changed query gives a different result list, so the old cursor would point at an unrelated
    // row.
    if (st.query != before) st.cursor = 0;

    auto album_row = [&](gui::Ui& list, const AlbumEntry& e, const std::string& text, float indent, bool highlighted,
                         bool reveal) {
      list.horizontal([&](gui::Ui& row) {
        if (indent > 0) row.add_space(std::round(indent * 32.0f) / 32.0f);
        gui::Rect sq = row.allocate_space(vec2(14, 14));
        icons::paint_with(row.painter(), sq, e.is_smart ? icons::Icon::SmartAlbum : icons::Icon::Album,
                          e.disabled_reason ? tk.text_disabled : tk.icon);
        gui::Response b;
        row.add_enabled_ui(!e.disabled_reason, [&](gui::Ui& r) {
          gui::widgets::ButtonOptions o;
          // Two rows can look selected at once: the album already chosen and the one under the
          // keyboard cursor.
          o.selected = (current && *current == e.id) || highlighted;
          b = gui::widgets::button(r, text, o);
        });
        if (e.disabled_reason) gui::on_hover_text(b, *e.disabled_reason);
        widgets::register_widget(ctx, "albumPickerItem:" + std::to_string(e.id.value) + ":" + id, b.rect);
        if (b.is_clicked() && !e.disabled_reason) picked = e.id;
        // Scrolls only in frames where an arrow key was taken, otherwise the list would jump back
        // to the cursor whenever the user scrolled away.
        if (highlighted && reveal) ctx.scroll_to_rect(b.rect);
      });
    };

    gui::ScrollArea::vertical().id_salt("albumPickerList").max_height(320).show(p, [&](gui::Ui& list) {
      if (!trimmed_empty(st.query)) {
        // 4. Search mode.
        std::vector<std::size_t> hits = search(entries, st.query);
        // The cursor counts through this list, not through `hits`, so the arrows step over
        // disabled albums. With hits 4, 7, 9 and 7 disabled, the list is 4, 9 and cursor 1 lights
        // entry 9.
        std::vector<std::size_t> selectable;
        for (std::size_t h : hits)
          if (!entries[h].disabled_reason) selectable.push_back(h);
        // The empty case is handled first because size() - 1 would wrap around for an unsigned
        // zero. On the last row the cursor stays put: with two rows, min(1 + 1, 1) is 1.
        if (down) st.cursor = selectable.empty() ? 0 : std::min(st.cursor + 1, selectable.size() - 1);
        if (up) st.cursor = st.cursor > 0 ? st.cursor - 1 : 0;
        if (enter) {
          if (st.cursor < selectable.size()) picked = entries[selectable[st.cursor]].id;
          else st.focus_search = true;
        }
        for (std::size_t h : hits) {
          // The bounds test comes first, as the cursor can lie past the end when there is nothing
          // selectable or the entries have shrunk.
          bool lit = st.cursor < selectable.size() && selectable[st.cursor] == h;
          album_row(list, entries[h], path_in(entries, idx, entries[h].id), 0, lit, down || up);
        }
        if (hits.empty()) {
          gui::widgets::LabelOptions o;
          o.color = list.visuals().weak_text_color();
          gui::widgets::label(list, std::string(i18n::tr("No albums match")), o);
        }
        // Leaves only the scroll area's callback; the Escape check after it still runs.
        return;
      }
      // 5. Tree mode.
      for (std::size_t at : visible_tree(entries, st.expanded)) {
        const AlbumEntry& e = entries[at];
        const float indent = static_cast<float>(e.depth) * 16.0f;
        if (!e.is_folder) {
          // The extra 14 clears the space where a folder row at the same depth draws its triangle.
          // At depth 1 the album starts at 16 + 14 = 30.
          album_row(list, e, e.name, indent + 14.0f, false, false);
          continue;
        }
        bool open = std::find(st.expanded.begin(), st.expanded.end(), e.id) != st.expanded.end();
        gui::Rect r = list.allocate_space(vec2(list.available_width(), row_h));
        gui::Response resp =
            list.interact(r, gui::Id("albumPickerFolder").with(id).with(e.id.value), gui::Sense::click());
        const gui::Painter& paint = list.painter();
        if (resp.hovered) paint.rect_filled(r, gui::CornerRadius::same(3), tk.control_hover);
        float cy = r.center().y;
        triangle(paint, open, resp.hovered ? tk.text_strong : tk.text_muted, r.min.x + indent + 7, cy);
        icons::paint_with(paint, gui::Rect::from_center_size(pos2(r.min.x + indent + 23, cy), vec2(14, 14)),
                          icons::Icon::Folder, tk.icon);
        paint.text(pos2(r.min.x + indent + 36, cy), gui::Align2::left_center(), e.name,
                   list.style().font(gui::TextStyle::Button), tk.text);
        widgets::register_widget(ctx, "albumPickerFolder:" + std::to_string(e.id.value) + ":" + id, r);
        resp.widget_info(gui::Role::Button, e.name, std::nullopt, open);
        if (resp.is_clicked()) {
          st.focus_search = true;
          // The loop runs over positions computed before the click, so changing `expanded` here
          // does not disturb it; the new rows appear in the next frame.
          if (open) std::erase(st.expanded, e.id);
          else st.expanded.push_back(e.id);
        }
      }
      // Also true when there are folders but no album in them, so the note can appear below folder
      // rows.
      if (std::none_of(entries.begin(), entries.end(), [](const AlbumEntry& e) { return !e.is_folder; })) {
        gui::widgets::LabelOptions o;
        o.color = list.visuals().weak_text_color();
        gui::widgets::label(list, std::string(i18n::tr("No albums yet")), o);
      }
    });
    if (ctx.input().key_pressed(gui::Key::Escape)) escape = true;
  });
  // 7. Escape closes the popup and is not also a dialog's.
  if (escape) {
    widgets::take_escape(ctx);
    gui::close_popup(ctx);
  }
  // Stored on every call, whether or not the popup is open; without this the typed query, open
  // folders and cursor would be lost between frames.
  ctx.data().insert(popup, st);
  if (picked) {
    // Writes through the reference into the caller's variable. The button has already been drawn
    // with the old label, so the new path shows from the next frame. Picking the current album
    // again also marks the response as changed.
    value = picked;
    button.mark_changed();
    gui::close_popup(ctx);
  }
  return button;
}

}  // namespace ui::album_picker
