// Tessellator: shapes → triangle meshes with feathered (anti-aliased)
// edges one pixel wide at the frame's pixels per point.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "gui/mesh.hpp"
#include "gui/shape.hpp"

namespace gui {

struct TessellationOptions {
  bool feathering = true;
  // feathering_size_px: the width of the soft edge in physical pixels.
  float feathering_size_px = 1.0f;
  bool coarse_culling = true;
};

class Tessellator {
 public:
  // font_texture: the atlas that glyphs and untextured shapes sample;
  // atlas_size its current size in texels.
  Tessellator(float pixels_per_point, TessellationOptions options, TextureId font_texture,
              std::array<std::size_t, 2> atlas_size);

  // tessellate: every shape in order; consecutive shapes with the same clip
  // and texture share one mesh.
  std::vector<ClippedPrimitive> tessellate(const std::vector<ClippedShape>& shapes);
  // tessellate_shape appends one shape to `out` (of the shape's texture).
  void tessellate_shape(const Shape& shape, Mesh& out);

  TextureId texture_of(const Shape& shape) const;

 private:
  // The path fills and strokes write into a mesh or, for a path of more
  // vertices than one mesh holds, into a mesh of wide indices that
  // put_wide then deals out.
  template <class M>
  void fill_convex(std::span<const Pos2> pts, Color32 fill, float feather, M& out);
  template <class M>
  void stroke_path(std::span<const Pos2> pts, bool closed, Stroke stroke, M& out);
  template <class M>
  void add_caps(std::span<const Pos2> pts, std::uint32_t base, std::uint32_t per_point, M& out);
  template <class W>
  void put_wide(const W& wide, Mesh& out);
  // fit: room in `out` for n more vertices (n at most kMaxMeshVertices): a
  // run's mesh that has too little goes out as it is, and the run goes on
  // in a fresh one.
  void fit(std::size_t n, Mesh& out);
  // can_split: `out` is the current run's mesh, which may be sent out.
  bool can_split(const Mesh& out) const;
  // split_run: the current run's mesh goes out; the run goes on.
  void split_run();
  void rect(const RectShape& r, Mesh& out);
  void fill_rounded_rect(Rect r, float nw, float ne, float sw, float se, Color32 fill, float feather, Mesh& out);
  void fill_rounded_rect_direct(Rect r, const float (&radii)[4], Color32 fill, float h, Mesh& out);
  void text(const TextShape& t, Mesh& out);
  bool glyph_quads(const TextShape& t, std::size_t glyphs, Mesh& out);
  void add_shape(const Shape& shape, const Rect& clip, std::vector<ClippedPrimitive>& out, Mesh& scratch);
  // start_run: the shape to come joins the current run, or begins a new one.
  void start_run(const Rect& clip, TextureId tex, std::vector<ClippedPrimitive>& out, Mesh& scratch);
  // flush_run: the mesh of the current run of shapes, when it has any.
  void flush_run(std::vector<ClippedPrimitive>& out);

  struct Run {
    Rect clip;
    TextureId texture;
    Mesh* scratch = nullptr;
  };
  std::optional<Run> run_;
  std::vector<ClippedPrimitive>* out_ = nullptr;  // while tessellating

  float ppp_;
  float feather_;  // in points
  TessellationOptions options_;
  TextureId font_texture_;
  std::array<std::size_t, 2> atlas_size_;
  Pos2 white_uv_;
  Rect clip_ = Rect::everything();
};

// rounded_rect_path: the outline of a rectangle with per-corner radii,
// clockwise on screen, with enough points for smooth corners at `ppp`.
void rounded_rect_path(Rect r, float nw, float ne, float sw, float se, float ppp, std::vector<Pos2>& out);

}  // namespace gui
