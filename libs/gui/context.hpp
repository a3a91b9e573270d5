// Context: the toolkit's state for one window (or one off-screen view).
//
// A Context is a cheap shared handle. Each frame the shell calls
// run(raw_input, fn): the context takes the input, calls fn to build the
// user interface, and returns a FullOutput: shapes to paint, texture
// changes, what the platform should do (cursor, clipboard, viewport
// commands) and when to repaint. Everything but the repaint requests is
// used by the GUI thread only; request_repaint may be called from any
// thread.
#pragma once

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/fonts.hpp"
#include "gui/input.hpp"
#include "gui/input_state.hpp"
#include "gui/memory.hpp"
#include "gui/mesh.hpp"
#include "gui/shape.hpp"
#include "gui/style.hpp"
#include "gui/text.hpp"
#include "gui/texture.hpp"

namespace gui {

class Context;
class Ui;

// Sense: which interactions a widget takes.
struct Sense {
  bool clicks = false;
  bool drags = false;
  bool focusable = false;
  static constexpr Sense hover() { return {}; }
  static constexpr Sense click() { return {true, false, true}; }
  static constexpr Sense drag() { return {false, true, true}; }
  static constexpr Sense click_and_drag() { return {true, true, true}; }
  static constexpr Sense focusable_noninteractive() { return {false, false, true}; }
  bool interactive() const { return clicks || drags; }
  Sense operator|(Sense o) const { return {clicks || o.clicks, drags || o.drags, focusable || o.focusable}; }
};

enum class CursorIcon : std::uint8_t {
  Default, None, ContextMenu, Help, PointingHand, Progress, Wait, Cell, Crosshair, Text, VerticalText, Alias, Copy,
  Move, NoDrop, NotAllowed, Grab, Grabbing, AllScroll, ResizeHorizontal, ResizeNeSw, ResizeNwSe, ResizeVertical,
  ResizeEast, ResizeSouthEast, ResizeSouth, ResizeSouthWest, ResizeWest, ResizeNorthWest, ResizeNorth, ResizeNorthEast,
  ResizeColumn, ResizeRow, ZoomIn, ZoomOut
};

// Role of a widget for accessibility and for tests that find widgets.
enum class Role : std::uint8_t {
  Unknown, Label, Button, Link, CheckBox, RadioButton, Slider, SpinButton, ProgressIndicator, Image, Separator,
  TextInput, MultilineTextInput, MenuItem, MenuBar, Menu, ComboBox, ListItem, Window, Dialog, ScrollView, Tooltip,
  Group, Heading
};

// AccessNode: one widget as a screen reader (or a test) sees it.
struct AccessNode {
  Id id;
  Role role = Role::Unknown;
  std::string label;
  std::optional<std::string> value;
  std::optional<double> numeric_value, min, max, step;
  std::optional<bool> selected;
  bool enabled = true;
  bool focused = false;
  Rect rect;
};

struct ViewportCommand {
  struct Close {};
  struct CancelClose {};
  struct InnerSize { Vec2 size; };
  struct Title { std::string title; };
  struct Fullscreen { bool on = true; };
  struct Maximized { bool on = true; };
  struct Minimized { bool on = true; };
  struct Screenshot { std::uint64_t user_data = 0; };
  struct RequestPaste {};
  struct RequestCopy {};
  struct RequestCut {};
  struct StartDrag {};
  struct Focus {};
  using Variant = std::variant<Close, CancelClose, InnerSize, Title, Fullscreen, Maximized, Minimized, Screenshot,
                               RequestPaste, RequestCopy, RequestCut, StartDrag, Focus>;
  Variant v;
  template <class T>
  ViewportCommand(T value) : v(std::move(value)) {}  // NOLINT
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }
};

// ImeOutput: where the input method's window should go.
struct ImeOutput {
  Rect rect;         // the text field
  Rect cursor_rect;  // the text cursor
};

struct PlatformOutput {
  CursorIcon cursor_icon = CursorIcon::Default;
  std::string copied_text;
  std::optional<std::string> open_url;
  std::optional<ImeOutput> ime;  // text input wanted while set
  std::vector<AccessNode> access_nodes;
  // drag_rects: rectangles that move the window when dragged (top bar).
  std::vector<Rect> drag_rects;
};

struct FullOutput {
  PlatformOutput platform_output;
  TexturesDelta textures_delta;
  std::vector<ClippedShape> shapes;
  float pixels_per_point = 1;
  std::vector<ViewportCommand> viewport_commands;
  // repaint_delay: seconds until the next frame is wanted; infinity: none.
  double repaint_delay = std::numeric_limits<double>::infinity();
};

// Response: what happened to a widget this frame.
struct Response {
  // ctx: the context the widget belongs to (valid as long as it lives).
  Context* ctx = nullptr;
  LayerId layer;
  Id id;
  Rect rect;           // the widget's rectangle
  Rect interact_rect;  // clipped rectangle that takes input
  Sense sense;
  bool enabled = true;
  bool contains_pointer = false;
  bool hovered = false;
  bool highlighted = false;
  std::array<bool, POINTER_BUTTON_COUNT> clicked{};
  std::array<bool, POINTER_BUTTON_COUNT> double_clicked{};
  std::array<bool, POINTER_BUTTON_COUNT> triple_clicked{};
  bool drag_started = false;
  bool dragged = false;
  bool drag_stopped = false;
  bool is_pointer_button_down_on = false;
  std::optional<Pos2> interact_pointer_pos;
  bool has_focus = false;
  bool gained_focus = false;
  bool lost_focus = false;
  bool changed = false;

  bool is_clicked() const { return clicked[0]; }
  bool secondary_clicked() const { return clicked[1]; }
  bool middle_clicked() const { return clicked[2]; }
  bool is_double_clicked() const { return double_clicked[0]; }
  bool is_triple_clicked() const { return triple_clicked[0]; }
  void mark_changed() { changed = true; }
  // drag_delta: how far the pointer moved this frame while dragging.
  Vec2 drag_delta() const;
  // union_with combines two responses of one widget (its parts).
  Response union_with(const Response& other) const;
  // on_hover_text and friends live in the containers of the toolkit.
  Response& highlight() { highlighted = true; return *this; }
  // widget_info records the widget for accessibility.
  // The label is copied only while accessibility nodes are collected.
  void widget_info(Role role, std::string_view label, std::optional<std::string> value = std::nullopt,
                   std::optional<bool> selected = std::nullopt) const;
  void numeric_info(Role role, std::string_view label, double value, double min, double max, double step) const;
  // on_hover_cursor sets the cursor while hovered.
  const Response& on_hover_cursor(CursorIcon icon) const;
};

// Painter: adds shapes to one layer, clipped.
class Painter {
 public:
  Painter(Context* ctx, LayerId layer, Rect clip) : ctx_(ctx), layer_(layer), clip_(clip) {}
  LayerId layer() const { return layer_; }
  Rect clip_rect() const { return clip_; }
  void set_clip_rect(Rect r) { clip_ = r; }
  Painter with_clip_rect(Rect r) const { return Painter(ctx_, layer_, clip_.intersect(r)); }
  void set_fade(float f) { fade_ = f; }
  void add(Shape shape) const;
  // The common kinds go straight into the layer's list: their bounds are
  // worked out without visiting the shape variant, and no whole shape is
  // moved on the way in.
  void add(RectShape shape) const;
  void add(CircleShape shape) const;
  void add(PathShape shape) const;
  void add(LineSegmentShape shape) const;
  void add(TextShape shape) const;
  // add_path: a path whose points are copied into the frame's own point
  // store (moved by `offset`, when given) instead of a list of the path's
  // own: nothing is allocated per path, and the path is dropped with the
  // frame's output without freeing anything. The same shape as
  // add(PathShape{points, closed, fill, stroke}).
  void add_path(std::span<const Pos2> points, bool closed, Color32 fill, Stroke stroke) const;
  void add_path(std::span<const Pos2> points, Vec2 offset, bool closed, Color32 fill, Stroke stroke) const;
  // add_placeholder reserves a place to set later (backgrounds of frames).
  std::size_t add_placeholder() const;
  void set(std::size_t index, Shape shape) const;

  void rect_filled(Rect r, CornerRadius radius, Color32 fill) const;
  void rect_stroke(Rect r, CornerRadius radius, Stroke stroke, StrokeKind kind = StrokeKind::Inside) const;
  void rect(Rect r, CornerRadius radius, Color32 fill, Stroke stroke, StrokeKind kind = StrokeKind::Inside) const;
  void circle_filled(Pos2 c, float radius, Color32 fill) const;
  void circle_stroke(Pos2 c, float radius, Stroke stroke) const;
  void line_segment(Pos2 a, Pos2 b, Stroke stroke) const;
  void hline(float x0, float x1, float y, Stroke stroke) const;
  void vline(float x, float y0, float y1, Stroke stroke) const;
  void galley(Pos2 pos, std::shared_ptr<const Galley> galley, Color32 fallback = {}) const;
  // text lays out and paints one line anchored by `align` at `pos`.
  Rect text(Pos2 pos, Align2 align, std::string text, const FontId& font, Color32 color) const;
  void image(TextureId texture, Rect r, Rect uv, Color32 tint) const;
  Context& ctx() const { return *ctx_; }

 private:
  Context* ctx_;
  LayerId layer_;
  Rect clip_;
  float fade_ = 1;
};

// ViewportBuilder: what an extra native window asks for.
struct ViewportBuilder {
  std::string title;
  Vec2 inner_size{960, 640};
};

// ViewportClass: how an extra window's content is shown: in a window of its
// own, or inside the main window when the platform cannot open one.
enum class ViewportClass : std::uint8_t { Immediate, Embedded };

class Context;

// ImmediateViewport: an extra window to draw now, handed to the shell.
struct ImmediateViewport {
  Id id;
  ViewportBuilder builder;
  Context* context = nullptr;  // the window's own context
  const std::function<void(Context&)>* ui = nullptr;
};

// RepaintInfo: handed to the repaint callback.
struct RepaintInfo {
  double delay = 0;  // seconds from now
  std::uint64_t pass = 0;
};

class ContextImpl;

class Context {
 public:
  Context();
  explicit Context(std::shared_ptr<ContextImpl> impl) : impl_(std::move(impl)) {}

  // run: one whole frame.
  FullOutput run(RawInput raw, const std::function<void(Context&)>& fn);
  void begin_frame(RawInput raw);
  FullOutput end_frame();

  // tessellate: the frame's shapes as meshes at `pixels_per_point`.
  std::vector<ClippedPrimitive> tessellate(const std::vector<ClippedShape>& shapes, float pixels_per_point);

  // Pass numbers: frames run so far; the current pass during a frame.
  std::uint64_t frame_nr() const;
  std::uint64_t cumulative_pass_nr() const { return frame_nr(); }

  // Repaints, from any thread.
  void request_repaint();
  void request_repaint_after(double seconds);
  void set_request_repaint_callback(std::function<void(RepaintInfo)> callback);
  // request_discard: this frame's output should not be shown; run another.
  void request_discard();
  bool will_discard() const;

  // Memory and options.
  Memory& memory();
  const Memory& memory() const;
  void set_memory(const Memory& m);
  Options& options() { return memory().options; }
  IdTypeMap& data() { return memory().data; }

  // Style.
  const Style& style() const;
  std::shared_ptr<const Style> style_ptr() const;
  void set_style(Style style);
  void set_visuals(Visuals v);

  // Fonts and text.
  void set_fonts(FontDefinitions definitions);
  Fonts& fonts();
  std::shared_ptr<const Galley> layout(std::string text, const FontId& font, Color32 color, float wrap_width);
  std::shared_ptr<const Galley> layout_job(LayoutJob job);

  // Textures.
  TextureHandle load_texture(std::string name, ColorImage image, TextureOptions options = {});
  std::shared_ptr<TextureManager> tex_manager();

  // Input of this frame.
  const InputState& input() const;
  InputState& input_mut();
  std::optional<Pos2> pointer_hover_pos() const;
  std::optional<Pos2> pointer_interact_pos() const;
  // consume_key: removes a press of `key` with these modifiers from this
  // frame's events; true when there was one.
  bool consume_key(Modifiers modifiers, Key key);

  Rect screen_rect() const;
  float pixels_per_point() const;
  float native_pixels_per_point() const;
  float zoom_factor() const;
  void set_zoom_factor(float zoom);

  // Interaction.
  Response interact(const Rect& clip_rect, LayerId layer, Id id, const Rect& rect, Sense sense, bool enabled);
  // read_response: the response a widget got last frame... not kept; use
  // interact. widget_rect: a widget's rectangle last frame.
  std::optional<Rect> widget_rect(Id id) const;
  // layer_of: the layer a widget was on last pass.
  std::optional<LayerId> layer_of(Id widget) const;
  // clickable_in: the enabled widgets of `layer` that take clicks and the
  // focus (a menu's rows, not its scroll bar), in Tab order: of last pass,
  // or (`this_pass`) those met so far in this one.
  std::vector<Id> clickable_in(LayerId layer, bool this_pass = false) const;
  // set_focus: the keyboard focus moved to `id` in this pass (the keys of
  // a menu moving through its rows); it gains the focus as of now.
  void set_focus(Id id);
  // layer_id_at: the topmost layer taking the pointer at `pos`; while a
  // modal window is up, a place beneath it answers the modal window's
  // layer (it lies over the whole screen for the pointer).
  std::optional<LayerId> layer_id_at(Pos2 pos) const;
  // beneath_modal: `layer` lies under the modal window up (the one
  // Memory::top_modal_layer names, while it is drawn): nothing drawn on it
  // takes the pointer, a click, a scroll or the keys, nor opens a popup,
  // whichever Ui or area drew it (its widgets are disabled). Layers of a
  // higher order, and those met for the first time in this pass (a popup
  // of the window opening), lie above it.
  bool beneath_modal(LayerId layer) const;
  // pointer_over: the pointer is over `rect` within `clip` and `layer` is
  // the layer it is on (nothing drawn above takes it, no modal window
  // lies over it): for widgets that read the pointer themselves.
  bool pointer_over(const Rect& clip, LayerId layer, const Rect& rect) const;
  bool is_being_dragged(Id id) const;
  Id dragged_id() const;
  void set_dragged_id(Id id);
  void stop_dragging();
  bool dragging_something_else(Id id) const;
  bool is_pointer_over_area() const;
  // wants_pointer_input / wants_keyboard_input: the toolkit uses them.
  bool wants_pointer_input() const;
  bool wants_keyboard_input() const;
  // access_action: the accessibility action asked of a widget this frame.
  std::optional<Event::Access> access_action(Id id) const;
  void push_access_node(AccessNode node);
  // Accessibility nodes are collected only while someone reads them (a
  // screen reader bridge, the test harness); otherwise widget_info costs
  // nothing, and callers may skip building their labels when
  // accessibility_wanted() is false. Off by default.
  void set_accessibility_wanted(bool on);
  bool accessibility_wanted() const;
  // An area laid out unseen (measured before it is placed, see Area) is
  // not where it will be drawn: while one is laid out, drawing_unseen()
  // is true and its widgets give readers of the frame (accessibility
  // nodes, a test's list of widgets) nothing. UnseenScope marks it.
  bool drawing_unseen() const;
  class UnseenScope {
   public:
    UnseenScope(Context& ctx, bool unseen);
    ~UnseenScope();
    UnseenScope(const UnseenScope&) = delete;
    UnseenScope& operator=(const UnseenScope&) = delete;

   private:
    Context* ctx_;
  };
  // Drawn texts are listed only while someone asks for them (the test
  // harness checking that texts fit): each text painted in a frame with
  // where it lies and the clip it was painted in. Off by default, and then
  // painting a text costs one test more. drawn_texts: the list of the last
  // whole frame.
  struct DrawnText {
    std::string text;  // the galley's text, whole (also when it was cut)
    Rect rect;         // where the galley lies on screen
    Rect clip;         // the clip it was painted in
    float room = std::numeric_limits<float>::infinity();  // the width it was laid out to
    std::size_t rows = 0;
    bool elided = false;  // cut, ending with the overflow mark
    std::size_t split = 0;  // rows ending inside a word with no hyphen
    // The rows that end inside a word with a hyphen: their first byte and
    // the byte after their last.
    std::vector<std::pair<std::size_t, std::size_t>> hyphens;
  };
  void set_texts_wanted(bool on);
  bool texts_wanted() const;
  const std::vector<DrawnText>& drawn_texts() const;

  // scroll_to_rect: asks the scroll area that holds `rect` (screen points,
  // this pass) to bring it into view from the next pass on; `align` none
  // scrolls as little as needed, else puts the rectangle's top (Min),
  // middle or bottom (Max) at the same place of the view.
  void scroll_to_rect(Rect rect, std::optional<Align> align = std::nullopt);
  struct ScrollTarget {
    Rect rect;
    std::optional<Align> align;
  };
  // take_scroll_target: the pending request when its rectangle lies in
  // `content` (a scroll area takes what its content asked for).
  std::optional<ScrollTarget> take_scroll_target(Rect content);

  // Layers.
  Painter layer_painter(LayerId layer);
  void move_to_top(LayerId layer);
  // set_layer_rect: where a layer takes the pointer (areas call it).
  void set_layer_rect(LayerId layer, Rect rect);
  std::vector<LayerId> layer_order() const;

  // Animations.
  float animate_bool(Id id, bool value, float duration = -1);
  float animate_value(Id id, float target, float duration = -1);

  // Platform output.
  void set_cursor_icon(CursorIcon icon);
  void copy_text(std::string text);
  void open_url(std::string url);
  void send_viewport_cmd(ViewportCommand cmd);
  PlatformOutput& platform_output();
  // set_ime: a text field asks for text input at this place.
  void set_ime(ImeOutput ime);

  // Graphics: add a shape to a layer directly.
  void add_shape(LayerId layer, Rect clip, Shape shape);
  std::size_t add_placeholder(LayerId layer);
  void set_shape(LayerId layer, std::size_t index, Rect clip, Shape shape);

  // show_viewport_immediate: an extra native window with its own input and
  // output, drawn during this pass by `fn` with the window's own context
  // (ids, memory and fonts of its own; textures shared with this context).
  // The window exists while it is shown each pass. Where the shell cannot
  // open windows, `fn` runs with this context and ViewportClass::Embedded.
  void show_viewport_immediate(Id id, ViewportBuilder builder, const std::function<void(Context&, ViewportClass)>& fn);
  // set_immediate_viewport_renderer: the shell's way of drawing extra
  // windows; it answers false when it cannot open one.
  void set_immediate_viewport_renderer(std::function<bool(ImmediateViewport&)> renderer);
  // close_requested: the user asked to close this context's window in this
  // pass (its close button or the system's close command).
  bool close_requested() const;

  bool operator==(const Context& o) const { return impl_ == o.impl_; }
  ContextImpl& impl() { return *impl_; }

 private:
  std::shared_ptr<ContextImpl> impl_;
};

}  // namespace gui
