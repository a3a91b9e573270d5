// The input methods of the control channel: they queue synthetic toolkit
// events, which the raw-input hook feeds into the following frames one
// pointer step per frame.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <vector>

#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/control/control.hpp"
#include "ui/control/params.hpp"

namespace ui::control {

using params::coord;
using params::count;
using params::text;

gui::Modifiers modifiers(const json::Value& args) {
  // As the window shell reports them here: Control is also the command
  // modifier.
  const bool cmd = params::flag(args, "cmd");
  // `{"ctrl": true}` sets both the second and the last field, `{"cmd": true}` the last two. The
  // values are positional, so their order has to follow the toolkit's struct.
  const bool ctrl = params::flag(args, "ctrl");
  return gui::Modifiers{params::flag(args, "alt"), ctrl, params::flag(args, "shift"), cmd, cmd || ctrl};
}

void push_drag(OmbrevalisApp& app, std::size_t steps, gui::Modifiers mods, gui::Pos2 from, gui::Pos2 to) {
  app.injected.push_drag(steps, mods, from, to);
}

std::optional<gui::Key> key_from_text(std::string_view name) {
  // The toolkit's own names come first and in the caller's spelling; the aliases serve what it
  // does not know, in any letter case, so "ESC" becomes "esc" and gives Escape.
  if (auto k = gui::key_from_name(name)) return k;
  std::string lower(name);
  // The parameter is an unsigned char because tolower is undefined for negative values, which
  // bytes of non-ASCII text can be in a plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The size has to equal the number of rows. A larger one would leave rows with an empty name,
  // and an empty key text would then match them.
  static constexpr std::array<std::pair<std::string_view, gui::Key>, 18> kAliases = {{
      {"down", gui::Key::ArrowDown},     {"left", gui::Key::ArrowLeft},   {"right", gui::Key::ArrowRight},
      {"up", gui::Key::ArrowUp},         {"esc", gui::Key::Escape},       {"escape", gui::Key::Escape},
      {"tab", gui::Key::Tab},            {"backspace", gui::Key::Backspace}, {"delete", gui::Key::Backspace},
      {"enter", gui::Key::Enter},        {"return", gui::Key::Enter},     {"space", gui::Key::Space},
      {"\\", gui::Key::Backslash},       {"backslash", gui::Key::Backslash}, {"/", gui::Key::Slash},
      {"slash", gui::Key::Slash},        {"[", gui::Key::OpenBracket},    {"]", gui::Key::CloseBracket},
  }};
  for (const auto& [alias, key] : kAliases) {
    if (alias == lower) return key;
  }
  return std::nullopt;
}

namespace {

// native: a point of the window's layout (what ui.widgets, ui.inspect and
// the screenshots measure) as the window system reports a pointer there:
// the toolkit divides what it is given by the UI scale.
gui::Pos2 native(const gui::Context& ctx, gui::Pos2 p) {
  // At zoom 1.25 the layout point (100, 40) is sent as (125, 50), which the toolkit divides back
  // to (100, 40).
  const float zoom = ctx.zoom_factor();
  return gui::pos2(p.x * zoom, p.y * zoom);
}

gui::PointerButton button_of(const json::Value& args) {
  // A missing or unknown name counts as the primary button and gives no error.
  const std::string* b = text(args, "button");
  return b && *b == "right" ? gui::PointerButton::Secondary : gui::PointerButton::Primary;
}

json::Value widget_input(OmbrevalisApp& app, const gui::Context& ctx, std::string_view method, const json::Value& args) {
  const std::string* id = text(args, "id");
  if (!id) return err("missing `id`");
  const auto& reg = app.widget_registry;
  // Searched from the end, so when an id was registered more than once the last entry is used.
  auto hit = std::find_if(reg.rbegin(), reg.rend(), [&](const auto& e) { return e.first == *id; });
  if (hit == reg.rend()) return err("no widget `" + *id + "` on screen (see ui.widgets)");
  const gui::Rect r = hit->second;
  const gui::Modifiers mods = modifiers(args);
  // Fractions of the widget's rectangle, its centre by default: a widget starting at x 200 and 80
  // wide, with `fx` 0.25, is pressed at x 220. They are not clamped here, so values outside 0 to 1
  // land beside the widget.
  const float fx = coord(args, "fx", 0.5f), fy = coord(args, "fy", 0.5f);
  const gui::Pos2 point = gui::pos2(r.min.x + r.width() * fx, r.min.y + r.height() * fy);
  // A widget is on screen where the point pressed lies in the window: one
  // laid out past its edge (a bar cut by a narrow window, a row below a
  // list's end) takes no click there.
  if (!ctx.screen_rect().contains(point))
  {
    const auto n = [](float v) { return std::to_string(static_cast<long>(std::lround(v))); };
    const gui::Rect w = ctx.screen_rect();
    return err("widget `" + *id + "` lies outside the window (" + n(w.width()) + " × " + n(w.height()) + ") at x " +
               n(r.min.x) + "–" + n(r.max.x) + ", y " + n(r.min.y) + "–" + n(r.max.y) +
               ": scroll it into view or widen the window");
  }
  // Converted after the window check, because the screen rectangle and the widget's are both in
  // layout points.
  const gui::Pos2 at = native(ctx, point);
  if (method == "ui.hoverWidget") {
    app.injected.push_move(at);
  } else if (method == "ui.clickWidget") {
    app.injected.push_click(at, button_of(args), mods, count(args, "count").value_or(1));
  } else {
    // Each axis is resolved separately: an absolute `toX` wins over the offset `dx`, and with
    // neither the drag keeps its starting x. The end point is not checked against the window, so a
    // drag may leave it.
    const float tx = params::number(args, "toX") ? coord(args, "toX", 0) : point.x + coord(args, "dx", 0);
    const float ty = params::number(args, "toY") ? coord(args, "toY", 0) : point.y + coord(args, "dy", 0);
    push_drag(app, count(args, "steps").value_or(10), mods, at, native(ctx, gui::pos2(tx, ty)));
  }
  // The reply gives the widget's whole rectangle in layout points, not the native point that was
  // pressed.
  return ok(json::Value(json::Object{{"rect", rect_json(r)}}));
}

json::Value pointer(OmbrevalisApp& app, const gui::Context& ctx, const json::Value& args) {
  // The events are placed relative to the image's rectangle, so without one there is nothing to
  // measure from.
  if (!app.image_rect) return err("no image on screen (switch to Detail view)");
  const json::Value* events = args.find("events");
  if (!events || !events->is_array()) return err("missing `events`");
  const gui::Rect r = *app.image_rect;
  const gui::Modifiers mods = modifiers(args);
  for (const auto& e : events->as_array()) {
    // An element that is not an object is read as an empty one, which amounts to a move to the
    // image's centre.
    const json::Value& el = e.is_object() ? e : json::Value::object();
    const gui::Pos2 at = native(
        ctx, gui::pos2(r.min.x + r.width() * coord(el, "x", 0.5f), r.min.y + r.height() * coord(el, "y", 0.5f)));
    const std::string* kind = text(el, "kind");
    if (kind && *kind == "down") {
      // The move goes first, so the pointer has arrived before the button goes down. The release
      // below queues no move of its own and carries its position in the event.
      app.injected.push_move(at);
      app.injected.push(gui::Event::PointerButton{at, gui::PointerButton::Primary, true, mods});
    } else if (kind && *kind == "up") {
      app.injected.push(gui::Event::PointerButton{at, gui::PointerButton::Primary, false, mods});
    } else {
      app.injected.push_move(at);
    }
  }
  // Counts the caller's elements, not the queued toolkit events: a "down" is one here and two in
  // the queue.
  return ok(json::Value(json::Object{{"events", json::Value(events->as_array().size())}}));
}

json::Value clipboard(OmbrevalisApp& app, gui::Context& ctx, const json::Value& args) {
  // Refused up front, since without a focused field the event would have no text to act on. Either
  // the toolkit's or the app's own keyboard flag is enough.
  if (!ctx.wants_keyboard_input() && !app.wants_keyboard) {
    return err("ui.clipboard: no text field has the focus (click one first)");
  }
  const std::string* action = text(args, "action");
  if (action && *action == "cut") {
    app.injected.push(gui::Event::Cut{});
  } else if (action && *action == "copy") {
    app.injected.push(gui::Event::Copy{});
  } else if (action && *action == "paste") {
    // Given text is pasted as it is, without going through the system clipboard. Without `text`
    // the window is asked for a paste.
    if (const std::string* t = text(args, "text")) {
      app.injected.push(gui::Event::Paste{*t});
    } else {
      ctx.send_viewport_cmd(gui::ViewportCommand{gui::ViewportCommand::RequestPaste{}});
    }
  } else {
    return err("ui.clipboard: `action` is cut, copy or paste");
  }
  return ok(json::Value());
}

std::optional<json::Value> queue_input(OmbrevalisApp& app, gui::Context& ctx, std::string_view method,
                                       const json::Value& args) {
  // Worked out for whichever method comes in; those without a position simply do not use it.
  const gui::Pos2 at = native(ctx, gui::pos2(coord(args, "x", 0), coord(args, "y", 0)));
  if (method == "ui.move") {
    app.injected.push_move(at);
  } else if (method == "ui.click") {
    app.injected.push_click(at, button_of(args), modifiers(args), count(args, "count").value_or(1));
  } else if (method == "ui.drag") {
    push_drag(app, count(args, "steps").value_or(10), modifiers(args), at,
              native(ctx, gui::pos2(coord(args, "toX", 0), coord(args, "toY", 0))));
  } else if (method == "ui.scroll") {
    // A trackpad scrolls by points, a mouse wheel by lines (notches).
    gui::MouseWheelUnit unit = gui::MouseWheelUnit::Point;
    if (const std::string* u = text(args, "unit")) {
      if (*u == "line") unit = gui::MouseWheelUnit::Line;
      else if (*u == "page") unit = gui::MouseWheelUnit::Page;
      else if (*u != "point") return err("ui.scroll: `unit` is point, line or page");
    }
    // At the given place: the pointer moves there first.
    if (params::number(args, "x") || params::number(args, "y")) app.injected.push_move(at);
    // Missing `dx` and `dy` count as 0. Without `x` and `y` no move is queued, so the wheel acts
    // where the pointer already is.
    app.injected.push(gui::Event::MouseWheel{unit, gui::vec2(coord(args, "dx", 0), coord(args, "dy", 0)),
                                             modifiers(args), gui::TouchPhase::Move});
  } else if (method == "ui.key") {
    const std::string* name = text(args, "key");
    const auto key = name ? key_from_text(*name) : std::nullopt;
    if (!key) return err("unknown or missing `key`");
    const gui::Modifiers mods = modifiers(args);
    // "phase": "down" or "up" sends only the press or the release, so that
    // a key can be held across frames.
    const std::string* phase = text(args, "phase");
    // Checked before anything is queued, so a misspelt phase cannot leave a key half pressed.
    if (phase && *phase != "down" && *phase != "up") return err("ui.key: `phase` is down or up");
    // Without a phase both events are queued, the press before the release.
    if (!phase || *phase == "down") app.injected.push(gui::Event::Key{*key, std::nullopt, true, false, mods});
    if (!phase || *phase == "up") app.injected.push(gui::Event::Key{*key, std::nullopt, false, false, mods});
  } else if (method == "ui.text") {
    const std::string* t = text(args, "text");
    // A missing `text` queues an empty text event and is not an error.
    app.injected.push(gui::Event::Text{t ? *t : std::string()});
  } else if (method == "ui.clipboard") {
    json::Value r = clipboard(app, ctx, args);
    // Errors go back as they are; success falls through to the common reply at the end.
    if (r.find("error")) return r;
  } else if (method == "ui.drop") {
    const json::Value* paths = args.find("paths");
    if (!paths || !paths->is_array() || paths->as_array().empty()) return err("ui.drop: `paths` is a list of paths");
    // Collected first and queued once the whole list has passed, so a bad last entry does not
    // leave the earlier files queued.
    std::vector<gui::DroppedFile> files;
    for (const auto& p : paths->as_array()) {
      if (!p.is_string() || p.as_string().empty()) return err("ui.drop: `paths` is a list of paths");
      const std::filesystem::path path(p.as_string());
      files.push_back(gui::DroppedFile{path, path.filename().string()});
    }
    for (auto& f : files) app.injected_drops.push_back(std::move(f));
  } else if (method == "ui.zoom") {
    // The test is made on the narrowed value: 1e-60 is positive as a double but becomes 0 as a
    // float and is refused.
    const auto f = params::number(args, "factor");
    const float factor = f ? static_cast<float>(*f) : 0.0f;
    if (!f || !std::isfinite(factor) || !(factor > 0)) {
      return err("ui.zoom: factor must be a finite positive number (1 = unchanged)");
    }
    app.injected.push(gui::Event::Zoom{factor});
  } else {
    // Tells the caller that the method is not an input method, which is different from an error
    // reply.
    return std::nullopt;
  }
  return ok(json::Value());
}

}  // namespace

std::optional<json::Value> handle_input(OmbrevalisApp& app, gui::Context& ctx, std::string_view method,
                                        const json::Value& args) {
  std::optional<json::Value> reply;
  if (method == "ui.hoverWidget" || method == "ui.clickWidget" || method == "ui.dragWidget") {
    reply = widget_input(app, ctx, method, args);
  } else if (method == "ui.pointer") {
    reply = pointer(app, ctx, args);
  } else {
    reply = queue_input(app, ctx, method, args);
  }
  // Queued events are consumed by the raw-input hook, which needs a frame to run; an idle window
  // might not draw one by itself. Errors and unknown methods ask for none.
  if (reply && !reply->find("error")) ctx.request_repaint();
  return reply;
}

}  // namespace ui::control

namespace ui {

void OmbrevalisApp::raw_input_hook(gui::RawInput& raw) {
  injected.feed(raw);
  // Dropped files are all handed over in a single frame, unlike pointer steps. The list is cleared
  // afterwards because its moved-from entries would otherwise be delivered again.
  for (auto& d : injected_drops) raw.dropped_files.push_back(std::move(d));
  injected_drops.clear();
}

}  // namespace ui
