// Meshes: the triangles the tessellator makes and the renderers paint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "gui/types.hpp"

namespace gui {

// TextureId names a texture. Ids are unique in the whole process (two
// contexts never hand out the same id), and 0 means "no texture": such a
// mesh paints as if it sampled a white texel.
struct TextureId {
  std::uint64_t value = 0;
  constexpr auto operator<=>(const TextureId&) const = default;
  constexpr bool is_none() const { return value == 0; }
  // next is a fresh id, never handed out before in this process.
  static TextureId next();
};

struct Vertex {
  Pos2 pos;  // points
  Pos2 uv;   // 0…1 over the texture
  Color32 color;  // premultiplied, sRGB-encoded
};
static_assert(sizeof(Vertex) == 20);

// GrowAllocator: std::allocator, except that growing a vector by resize
// leaves the new elements unwritten instead of zeroing them: the
// tessellator sizes its meshes first and writes every element it adds
// (zeroing them first was a twelfth of a frame). Elements made with
// values (push_back, insert, assign) are built as usual.
template <class T>
struct GrowAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = GrowAllocator<U>;
  };
  GrowAllocator() = default;
  template <class U>
  constexpr GrowAllocator(const GrowAllocator<U>&) noexcept {}  // NOLINT: as std::allocator converts
  template <class U>
  void construct(U* p) noexcept {
    static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);
    (void)p;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Index: a vertex's place in its mesh. Indices are 16 bits wide (half
// the bytes to write and upload), so a mesh's triangles reach at most its
// first kMaxMeshVertices vertices; the tessellator starts a new mesh when
// one is full.
using Index = std::uint16_t;
inline constexpr std::size_t kMaxMeshVertices = std::size_t{1} << 16;

// The storage of a mesh's vertices and indices.
using VertexBuffer = std::vector<Vertex, GrowAllocator<Vertex>>;
using IndexBuffer = std::vector<Index, GrowAllocator<Index>>;

struct Mesh {
  IndexBuffer indices;
  VertexBuffer vertices;
  TextureId texture;

  bool empty() const { return indices.empty(); }
  void clear() { indices.clear(); vertices.clear(); }
  std::uint32_t next_index() const { return static_cast<std::uint32_t>(vertices.size()); }
  // add_triangle: vertices a, b and c, each below kMaxMeshVertices.
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    indices.push_back(static_cast<Index>(a));
    indices.push_back(static_cast<Index>(b));
    indices.push_back(static_cast<Index>(c));
  }
  // add_rect_with_uv: two triangles covering `rect` with texture coordinates
  // from `uv` and one colour.
  void add_rect_with_uv(Rect rect, Rect uv, Color32 color);
  void add_colored_rect(Rect rect, Color32 color, Pos2 white_uv);
  // append adds another mesh of the same texture (their vertices together
  // within kMaxMeshVertices).
  void append(const Mesh& other);
  void translate(Vec2 delta);
  Rect bounds() const;
};

// PaintCallback: a region the renderer fills itself (a photo drawn by the
// GPU renderer). The software painter skips it.
struct PaintCallback {
  Rect rect;
  std::shared_ptr<void> callback;
};

struct ClippedPrimitive {
  Rect clip_rect;  // points
  std::variant<Mesh, PaintCallback> primitive;
};

}  // namespace gui
