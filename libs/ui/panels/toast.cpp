/*
 * Draws the application's passing message, with an optional button, and retires it when its time
 * is up. Each frame toast() reads app.state.toast, picks a look, lays out the button label and
 * then the text, sizes the box around both, places it clear of any dialog and paints it through
 * the fade. action_button() runs last and handles hover and click, which can prolong or remove the
 * same toast. The helpers before it hold no state and work only from their arguments.
 */
#include "ui/panels/toast.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "gui/containers.hpp"
#include "ui/app/app.hpp"
#include "ui/app/links.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/contrast.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels {
namespace {

// Indexed by the label number; toast_look checks against this table's size, so a label of 5 gets
// the unlabelled look.
constexpr std::array<std::array<int, 3>, 5> kLabelColours = {{
    {222, 72, 72}, {232, 196, 58}, {88, 176, 92}, {72, 130, 222}, {158, 100, 210}}};

}  // namespace

ToastLook toast_look(std::optional<std::uint8_t> label, gui::Color32 theme_text) {
  if (!label || *label >= kLabelColours.size()) {
    // The box is dark over any picture: a light theme's dark text would
    // vanish on it, so such a theme's toasts write in light text.
    const gui::Color32 fill = gui::Color32::from_rgba_premultiplied(0, 0, 0, 200);
    // White behind the translucent fill is the brightest the box can get, about grey 55, so light
    // text that reaches 4.5 here reads over darker pictures too.
    const gui::Color32 brightest = widgets::over(fill, gui::Color32::from_rgb(255, 255, 255));
    const gui::Color32 light = gui::Color32::from_rgb(242, 242, 242);
    return {fill, widgets::contrast_ratio(theme_text, brightest) >= 4.5 ? theme_text : light, gui::Stroke{}};
  }
  const auto& c = kLabelColours[*label];
  // The last 0.5 turns truncation into rounding: 222 gives 178.5 + 66.6 + 0.5 = 245.6, stored as
  // 245, and 255 still fits in a byte.
  auto mix = [](int v) { return static_cast<std::uint8_t>(0.7 * 255 + 0.3 * v + 0.5); };
  return {gui::Color32::from_rgb(mix(c[0]), mix(c[1]), mix(c[2])), gui::Color32::from_rgb(36, 24, 24), gui::Stroke{}};
}

ToastLook error_toast_look(gui::Color32 danger) {
  // The 235/255 factor premultiplies by the fill's alpha, so it must change with the 235 below:
  // 200 becomes 90, then 83.
  auto shade = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v * 0.45 * 235.0 / 255.0)); };
  return {gui::Color32::from_rgba_premultiplied(shade(danger.r), shade(danger.g), shade(danger.b), 235),
          gui::Color32::from_rgb(255, 240, 240), gui::Stroke{1.5f, danger}};
}

float toast_fade(double expires, double now) {
  // With 0.1 s left this gives 0.4; the clamp holds it at 1 earlier and at 0 past the end.
  return static_cast<float>(std::clamp((expires - now) * 4.0, 0.0, 1.0));
}

gui::Color32 toast_faded(gui::Color32 c, float f) {
  auto k = [f](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::clamp(std::floor(static_cast<float>(v) * f + 0.5f), 0.0f, 255.0f));
  };
  // Colours are premultiplied, so alpha and colour shrink together; scaling alpha alone would
  // leave the colour too bright for its coverage.
  return gui::Color32::from_rgba_premultiplied(k(c.r), k(c.g), k(c.b), k(c.a));
}

float toast_wrap(float view_width) { return std::clamp(view_width - 80.0f, 200.0f, 720.0f); }

gui::Rect toast_place(gui::Rect view, gui::Rect screen, gui::Vec2 size) {
  constexpr float kMargin = 8;
  float x = view.center().x;
  const float low = screen.min.x + kMargin + size.x / 2, high = screen.max.x - kMargin - size.x / 2;
  // std::clamp needs low <= high. A 290-point box in a 300-point window gives 153 and 147, so it
  // is centred on the window instead.
  if (low <= high) x = std::clamp(x, low, high);
  else x = screen.center().x;
  return gui::Rect::from_center_size(gui::pos2(x, view.max.y - 60), size);
}

gui::Rect toast_place_clear(gui::Rect view, gui::Rect screen, gui::Vec2 size, std::optional<gui::Rect> dialog) {
  constexpr float kMargin = 8;
  const gui::Rect placed = toast_place(view, screen, size);
  if (!dialog || !placed.intersects(*dialog)) return placed;
  const auto at_top = [&](float top) {
    return gui::Rect::from_min_size(gui::pos2(placed.min.x, top), size);
  };
  // In a window 600 high, a 40-point box under a dialog ending at 540 needs 588 of the 592 allowed
  // and stands at 548; with a dialog ending at 550 it must try above.
  if (dialog->max.y + kMargin + size.y <= screen.max.y - kMargin) return at_top(dialog->max.y + kMargin);
  if (dialog->min.y - kMargin - size.y >= screen.min.y + kMargin) return at_top(dialog->min.y - kMargin - size.y);
  // Beside the dialog (a wide, low window), at the box's own height kept
  // inside the window: right of it, else left of it.
  const float top = std::clamp(placed.min.y, screen.min.y + kMargin,
                               std::max(screen.min.y + kMargin, screen.max.y - kMargin - size.y));
  if (dialog->max.x + kMargin + size.x <= screen.max.x - kMargin)
    return gui::Rect::from_min_size(gui::pos2(dialog->max.x + kMargin, top), size);
  if (dialog->min.x - kMargin - size.x >= screen.min.x + kMargin)
    return gui::Rect::from_min_size(gui::pos2(dialog->min.x - kMargin - size.x, top), size);
  return at_top(screen.min.y + kMargin);
}

// The 40 is 20 points of padding on each side, which toast() and action_button() rely on when they
// place the text and the button. One 17-point line would give 39, so the minimum of 40 applies.
gui::Vec2 toast_box(gui::Vec2 text_size) { return gui::vec2(text_size.x + 40, std::max(text_size.y + 22, 40.0f)); }

namespace {

constexpr float kActionGap = 14;

// action_button: the toast's button (its label laid out, its rectangle
// right-aligned in `box`), drawn in the text's colour; a click shows its
// file or opens its dialog, and the toast stays while the pointer is on it.
void action_button(OmbrevalisApp& app, gui::Context& ctx, const gui::Painter& p, gui::Rect box,
                   const std::shared_ptr<const gui::Galley>& label, gui::Color32 colour) {
  // The label gets 8 points at each side and 4 above and below; toast() reserves the same 16 and
  // 8, so change them together.
  const gui::Vec2 size = label->size() + gui::vec2(16, 8);
  const gui::Rect button =
      gui::Rect::from_min_size(gui::pos2(box.max.x - 20 - size.x, box.center().y - size.y / 2), size);
  bool hovered = false, clicked = false;
  // The area only senses the pointer; the outline and label are painted below with the toast's own
  // painter, once the hover state is known.
  gui::Area(gui::Id("toast-action")).fixed_pos(button.min).order(gui::Order::Tooltip).show(ctx, [&](gui::Ui& ui) {
    const gui::Response r = ui.allocate_rect(button, gui::Sense::click());
    hovered = r.hovered;
    clicked = r.is_clicked();
  });
  p.rect_stroke(button, gui::CornerRadius::same(4), gui::Stroke{hovered ? 1.5f : 1.0f, colour});
  p.galley(button.center() - label->size() * 0.5f, label, colour);
  widgets::register_widget(ctx, "toast:action", button);
  state::Toast& toast = *app.state.toast;
  // One second ahead is more than the quarter-second fade, so a hovered toast stays fully opaque
  // and lingers up to a second after the pointer leaves.
  if (hovered) toast.until = std::max(toast.until, ctx.input().time + 1.0);
  if (!clicked || !toast.action) return;
  if (toast.action->opens) {
    if (!app.state.dialog) dialogs::open(app, std::move(*toast.action->opens));
    // This ends the life of `toast`, so nothing may use that reference afterwards.
    app.state.toast.reset();
    return;
  }
  // Copied so that the closure owns its path and does not depend on the toast still existing.
  const std::string file = toast.action->reveal;
  if (!app.services.reveal) return;
  if (auto shown = links::start_opener(app, "Show in Folder", [reveal = app.services.reveal, file] { return reveal(file); });
      !shown)
    app.toast_error(&ctx, shown.error());
}

}  // namespace

void toast(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.state.toast) return;
  const double now = ctx.input().time;
  state::Toast& t = *app.state.toast;
  // Its time runs from the first frame that draws it.
  if (!t.drawn && now > t.since) {
    // Both times move by the same wait, keeping the duration: since 10, until 14, first seen at 12
    // becomes since 12, until 16. This repeats each frame until the toast is drawn, so it cannot
    // expire while waiting for a view.
    t.until += now - t.since;
    t.since = now;
  }
  if (now > t.until) {
    app.state.toast.reset();
    return;
  }
  // Keeps frames coming without user input, so that the fade advances and the expiry check above
  // runs.
  ctx.request_repaint_after(0.03);
  if (!app.main_view_rect) return;
  t.drawn = true;
  const gui::Rect view = *app.main_view_rect;
  const theme::Tokens tokens = theme::Tokens::get_or_charcoal(ctx);
  const float f = toast_fade(t.until, now);
  const ToastLook look =
      t.kind == state::ToastKind::error ? error_toast_look(tokens.danger) : toast_look(t.label, tokens.text_strong);
  // Centred on the window and kept inside it: the text wraps to what the
  // window leaves beside the action's button.
  const gui::Rect window = ctx.screen_rect();
  std::shared_ptr<const gui::Galley> action;
  float wrap = toast_wrap(window.width());
  if (t.action) {
    // The label is laid out first, in at most half the width, because the text's wrap depends on
    // how wide it turns out.
    action = widgets::one_line(ctx, i18n::tr(t.action->label), theme::Tokens::semibold(13), toast_faded(look.text, f),
                               std::max(wrap / 2, 1.0f));
    // A wrap of 400 with a 90-point label leaves 400 - (14 + 90 + 16) = 280 for the text.
    wrap = std::max(wrap - (kActionGap + action->size().x + 16), 40.0f);
  }
  const auto galley = ctx.layout(t.text, gui::FontId::proportional(14), toast_faded(look.text, f), wrap);
  gui::Vec2 size = toast_box(galley->size());
  // Text and button share one row: widths add up with the gap, while the taller of the two sets
  // the height.
  if (action) size = toast_box(gui::vec2(galley->size().x + kActionGap + action->size().x + 16,
                                         std::max(galley->size().y, action->size().y + 8)));
  // Clear of an open dialog, and drawn above it: a dialog's refusal is
  // read where its user looks, whatever the dialog's size.
  const gui::Rect box =
      toast_place_clear(gui::Rect(gui::pos2(window.min.x, view.min.y), gui::pos2(window.max.x, view.max.y)), window,
                        size, app.dialog_rect);
  const gui::Painter p = ctx.layer_painter(gui::LayerId{gui::Order::Tooltip, gui::Id("toast")});
  p.rect_filled(box, gui::CornerRadius::same(6), toast_faded(look.fill, f));
  if (look.outline.width > 0)
    p.rect(box, gui::CornerRadius::same(6), gui::Color32{}, gui::Stroke{look.outline.width, toast_faded(look.outline.color, f)});
  // Beside a button the text starts at the left padding, as the button is aligned to the right;
  // alone it is centred.
  const gui::Pos2 text_at = action ? gui::pos2(box.min.x + 20, box.center().y - galley->size().y / 2)
                                   : box.center() - galley->size() * 0.5f;
  if (!t.text.empty()) p.galley(text_at, galley, toast_faded(look.text, f));
  widgets::register_widget(ctx, "toast", box);
  // Kept last because a click may reset the toast, which would leave `t` dangling.
  if (action) action_button(app, ctx, p, box, action, toast_faded(look.text, f));
}

}  // namespace ui::panels
