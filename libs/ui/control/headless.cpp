/*
 * Runs interface frames in a private toolkit context and paints the latest one in software, and
 * checks viewport sizes for that and for window resizing. A frame's input comes from `raw_input`,
 * `run` lays it out and keeps its shapes, textures and scale, and `paint` turns these into an
 * image, so `run` has to come before `paint`. Clipboard requests made in one frame come back as
 * events in the next.
 */
#include "ui/control/headless.hpp"

#include <cmath>

#include "engine/exporting/fonts.hpp"
#include "ui/widgets/theme.hpp"

namespace ui::headless {

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> native_viewport_pixels(float width, float height,
                                                                                          float scale) {
  // NaN, infinities, zero and negative values are refused before any arithmetic.
  const auto usable = [](float v) { return std::isfinite(v) && v > 0; };
  if (!usable(width) || !usable(height) || !usable(scale)) {
    return std::unexpected(std::string("viewport dimensions and scale must be finite and positive"));
  }
  std::uint32_t px[2] = {0, 0};
  const float sides[2] = {width, height};
  for (int i = 0; i < 2; ++i) {
    // 333 points at scale 1.5 are 499.5, which becomes 500 pixels.
    const double v = std::round(static_cast<double>(sides[i] * scale));  // halves away from zero
    // Two finite factors can still multiply to infinity. This check refuses that before the cast
    // below, which is undefined for values outside the integer's range.
    if (!(v >= 1 && v <= kMaxSide)) {
      return std::unexpected("scaled viewport edges must be between 1 and " + std::to_string(kMaxSide) + " pixels");
    }
    px[i] = static_cast<std::uint32_t>(v);
  }
  // Both sides can pass while the area does not: 10000 × 8000 is 80,000,000 pixels.
  if (std::uint64_t{px[0]} * px[1] > kMaxPixels) {
    return std::unexpected("scaled viewport exceeds " + std::to_string(kMaxPixels) + " pixels");
  }
  return std::pair{px[0], px[1]};
}

std::expected<gui::Vec2, std::string> resized_viewport(float width, float height, float native_scale, float zoom) {
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 || !std::isfinite(zoom) ||
      !(zoom > 0)) {
    return std::unexpected(std::string("resize dimensions must be at least one finite logical point with a positive zoom"));
  }
  // At zoom 1.5, 300 × 400 points need a 450 × 600 window and pass. 200 × 400 gives a width of
  // 300, below 340, and the message names 227 × 374. The 0.01 allowances keep float rounding from
  // refusing an exact minimum or naming one point too many.
  const gui::Vec2 inner = gui::vec2(width * zoom, height * zoom);
  if (inner.x < kLeastWidth - 0.01f || inner.y < kLeastHeight - 0.01f) {
    // In the caller's points: the least inner size at `zoom`.
    const auto least = [&](int side) { return std::to_string(static_cast<int>(std::ceil(side / zoom - 0.01f))); };
    return std::unexpected("the window is at least " + least(kLeastWidth) + " \u00d7 " + least(kLeastHeight) +
                           " points");
  }
  // `inner` already contains the zoom, so the native scale alone is applied here.
  if (auto px = native_viewport_pixels(inner.x, inner.y, native_scale); !px) return std::unexpected(px.error());
  return inner;
}

HeadlessView::HeadlessView() {
  ctx_.set_fonts(theme::font_definitions_with_chinese(engine::fonts::quolm_fonts(), std::nullopt));
  theme::apply_kind(ctx_, theme::ThemeKind::Charcoal);
}

gui::RawInput HeadlessView::raw_input(float width, float height, float native_ppp, double time) const {
  if (!native_viewport_pixels(width, height, native_ppp)) {
    width = 1600;
    height = 1000;
    native_ppp = 1.0f;
  }
  gui::RawInput raw;
  const gui::Rect screen(gui::pos2(0, 0), gui::pos2(width, height));
  raw.screen_rect = screen;
  raw.viewport.native_pixels_per_point = native_ppp;
  raw.viewport.inner_rect = screen;
  raw.viewport.outer_rect = screen;
  raw.viewport.focused = true;
  raw.max_texture_side = kMaxSide;
  raw.time = time;
  raw.predicted_dt = 1.0f / 60.0f;
  raw.focused = true;
  return raw;
}

std::vector<gui::ViewportCommand> HeadlessView::run(gui::RawInput input,
                                                    const std::function<void(gui::Context&)>& fn) {
  if (input.screen_rect) {
    // The pixel size is taken before the division by the zoom, which changes the layout and not
    // the picture. 1280 × 800 at scale 2 and zoom 1.25 stays 2560 × 1600 pixels but is laid out as
    // 1024 × 640 points.
    const float scale = input.viewport.native_pixels_per_point.value_or(1.0f);
    const gui::Rect r = *input.screen_rect;
    if (auto px = native_viewport_pixels(r.width(), r.height(), scale)) {
      std::tie(width_, height_) = *px;
    } else {
      // The frame still runs; the zero size makes `paint` return an empty image.
      width_ = height_ = 0;
    }
    const float zoom = ctx_.zoom_factor();
    if (zoom > 0 && std::isfinite(zoom)) {
      const auto shrink = [zoom](gui::Rect x) {
        return gui::Rect(gui::pos2(x.min.x / zoom, x.min.y / zoom), gui::pos2(x.max.x / zoom, x.max.y / zoom));
      };
      input.screen_rect = shrink(r);
      if (input.viewport.inner_rect) input.viewport.inner_rect = shrink(*input.viewport.inner_rect);
      if (input.viewport.outer_rect) input.viewport.outer_rect = shrink(*input.viewport.outer_rect);
    }
  }
  // Last frame's clipboard events follow the caller's own. The queue is emptied before the frame,
  // so requests made during it wait for the next one.
  for (auto& e : queued_) input.events.push_back(std::move(e));
  queued_.clear();
  gui::FullOutput out = ctx_.run(std::move(input), fn);
  ++frames_;
  // Applied on each run, painted or not, because a delta holds changes alone and a skipped one
  // would be missing later.
  store_.apply(out.textures_delta);
  shapes_ = std::move(out.shapes);
  ppp_ = out.pixels_per_point;
  // Stored before the commands are read, so a paste requested in the same frame gets the new text.
  // A frame that copies nothing keeps the old one.
  if (!out.platform_output.copied_text.empty()) clipboard_ = out.platform_output.copied_text;
  for (const auto& cmd : out.viewport_commands) {
    if (cmd.get<gui::ViewportCommand::RequestCut>()) queued_.emplace_back(gui::Event::Cut{});
    if (cmd.get<gui::ViewportCommand::RequestCopy>()) queued_.emplace_back(gui::Event::Copy{});
    if (cmd.get<gui::ViewportCommand::RequestPaste>() && !clipboard_.empty()) {
      queued_.emplace_back(gui::Event::Paste{clipboard_});
    }
  }
  return std::move(out.viewport_commands);
}

gui::ColorImage HeadlessView::paint(const gui::softpaint::TextureMap& extra) {
  // The size is already in pixels, hence the scale of 1 in this check.
  if (width_ == 0 || height_ == 0 || !native_viewport_pixels(static_cast<float>(width_), static_cast<float>(height_), 1.0f) ||
      !(ppp_ > 0) || !std::isfinite(ppp_)) {
    return gui::ColorImage{};
  }
  auto prims = ctx_.tessellate(shapes_, ppp_);
  const gui::softpaint::Layered textures(store_.textures(), extra);
  return gui::softpaint::paint(prims, textures, width_, height_, ppp_, gui::Color32::from_rgb(12, 12, 12));
}

}  // namespace ui::headless
