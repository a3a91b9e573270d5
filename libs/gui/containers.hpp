// Containers: areas (overlays on their own layer), popups and context
// menus, tooltips, and scroll areas.
#pragma once

#include <functional>
#include <optional>

#include "gui/ui.hpp"

namespace gui {

// AreaState: where an area is and how big it was last time.
struct AreaState {
  Pos2 pos;
  Vec2 size;
  bool sized = false;  // laid out at least once
  // An area placed by its size (place_first): whether its place is final,
  // and how many passes it has been laid out unseen to find it.
  bool placed = false;
  int unseen_passes = 0;
};

// Area: an overlay on a layer of its own. The first time an area is shown
// it is laid out unseen to learn its size (and the frame is discarded),
// then drawn.
//
// An area whose place depends on its size (a popup flipped or moved to
// stay inside the window, a menu's level moved up by its height) is drawn
// only once that place is final: each time it appears it is laid out
// unseen until a pass measures it the size it was placed by (at most
// kMostUnseenPasses), so what a person sees first is where it stays and a
// click aimed at it lands on it. Areas sized to their content are placed
// so; place_first(true) asks it of others.
inline constexpr int kMostUnseenPasses = 6;
class Area {
 public:
  explicit Area(Id id) : id_(id) {}
  Area& order(Order o) { order_ = o; return *this; }
  Area& fixed_pos(Pos2 p) { fixed_ = p; return *this; }
  Area& default_pos(Pos2 p) { default_ = p; return *this; }
  Area& movable(bool m) { movable_ = m; return *this; }
  Area& constrain_to(Rect r) { constrain_ = r; return *this; }
  // pivot: which point of the area sits on the position.
  Area& pivot(Align2 a) { pivot_ = a; return *this; }
  // interactable(false): the area never takes the pointer (tooltips).
  Area& interactable(bool i) { interactable_ = i; return *this; }
  // fit_content: the area is as wide as what it holds (popups): its unseen
  // first pass measures the content with separators and scroll areas at
  // their natural width (see fits_content), and later passes lay it out in
  // that width, growing where a widget needs more. Without it the content
  // may take the room up to the screen's edge.
  Area& fit_content(bool f) { fit_content_ = f; return *this; }
  // place_first: drawn only once its place is final (see above).
  Area& place_first(bool p) { place_first_ = p; return *this; }
  LayerId layer() const { return {order_, id_}; }
  Response show(Context& ctx, const std::function<void(Ui&)>& fn);

 private:
  Id id_;
  Order order_ = Order::Middle;
  std::optional<Pos2> fixed_, default_;
  bool movable_ = false;
  std::optional<Rect> constrain_;
  Align2 pivot_ = Align2::left_top();
  bool interactable_ = true;
  bool fit_content_ = false;
  bool place_first_ = false;
};

// fits_content: `ui` is in an area sized to its content (Area::fit_content);
// widgets that take the whole width (separators, scroll areas) take only
// what the rest of the content needs.
bool fits_content(Ui& ui);

// Frame: a background with fill, stroke, corner radius, margins and shadow.
struct Frame {
  Margin inner_margin = Margin::same(6);
  Color32 fill;
  Stroke stroke;
  CornerRadius radius;
  Shadow shadow;
  static Frame popup(const Style& style);
  static Frame window(const Style& style);
  Response show(Ui& ui, const std::function<void(Ui&)>& fn) const;
};

enum class PopupClose : std::uint8_t { OnClick, OnClickOutside, Never };

// Every popup is placed one way: inside popup_bounds (the screen less a
// gap of kPopupGap above and below), opened from what opened it.
inline constexpr float kPopupGap = 6;
Rect popup_bounds(const Context& ctx);
// popup_place: the top-left corner of a popup of `size` opened from
// `from` (a button, a row, or an empty rectangle at the pointer): below
// it from its left edge, or with `beside` (a submenu) past its right side
// from its top; on each axis flipped to the other side (above, to the
// left) where it does not fit and the other side has the room, else
// moved back inside as far as it goes.
Pos2 popup_place(Rect bounds, Rect from, Vec2 size, bool beside);

// MenuBody: what the toolkit's menus (right-click menus, the menus of
// menu buttons and their submenus) put around their rows. The program
// gives one that keeps a menu within the window's height, scrolling its
// rows; without one the rows are shown as they are. `level`: the menu's
// own id; `depth`: 1 for a menu, one more for each submenu; `opened_from`:
// the row that opened a submenu.
using MenuBody = void (*)(Ui& menu, Id level, int depth, std::optional<Rect> opened_from,
                          const std::function<void(Ui&)>& rows);
void set_menu_body(Context& ctx, MenuBody body);

// Popups: one open at a time, kept in the context's memory by id.
bool is_popup_open(Context& ctx, Id id);
// any_popup_open: some popup is open, or a menu of the menu bar is (it
// takes every key as a popup does).
bool any_popup_open(Context& ctx);
// note_bar_menu_open: a menu of the menu bar is open in this pass.
void note_bar_menu_open(Context& ctx);
// raise_popup: the open popup's layer moved above the other foreground
// layers (a modal window drawn after it keeps its popups visible).
void raise_popup(Context& ctx);
void open_popup(Context& ctx, Id id);
void close_popup(Context& ctx);
void toggle_popup(Context& ctx, Id id);
// toggle_on_click: a click on `button` opens the popup `id`, or closes it
// when open (true when it was clicked); the button is noted as the
// popup's opener for this pass (popup_openers).
bool toggle_on_click(const Response& button, Id id);
// PopupOpener: a widget drawn in this pass that opens a popup: the
// popup, the widget's rectangle, and whether a secondary click opens it
// (a right-click menu).
struct PopupOpener {
  Id popup;
  Rect rect;
  bool secondary = false;
  LayerId layer;  // where the widget was drawn
};
// note_popup_opener: the widget `at` opens the popup `popup` (every road
// of the toolkit notes its own: buttons that toggle one, combo boxes, menu
// buttons, right-click menus' targets); one that takes no click now
// (beneath a modal dialog, or switched off) is not noted.
void note_popup_opener(const Response& at, Id popup, bool secondary);
// popup_openers: the openers noted in this pass, in drawing order; while a
// modal window is up, only those drawn on it or above it (the input goes
// nowhere beneath it).
std::vector<PopupOpener> popup_openers(Context& ctx);
// Every open popup takes the keys (internal::hold_menu_keys): Up and Down
// (Home and End where no field of it is typed in) move through its rows,
// Enter and Space choose, Escape closes it, typing reaches a field of it;
// nothing behind it sees a key.
// popup_below: shows the popup when open, anchored below `anchor`.
std::optional<Response> popup_below(Ui& ui, Id id, const Response& anchor, PopupClose close,
                                    const std::function<void(Ui&)>& fn);
// as_wide_as_anchor: the content of the popup `popup` (inside its frame)
// is at least as wide as the widget it opens below (a combo box's choices
// as wide as the box).
void as_wide_as_anchor(Ui& popup, const Response& anchor);
// popup_rows: `fn`'s rows top-down in a popup, each as wide as the widest
// (a row justified while the popup is measured would take the room up to
// the screen's edge, and the popup with it).
void popup_rows(Ui& popup, const std::function<void(Ui&)>& fn);
// context_menu: opens at the pointer on a secondary click of `target`.
// While it is open it takes every key (internal::hold_menu_keys): Up,
// Down, Home and End move through its rows, Right and Left into and out
// of a submenu, Enter and Space choose, Escape closes it; nothing behind
// it sees a key.
std::optional<Response> context_menu(const Response& target, const std::function<void(Ui&)>& fn);
// popups_as_last_drawn: a context given the memory of another part way
// through that one's frame (its menu's keys held, nothing drawn yet), as
// an off-screen picture of the window is, takes the popups as the other's
// last frame drew them: an open right-click menu stays open in its pass.
void popups_as_last_drawn(Context& ctx);
// show_tooltip: a tooltip beside the pointer on the tooltip layer.
void show_tooltip(Context& ctx, Id id, const std::function<void(Ui&)>& fn);
// on_hover_text: a text tooltip while `r` is hovered (disabled widgets
// too), once the pointer has rested on it for the style's tooltip delay
// (at once when another tooltip was up a moment ago).
void on_hover_text(const Response& r, const std::string& text);
// shown_tooltip: the text of the tooltip on_hover_text showed in this
// frame, if any (what UI automation reads of it).
std::optional<std::string> shown_tooltip(Context& ctx);

// menu_button: a button that opens a menu below it; inside a menu it is a
// submenu that opens beside its button on hover and stays open while the
// pointer travels towards it. A click on an item closes the whole menu.
Response menu_button(Ui& ui, const std::string& title, const std::function<void(Ui&)>& fn);
// menu_bar: a row of menu buttons.
Response menu_bar(Ui& ui, const std::function<void(Ui&)>& fn);

// combo_box: the selected text in a button; the choices in a popup below.
// Returns true when the choice changed.
bool combo_box(Ui& ui, Id id, std::size_t& selected, const std::vector<std::string>& choices, float width = 120);

// modal: a dialog above a backdrop that disables everything beneath it.
Response modal(Context& ctx, Id id, const std::function<void(Ui&)>& fn);

// collapsing_header: a clickable header whose body shows when open.
Response collapsing_header(Ui& ui, const std::string& title, bool default_open, const std::function<void(Ui&)>& body);

// Panels: strips along the screen's edges on the background layer, each
// taking its space from what the panels before it left; the central panel
// fills the rest. `fill` none: the style's panel fill.
Response top_panel(Context& ctx, Id id, float height, const std::function<void(Ui&)>& fn,
                   std::optional<Color32> fill = std::nullopt);
Response bottom_panel(Context& ctx, Id id, float height, const std::function<void(Ui&)>& fn,
                      std::optional<Color32> fill = std::nullopt);
Response side_panel(Context& ctx, Id id, bool left, float width, const std::function<void(Ui&)>& fn,
                    std::optional<Color32> fill = std::nullopt);
Response central_panel(Context& ctx, const std::function<void(Ui&)>& fn, std::optional<Color32> fill = std::nullopt,
                       Margin margin = Margin::same(0));

// window: a movable titled window on the middle layers; `open` set to false
// by its close button (when given).
std::optional<Response> window(Context& ctx, const std::string& title, bool* open, const std::function<void(Ui&)>& fn,
                               Pos2 default_pos = pos2(40, 40));

// resize_grips: grips along the edges and corners of `rect` (a window's
// frame) on the Ui's layer, reaching the style's grab radius to either
// side of the edge; the pointer shows the resize cursors over them. While
// one is dragged, the change of size the pointer asks for: its travel
// across the dragged edges, twice over for a window kept centred (the
// opposite edge moves the other way). Zero otherwise.
Vec2 resize_grips(Ui& ui, Id id, Rect rect, bool centred);

// Grid: cells in aligned columns (widths learnt from the previous frame),
// rows optionally striped.
class Grid {
 public:
  explicit Grid(Id id) : id_(id) {}
  Grid& striped(bool s) { striped_ = s; return *this; }
  Grid& spacing(Vec2 s) { spacing_ = s; return *this; }
  class Rows {
   public:
    // cell: the next cell of the current row.
    void cell(const std::function<void(Ui&)>& fn);
    void end_row();

   private:
    friend class Grid;
    Ui* ui_ = nullptr;
    std::vector<float> prev_widths_, widths_;
    Vec2 spacing_;
    bool striped_ = false;
    std::size_t col_ = 0, row_ = 0;
    float x_ = 0, y_ = 0, row_h_ = 0, left_ = 0, right_ = 0;
    std::size_t stripe_at_ = 0;
  };
  Response show(Ui& ui, const std::function<void(Rows&)>& fn);

 private:
  Id id_;
  bool striped_ = false;
  std::optional<Vec2> spacing_;
};

struct ScrollState {
  Vec2 offset;
  Vec2 content_size;
  Vec2 inner_size;
  // wheel_target: where wheel steps are taking the offset (eased in over
  // a few passes); none when at rest.
  std::optional<Vec2> wheel_target;
};

// ScrollArea: a clipped region whose content scrolls with the wheel and its
// bars. The offset is kept by id and clamped when the content shrinks.
class ScrollArea {
 public:
  static ScrollArea vertical() { return ScrollArea(false, true); }
  static ScrollArea horizontal() { return ScrollArea(true, false); }
  static ScrollArea both() { return ScrollArea(true, true); }
  ScrollArea& id_salt(std::string_view salt) { salt_ = std::string(salt); return *this; }
  ScrollArea& max_height(float h) { max_height_ = h; return *this; }
  ScrollArea& min_scrolled_height(float h) { min_height_ = h; return *this; }

  struct Output {
    Id id;
    Rect inner_rect;
    Vec2 offset;
    Vec2 content_size;
  };
  Output show(Ui& ui, const std::function<void(Ui&)>& fn);
  // show_rows: only the rows in view are built: fn(ui, first, end).
  Output show_rows(Ui& ui, float row_height, std::size_t total_rows,
                   const std::function<void(Ui&, std::size_t, std::size_t)>& fn);
  // show_viewport: fn(ui, viewport) with the rectangle of the content in
  // view (screen points, whether the Ui is visible or only measured), for
  // content whose rows differ in height and builds only those in view.
  Output show_viewport(Ui& ui, const std::function<void(Ui&, Rect viewport)>& fn);

  static std::optional<ScrollState> state(Context& ctx, Id id);
  static void set_offset(Context& ctx, Id id, Vec2 offset);

 private:
  ScrollArea(bool h, bool v) : horizontal_(h), vertical_(v) {}
  Output show_impl(Ui& ui, const std::function<void(Ui&, Rect viewport)>& fn);
  bool horizontal_, vertical_;
  std::string salt_ = "scroll";
  float max_height_ = std::numeric_limits<float>::infinity();
  float min_height_ = 64;
};

}  // namespace gui
