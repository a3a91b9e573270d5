// pipeline::masks: local-adjustment masks at a render's output size: the
// component shapes (gradients, luminance and colour ranges, brush strokes,
// subject and sky estimates, AI segmentations and semantic mattes), their
// combination into one alpha plane per mask, and edge refinement by a cross
// guided filter on the log luminance.
//
// Coordinates: output pixel (x, y) is evaluated at its centre; normalised
// positions come from Frame::out_to_norm (0 … 1 across the oriented source,
// whatever the crop); long-edge units divide a normalised position scaled
// by (ow, oh) by max(ow, oh); Lout is the source's long edge in output
// pixels.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "develop/settings.hpp"
#include "pipeline/geometry.hpp"
#include "pipeline/prepared.hpp"

namespace pipeline::masks {

// MAX_DABS_PER_STROKE bounds the dabs of one brush stroke; MAX_STROKE_WORK
// bounds the pixels one stroke may paint, as a multiple of the output's
// pixel count. Points are clamped to −1 … 2 (normalised) before use.
inline constexpr std::size_t MAX_DABS_PER_STROKE = 200'000;
inline constexpr double MAX_STROKE_WORK = 64.0;

enum class MatteKind : std::uint8_t { Sky = 0, Person = 1, Skin = 2, Hair = 3, Teeth = 4, Glasses = 5 };

// Mattes: a source's semantic mattes (8-bit, 255 inside), in the stored
// orientation of the source.
class Mattes {
 public:
  // push appends a plane; an empty plane or one whose pixel count is not
  // width × height is dropped.
  void push(MatteKind kind, raster::Image<std::uint8_t> plane);
  std::uint64_t bytes() const;
  std::vector<const raster::Image<std::uint8_t>*> of(std::initializer_list<MatteKind> kinds) const;
  // for_shape: the planes a subject, sky or people shape asks for.
  std::vector<const raster::Image<std::uint8_t>*> for_shape(const develop::settings::MaskShape& shape) const;

 private:
  std::vector<std::pair<MatteKind, raster::Image<std::uint8_t>>> planes_;
};

// SegGrid: one decoded AI segmentation.
struct SegGrid {
  std::vector<float> logits;
  std::uint32_t side = 0;
  std::array<double, 4> rect{0, 0, 1, 1};
  static std::optional<SegGrid> make(const develop::segmask::SegMask& mask);
  float logit(double x, double y) const;
};

// Inputs: what every component of one render is evaluated from.
struct Inputs {
  const geometry::Frame* frame = nullptr;
  std::uint64_t w = 0;
  std::uint64_t h = 0;
  const raster::Image<Rgb>* image = nullptr;  // scene-linear, before exposure
  float ev = 0.0f;
  const Plane* log_l = nullptr;
  const Mattes* mattes = nullptr;

  // lout: the source's long edge in output pixels.
  double lout() const;
};

// BrushDabs: one stroke in output pixels.
struct BrushDabs {
  std::vector<geom::Point> dabs;
  double radius = 0.5;
  double hard = 0.0;
  float flow = 1.0f;
  float density = 1.0f;
  bool erase = false;
  bool auto_mask = false;
};

BrushDabs brush_dabs(const develop::settings::BrushStroke& stroke, const geometry::Frame& frame, std::uint64_t w,
                     std::uint64_t h);
// push_dabs appends the dabs reaching `point` from `last`; true when the
// point was taken (the caller then makes it its last point).
bool push_dabs(std::vector<geom::Point>& dabs, const std::optional<geom::Point>& last, geom::Point point,
               double radius);

// BrushCache keeps the coverage of brush shapes' plain strokes (those
// without auto mask) at the output geometries they were painted for.
// Strokes add or erase in their order, so a shape whose strokes begin with
// a kept list is painted from that list's coverage, only the strokes after
// it being painted: the very same values as painting every stroke. It
// holds a few entries within a byte budget (the least recently used
// dropped first) and may be used from several threads.
class BrushCache {
 public:
  explicit BrushCache(std::size_t entries = 4, std::uint64_t bytes = 64ull << 20);
  // shared: the cache renders paint through.
  static BrushCache& shared();
  // strokes_painted: how many strokes were painted through this cache.
  std::uint64_t strokes_painted() const;
  // holds: whether a plane of that many bytes may be kept.
  bool holds(std::uint64_t bytes) const;
  void clear();

  struct Geometry {
    std::array<std::uint64_t, 9> bits{};
    bool operator==(const Geometry&) const = default;
  };
  // longest: the kept coverage whose strokes are the longest prefix of
  // `strokes` at that geometry (none: nullptr and 0).
  std::pair<std::shared_ptr<const Plane>, std::size_t> longest(
      const Geometry& at, std::span<const develop::settings::BrushStroke> strokes);
  void keep(const Geometry& at, std::span<const develop::settings::BrushStroke> strokes,
            std::shared_ptr<const Plane> plane, std::size_t painted);

 private:
  struct Entry {
    Geometry at;
    std::vector<develop::settings::BrushStroke> strokes;
    std::shared_ptr<const Plane> plane;
    std::uint64_t used = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::size_t max_entries_;
  std::uint64_t max_bytes_;
  std::uint64_t clock_ = 0;
  std::uint64_t painted_ = 0;
};

// brush_coverage: the plane of a brush shape, its leading plain strokes
// painted through `cache` (nullptr: every stroke painted).
Plane brush_coverage(const develop::settings::shape::Brush& brush, const Inputs& in, BrushCache* cache);

float color_range_tolerance(double refine);
// auto_similarity of a pixel to the pixel under a dab.
float auto_similarity(const Rgb& ch, float log_l, const Rgb& ref_ch, float ref_l);
// bilinear sample of a plane at plane coordinates (centres at +0.5).
float bilinear(const Plane& plane, double x, double y);
// guided_cross: `input` re-expressed locally as a linear function of
// `guide`, clamped to 0 … 1.
Plane guided_cross(const Plane& guide, const Plane& input, float sigma, float eps);

// shape_alpha: the plane of one component shape.
Plane shape_alpha(const develop::settings::MaskShape& shape, const Inputs& in);
// evaluate_one: one mask's plane, whatever its visibility.
Evaluated evaluate_one(const develop::settings::Mask& mask, const Inputs& in);
// reads_log_l: evaluating the visible masks reads the log luminance, or
// might give an infinite alpha (which the finish meets only with its
// planes). Linear and radial gradients, colour ranges and brushes without
// auto mask give values of 0 … 1 (or NaN), so without refinement their
// alphas stay within the mask's finite amount.
bool reads_log_l(const std::vector<develop::settings::Mask>& masks);
// evaluate: one entry per visible mask with at least one component.
std::vector<Evaluated> evaluate(const std::vector<develop::settings::Mask>& masks, const Inputs& in);

}  // namespace pipeline::masks
