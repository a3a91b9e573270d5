// The keyword chips: aggregation, the chip widget, the rows and menus.
#include "ui/panels/keywording/keywording.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "catalog/keyword_list.hpp"
#include "catalog/keywords.hpp"
#include "catalog/text.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/menus/menus.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/panels/right/text.hpp"

namespace ui::panels::keywording {

using right::fmt;

// Keeps the order of first mention and drops ids the catalog does not know, so the size of the
// result is the photo total the chips show. The id is marked as seen before the lookup, so a
// repeated unknown id is looked up once.
std::vector<const catalog::model::Photo*> distinct(const catalog::Catalog& c, const std::vector<PhotoId>& ids) {
  std::vector<const catalog::model::Photo*> out;
  std::unordered_set<std::uint64_t> seen;
  for (PhotoId id : ids)
    if (seen.insert(id.value).second)
      if (const auto* p = c.photo(id)) out.push_back(p);
  return out;
}

namespace {

// Tally: counts by key (the Unicode lower-case of a text), keeping the
// first written form; emitted in the keys' byte order.
struct Tally {
  std::unordered_map<std::string, std::pair<std::string, std::size_t>> by_key;
  void add(const std::string& key, std::string_view written) {
    auto it = by_key.find(key);
    // A new key starts at 0 because the increment below also runs for it. Adding "Bird" and then
    // "bird" under the key "bird" leaves "Bird" with a count of 2.
    if (it == by_key.end()) it = by_key.emplace(key, std::pair<std::string, std::size_t>(std::string(written), 0)).first;
    ++it->second.second;
  }
  // Sorts pointers to the entries, since an unordered map has no order to rely on. Keys are
  // unique, so the same tally gives the same sequence each time and the chips do not change places
  // between rebuilds.
  std::vector<Chip> emit(std::size_t total) const {
    std::vector<const std::pair<const std::string, std::pair<std::string, std::size_t>>*> order;
    order.reserve(by_key.size());
    for (const auto& e : by_key) order.push_back(&e);
    std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::vector<Chip> out;
    out.reserve(order.size());
    for (const auto* e : order) out.push_back(Chip{e->second.first, e->second.second, total});
    return out;
  }
};

// Cleaned: a keyword's clean form and key, worked out once per text.
struct Cleaned {
  std::string clean, key;
};
class Cleaner {
 public:
  // The reference stays good while later calls add entries: an unordered_map does not move its
  // elements when it grows.
  const Cleaned& of(const std::string& raw) {
    auto it = memo_.find(raw);
    if (it != memo_.end()) return it->second;
    std::string clean = catalog::keywords::clean(raw);
    std::string key = catalog::text::lower(clean);
    return memo_.emplace(raw, Cleaned{std::move(clean), std::move(key)}).first->second;
  }

 private:
  std::unordered_map<std::string, Cleaned> memo_;
};

}  // namespace

std::vector<Chip> chips(const catalog::Catalog& c, const std::vector<PhotoId>& ids) {
  // Counted by the catalog from the keyword numbers it keeps per photo.
  std::size_t photos = 0;
  // The call also fills photos, the total each chip below is given, so it has to come before the
  // loop.
  auto counts = c.keyword_counts(ids, photos);
  std::vector<Chip> out;
  out.reserve(counts.size());
  for (auto& e : counts) out.push_back(Chip{std::move(e.keyword), e.count, photos});
  return out;
}

// Splits each cleaned keyword at its bars and counts every level as a name of its own:
// animals|birds|owl adds animals, birds and owl. Levels are matched by lower-cased name alone, so
// the same name under two parents becomes one chip.
std::vector<Chip> with_containing(const catalog::Catalog& c, const std::vector<PhotoId>& ids) {
  const auto photos = distinct(c, ids);
  Tally tally;
  Cleaner cleaner;
  // Keys already counted for the photo at hand, emptied for each photo. A photo with a|b and a|c
  // adds a once, which keeps a count from passing the photo total.
  std::unordered_set<std::string> mine;
  for (const auto* p : photos) {
    mine.clear();
    for (const std::string& k : p->meta.keywords) {
      const std::string clean = cleaner.of(k).clean;
      std::size_t start = 0;
      // For "a|b" the start goes 0, 2, 4 and stops, as 4 is past the size 3. A start equal to the
      // size is a last empty level, dropped below; an empty keyword never enters the loop.
      while (start <= clean.size() && !clean.empty()) {
        std::size_t end = clean.find('|', start);
        if (end == std::string::npos) end = clean.size();
        const std::string_view level = std::string_view(clean).substr(start, end - start);
        if (!level.empty()) {
          std::string key = catalog::text::lower(level);
          if (mine.insert(key).second) tally.add(key, level);
        }
        start = end + 1;
      }
    }
  }
  return tally.emit(photos.size());
}

// The names come from the catalog's flat export list for each photo's keywords, so the export
// rules stay there and this only tallies the result.
std::vector<Chip> will_export(const catalog::Catalog& c, const std::vector<PhotoId>& ids) {
  const auto photos = distinct(c, ids);
  Tally tally;
  for (const auto* p : photos)
    for (const std::string& name : c.export_keywords(p->meta.keywords).flat) tally.add(catalog::keywords::key(name), name);
  return tally.emit(photos.size());
}

namespace {
// same_ids: the two lists hold the same ids in the same order, compared
// as bytes (a selection of many thousands is compared every frame).
bool same_ids(const std::vector<PhotoId>& a, const std::vector<PhotoId>& b) {
  // Comparing bytes is right only if equal ids have equal bytes; padding inside PhotoId would
  // break that, and this stops the build if it appears. The empty test below keeps a null data
  // pointer away from memcmp.
  static_assert(std::has_unique_object_representations_v<PhotoId>);
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(PhotoId)) == 0);
}
}  // namespace

// Keeps one list per view (0 chips, 1 containing, any other number export) and rebuilds it when
// the catalog's revision or the ids change. An unchanged list comes back as the same pointer,
// which flow relies on to keep its layout.
std::shared_ptr<const std::vector<Chip>> cached(gui::Context& ctx, const catalog::Catalog& c,
                                                const std::vector<PhotoId>& ids, int view) {
  struct Entry {
    std::uint64_t revision = 0;
    std::vector<PhotoId> ids;
    std::shared_ptr<const std::vector<Chip>> value;
  };
  auto& e = ctx.data().get_or_default<std::shared_ptr<Entry>>(gui::Id("keyword-chips").with(static_cast<std::uint64_t>(view)));
  if (e && e->value && e->revision == c.revision() && same_ids(e->ids, ids)) return e->value;
  std::vector<Chip> built = view == 0 ? chips(c, ids) : view == 1 ? with_containing(c, ids) : will_export(c, ids);
  // A fresh entry replaces the old one rather than being edited in place, so a caller still
  // holding the former list can go on reading it, and the new pointer tells flow to lay out again.
  e = std::make_shared<Entry>(Entry{c.revision(), ids, std::make_shared<const std::vector<Chip>>(std::move(built))});
  return e->value;
}

std::string display_text(std::string_view keyword) {
  std::string out;
  for (char ch : keyword) {
    if (ch == '|') out += " › ";
    else out += ch;
  }
  return out;
}

// The widths in w must be measured over display and suffix together, as chip_shape does; the
// suffix is then part of each width compared here and is never cut off.
std::string elide_label(std::string_view display, std::string_view suffix, float room,
                        const widgets::TextWidths& w) {
  if (w.width() <= room) return std::string(display) + std::string(suffix);
  // The longest end of the display text that fits after "…" (its leading
  // blanks dropped), found by halving over where it starts: a later start
  // never makes it wider.
  const auto skip_blanks = [&](std::size_t byte) {
    while (byte < display.size() && (display[byte] == ' ' || display[byte] == '\t')) ++byte;
    return byte;
  };
  // Width of "…" plus all text from this start on, suffix included. With a full width of 100, an
  // ellipsis of 10 and a room of 60, the start must lie at x 50 or further.
  const auto fits = [&](std::size_t byte) {
    return w.ellipsis + w.width() - w.x[w.index_at(skip_blanks(byte))] <= room;
  };
  const std::size_t end = w.index_at(display.size());
  // The search begins at 1 because starting at 0 drops nothing, and the full text is already known
  // to be too wide.
  std::size_t lo = 1, hi = end;  // boundary indices; `end` is the empty tail
  // The first start that fits stays within lo and hi: a fitting mid is kept as hi, a failing one
  // is passed over. If 5 is the first to fit among 1 to 8, mid goes 4, 6, 5 and both ends meet at
  // 5.
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (fits(w.bytes[mid])) hi = mid;
    else lo = mid + 1;
  }
  // Reaching end means no part of the keyword fits; the label is then the ellipsis and suffix,
  // even if the room is smaller still.
  if (lo >= end || !fits(w.bytes[lo])) return "…" + std::string(suffix);
  return "…" + std::string(display.substr(skip_blanks(w.bytes[lo]))) + std::string(suffix);
}

// The total picks the singular or plural form, not the count: 1 of 3 reads "On 1 of 3 selected
// photos".
std::string count_text(std::size_t c, std::size_t t, i18n::Locale locale) {
  return menus::fill(i18n::tr_count(locale, t, "On {count} of {total} selected photo", "On {count} of {total} selected photos"),
                     {}, {{"count", std::to_string(c)}, {"total", std::to_string(t)}});
}

std::string cross_label(std::string_view d, i18n::Locale locale) {
  return fmt(i18n::tr(locale, "Remove “{}”"), d);
}

ChipShape chip_shape(gui::Context& ctx, std::string_view keyword, bool some_only, bool has_cross, float row_width) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const gui::FontId font = gui::FontId::proportional(13);
  // The huge wrap width keeps the text on one line, so the result is its natural width.
  auto measure = [&](std::string_view s) { return ctx.layout(std::string(s), font, t.text, 1e9f)->size().x; };
  const float x = has_cross ? 18.0f : 0.0f;
  // 16 is the blank of 8 on each side, and 18 more is kept for the cross: a row of 200 leaves 166
  // for text. The floor of 24 means that in a very narrow row a chip can be wider than the row.
  const float room = std::max(row_width - 16 - x, 24.0f);
  const std::string display = display_text(keyword);
  const std::string_view suffix = some_only ? " *" : "";
  std::string label =
      elide_label(display, suffix, room, widgets::TextWidths::measure(ctx, display + std::string(suffix), font));
  // Measured again because an elided label usually ends up narrower than the room, and the chip
  // should hug it.
  const float w = measure(label) + 16 + x;
  return ChipShape{std::move(label), w};
}

ChipOut chip_at(gui::Ui& ui, gui::Rect rect, std::string_view keyword, const std::string& label, bool some_only,
                bool has_cross) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const gui::FontId font = gui::FontId::proportional(13);
  // The id comes from the keyword's key, not its place in the list, so a chip keeps its
  // interaction state when others before it come or go. The last part keeps chips with and without
  // a cross apart.
  const gui::Id id = gui::Id("keyword-chip").with(catalog::keywords::key(keyword)).with(has_cross ? "x" : "-");
  ChipOut out{ui.interact(rect, id, gui::Sense::click()), std::nullopt};
  gui::Rect cross_rect;
  if (has_cross) {
    // The cross area is 14 wide and runs from 18 to 4 short of the right edge, inside the 18 that
    // chip_shape reserved. Change the two together, or the label will run under the cross.
    const gui::Pos2 c(rect.max.x - 11, rect.center().y);
    cross_rect = gui::Rect(gui::pos2(c.x - 7, c.y - 8), gui::pos2(c.x + 7, c.y + 8));
    out.cross = ui.interact(cross_rect, id.with("remove"), gui::Sense::click());
  }
  const gui::Painter p = ui.painter();
  p.rect_stroke(rect, gui::CornerRadius::same(10), gui::Stroke{1, t.chip});
  // The cross counts as part of the chip, so the chip stays lit while the pointer is on it.
  const bool hovered = out.chip.hovered || (out.cross && out.cross->hovered);
  if (hovered) p.rect_filled(rect.shrink(1), gui::CornerRadius::same(10), widgets::times(t.control_hover, 0.5f));
  p.text(gui::pos2(rect.min.x + 8, rect.center().y), gui::Align2::left_center(), label, font,
         some_only ? t.text_muted : t.text);
  if (out.cross)
    p.text(cross_rect.center(), gui::Align2::center_center(), "×", font, out.cross->hovered ? t.text_strong : t.text_muted);
  return out;
}

// For a single chip in an ordinary layout: it takes its own space and then draws. Lists go through
// flow instead, which uses the same height of 22.
ChipOut chip(gui::Ui& ui, std::string_view keyword, bool some_only, bool has_cross) {
  const ChipShape shape = chip_shape(ui.ctx(), keyword, some_only, has_cross, ui.available_width());
  const gui::Rect rect = ui.allocate_space(gui::vec2(shape.width, 22));
  return chip_at(ui, rect, keyword, shape.label, some_only, has_cross);
}

namespace {

// Flow: the wrapped places of one chip list at one width, worked out once;
// each frame only the chips in sight are drawn.
struct Flow {
  // Held, not just compared: while the memo owns this list, no new list can get the same address
  // and pass for it.
  std::shared_ptr<const std::vector<Chip>> chips;
  float width = 0;
  bool cross = false;
  std::vector<std::string> labels;
  std::vector<gui::Rect> rects;  // relative to the flow's top left
  float height = 0;
};

// Lays the chips out in rows, takes the space for all of them, then calls draw with index, place
// and label for those in the clip area. The salt names the memo, so lists shown under different
// salts do not throw out each other's layout.
void flow(gui::Ui& ui, std::string_view salt, const std::shared_ptr<const std::vector<Chip>>& chips, bool cross,
          const std::function<void(std::size_t, gui::Rect, const std::string&)>& draw) {
  gui::Context& ctx = ui.ctx();
  const float width = ui.available_width();
  auto& memo = ctx.data().get_or_default<std::shared_ptr<Flow>>(gui::Id("chip-flow").with(salt));
  if (!memo || memo->chips != chips || memo->width != width || memo->cross != cross) {
    auto f = std::make_shared<Flow>();
    f->chips = chips;
    f->width = width;
    f->cross = cross;
    const gui::Vec2 gap = ui.spacing().item_spacing;
    float x = 0, y = 0;
    for (const Chip& c : *chips) {
      ChipShape shape = chip_shape(ctx, c.keyword, c.some_only(), cross, width);
      // A chip at the start of a row is never wrapped, or one wider than the row would leave an
      // empty row above it. At width 100 and gap 4, chips of 60, 30 and 20 wrap at the third: 98 +
      // 20 is over 100.
      if (x > 0 && x + shape.width > width) {
        x = 0;
        y += 22 + gap.y;
      }
      f->rects.emplace_back(gui::pos2(x, y), gui::pos2(x + shape.width, y + 22));
      f->labels.push_back(std::move(shape.label));
      x += shape.width + gap.x;
    }
    f->height = chips->empty() ? 0 : y + 22;
    memo = f;
  }
  // A reference of its own, since draw runs callbacks that can store into the context's data while
  // the loop is still reading the layout.
  const std::shared_ptr<Flow> f = memo;
  const gui::Rect area = ui.allocate_space(gui::vec2(width, f->height));
  const gui::Rect clip = ui.clip_rect();
  for (std::size_t i = 0; i < f->rects.size(); ++i) {
    const gui::Rect r = f->rects[i].translate(area.min - gui::pos2(0, 0));
    // Places were made row by row, top to bottom, so a chip above the clip area is skipped while
    // the first one below it ends the loop.
    if (r.max.y < clip.min.y) continue;
    if (r.min.y > clip.max.y) break;
    draw(i, r, f->labels[i]);
  }
}

}  // namespace

namespace {
// Sends one keyword as a one-element array under the given key, addKeywords or removeKeywords. The
// command's result is dropped, so nothing is reported from here.
void set_meta(OmbrevalisApp& app, std::string_view key, const std::string& keyword) {
  (void)app.run_typed("photo.setMeta", json::Object{{std::string(key), json::Array{json::Value(keyword)}}});
}
}  // namespace

void menu(OmbrevalisApp& app, gui::Ui& ui, const std::string& keyword, std::size_t count, std::size_t total) {
  // Draws one entry, registers its place under the key, and tells whether it was clicked in this
  // frame.
  auto item = [&](std::string_view key, std::string_view label) {
    const gui::Response r = ui.button(std::string(i18n::tr(label)));
    widgets::register_widget(ui.ctx(), "keywordChipMenu:" + std::string(key), r.rect);
    return r.is_clicked();
  };
  // The count is tested first, so the entry is not even drawn when all selected photos already
  // carry the keyword.
  if (count < total && item("add", "Add to All Selected Photos")) set_meta(app, "addKeywords", keyword);
  if (item("remove", "Remove from Selected Photos")) set_meta(app, "removeKeywords", keyword);
  if (item("show", "Show Photos with Keyword"))
    (void)app.run_typed("library.filter", json::Object{{"keyword", keyword}});
  ui.separator();
  if (item("edit", "Edit Keyword Tag…")) {
    state::dialogs::KeywordTag tag;
    tag.editing = keyword;
    // The dialog's name field gets only the last level, Paris for Places|Paris, while editing
    // keeps the full path to identify the keyword.
    tag.name = keyword.substr(keyword.rfind('|') == std::string::npos ? 0 : keyword.rfind('|') + 1);
    dialogs::open(app, state::Dialog{std::move(tag)});
  }
}

void chip_row(OmbrevalisApp& app, gui::Ui& ui) {
  // Holding the list here keeps the chip references valid through the loop, even when a click
  // below changes the catalog and a later call to cached replaces the entry.
  const auto list = cached(ui.ctx(), app.session.catalog, app.session.targets(), 0);
  if (list->empty()) return;
  flow(ui, "keywords", list, true, [&](std::size_t i, gui::Rect rect, const std::string& label) {
    const Chip& c = (*list)[i];
    const ChipOut out = chip_at(ui, rect, c.keyword, label, c.some_only(), true);
    widgets::register_widget(ui.ctx(), "keywordChip:" + c.keyword, out.chip.rect);
    // The cross can be dereferenced without a test because chip_at was asked for one just above.
    widgets::register_widget(ui.ctx(), "keywordChipRemove:" + c.keyword, out.cross->rect);
    gui::on_hover_text(*out.cross, std::string(i18n::tr("Remove from Selected Photos")));
    if (out.cross->is_clicked()) set_meta(app, "removeKeywords", c.keyword);
    if (c.some_only()) {
      widgets::register_widget(ui.ctx(), "keywordChipPartial:" + c.keyword, out.chip.rect);
      gui::on_hover_text(out.chip, display_text(c.keyword) + "\n" + count_text(c.count, c.total, i18n::language()));
    } else {
      gui::on_hover_text(out.chip, display_text(c.keyword));
    }
    const Chip copy = c;
    gui::context_menu(out.chip, [&](gui::Ui& m) { menu(app, m, copy.keyword, copy.count, copy.total); });
  });
}

// Any view other than willExport is treated as containing, so the caller has to choose chip_row
// for the plain keywords view. These chips have no cross and no menu: they show derived names,
// which need not be keywords written on a photo.
void names_row(OmbrevalisApp& app, gui::Ui& ui) {
  const bool exported = app.state.keywordingView == state::KeywordingView::willExport;
  const auto list = cached(ui.ctx(), app.session.catalog, app.session.targets(), exported ? 2 : 1);
  if (list->empty()) {
    gui::widgets::LabelOptions o;
    o.color = theme::Tokens::get_or_charcoal(ui.ctx()).text_muted;
    gui::widgets::label(ui, std::string(i18n::tr(exported ? "No keywords are exported" : "No keywords yet")), o);
    return;
  }
  // Each view has its own salt and so its own stored layout; switching back and forth does not lay
  // out again while the list and width stay the same.
  flow(ui, exported ? "export" : "containing", list, false, [&](std::size_t i, gui::Rect rect, const std::string& label) {
    const Chip& c = (*list)[i];
    const ChipOut out = chip_at(ui, rect, c.keyword, label, c.some_only(), false);
    widgets::register_widget(ui.ctx(), std::string(exported ? "keywordExport:" : "keywordContaining:") + c.keyword,
                             out.chip.rect);
  });
}

void view_switch(OmbrevalisApp& app, gui::Ui& ui) {
  using state::KeywordingView;
  static constexpr std::array<std::tuple<std::string_view, std::string_view, KeywordingView>, 3> views{{
      {"Keywords", "keywords", KeywordingView::keywords},
      {"& Containing", "containing", KeywordingView::containing},
      {"Will Export", "willExport", KeywordingView::willExport}}};
  ui.horizontal_wrapped([&](gui::Ui& row) {
    for (const auto& [label, key, view] : views) {
      const gui::Response r = row.selectable_label(app.state.keywordingView == view, std::string(i18n::tr(label)));
      widgets::register_widget(row.ctx(), "keywordView:" + std::string(key), r.rect);
      // Set after the label is drawn, so the clicked view shows as selected from the next frame
      // on.
      if (r.is_clicked()) app.state.keywordingView = view;
    }
  });
}

}  // namespace ui::panels::keywording
