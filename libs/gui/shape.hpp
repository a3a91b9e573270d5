// Shapes: what widgets paint, in points, before tessellation.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "gui/mesh.hpp"
#include "gui/types.hpp"

namespace gui {

struct Galley;

struct RectShape {
  Rect rect;
  CornerRadius radius;
  Color32 fill;
  Stroke stroke;
  StrokeKind stroke_kind = StrokeKind::Inside;
  // blur_width: a soft edge this wide (shadows); 0 is a crisp edge.
  float blur_width = 0;
  // A textured rectangle samples `uv` of `texture`, tinted by fill.
  TextureId texture;
  Rect uv = Rect(pos2(0, 0), pos2(1, 1));
};

struct CircleShape {
  Pos2 center;
  float radius = 0;
  Color32 fill;
  Stroke stroke;
};

// PathPoints: the points of a path, either a list of its own or borrowed
// from the point store of the context that took the path (Painter::add_path):
// borrowed points stay valid until that context's next frame ends, long
// enough for a frame's output to be tessellated and painted. Copying a
// borrowed path copies the reference only; dropping one frees nothing.
class PathPoints {
 public:
  PathPoints() = default;
  PathPoints(std::vector<Pos2> points) : owned_(std::move(points)) {}  // NOLINT: a path owns the list it is built with
  PathPoints(std::initializer_list<Pos2> points) : owned_(points) {}
  // borrowed: points that outlive the path (the frame's store).
  static PathPoints borrowed(std::span<const Pos2> points) {
    PathPoints p;
    p.borrowed_ = points.data();
    p.borrowed_size_ = points.size();
    return p;
  }

  // is_borrowed: nothing of its own to free (an empty path counts too).
  bool is_borrowed() const { return owned_.capacity() == 0; }
  const Pos2* data() const { return borrowed_ ? borrowed_ : owned_.data(); }
  std::size_t size() const { return borrowed_ ? borrowed_size_ : owned_.size(); }
  bool empty() const { return size() == 0; }
  const Pos2* begin() const { return data(); }
  const Pos2* end() const { return data() + size(); }
  const Pos2& operator[](std::size_t i) const { return data()[i]; }
  const Pos2& front() const { return data()[0]; }
  const Pos2& back() const { return data()[size() - 1]; }
  operator std::span<const Pos2>() const { return {data(), size()}; }  // NOLINT
  std::vector<Pos2> to_vector() const { return {begin(), end()}; }

 private:
  std::vector<Pos2> owned_;
  const Pos2* borrowed_ = nullptr;  // set for borrowed points only
  std::size_t borrowed_size_ = 0;
};

// PathShape: a polyline or a closed polygon. Only convex polygons fill
// correctly.
struct PathShape {
  PathPoints points;
  bool closed = false;
  Color32 fill;
  Stroke stroke;
};

struct LineSegmentShape {
  Pos2 a, b;
  Stroke stroke;
};

struct TextShape {
  Pos2 pos;  // the galley's top-left corner
  std::shared_ptr<const Galley> galley;
  // override_color replaces every section's colour when not transparent.
  Color32 override_color;
  float opacity = 1;
};

struct MeshShape {
  std::shared_ptr<const Mesh> mesh;
};

struct Shape;
struct ShapeList {
  std::vector<Shape> shapes;
};

using ShapeVariant = std::variant<std::monostate, RectShape, CircleShape, PathShape, LineSegmentShape, TextShape,
                                  MeshShape, PaintCallback, ShapeList>;

struct Shape {
  ShapeVariant v;

  Shape() = default;
  template <class T>
  Shape(T value) : v(std::move(value)) {}  // NOLINT: shapes are built from their kinds

  static Shape rect_filled(Rect r, CornerRadius radius, Color32 fill);
  static Shape rect_stroke(Rect r, CornerRadius radius, Stroke stroke, StrokeKind kind = StrokeKind::Inside);
  static Shape circle_filled(Pos2 c, float radius, Color32 fill);
  static Shape circle_stroke(Pos2 c, float radius, Stroke stroke);
  static Shape line_segment(Pos2 a, Pos2 b, Stroke stroke);
  static Shape line(std::vector<Pos2> points, Stroke stroke);
  static Shape convex_polygon(std::vector<Pos2> points, Color32 fill, Stroke stroke);
  // dashed_line: dashes of `dash` points with `gap` points between them
  // along a polyline.
  static Shape dashed_line(const std::vector<Pos2>& points, Stroke stroke, float dash, float gap);
  static Shape image(TextureId texture, Rect r, Rect uv, Color32 tint);
  static Shape shadow(Rect r, CornerRadius radius, const Shadow& shadow);
  // visual_bounds: everything the shape may paint, for culling.
  Rect visual_bounds() const;
};

struct ClippedShape {
  Rect clip_rect;
  Shape shape;
};

}  // namespace gui
