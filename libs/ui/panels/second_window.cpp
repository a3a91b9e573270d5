/*
 * Draws the active photo, centred and scaled to fit on black, in each frame in which the state
 * flag is on. Either the separate viewport or the window inside the main one ends up in body, so
 * both show the same content. There a render job is sized to the area and queued unless its result
 * is already held or a request is pending, and then the best texture at hand is painted. Nothing
 * waits for the render: another texture of the same photo stands in until a later frame finds the
 * new one.
 */
#include "ui/panels/second_window.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "gui/containers.hpp"
#include "ui/app/app.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::second {
namespace {

constexpr std::uint32_t kPriority = 95;

// Points to whole pixels, rounded down: 960 points at 1.5 pixels per point give 1440, and 20
// points at 1.5 are raised from 30 to 64. std::clamp needs cap to be at least 64, which render_box
// sees to.
std::uint64_t side(float points, float ppp, std::uint64_t cap) {
  const double px = std::floor(static_cast<double>(points) * ppp);
  return static_cast<std::uint64_t>(std::clamp(px, 64.0, static_cast<double>(cap)));
}

constexpr std::string_view kTitle = "Kessimbra Veloro \u2014 Second Window";
constexpr const char* kWindowId = "ombrevalis-second-window";

void floating(OmbrevalisApp& app, gui::Context& ctx, bool& open);

}  // namespace

std::pair<std::uint64_t, std::uint64_t> render_box(float w, float h, float ppp, std::size_t max_texture_side) {
  // A reported limit below 64, zero included, is raised to 64 so that side never clamps with its
  // bounds reversed; 16384 comes down to 4096.
  const std::uint64_t cap = std::clamp<std::uint64_t>(max_texture_side, 64, 4096);
  return {side(w, ppp, cap), side(h, ppp, cap)};
}

std::optional<render::Slot> shown_slot(const render::Renderer& renderer, render::PhotoId photo) {
  for (const render::Slot& slot :
       {render::Slot::second(), render::Slot::main(), render::Slot::thumb(photo), render::Slot::thumb_quick(photo)}) {
    const auto it = renderer.textures.find(slot);
    // The second and main slots aren't named by photo and may still hold the one shown before, so
    // the photo is compared too. A width of zero would make body divide by zero.
    if (it != renderer.textures.end() && it->second.photo == photo && it->second.width > 0) return slot;
  }
  return std::nullopt;
}

void body(OmbrevalisApp& app, gui::Ui& ui) {
  gui::Context& ctx = ui.ctx();
  const gui::Rect area = ui.available_rect_before_wrap();
  widgets::register_widget(ctx, "view:secondWindow", area);
  (void)ui.allocate_rect(area, gui::Sense::hover());
  const gui::Painter p = ui.painter();
  p.rect_filled(area, gui::CornerRadius{}, gui::Color32::from_rgb(0, 0, 0));
  const auto active = app.session.active();
  // An active id whose photo the catalog doesn't have gets the same message as no selection.
  if (!active || !app.session.catalog.photo(*active)) {
    p.text(area.center(), gui::Align2::center_center(), std::string(i18n::tr("No photo selected")),
           gui::FontId::proportional(14), gui::Color32::from_rgb(160, 160, 160));
    return;
  }
  render::Renderer& r = app.renderer;
  const auto [w, h] = render_box(area.width(), area.height(), ctx.pixels_per_point(), ctx.input().max_texture_side);
  if (auto job = app.session.loupe_job(*active, w, h, true)) {
    engine::media::RenderJob shown = std::move(*job).with_display(r.display);
    const render::Slot slot = render::Slot::second();
    const auto tex = r.textures.find(slot);
    const bool current = tex != r.textures.end() && tex->second.key == shown.job_key;
    // One request at a time: without the pending test each frame would queue the job again until
    // its texture arrived. A resize or a new photo meanwhile is picked up by a later frame, once
    // the slot is free and the keys still differ.
    if (!current && !r.pending.contains(slot)) r.request(slot, std::move(shown), kPriority);
  }
  const auto slot = shown_slot(r, *active);
  if (!slot) return;
  const render::Tex& t = r.textures.at(*slot);
  const float tw = static_cast<float>(t.width), th = static_cast<float>(t.height);
  // The smaller ratio makes both sides fit: a 1500 × 2000 texture in a 960 × 640 area gives
  // min(0.64, 0.32), so it is painted 480 × 640. Small textures are enlarged, as the factor may
  // exceed 1.
  const float k = std::min(area.width() / tw, area.height() / th);
  const gui::Rect at = gui::Rect::from_center_size(area.center(), gui::vec2(tw * k, th * k));
  p.image(t.handle.id(), at, gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)), gui::Color32::from_rgb(255, 255, 255));
}

void show(OmbrevalisApp& app, gui::Context& ctx) {
  if (!app.state.secondWindow) return;
  bool open = true;
  const gui::ViewportBuilder window{std::string(kTitle), gui::vec2(960, 640)};
  // The callback sets open by reference and the flag is read from it after the call, so it has to
  // run before the call returns.
  ctx.show_viewport_immediate(gui::Id(kWindowId), window, [&](gui::Context& own, gui::ViewportClass kind) {
    if (kind == gui::ViewportClass::Embedded) {
      floating(app, ctx, open);
      return;
    }
    // A window of its own: the whole of it black, the photo in it; its
    // widgets join the main window's list for automation.
    gui::central_panel(own, [&](gui::Ui& ui) { body(app, ui); }, gui::Color32::from_rgb(0, 0, 0));
    for (auto& [name, rect] : widgets::take_registry(own)) widgets::register_widget(ctx, std::move(name), rect);
    if (own.close_requested()) open = false;
  });
  if (!open) app.state.secondWindow = false;
}

namespace {

// floating: where no second window can be opened, the same content in a
// window inside the main one: half the main window at most, up to the
// 960 × 640 of a window of its own.
void floating(OmbrevalisApp& app, gui::Context& ctx, bool& open) {
  gui::window(ctx, std::string(kTitle), &open, [&](gui::Ui& ui) {
    const gui::Rect screen = ctx.screen_rect();
    // A 1600 × 1000 main window gives 800 × 500; one of 2560 × 1600 reaches the 960 × 640 limit.
    const gui::Vec2 size(std::min(960.0f, screen.width() * 0.5f), std::min(640.0f, screen.height() * 0.5f));
    gui::Ui inner = ui.child_ui(gui::Rect::from_min_size(ui.cursor(), size), gui::Layout::top_down());
    body(app, inner);
    ui.advance_cursor_after_rect(inner.max_rect());
  });
}

}  // namespace

}  // namespace ui::panels::second
