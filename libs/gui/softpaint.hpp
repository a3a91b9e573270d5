// softpaint: paints one frame of tessellated meshes into an RGBA image on
// the CPU, without a window or a GPU.
//
// One fixed coverage rule (pixel centres, top-left-style edge ownership),
// barycentric interpolation in 64-bit, nearest or bilinear sampling with
// clamped addressing, and premultiplied source-over blending on the
// sRGB-encoded bytes. The result depends only on the input, never on the
// number of threads. The screenshot goldens of the toolkit come from here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gui/image.hpp"
#include "gui/mesh.hpp"
#include "gui/texture.hpp"

namespace gui::softpaint {

// Largest side and pixel count painted; anything larger gives an empty image.
inline constexpr std::uint32_t MAX_SIDE = 16384;
inline constexpr std::uint64_t MAX_PIXELS = 64'000'000;
inline constexpr std::uint32_t BAND_ROWS = 32;
inline constexpr unsigned MAX_THREADS = 16;

// CpuTexture: a shared RGBA8 premultiplied image and its two filters
// (magnification, minification: 0 nearest, 1 linear).
struct CpuTexture {
  std::shared_ptr<const ColorImage> image;
  std::uint8_t mag = 1;
  std::uint8_t min = 1;
};

using TextureMap = std::unordered_map<std::uint64_t, CpuTexture>;

// TextureSource: where the painter finds a texture by id.
class TextureSource {
 public:
  virtual ~TextureSource() = default;
  // texture is the texture of that id, or null when there is none.
  virtual const CpuTexture* texture(TextureId id) const = 0;
};

// TextureStore: CPU copies of a context's textures, kept up to date with its
// frames' texture changes.
class TextureStore : public TextureSource {
 public:
  // apply: frees deferred by the previous call go first, then every update
  // in order; this frame's frees are deferred to the next call. Consumes
  // the delta.
  void apply(TexturesDelta& delta);
  const CpuTexture* texture(TextureId id) const override;
  const TextureMap& textures() const { return textures_; }
  std::size_t size() const { return textures_.size(); }

 private:
  TextureMap textures_;
  std::unordered_set<std::uint64_t> owned_;  // images this store copied and may patch
  std::vector<TextureId> deferred_free_;
};

// Layered: the store's textures first, then a second map (textures that
// belong to another owner, such as photos rendered elsewhere).
class Layered : public TextureSource {
 public:
  Layered(const TextureMap& first, const TextureMap& second) : first_(first), second_(second) {}
  const CpuTexture* texture(TextureId id) const override;

 private:
  const TextureMap& first_;
  const TextureMap& second_;
};

// PVert: a vertex ready for painting: colour as floats, position in pixels.
struct PVert {
  float r = 0, g = 0, b = 0, a = 0;
  double x = 0, y = 0;
  float u = 0, v = 0;
};

// Prepared: one mesh ready for painting, with its clip in whole pixels
// (x0, y0 inclusive; x1, y1 exclusive).
struct Prepared {
  std::vector<PVert> verts;
  std::span<const Index> indices;
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  const CpuTexture* texture = nullptr;
};

// paint: the whole frame. Returns an empty 0 × 0 image when the size is
// outside 1…MAX_SIDE per side or above MAX_PIXELS, or when pixels_per_point
// is not a positive finite number.
ColorImage paint(std::span<const ClippedPrimitive> primitives, const TextureSource& textures, std::uint32_t width,
                 std::uint32_t height, float pixels_per_point, Color32 background);

// prepare: one primitive, or nothing when it paints nothing.
std::optional<Prepared> prepare(const ClippedPrimitive& primitive, const TextureSource& textures, std::uint32_t width,
                                std::uint32_t height, float pixels_per_point);

// paint_band: every prepared triangle into one band of rows starting at
// `first_row`; `pixels` holds the band's rows of `width` pixels.
void paint_band(std::span<const Prepared> meshes, std::span<Color32> pixels, std::uint32_t first_row, std::uint32_t width);

// paint_threads: how many threads paint a frame of `bands` bands (1 means
// the calling thread alone).
unsigned paint_threads(std::size_t bands);

}  // namespace gui::softpaint
