// The menu bar drawn inside the window: the six titles (or one "Menu"
// button when they do not fit), hover-to-switch between open titles, and
// the cascading levels of menu nodes.
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/menus/level.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/menus/bar_ui.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::menubar {
namespace {

constexpr float TITLE_SIZE = 13;
constexpr float TITLE_PAD = 24;
// A title button is its text and 8 points; where the titles, 24 apart, would
// reach over what follows the bar (a long language on a narrow window),
// their gap narrows down to 8 before the bar folds into one Menu button.
constexpr float TITLE_BUTTON_PAD = 8, TITLE_PAD_LEAST = 8;
constexpr float LEVEL_MIN_WIDTH = 220;
constexpr std::string_view INDENT = "      ";
constexpr std::array<std::string_view, 6> TITLES{"File", "Edit", "View", "Photo", "Window", "Help"};
constexpr std::array<std::string_view, 6> kRegistered{"menu:File", "menu:Edit",   "menu:View",
                                                       "menu:Photo", "menu:Window", "menu:Help"};
const gui::Id kTitlesId("zv-menubar-titles");  // the kept titles

// min_width: the level is at least this wide.
void min_width(gui::Ui& ui, float width) {
  const gui::Pos2 c = ui.cursor();
  ui.expand_to_include_rect(gui::Rect(c, gui::pos2(c.x + width, c.y)));
}

struct Palette {
  gui::Color32 text = gui::Color32::from_rgb(226, 226, 226);
  gui::Color32 secondary = gui::Color32::from_rgb(188, 188, 188);
  gui::Color32 dim = gui::Color32::from_rgb(92, 92, 92);
};

Palette palette(gui::Context& ctx) {
  Palette p;
  if (auto t = theme::Tokens::get(ctx)) {
    p.text = t->text_strong;
    p.secondary = t->text;
  }
  return p;
}

// BarState: which title's menu is open (the compact menu counts as title
// 6), the title opened by hovering, and the open submenu of each level.
// The keyboard's row in each open level (`cursor`, by depth) belongs to
// the title it was moved in (`cursor_of`); `scroll_cursor` asks the level
// to bring a row the keys moved to into view.
struct BarState {
  std::optional<std::size_t> open;
  std::optional<std::size_t> hover_opened;
  std::map<int, std::string> open_sub;
  std::map<int, std::size_t> cursor;
  std::optional<std::size_t> cursor_of;
  bool scroll_cursor = false;
};

gui::Id state_id() { return gui::Id("zv-menubar-hover-opened"); }

gui::Response title_button(gui::Ui& row, std::string_view text, const std::shared_ptr<const gui::Galley>& galley,
                           gui::Color32 colour) {
  const gui::Vec2 size = gui::vec2(galley->size().x + 8, std::max(galley->size().y + 4, 20.0f));
  auto [rect, r] = row.allocate_exact_size(size, gui::Sense::click());
  if (r.hovered) row.painter().rect_filled(rect, gui::CornerRadius::same(4), row.visuals().widgets.hovered.bg_fill);
  row.painter().galley(gui::pos2(rect.center().x - galley->size().x / 2, rect.center().y - galley->size().y / 2),
                       galley, colour);
  r.widget_info(gui::Role::Button, text);
  return r;
}

gui::Response title_button(gui::Ui& row, const std::string& text, gui::Color32 colour) {
  return title_button(row, text, row.ctx().layout(text, gui::FontId::proportional(TITLE_SIZE), colour, 1e9f), colour);
}

// KeptTitles: the six titles laid out in one colour, and the bar's width,
// kept while the language and the font cache's layouts stay the same.
struct KeptTitles {
  std::uint64_t fonts = 0;
  i18n::Locale locale = i18n::Locale::En;
  gui::Color32 colour;
  std::array<std::shared_ptr<const gui::Galley>, TITLES.size()> galleys;
  float width = 0;
  float buttons = 0;  // the title buttons' own widths, without the gaps between them
};

// kept_titles: the titles in `colour` (their sizes do not depend on it).
const KeptTitles& kept_titles(gui::Context& ctx, gui::Color32 colour) {
  KeptTitles& k = ctx.data().get_or_default<KeptTitles>(kTitlesId);
  const std::uint64_t fonts = widgets::fonts_generation(ctx);
  const i18n::Locale locale = i18n::language();
  if (k.galleys[0] && k.fonts == fonts && k.locale == locale && k.colour == colour) return k;
  k.fonts = fonts;
  k.locale = locale;
  k.colour = colour;
  k.width = 0;
  k.buttons = 0;
  for (std::size_t i = 0; i < TITLES.size(); ++i) {
    k.galleys[i] = ctx.layout(std::string(i18n::tr(TITLES[i])), gui::FontId::proportional(TITLE_SIZE), colour, 1e9f);
    k.width += k.galleys[i]->size().x + TITLE_PAD;
    k.buttons += k.galleys[i]->size().x + TITLE_BUTTON_PAD;
  }
  return k;
}

struct LevelCtx {
  float width = LEVEL_MIN_WIDTH;  // the rows' width in the level being drawn
  bool mac = false;
  std::optional<Chosen>* chosen = nullptr;
  BarState* state = nullptr;
  std::optional<float> top_limit;
  Palette colours;
  std::vector<gui::Rect>* rects = nullptr;
};

void show_nodes(gui::Ui& ui, const std::vector<MenuNode>& nodes, int depth, LevelCtx& lc);
float level_width(gui::Context& ctx, const std::vector<MenuNode>& nodes, bool mac);

// show_level_area: a level of `depth` at `pos` on a layer of its own.
gui::Response show_level_area(gui::Context& ctx, gui::Id id, gui::Pos2 pos, int depth, float width, LevelCtx& lc,
                              const std::function<void(gui::Ui&)>& content) {
  const gui::Id level = menu_level::level_id(id, depth);
  const menu_level::Plan plan = menu_level::plan(ctx, level, depth, lc.top_limit);
  // A level never runs past the window: in one narrower than its widest
  // row its rows cut their labels with "…" (whole on hover), and their
  // shortcuts and submenu markers stay inside. The toolkit keeps the area
  // inside the window, so a level with no room beside its parent opens
  // over it.
  const gui::Margin frame = ctx.style().spacing.menu_margin;
  const float outside = frame.left + frame.right + 2 * ctx.style().visuals.window_stroke.width;
  width = std::max(std::min(width, ctx.screen_rect().width() - outside), 1.0f);
  // A level that would run past the bottom moves up, as far as its top bound.
  const float height = plan.height + ctx.style().spacing.menu_margin.top + ctx.style().spacing.menu_margin.bottom;
  if (pos.y + height > plan.bottom) pos.y = std::max(plan.top, plan.bottom - height);
  // Raised before its content: a submenu shown inside it goes above it.
  ctx.move_to_top(gui::LayerId{gui::Order::Foreground, id});
  // Its place hangs on its height (learnt from the pass before): it is
  // drawn once that has settled.
  gui::Area area_of_level = gui::Area(id).order(gui::Order::Foreground).fixed_pos(pos).place_first(true);
  gui::Response r = area_of_level.show(ctx, [&](gui::Ui& area) {
    gui::Frame::popup(ctx.style()).show(area, [&](gui::Ui& inner) {
      gui::Ui column = inner.child_ui(gui::Rect::from_min_size(inner.cursor(), gui::vec2(width, inner.available_height())),
                                      gui::Layout::top_down());
      menu_level::level(column, level, depth, lc.top_limit, content);
      inner.advance_cursor_after_rect(column.min_rect());
    });
  });
  lc.rects->push_back(r.rect);
  return r;
}

// on_cursor: whether the keyboard's row of this level is row `index`;
// a pointer that moves over a row takes the keyboard's row there.
bool on_cursor(gui::Ui& ui, LevelCtx& lc, int depth, std::size_t index, const gui::Response& row) {
  BarState& st = *lc.state;
  if (row.hovered && ui.ctx().input().pointer.delta != gui::Vec2{}) {
    st.cursor[depth] = index;
    std::erase_if(st.cursor, [&](const auto& e) { return e.first > depth; });
  }
  const auto it = st.cursor.find(depth);
  const bool here = it != st.cursor.end() && it->second == index;
  if (here && st.scroll_cursor) ui.ctx().scroll_to_rect(row.rect);
  return here;
}

void submenu_row(gui::Ui& ui, const std::string& english, const std::vector<MenuNode>& children, int depth,
                 LevelCtx& lc, std::size_t index) {
  gui::Context& ctx = ui.ctx();
  const bool open = lc.state->open_sub.count(depth) && lc.state->open_sub[depth] == english;
  const auto kept = lc.state->cursor.find(depth);
  gui::widgets::ButtonOptions o;
  o.frame = false;
  o.selected = open || (kept != lc.state->cursor.end() && kept->second == index);
  o.shortcut_text = " ";  // keeps the label at the left; the marker is painted
  o.min_size = gui::vec2(lc.width, 0);
  gui::Response row = gui::widgets::button(ui, std::string(INDENT) + std::string(i18n::tr(english)), o);
  {
    const gui::Pos2 c = gui::pos2(row.rect.max.x - 10, row.rect.center().y);
    ui.painter().add(gui::Shape::convex_polygon(
        {gui::pos2(c.x - 2.5f, c.y - 4), gui::pos2(c.x + 2.5f, c.y), gui::pos2(c.x - 2.5f, c.y + 4)}, lc.colours.secondary,
        gui::Stroke{}));
  }
  widgets::register_widget(ctx, "menusub:" + english, row.rect);
  on_cursor(ui, lc, depth, index, row);
  if (row.hovered || row.is_clicked()) {
    if (!open) {
      lc.state->open_sub[depth] = english;
      std::erase_if(lc.state->open_sub, [&](const auto& e) { return e.first > depth; });
      std::erase_if(lc.state->cursor, [&](const auto& e) { return e.first > depth; });
    }
  }
  if (lc.state->open_sub.count(depth) && lc.state->open_sub[depth] == english) {
    show_level_area(ctx, ui.id().with(english).with("zv-submenu"), row.rect.right_top(), depth + 1,
                    level_width(ctx, children, lc.mac), lc,
                    [&](gui::Ui& level) { show_nodes(level, children, depth + 1, lc); });
    // Stored after the level is shown: the next pass places it by this row.
    menu_level::set_anchor(ctx, depth + 1, row.rect);
  }
}

void item_row(gui::Ui& ui, const MenuItem& it, int depth, LevelCtx& lc, std::size_t index) {
  gui::widgets::ButtonOptions o;
  o.frame = false;
  const auto kept = lc.state->cursor.find(depth);
  o.selected = it.enabled && kept != lc.state->cursor.end() && kept->second == index;
  o.min_size = gui::vec2(lc.width, 0);
  // A shortcut column, blank when there is none, keeps the label at the left.
  o.shortcut_text = it.shortcut ? shortcut_text(*it.shortcut, lc.mac) : std::string(" ");
  gui::Response r;
  ui.add_enabled_ui(it.enabled, [&](gui::Ui& inner) {
    r = gui::widgets::button(inner, std::string(INDENT) + display_item_label(it.id, it.params, it.label), o);
  });
  widgets::register_widget(ui.ctx(), "menuitem:" + MenuNode::key(it.id, it.params), r.rect);
  on_cursor(ui, lc, depth, index, r);
  if (r.hovered) std::erase_if(lc.state->open_sub, [&](const auto& e) { return e.first >= depth; });
  if (it.checked && *it.checked) {
    const gui::Pos2 c = gui::pos2(r.rect.min.x + 11, r.rect.center().y);
    const gui::Rect box = gui::Rect::from_center_size(c, gui::vec2(13, 13));
    icons::paint_with(ui.painter(), box, icons::Icon::Check, it.enabled ? lc.colours.text : lc.colours.dim);
  }
  if (it.enabled && r.is_clicked()) *lc.chosen = Chosen{it.id, it.params};
}

// rows: the rows of one level, all `width` wide.
void rows(gui::Ui& ui, LevelCtx& lc, float width, const std::function<void()>& fn) {
  const float saved = lc.width;
  lc.width = width;
  min_width(ui, width);
  fn();
  lc.width = saved;
}

float text_width(gui::Context& ctx, const std::string& text) {
  auto it = ctx.style().text_styles.find(gui::TextStyle::Button);
  const gui::FontId font = it != ctx.style().text_styles.end() ? it->second : gui::FontId::proportional(13);
  return ctx.layout(text, font, {}, 1e9f)->size().x;
}

// level_width: wide enough for the widest row with its shortcut.
float level_width(gui::Context& ctx, const std::vector<MenuNode>& nodes, bool mac) {
  const float pad = 2 * ctx.style().spacing.button_padding.x + 8;
  float w = LEVEL_MIN_WIDTH;
  for (const MenuNode& n : nodes) {
    if (const Submenu* s = n.if_submenu()) {
      w = std::max(w, text_width(ctx, std::string(INDENT) + std::string(i18n::tr(s->label))) + 24 + pad);
    } else if (const MenuItem* it = n.if_item()) {
      float row = text_width(ctx, std::string(INDENT) + display_item_label(it->id, it->params, it->label)) + pad;
      if (it->shortcut) row += text_width(ctx, shortcut_text(*it->shortcut, mac)) + 40;
      w = std::max(w, row);
    }
  }
  return std::ceil(w);
}

void show_nodes(gui::Ui& ui, const std::vector<MenuNode>& nodes, int depth, LevelCtx& lc) {
  rows(ui, lc, ui.available_width(), [&] {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const MenuNode& n = nodes[i];
      if (n.is_separator()) ui.separator();
      else if (const Submenu* s = n.if_submenu()) submenu_row(ui, s->label, s->children, depth, lc, i);
      else if (const MenuItem* it = n.if_item()) item_row(ui, *it, depth, lc, i);
    }
  });
}

// first_character: the first character of a label, folded for comparing
// (leading spaces skipped); 0 for none.
UChar32 first_character(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return 0;
    if (!u_isUWhiteSpace(c)) return u_foldCase(c, U_FOLD_CASE_DEFAULT);
  }
  return 0;
}

bool selectable(const MenuNode& n) {
  if (n.if_submenu()) return true;
  const MenuItem* it = n.if_item();
  return it && it->enabled;
}

std::string node_label(const MenuNode& n) {
  if (const Submenu* s = n.if_submenu()) return std::string(i18n::tr(s->label));
  if (const MenuItem* it = n.if_item()) return display_item_label(it->id, it->params, it->label);
  return {};
}

// keyboard: an open menu takes the keyboard. Up and Down move through the
// rows of the deepest level the keys are in (past separators and disabled
// items, round the ends), Home and End to its first and last row, Right
// opens the row's submenu or else the next title, Left closes the level
// or else goes to the previous title, Enter and Space choose the row, and
// a typed character moves to the next row whose label begins with it.
// Every other key press and text of the frame is the menu's: none reaches
// the views or the window's shortcuts, chords with Ctrl, Alt or Command
// among them (Ctrl+Z under an open Edit menu undoes nothing).
void keyboard(gui::Context& ctx, BarState& st, const std::function<const std::vector<MenuNode>&()>& roots,
              std::size_t titles, std::optional<Chosen>& chosen) {
  auto& events = ctx.input_mut().events;
  const auto chain = [&] {
    std::vector<const std::vector<MenuNode>*> levels{&roots()};
    for (int d = 1;; ++d) {
      const auto open = st.open_sub.find(d);
      if (open == st.open_sub.end()) break;
      const Submenu* found = nullptr;
      for (const MenuNode& n : *levels.back())
        if (const Submenu* s = n.if_submenu(); s && s->label == open->second) found = s;
      if (!found) break;
      levels.push_back(&found->children);
    }
    return levels;
  };
  const auto deepest = [&](const std::vector<const std::vector<MenuNode>*>& levels) {
    int depth = 1;
    for (int d = 1; d <= static_cast<int>(levels.size()); ++d)
      if (st.cursor.count(d)) depth = d;
    return depth;
  };
  // step: the next selectable row from `from` in direction `dir` (from
  // none: the first, or the last going up).
  const auto step = [](const std::vector<MenuNode>& nodes, std::optional<std::size_t> from, int dir,
                       const std::function<bool(const MenuNode&)>& wanted) -> std::optional<std::size_t> {
    const std::size_t n = nodes.size();
    if (n == 0) return std::nullopt;
    std::size_t at = from ? *from : (dir > 0 ? n - 1 : 0);
    for (std::size_t k = 0; k < n; ++k) {
      at = dir > 0 ? (at + 1) % n : (at + n - 1) % n;
      if (selectable(nodes[at]) && wanted(nodes[at])) return at;
    }
    return std::nullopt;
  };
  const auto any = [](const MenuNode&) { return true; };
  const auto cursor_at = [&](int depth) -> std::optional<std::size_t> {
    const auto it = st.cursor.find(depth);
    return it == st.cursor.end() ? std::nullopt : std::optional(it->second);
  };
  const auto put = [&](int depth, std::optional<std::size_t> row) {
    if (!row) return;
    if (cursor_at(depth) != row) {
      std::erase_if(st.open_sub, [&](const auto& e) { return e.first >= depth; });
      std::erase_if(st.cursor, [&](const auto& e) { return e.first > depth; });
    }
    st.cursor[depth] = *row;
    st.scroll_cursor = true;
  };
  const auto open_sub = [&](int depth, const Submenu& s) {
    st.open_sub[depth] = s.label;
    std::erase_if(st.open_sub, [&](const auto& e) { return e.first > depth; });
    st.cursor.erase(depth + 1);
    put(depth + 1, step(s.children, std::nullopt, 1, any));
  };
  const auto switch_title = [&](int dir) {
    if (titles == 0 || !st.open) return;
    st.open = (*st.open + (dir > 0 ? 1 : titles - 1)) % titles;
    st.open_sub.clear();
    st.cursor.clear();
    st.cursor_of = st.open;
    st.hover_opened.reset();
    put(1, step(roots(), std::nullopt, 1, any));
  };
  bool took = false;
  for (const gui::Event& e : events) {
    const auto levels = chain();
    const int depth = deepest(levels);
    const std::vector<MenuNode>& nodes = *levels[static_cast<std::size_t>(depth - 1)];
    const std::optional<std::size_t> at = cursor_at(depth);
    const MenuNode* row = at && *at < nodes.size() ? &nodes[*at] : nullptr;
    if (const auto* k = e.get<gui::Event::Key>()) {
      if (!k->pressed) continue;
      took = true;
      switch (k->key) {
        case gui::Key::ArrowDown: put(depth, step(nodes, at, 1, any)); break;
        case gui::Key::ArrowUp: put(depth, step(nodes, at, -1, any)); break;
        case gui::Key::Home: put(depth, step(nodes, std::nullopt, 1, any)); break;
        case gui::Key::End: put(depth, step(nodes, std::nullopt, -1, any)); break;
        case gui::Key::ArrowRight:
          if (const Submenu* s = row ? row->if_submenu() : nullptr) open_sub(depth, *s);
          else switch_title(1);
          break;
        case gui::Key::ArrowLeft:
          if (depth > 1) {
            std::erase_if(st.open_sub, [&](const auto& o) { return o.first >= depth - 1; });
            std::erase_if(st.cursor, [&](const auto& c) { return c.first >= depth; });
          } else {
            switch_title(-1);
          }
          break;
        case gui::Key::Enter:
        case gui::Key::Space:
          if (const Submenu* s = row ? row->if_submenu() : nullptr) open_sub(depth, *s);
          else if (const MenuItem* it = row ? row->if_item() : nullptr; it && it->enabled)
            chosen = Chosen{it->id, it->params};
          break;
        default: break;
      }
    } else if (const auto* t = e.get<gui::Event::Text>()) {
      took = true;
      const UChar32 c = first_character(t->text);
      if (c == 0) continue;
      put(depth, step(nodes, at, 1, [&](const MenuNode& n) { return first_character(node_label(n)) == c; }));
    } else if (e.get<gui::Event::Copy>() || e.get<gui::Event::Cut>() || e.get<gui::Event::Paste>()) {
      took = true;
    }
  }
  if (!took) return;
  std::erase_if(events, [&](const gui::Event& e) {
    const auto* k = e.get<gui::Event::Key>();
    return (k && k->pressed) || e.get<gui::Event::Text>() || e.get<gui::Event::Copy>() ||
           e.get<gui::Event::Cut>() || e.get<gui::Event::Paste>();
  });
}

}  // namespace

float bar_width(gui::Ui& row) {
  // Asked twice a frame (the top bar places its search field by it): the
  // titles are measured again only for another language or font cache.
  return kept_titles(row.ctx(), palette(row.ctx()).secondary).width;
}

float compact_width(gui::Ui& row) {
  return row.ctx().layout(std::string(i18n::tr("Menu")), gui::FontId::proportional(TITLE_SIZE), {}, 1e9f)->size().x + 8;
}

void nodes_ui(gui::Ui& level, const std::vector<MenuNode>& nodes, bool mac, std::optional<Chosen>& chosen, int depth,
              std::optional<float> top_limit) {
  BarState& st = level.ctx().memory().data.get_or_default<BarState>(state_id());
  std::vector<gui::Rect> rects;
  LevelCtx lc{LEVEL_MIN_WIDTH, mac, &chosen, &st, top_limit, palette(level.ctx()), &rects};
  show_nodes(level, nodes, depth, lc);
}

float show_in_window(OmbrevalisApp& app, gui::Ui& row, float available, const BarOptions& options) {
  gui::Context& ctx = row.ctx();
  const Palette colours = palette(ctx);
  // The menu tree is built only in frames in which a menu is open.
  std::optional<decltype(menu_bar(app))> tree;
  auto menus = [&]() -> const auto& {
    if (!tree) tree = menu_bar(app);
    return *tree;
  };
  const bool mac = options.mac_symbols;
  const float start = row.cursor().x;
  BarState& st = ctx.memory().data.get_or_default<BarState>(state_id());
  std::optional<Chosen> chosen;
  std::vector<gui::Rect> rects;
  rects.reserve(TITLES.size());
  LevelCtx lc{LEVEL_MIN_WIDTH, mac, &chosen, &st, std::nullopt, colours, &rects};
  const KeptTitles& measured = kept_titles(ctx, colours.secondary);
  // The drawn titles may reach 12 points past `available` (the row keeps
  // 16 free before the next control), never more.
  const float fitting = (available + 12 - measured.buttons) / static_cast<float>(TITLES.size() - 1);
  const bool titles_shown = available >= measured.width || fitting >= TITLE_PAD_LEAST;
  const float title_gap = titles_shown ? std::clamp(fitting, TITLE_PAD_LEAST, TITLE_PAD) : 0;
  bool clicked_title = false;
  const auto close_all = [&] {
    st.open.reset();
    st.open_sub.clear();
    st.hover_opened.reset();
  };
  // A modal dialog takes the input: the menus close under it and open
  // again only once it is gone.
  const bool modal = app.state.dialog.has_value();
  if (modal) close_all();
  // Escape closes an open menu, and is the menu's, not the view's.
  if (st.open && ctx.input().key_pressed(gui::Key::Escape)) {
    close_all();
    widgets::take_escape(ctx);
  }
  if (st.cursor_of != st.open) {
    st.cursor.clear();
    st.cursor_of = st.open;
  }
  std::optional<std::vector<MenuNode>> every_title;
  if (st.open)
    keyboard(ctx, st, [&]() -> const std::vector<MenuNode>& {
      if (titles_shown && *st.open < TITLES.size()) return menus()[*st.open].second;
      if (!every_title) {
        every_title.emplace();
        for (const auto& m : menus()) every_title->push_back(MenuNode::submenu(m.first, m.second));
      }
      return *every_title;
    }, titles_shown ? TITLES.size() : 0, chosen);

  row.horizontal([&](gui::Ui& bar) {
    if (bar.spacing().item_spacing.x != title_gap) bar.style_mut().spacing.item_spacing.x = title_gap;
    if (titles_shown) {
      const KeptTitles& kept = measured;
      std::array<gui::Response, TITLES.size()> titles;
      for (std::size_t i = 0; i < TITLES.size(); ++i) {
        titles[i] = title_button(bar, i18n::tr(TITLES[i]), kept.galleys[i], colours.secondary);
        widgets::register_widget(ctx, std::string(kRegistered[i]), titles[i].rect);
        rects.push_back(titles[i].rect);
      }
      lc.top_limit = bar.min_rect().max.y;
      // Switching titles.
      bool any_hovered = false;
      if (!st.open || *st.open >= TITLES.size()) {
        for (std::size_t k = 0; k < titles.size(); ++k) {
          if (titles[k].is_clicked() && !modal) {
            st.open = st.open == k ? std::nullopt : std::optional(k);
            st.open_sub.clear();
            clicked_title = true;
          }
        }
        st.hover_opened.reset();
      } else {
        const std::size_t i = *st.open;
        std::optional<std::size_t> hover = st.hover_opened == i ? st.hover_opened : std::nullopt;
        for (std::size_t k = 0; k < titles.size(); ++k) {
          if (titles[k].hovered) any_hovered = true;
          if (titles[k].is_clicked()) {
            clicked_title = true;
            if (hover == k) {
              hover.reset();  // the title the pointer opened stays open
            } else {
              st.open = st.open == k ? std::nullopt : std::optional(k);
              st.open_sub.clear();
              hover.reset();
            }
          } else if (titles[k].hovered && k != i && ctx.input().pointer.delta != gui::Vec2{}) {
            // Only a pointer that moves switches: one resting on a title
            // leaves the title the keys went to open.
            st.open = k;
            st.open_sub.clear();
            hover = k;
            ctx.request_repaint();
          }
        }
        st.hover_opened = any_hovered ? hover : std::nullopt;
      }
      if (st.open && *st.open < TITLES.size()) {
        const std::size_t i = *st.open;
        show_level_area(ctx, gui::Id("zv-menubar").with(TITLES[i]), titles[i].rect.left_bottom(), 1,
                        level_width(ctx, menus()[i].second, mac), lc,
                        [&](gui::Ui& level) { show_nodes(level, menus()[i].second, 1, lc); });
      }
    } else {
      gui::Response menu = title_button(bar, std::string(i18n::tr("Menu")), colours.secondary);
      widgets::register_widget(ctx, "menu:all", menu.rect);
      rects.push_back(menu.rect);
      lc.top_limit = bar.min_rect().max.y;
      if (menu.is_clicked() && !modal) {
        st.open = st.open ? std::nullopt : std::optional<std::size_t>(TITLES.size());
        st.open_sub.clear();
        clicked_title = true;
      }
      if (st.open) {
        st.open = TITLES.size();
        std::vector<MenuNode> titles_as_nodes;
        for (const auto& m : menus()) titles_as_nodes.push_back(MenuNode::submenu(m.first, {}));
        show_level_area(ctx, gui::Id("zv-menubar").with("all"), menu.rect.left_bottom(), 1,
                        level_width(ctx, titles_as_nodes, mac), lc, [&](gui::Ui& level) {
          rows(level, lc, level.available_width(), [&] {
            for (std::size_t i = 0; i < menus().size(); ++i)
              submenu_row(level, menus()[i].first, menus()[i].second, 1, lc, i);
          });
        });
      }
    }
  });

  // A press outside every title and level closes the menus.
  if (st.open && !clicked_title && ctx.input().pointer.any_pressed()) {
    auto p = ctx.pointer_interact_pos();
    const bool inside = p && std::any_of(rects.begin(), rects.end(), [&](const gui::Rect& r) { return r.contains(*p); });
    if (!inside) {
      st.open.reset();
      st.open_sub.clear();
      st.hover_opened.reset();
    }
  }
  st.scroll_cursor = false;
  if (chosen) {
    st.open.reset();
    st.open_sub.clear();
    st.hover_opened.reset();
    auto r = run_item(app, chosen->id, chosen->params);
    if (!r) app.toast_error(&ctx, r.error());
  }
  // An open menu takes every key, and the toolkit says so of it as of any
  // other open popup.
  if (st.open) gui::note_bar_menu_open(ctx);
  return row.cursor().x - start;
}

}  // namespace ui::menubar
