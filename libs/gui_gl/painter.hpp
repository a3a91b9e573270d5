// gui_gl: paints the toolkit's meshes with OpenGL 3.3 core.
//
// One shader: positions in points scaled to the viewport, premultiplied
// vertex colour times the texel, blended ONE, ONE_MINUS_SRC_ALPHA on the
// sRGB-encoded values (no sRGB framebuffer): the software painter's maths.
// Functions are loaded through the loader the shell hands over
// (SDL_GL_GetProcAddress), so this library knows no window system.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/image.hpp"
#include "gui/mesh.hpp"
#include "gui/texture.hpp"

namespace gui_gl {

class GlError {
 public:
  explicit GlError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

using ProcLoader = std::function<void*(const char*)>;

// PaintCallbackFn: what a gui::PaintCallback holds for this renderer: it is
// called with the viewport in pixels and the clip already set.
struct PaintCallbackFn {
  std::function<void(gui::Rect rect_px, gui::Rect clip_px)> paint;
};

struct GlFunctions;

class Painter {
 public:
  // create: loads the functions and builds the shader; fails with the
  // reason when the context is not a usable OpenGL 3.3 core one.
  [[nodiscard]] static std::expected<std::unique_ptr<Painter>, GlError> create(const ProcLoader& loader);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // max_texture_side: GL_MAX_TEXTURE_SIZE.
  std::size_t max_texture_side() const { return max_texture_side_; }
  // paint_and_update_textures: waits until the driver has drawn the frame
  // painted before, applies the texture updates, clears to `clear`
  // (premultiplied), paints, then applies the frees. At most one frame is
  // left with the driver: a swap that shows nothing (the offscreen
  // driver's) neither flushes nor waits, and a software renderer would
  // otherwise gather frame after frame and draw them all at once, seconds
  // later, inside some later frame's texture upload.
  void paint_and_update_textures(std::array<std::uint32_t, 2> size_px, float pixels_per_point, gui::Color32 clear,
                                 const std::vector<gui::ClippedPrimitive>& primitives, const gui::TexturesDelta& delta);
  void set_texture(gui::TextureId id, const gui::ImageDelta& delta);
  void free_texture(gui::TextureId id);
  bool has_texture(gui::TextureId id) const;
  std::size_t texture_count() const;
  // paint_primitives: draws into the current framebuffer.
  void paint_primitives(std::array<std::uint32_t, 2> size_px, float pixels_per_point,
                        const std::vector<gui::ClippedPrimitive>& primitives);
  void clear(std::array<std::uint32_t, 2> size_px, gui::Color32 color);
  // read_pixels: the back buffer's pixels, rows top-down.
  gui::ColorImage read_pixels(std::array<std::uint32_t, 2> size_px);
  std::string renderer_name() const { return renderer_; }

 private:
  Painter() = default;
  struct Texture {
    unsigned name = 0;
    std::size_t width = 0, height = 0;
    gui::TextureOptions options;
  };
  std::unique_ptr<GlFunctions> gl_;
  unsigned program_ = 0, vao_ = 0, vbo_ = 0, ebo_ = 0, white_ = 0;
  int u_screen_ = -1, u_sampler_ = -1, u_bias_ = -1;
  std::size_t max_texture_side_ = 2048;
  std::string renderer_;
  std::vector<std::pair<std::uint64_t, Texture>> textures_;  // small: linear search is fine
  void* last_frame_ = nullptr;  // the fence (GLsync) after the last frame painted
  void wait_for_last_frame();
  Texture* find(gui::TextureId id);
  const Texture* find(gui::TextureId id) const;
};

}  // namespace gui_gl
