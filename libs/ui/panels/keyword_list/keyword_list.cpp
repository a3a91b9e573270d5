// The Keyword List: header and filter, the visible rows, ticks, dragging
// keywords onto each other, the row menu and following a moved keyword.
#include "ui/panels/keyword_list/keyword_list.hpp"

#include <unordered_map>
#include <unordered_set>

#include "catalog/keywords.hpp"
#include "catalog/text.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/keywording/keywording.hpp"
#include "ui/panels/right/text.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::keyword_list {

using right::fmt;

namespace kw = catalog::keywords;

// Works out for how many of the photos each keyword is present, by its key and not its spelling. A
// photo adds at most one to a key, so two spellings with the same key on one photo count once and
// no count can exceed the total.
Ticks Ticks::of(const catalog::Catalog& c, const std::vector<PhotoId>& ids) {
  Ticks t;
  const auto photos = keywording::distinct(c, ids);
  // Taken from the same list the loop runs over, not from ids, so a keyword on every photo reaches
  // exactly this number.
  t.total = photos.size();
  std::unordered_map<std::string, std::string> keys;  // keyword text → key, worked out once
  std::unordered_map<std::string, std::size_t> counts;
  // The keys already counted for the current photo. They point into `keys`, which is sound because
  // an unordered_map keeps its elements in place when it grows.
  std::vector<const std::string*> mine;
  for (const auto* p : photos) {
    mine.clear();
    for (const std::string& k : p->meta.keywords) {
      auto it = keys.find(k);
      if (it == keys.end()) it = keys.emplace(k, kw::key(k)).first;
      const std::string& key = it->second;
      bool seen = false;
      for (const std::string* m : mine) seen = seen || *m == key;
      if (seen) continue;
      mine.push_back(&key);
      ++counts[key];
    }
  }
  t.counts.insert(counts.begin(), counts.end());
  return t;
}

// Compares a keyword's count with the total: of 3 photos, 3 gives all, 2 gives some, and a missing
// keyword gives none. Without photos there are no counts, so the answer is none and never all. The
// path goes through the same kw::key as in Ticks::of, or the lookup would miss.
Tick tick_of(const Ticks& ticks, std::string_view path) {
  const auto it = ticks.counts.find(kw::key(path));
  if (it == ticks.counts.end() || it->second == 0) return Tick::none;
  return it->second >= ticks.total ? Tick::all : Tick::some;
}

// Looks for the filter in the node's own name, then in its descendants, stopping at the first hit.
// Only the name is lowered here, so the filter must come in lower case already; an empty filter
// matches at once.
bool holds(const kw::KeywordNode& node, std::string_view filter) {
  if (catalog::text::lower(node.name).find(filter) != std::string::npos) return true;
  for (const auto& c : node.children)
    if (holds(c, filter)) return true;
  return false;
}

namespace {

// Lowered: the lower-case names of one tree, worked out once per tree.
using Lowered = std::unordered_map<const kw::KeywordNode*, std::string>;

// Entries are keyed by node address, so the map is good only for this very tree and only while its
// nodes stay where they are.
void lower_names(const std::vector<kw::KeywordNode>& nodes, Lowered& out) {
  for (const auto& n : nodes) {
    out.emplace(&n, catalog::text::lower(n.name));
    lower_names(n.children, out);
  }
}

// filtered: the rows of `nodes` under a filter; true when one of them holds it.
bool filtered(const std::vector<kw::KeywordNode>& nodes, std::size_t depth, std::string_view filter, const Lowered& lower,
              std::vector<Row>& rows) {
  // The children are worked out first, into `below`, because whether they match decides if the
  // parent is listed and open. Each node is visited once, with no separate search of its subtree.
  bool any = false;
  std::vector<Row> below;
  for (const auto& n : nodes) {
    below.clear();
    const bool child_holds = filtered(n.children, depth + 1, filter, lower, below);
    if (child_holds) {
      // A parent of a match is listed and open even if its own name does not match. With the
      // filter "ca", Animals holding Cat and Dog gives Animals and Cat, without Dog.
      rows.push_back(Row{n.path, n.name, depth, n.count, !n.children.empty(), true});
      rows.insert(rows.end(), below.begin(), below.end());
      any = true;
    } else if (lower.at(&n).find(filter) != std::string::npos) {
      // Only the name itself matches, so the row is closed and its children are left out: "ani"
      // lists Animals alone. It still records that it has children.
      rows.push_back(Row{n.path, n.name, depth, n.count, !n.children.empty(), false});
      any = true;
    }
  }
  return any;
}

}  // namespace

// Descends only into a branch the path lies under, so the other branches are not searched. Paths
// are compared with kw::same, so the spelling may differ from the tree's. An empty tree gives
// false.
bool in_tree(const std::vector<kw::KeywordNode>& nodes, std::string_view path) {
  for (const auto& n : nodes) {
    if (kw::same(n.path, path)) return true;
    if (kw::is_under(path, n.path) && in_tree(n.children, path)) return true;
  }
  return false;
}

// Flattens the tree into rows, each parent directly before its children. Without a filter `open`
// decides what is unfolded; with one, `open` is ignored and a node unfolds when something below it
// matches. The filter has to be in lower case.
void add_rows(const std::vector<kw::KeywordNode>& nodes, std::size_t depth, std::string_view filter,
              const std::vector<std::string>& open, std::vector<Row>& rows) {
  for (const auto& n : nodes) {
    Row r{n.path, n.name, depth, n.count, !n.children.empty(), false};
    if (filter.empty()) {
      // Open paths are stored in lower case while the node keeps its own spelling, so plain
      // equality would miss them.
      for (const auto& o : open)
        if (kw::same(o, n.path)) r.open = true;
      rows.push_back(r);
      // Nothing below a closed node is visited, so an open keyword inside a closed one stays
      // hidden but is remembered.
      if (r.open) add_rows(n.children, depth + 1, filter, open, rows);
      continue;
    }
    bool child_holds = false;
    for (const auto& c : n.children) child_holds = child_holds || holds(c, filter);
    if (child_holds) {
      r.open = true;
      rows.push_back(r);
      add_rows(n.children, depth + 1, filter, open, rows);
    } else if (catalog::text::lower(n.name).find(filter) != std::string::npos) {
      rows.push_back(r);
    }
  }
}

namespace {
// The part after the last bar: "Animals|Cat" gives "Cat", and a path without a bar is returned
// whole.
std::string leaf_of(std::string_view path) {
  const std::size_t bar = path.rfind('|');
  return std::string(bar == std::string_view::npos ? path : path.substr(bar + 1));
}
// For display only: "Animals|Cat" becomes "Animals › Cat". The result is no longer a path that can
// be looked up.
std::string arrows(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '|') out += " › ";
    else out += c;
  }
  return out;
}
}  // namespace

// Decides what a drop would do without changing anything. "Animals|Cat" dropped on "Pets" becomes
// "Pets|Cat", and without a target it becomes the top-level "Cat". An untouched Drop stands for no
// move.
Drop plan_drop(const catalog::Catalog& c, std::string_view dragged, std::optional<std::string_view> target) {
  Drop d;
  const std::string leaf = leaf_of(dragged);
  if (target) {
    // Uses the catalog's own spelling of the target when it knows the keyword, so that the new
    // path is built from that.
    const std::string parent = c.keyword_path(*target).value_or(std::string(*target));
    // A keyword cannot move below itself, as its new parent would move along with it.
    if (kw::is_under(parent, dragged)) return d;
    d.parent = parent;
    d.new_path = parent + "|" + leaf;
  } else {
    d.new_path = leaf;
  }
  // Dropped where it already is, such as "Animals|Cat" on "Animals": the path comes out the same,
  // so there is nothing to do.
  if (kw::same(d.new_path, dragged)) return Drop{};
  // When the new path is taken, a plain move would collide with that keyword, so the drop is
  // marked as an offer, which drop_keyword turns into a dialog.
  d.kind = c.has_keyword(d.new_path) ? Drop::Kind::offer : Drop::Kind::move;
  return d;
}

void drop_keyword(OmbrevalisApp& app, gui::Context& ctx, const std::string& dragged, std::optional<std::string> target) {
  app.state.keywordDrag.reset();
  const Drop d = plan_drop(app.session.catalog, dragged, target ? std::optional<std::string_view>(*target) : std::nullopt);
  if (d.kind == Drop::Kind::nothing) return;
  if (d.kind == Drop::Kind::offer) {
    app.state.dialog = state::Dialog{state::dialogs::MoveKeyword{dragged, d.parent}};
    return;
  }
  json::Object args{{"keyword", dragged}};
  // The parent is sent in either case; null stands for the top level.
  args.insert_or_assign("parent", d.parent ? json::Value(*d.parent) : json::Value());
  auto r = app.run_typed("keyword.move", json::Value(std::move(args)));
  if (!r) {
    app.toast_for(&ctx, r.error().message, 1.4);
    return;
  }
  // Reached only after the move succeeded, so a failed one leaves the selection and the open rows
  // alone.
  follow(app, dragged, d.new_path);
}

// Counts the photos that do not yet have exactly this keyword. Both sides are cleaned before
// comparing, and a keyword below it does not count as having it: a photo with only "Animals|Cat"
// still gains "Animals".
std::size_t photos_gaining(const catalog::Catalog& c, const std::vector<PhotoId>& ids, std::string_view path) {
  const std::string clean = kw::clean(path);
  std::size_t n = 0;
  for (const auto* p : keywording::distinct(c, ids)) {
    bool has = false;
    for (const auto& k : p->meta.keywords) has = has || kw::same(kw::clean(k), clean);
    if (!has) ++n;
  }
  return n;
}

// The number both picks the singular or plural pattern and fills its second place.
std::string added_text(std::string_view path, std::size_t n) {
  return fmt(i18n::tr_count(n, "Added “{}” to {} photo", "Added “{}” to {} photos"), arrows(path), n);
}

void drop_photos(OmbrevalisApp& app, gui::Context& ctx, const std::string& path) {
  // Copied, because the reset on the next line destroys the list. A photo drag must be in progress
  // when this is called.
  const std::vector<PhotoId> ids = *app.state.photoDrag;
  app.state.photoDrag.reset();
  // Counted before the command runs; afterwards the photos would already have the keyword and the
  // toast would say 0.
  const std::size_t n = photos_gaining(app.session.catalog, ids, path);
  json::Array list;
  // All dragged photos are sent, including those that have the keyword already; only the toast
  // tells them apart.
  for (PhotoId id : ids) list.push_back(json::Value(static_cast<std::int64_t>(id.value)));
  json::Object args{{"addKeywords", json::Array{json::Value(path)}}};
  args.insert_or_assign("ids", json::Value(std::move(list)));
  auto r = app.run_typed("photo.setMeta", json::Value(std::move(args)));
  app.toast_for(&ctx, r ? added_text(path, n) : r.error().message, 1.4);
}

// Keeps the list unfolded as it was around a moved keyword: open paths at or below the old place
// are rewritten to the new one, then the new ancestors are opened so that the keyword can be seen.
// The entries it writes are in lower case, as the list stores them.
std::vector<std::string> follow_open(std::vector<std::string> open, std::string_view from, std::string_view target) {
  for (std::string& o : open)
    if (kw::is_under(o, from)) o = catalog::text::lower(catalog::keywords::reparent(o, from, target));
  std::string prefix;
  std::size_t start = 0;
  for (;;) {
    // Each bar ends one ancestor, always cut from the start of the path. "Pets|Small|Cat" opens
    // "pets" and then "pets|small"; the keyword itself has no bar after it and is not opened here.
    const std::size_t bar = target.find('|', start);
    if (bar == std::string_view::npos) break;
    const std::string ancestor = catalog::text::lower(target.substr(0, bar));
    bool there = false;
    for (const auto& o : open) there = there || kw::same(o, ancestor);
    if (!there) open.push_back(ancestor);
    start = bar + 1;
  }
  return open;
}

// Moves the selection along when it lies under the moved keyword and returns it unchanged
// otherwise, including when nothing is selected. Unlike the open paths, the result is not lowered.
std::optional<std::string> follow_selected(std::optional<std::string> selected, std::string_view from,
                                           std::string_view target) {
  if (selected && kw::is_under(*selected, from)) selected = catalog::keywords::reparent(*selected, from, target);
  return selected;
}

// Call this after the catalog has changed: the new path is looked up there to get its stored
// spelling, and is used as given if not found. Selection and open rows get the same target, so
// they agree.
void follow(OmbrevalisApp& app, std::string_view from, std::string_view to) {
  const std::string target = app.session.catalog.keyword_path(to).value_or(std::string(to));
  app.state.keywordListSelected = follow_selected(app.state.keywordListSelected, from, target);
  app.state.keywordListOpen = follow_open(std::move(app.state.keywordListOpen), from, target);
}

state::Dialog create_dialog(const OmbrevalisApp& app) {
  state::dialogs::KeywordTag tag;
  // The new keyword goes inside the selected one; with no selection the parent stays unset.
  tag.parent = app.state.keywordListSelected;
  return state::Dialog{std::move(tag)};
}

// Fills the dialog from the path and the catalog. "Animals|Cat" gives the name "Cat" and the
// parent "Animals", and a top-level keyword leaves the parent unset. If the catalog has no info
// for the path, the remaining fields keep their defaults.
state::Dialog edit_dialog(const OmbrevalisApp& app, const std::string& path) {
  state::dialogs::KeywordTag tag;
  tag.editing = path;
  tag.name = leaf_of(path);
  if (const std::size_t bar = path.rfind('|'); bar != std::string::npos) tag.parent = path.substr(0, bar);
  if (auto info = app.session.catalog.keyword_info(path)) {
    std::string syn;
    for (const auto& s : info->synonyms) syn += (syn.empty() ? "" : ", ") + s;
    tag.synonyms = syn;
    tag.includeOnExport = info->include_on_export;
    tag.exportContaining = info->export_containing;
    tag.exportSynonyms = info->export_synonyms;
    tag.person = info->person;
    tag.inside = info->new_keywords_inside;
  }
  return state::Dialog{std::move(tag)};
}

// Counts over the whole catalog, not just the selected photos, how many carry the keyword or one
// below it, so that the dialog can state it.
state::Dialog delete_dialog(const OmbrevalisApp& app, const std::string& path) {
  std::uint64_t count = 0;
  const auto& c = app.session.catalog;
  for (const auto& [id, photo] : c.photos())
    for (const auto& k : photo->meta.keywords)
      if (kw::is_under(k, path)) {
        ++count;
        // One match is enough: a photo with both "Animals|Cat" and "Animals|Dog" counts once for
        // "Animals".
        break;
      }
  return state::Dialog{state::dialogs::DeleteKeyword{path, count}};
}

// The entries act on the row's own path, which need not be the selected keyword. Adding and
// removing need target photos and are disabled without them.
void menu(OmbrevalisApp& app, gui::Ui& ui, const std::string& path, const std::vector<PhotoId>& targets) {
  // Draws one entry and returns whether it was clicked in this frame. The key names the widget
  // independently of the language; the label is translated.
  auto item = [&](std::string_view key, std::string_view label, bool enabled = true) {
    bool clicked = false;
    ui.add_enabled_ui(enabled, [&](gui::Ui& u) {
      const gui::Response r = u.button(std::string(i18n::tr(label)));
      widgets::register_widget(u.ctx(), "keywordMenu:" + std::string(key), r.rect);
      clicked = r.is_clicked();
    });
    return clicked;
  };
  const bool any = !targets.empty();
  auto set = [&](std::string_view key) {
    (void)app.run_typed("photo.setMeta", json::Object{{std::string(key), json::Array{json::Value(path)}}});
  };
  if (item("add", "Add to Selected Photos", any)) set("addKeywords");
  if (item("remove", "Remove from Selected Photos", any)) set("removeKeywords");
  if (item("show", "Show Photos with Keyword")) (void)app.run_typed("library.filter", json::Object{{"keyword", path}});
  ui.separator();
  if (item("edit", "Edit Keyword Tag…")) app.state.dialog = edit_dialog(app, path);
  if (item("create", "Create Keyword Tag Inside…")) {
    state::dialogs::KeywordTag tag;
    // The parent is the row the menu belongs to, whereas create_dialog takes the selected keyword.
    tag.parent = path;
    dialogs::open(app, state::Dialog{std::move(tag)});
  }
  if (item("delete", "Delete Keyword…")) app.state.dialog = delete_dialog(app, path);
}

namespace {

struct Colours {
  gui::Color32 primary, muted, faint, accent, selection, hover;
};

// Draws one row and handles its input in the same pass: drop target, triangle, tick box, count and
// arrow, name, then the click on the row itself. That click comes last because it must know
// whether one of the smaller parts was meant.
void draw_row(OmbrevalisApp& app, gui::Ui& ui, const Row& row, const std::vector<PhotoId>& targets, const Ticks& ticks,
              bool filter_empty, const Colours& c) {
  gui::Context& ctx = ui.ctx();
  const gui::Vec2 size = gui::vec2(ui.available_width(), 24);
  if (!ui.clip_rect().intersects(ui.next_widget_rect(size))) {
    // The space is still taken, so the rows below and the scroll height do not shift. A hidden row
    // registers no widgets.
    ui.allocate_space(size);  // out of sight: its place only
    return;
  }
  const auto [rect, r] = ui.allocate_exact_size(size, gui::Sense::click_and_drag());
  widgets::register_widget(ctx, "keywordRow:" + row.path, rect);
  const float cy = rect.center().y;
  // A narrow list gives its margins to the name, and shows the arrow in
  // the count's place while the row is hovered.
  const bool narrow = rect.width() < 200;
  const float edge = narrow ? 4.0f : 16.0f;
  // Each level moves the contents 14 to the right: at depth 2 in a wide row they start 20 + 28 =
  // 48 from the left edge.
  const float x = rect.min.x + (narrow ? 6.0f : 20.0f) + 14.0f * static_cast<float>(row.depth);
  const gui::Painter p = ui.painter();
  if (r.drag_started) app.state.keywordDrag = row.path;
  // Tested by pointer position, and the release is read from the input, because the button went
  // down on some other row or widget and not on this one.
  const bool over = ui.rect_contains_pointer(rect);
  const bool released = ctx.input().pointer.any_released();
  const gui::Rect inner(gui::pos2(rect.min.x + edge, rect.min.y), gui::pos2(rect.max.x - edge, rect.max.y));
  if (over && app.state.keywordDrag && !kw::is_under(row.path, *app.state.keywordDrag)) {
    p.rect_stroke(gui::Rect(gui::pos2(rect.min.x + edge, rect.min.y + 1), gui::pos2(rect.max.x - edge, rect.max.y - 1)),
                  gui::CornerRadius::same(4), gui::Stroke{1.5f, c.accent});
    if (released) drop_keyword(app, ctx, *app.state.keywordDrag, row.path);
  } else if (over && app.state.photoDrag) {
    // Photos can be dropped on every row, while the branch above leaves out rows below the dragged
    // keyword, which plan_drop would turn down.
    p.rect_stroke(gui::Rect(gui::pos2(rect.min.x + edge, rect.min.y + 1), gui::pos2(rect.max.x - edge, rect.max.y - 1)),
                  gui::CornerRadius::same(4), gui::Stroke{1.5f, c.accent});
    if (released) drop_photos(app, ctx, row.path);
  }
  const bool selected = app.state.keywordListSelected && kw::same(*app.state.keywordListSelected, row.path);
  if (selected) p.rect_filled(inner, gui::CornerRadius::same(4), c.selection);
  else if (r.hovered) p.rect_filled(inner, gui::CornerRadius::same(4), widgets::times(c.hover, 0.6f));
  // Triangle.
  bool toggled = false;
  if (row.has_children) {
    const gui::Pos2 tc(x + 6, cy);
    const gui::Rect hit(gui::pos2(tc.x - 7, tc.y - 7), gui::pos2(tc.x + 7, tc.y + 7));
    // The id comes from the keyword's key, not the row's position, so it stays with the keyword
    // when rows above it open or close.
    const gui::Response t = ui.interact(hit, gui::Id("keyword-list-triangle").with(kw::key(row.path)), gui::Sense::click());
    widgets::register_widget(ctx, "keywordRowToggle:" + row.path, hit);
    const gui::Color32 col = filter_empty && t.hovered ? c.primary : c.faint;
    std::vector<gui::Pos2> pts = row.open ? std::vector<gui::Pos2>{{tc.x - 4, tc.y - 2}, {tc.x + 4, tc.y - 2}, {tc.x, tc.y + 3}}
                                          : std::vector<gui::Pos2>{{tc.x - 2, tc.y - 4}, {tc.x + 3, tc.y}, {tc.x - 2, tc.y + 4}};
    p.add(gui::Shape::convex_polygon(std::move(pts), col, gui::Stroke{}));
    // Under a filter the matches decide what is open, so the triangle neither reacts nor lights
    // up.
    if (t.is_clicked() && filter_empty) {
      toggled = true;
      auto& open = app.state.keywordListOpen;
      // The rows of this frame are already built, so the change shows in the next one. Closing
      // removes every entry that matches, whatever its case.
      if (row.open)
        std::erase_if(open, [&](const std::string& o) { return kw::same(o, row.path); });
      else
        open.push_back(catalog::text::lower(row.path));
    }
  }
  // Tick box.
  const Tick tick = tick_of(ticks, row.path);
  const bool any = !targets.empty();
  const gui::Pos2 bc(x + 22, cy);
  const gui::Rect box(gui::pos2(bc.x - 6.5f, bc.y - 6.5f), gui::pos2(bc.x + 6.5f, bc.y + 6.5f));
  // Three wider on each side than the drawn box, to make it easier to hit.
  const gui::Rect box_hit(gui::pos2(bc.x - 9.5f, bc.y - 9.5f), gui::pos2(bc.x + 9.5f, bc.y + 9.5f));
  // Without target photos the box senses only hovering, so it cannot be clicked.
  const gui::Response tb = ui.interact(box_hit, gui::Id("keyword-list-tick").with(kw::key(row.path)),
                                       any ? gui::Sense::click() : gui::Sense::hover());
  widgets::register_widget(ctx, "keywordCheck:" + row.path, box_hit);
  if (tick == Tick::all) {
    p.rect_filled(box, gui::CornerRadius::same(2), c.accent);
    p.line_segment({bc.x - 4, bc.y}, {bc.x - 1, bc.y + 3.5f}, gui::Stroke{1.8f, gui::Color32::from_rgb(255, 255, 255)});
    p.line_segment({bc.x - 1, bc.y + 3.5f}, {bc.x + 4, bc.y - 3.5f}, gui::Stroke{1.8f, gui::Color32::from_rgb(255, 255, 255)});
  } else {
    p.rect_stroke(box, gui::CornerRadius::same(2), gui::Stroke{1, any ? c.muted : widgets::times(c.faint, 0.5f)});
    if (tick == Tick::some) p.hline(box.min.x + 3, box.max.x - 3, cy, gui::Stroke{1.8f, c.primary});
  }
  if (any) {
    gui::on_hover_text(tb, std::string(i18n::tr(tick == Tick::all ? "Remove from Selected Photos" : "Add to Selected Photos")));
    // A partly ticked keyword is completed first: with 2 of 3 photos tagged, a click adds it to
    // all, and only a click on a full tick removes it.
    if (tb.is_clicked())
      (void)app.run_typed("photo.setMeta", json::Object{{tick == Tick::all ? "removeKeywords" : "addKeywords",
                                                         json::Array{json::Value(row.path)}}});
  }
  // Count, arrow, name.
  const std::string count = std::to_string(row.count);
  const gui::FontId count_font = gui::FontId::proportional(12);
  // The huge width keeps the number from being shortened; the name gives way instead.
  const auto count_g = widgets::one_line(ctx, count, count_font, c.faint, 1e6f);
  const gui::Rect count_rect = gui::Rect::from_min_size(
      gui::pos2(rect.max.x - (narrow ? 8.0f : 22.0f) - count_g->size().x, cy - count_g->size().y / 2), count_g->size());
  widgets::register_widget(ctx, "keywordCount:" + row.path, count_rect);
  // In a narrow list the arrow lies over the right end of the count, otherwise it stands to its
  // left.
  const gui::Pos2 ac = narrow ? gui::pos2(count_rect.max.x - 8, cy) : gui::pos2(count_rect.min.x - 12, cy);
  const gui::Rect arrow_hit(gui::pos2(ac.x - 8, ac.y - 8), gui::pos2(ac.x + 8, ac.y + 8));
  const gui::Response ar = ui.interact(arrow_hit, gui::Id("keyword-list-show").with(kw::key(row.path)), gui::Sense::click());
  widgets::register_widget(ctx, "keywordShow:" + row.path, arrow_hit);
  // The arrow's own hover counts too, so that it does not disappear when the pointer reaches it.
  const bool arrow_shown = r.hovered || ar.hovered;
  if (!(narrow && arrow_shown)) p.galley(count_rect.min, count_g, c.faint);
  if (arrow_shown)
    p.text(ac, gui::Align2::center_center(), "→", gui::FontId::proportional(13), ar.hovered ? c.primary : c.faint);
  gui::on_hover_text(ar, std::string(i18n::tr("Show Photos with Keyword")));
  if (ar.is_clicked()) (void)app.run_typed("library.filter", json::Object{{"keyword", row.path}});
  // What is left for the name between its start and the arrow or count. In a row 300 wide at depth
  // 0 with a count 10 wide, the count starts at 268 and the arrow area at 248, leaving 248 - 4 -
  // 54 = 190. Deep nesting could make it negative, hence the floor of 0.
  const float room = std::max(std::min(arrow_hit.min.x, count_rect.min.x) - 4 - (x + 34), 0.0f);
  const gui::FontId font = gui::FontId::proportional(13);
  const std::string name = widgets::elide_head(ctx, row.name, font, room);
  const gui::Rect name_rect = p.text(gui::pos2(x + 34, cy), gui::Align2::left_center(), name, font, selected ? c.primary : c.muted);
  // A dot after the name marks the keyword that is the catalog's default parent.
  if (auto def = app.session.catalog.default_keyword_parent(); def && kw::same(*def, row.path)) {
    const gui::Pos2 dc(name_rect.max.x + 7, cy);
    p.circle_filled(dc, 3, c.accent);
    widgets::register_widget(ctx, "keywordDefault:" + row.path, gui::Rect(gui::pos2(dc.x - 3, dc.y - 3), gui::pos2(dc.x + 3, dc.y + 3)));
  }
  gui::on_hover_text(r, arrows(row.path));
  // Clicks that toggled the triangle or hit the tick box or the arrow do not select the row as
  // well. A double click selects it and opens its dialog.
  if (r.is_clicked() && !toggled && !tb.is_clicked() && !ar.is_clicked()) {
    app.state.keywordListSelected = row.path;
    if (r.is_double_clicked()) app.state.dialog = edit_dialog(app, row.path);
  }
  gui::context_menu(r, [&](gui::Ui& m) { menu(app, m, row.path, targets); });
}

}  // namespace

// Draws the panel from top to bottom in one frame: the title strip, the filter with its buttons,
// the rows, and last the label of a keyword being dragged. The text typed this frame already
// filters the rows below it.
void show(OmbrevalisApp& app, gui::Ui& ui) {
  const std::optional<theme::Tokens> stored = theme::Tokens::get(ui.ctx());
  const theme::Tokens t = stored.value_or(theme::Tokens::get_or_charcoal(ui.ctx()));
  const Colours c{t.text_strong, t.text, t.text_muted, t.accent, t.surface_sunken, t.control_hover};
  gui::Context& ctx = ui.ctx();
  widgets::divider(ui);
  // The strip is also the drop target for the top level, which has no row of its own.
  const auto [strip, sr] = ui.allocate_exact_size(gui::vec2(ui.available_width(), 46), gui::Sense::hover());
  widgets::register_widget(ctx, "keywordList:topLevel", strip);
  const bool over = ui.rect_contains_pointer(strip);
  if (over && app.state.keywordDrag) {
    ui.painter().rect_stroke(gui::Rect(gui::pos2(strip.min.x + 16, strip.min.y + 6), gui::pos2(strip.max.x - 16, strip.max.y - 6)),
                             gui::CornerRadius::same(4), gui::Stroke{1.5f, c.accent});
    if (ctx.input().pointer.any_released()) drop_keyword(app, ctx, *app.state.keywordDrag, std::nullopt);
  }
  // Inside the strip: a narrow panel cuts it with "…", whole on hover.
  (void)widgets::fitted_text(ui, "keywordListTitle",
                             gui::Rect(gui::pos2(strip.min.x + 24, strip.min.y + 4), gui::pos2(strip.max.x - 8, strip.max.y)),
                             gui::Align2::left_center(),
                             i18n::tr(app.state.keywordDrag ? "Drop here for the top level" : "Keyword List"),
                             theme::Tokens::semibold(15), c.primary);
  const gui::Id filter_id("keyword-list-filter");
  // The filter lives in the context between frames: read here, edited in place by the text field,
  // and written back after the row of buttons.
  std::string filter = ctx.data().get<std::string>(filter_id).value_or("");
  const auto tree = app.caches.keyword_tree(app.session.catalog);
  ui.horizontal([&](gui::Ui& row) {
    row.add_space(24);
    text_field::TextField f("field:keywordFilter", filter);
    f.hint(std::string(i18n::tr("Filter Keywords")));
    // Leaves 82 for the two buttons, but keeps the field at least 20 wide in a narrow panel.
    f.width = std::max(row.available_width() - 82, 20.0f);
    f.show(row);
    gui::Response plus = row.button("+");
    widgets::register_widget(row.ctx(), "keywordList:create", plus.rect);
    gui::on_hover_text(plus, std::string(i18n::tr("Create Keyword Tag")));
    if (plus.is_clicked()) dialogs::open(app, create_dialog(app));
    // The selection can outlive its keyword, for instance after a deletion, so it is checked
    // against the current tree before delete is offered.
    const bool can_delete = app.state.keywordListSelected && in_tree(*tree, *app.state.keywordListSelected);
    row.add_enabled_ui(can_delete, [&](gui::Ui& u) {
      gui::Response minus = u.button("−");
      widgets::register_widget(u.ctx(), "keywordList:delete", minus.rect);
      gui::on_hover_text(minus, std::string(i18n::tr("Delete Keyword")));
      if (minus.is_clicked() && can_delete) app.state.dialog = delete_dialog(app, *app.state.keywordListSelected);
    });
  });
  ctx.data().insert(filter_id, filter);
  ui.add_space(6);
  std::string trimmed;
  {
    std::string_view s = filter;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // Lowered here because the names it is compared with are lowered too. Blanks alone count as no
    // filter.
    trimmed = catalog::text::lower(s);
  }
  std::vector<Row> rows;
  if (trimmed.empty()) {
    add_rows(*tree, 0, trimmed, app.state.keywordListOpen, rows);
  } else {
    struct LoweredMemo {
      // Holding the tree keeps its nodes alive, so the addresses used as keys in `names` stay
      // valid and no new tree can take the same address and pass for this one.
      std::shared_ptr<const std::vector<kw::KeywordNode>> tree;
      Lowered names;
    };
    auto& memo = ctx.data().get_or_default<std::shared_ptr<LoweredMemo>>(gui::Id("keyword-list-lowered"));
    // Rebuilt only when the cache hands out another tree, so typing in the filter does not lower
    // all names again.
    if (!memo || memo->tree != tree) {
      memo = std::make_shared<LoweredMemo>();
      memo->tree = tree;
      lower_names(*tree, memo->names);
    }
    filtered(*tree, 0, trimmed, memo->names, rows);
  }
  if (rows.empty()) {
    ui.add_space(24);
    gui::widgets::LabelOptions o;
    o.color = c.faint;
    ui.horizontal([&](gui::Ui& r) {
      r.add_space(24);
      gui::widgets::label(r, std::string(i18n::tr(trimmed.empty() ? "No keywords yet" : "No keywords match")), o);
    });
  }
  const std::vector<PhotoId> targets = app.session.targets();
  // The ticks depend on the catalog's contents and on the target photos, so both are kept with
  // them and compared. If either differs, the counts are made anew; otherwise a frame costs no
  // walk over the photos.
  struct TicksMemo {
    std::uint64_t revision = 0;
    std::vector<PhotoId> ids;
    Ticks ticks;
  };
  auto& memo = ctx.data().get_or_default<std::shared_ptr<TicksMemo>>(gui::Id("keyword-list-ticks"));
  if (!memo || memo->revision != app.session.catalog.revision() || memo->ids != targets)
    memo = std::make_shared<TicksMemo>(
        TicksMemo{app.session.catalog.revision(), targets, Ticks::of(app.session.catalog, targets)});
  const Ticks& ticks = memo->ticks;
  // Rows and ticks were made before this loop, so a keyword added or removed by a click is shown
  // from the next frame.
  for (const Row& r : rows) draw_row(app, ui, r, targets, ticks, trimmed.empty(), c);
  ui.add_space(12);
  // Has to come after the strip and the rows: it ends the drag on release, and called earlier it
  // would take the drop away from them.
  drag_feedback(app, ctx);
}

void drag_feedback(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.state.keywordDrag) return;
  // A drag released anywhere else ends without a move.
  if (ctx.input().pointer.any_released() || !ctx.pointer_hover_pos()) {
    // Also ends the drag when the pointer has left the window, so below this point a position is
    // known.
    app.state.keywordDrag.reset();
    return;
  }
  const gui::Pos2 at = *ctx.pointer_hover_pos();
  const std::string leaf = leaf_of(*app.state.keywordDrag);
  // Not interactable, so that the label following the pointer does not get between it and the
  // rows, and drawn at tooltip level, offset to leave the row under the pointer readable.
  gui::Area(gui::Id("drag-keyword"))
      .order(gui::Order::Tooltip)
      .fixed_pos(gui::pos2(at.x + 14, at.y + 10))
      .interactable(false)
      .show(ctx, [&](gui::Ui& ui) {
        gui::Frame f = gui::Frame::popup(ui.style());
        f.show(ui, [&](gui::Ui& in) { drag_label(in, leaf); });
      });
  ctx.set_cursor_icon(gui::CursorIcon::Grabbing);
}

// Kept on one line, so a long name widens the label instead of wrapping, and white whatever the
// theme's text colour.
void drag_label(gui::Ui& ui, std::string_view leaf) {
  gui::widgets::LabelOptions o;
  o.wrap = false;
  o.font = theme::Tokens::semibold(12);
  o.color = gui::Color32::from_rgb(255, 255, 255);
  gui::widgets::label(ui, std::string(leaf), o);
}

}  // namespace ui::panels::keyword_list
