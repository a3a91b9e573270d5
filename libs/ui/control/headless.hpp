// The off-screen view: the whole user interface run once more in a private
// toolkit context without a window and painted by the software painter,
// for screenshots that must not depend on the window; and the size checks
// shared with window resizing.
//
//   headless::HeadlessView view;
//   view.run(view.raw_input(1280, 800, 2.0f, t), [&](gui::Context& c) { ... });
//   gui::ColorImage image = view.paint({});
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gui/context.hpp"
#include "gui/softpaint.hpp"

namespace ui {
// softpaint: the toolkit's software painter, which off-screen pictures use.
namespace softpaint = gui::softpaint;
}  // namespace ui

namespace ui::headless {

inline constexpr std::uint32_t kMaxSide = 16384;
inline constexpr std::uint64_t kMaxPixels = 64'000'000;

// native_viewport_pixels: the pixel size of width × height points at
// `scale` pixels per point (rounded, halves away from zero), within
// 1…16384 per side and 64,000,000 in all.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> native_viewport_pixels(float width, float height,
                                                                                          float scale);
// kLeastWidth, kLeastHeight: the window's least inner size (points), the
// narrowest and lowest window the bars and panels lay out (the bottom
// bar's narrow row, the settings window's stacked cards); the window
// system keeps the window at least this large.
inline constexpr int kLeastWidth = 340;
inline constexpr int kLeastHeight = 560;

// resized_viewport: the inner window size (points) that gives the user
// interface width × height points at `zoom`, checked at the native scale;
// a size below the window's least is refused, naming the least.
std::expected<gui::Vec2, std::string> resized_viewport(float width, float height, float native_scale, float zoom);

class HeadlessView {
 public:
  HeadlessView();

  // raw_input: one frame's input for a window of width × height points at
  // `native_ppp` (a size that fails the checks becomes 1600 × 1000 at 1).
  gui::RawInput raw_input(float width, float height, float native_ppp, double time) const;
  // run: one frame with `fn`; returns the main viewport's commands.
  std::vector<gui::ViewportCommand> run(gui::RawInput input, const std::function<void(gui::Context&)>& fn);
  // paint: the last frame; textures from the view's own store, then
  // `extra`. An empty image when the size is unusable.
  gui::ColorImage paint(const gui::softpaint::TextureMap& extra);

  gui::Context& context() { return ctx_; }
  std::pair<std::uint32_t, std::uint32_t> pixel_size() const { return {width_, height_}; }
  std::uint64_t frames() const { return frames_; }
  float pixels_per_point() const { return ppp_; }
  const std::string& clipboard() const { return clipboard_; }

 private:
  gui::softpaint::TextureStore store_;
  std::vector<gui::ClippedShape> shapes_;
  std::string clipboard_;
  std::vector<gui::Event> queued_;
  gui::Context ctx_;
  std::uint32_t width_ = 1600, height_ = 1000;
  std::uint64_t frames_ = 0;
  float ppp_ = 1.0f;
};

}  // namespace ui::headless
