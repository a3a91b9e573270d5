#include "gui/mesh.hpp"

#include <algorithm>
#include <atomic>

namespace gui {

TextureId TextureId::next() {
  static std::atomic<std::uint64_t> counter{1};
  return TextureId{counter.fetch_add(1, std::memory_order_relaxed)};
}

void Mesh::add_rect_with_uv(Rect rect, Rect uv, Color32 color) {
  // Room for the quad at once (still growing geometrically): a mesh of one
  // or two rectangles is common and would otherwise grow element by element.
  if (vertices.capacity() - vertices.size() < 4) vertices.reserve(std::max(vertices.size() + 4, 2 * vertices.capacity()));
  if (indices.capacity() - indices.size() < 6) indices.reserve(std::max(indices.size() + 6, 2 * indices.capacity()));
  // Sized first (the new elements are left unwritten), then written in
  // place: no capacity test per element.
  const std::size_t v0 = vertices.size(), i0 = indices.size();
  const auto i = static_cast<Index>(v0);
  vertices.resize(v0 + 4);
  Vertex* v = vertices.data() + v0;
  v[0] = {rect.left_top(), uv.left_top(), color};
  v[1] = {rect.right_top(), uv.right_top(), color};
  v[2] = {rect.left_bottom(), uv.left_bottom(), color};
  v[3] = {rect.right_bottom(), uv.right_bottom(), color};
  indices.resize(i0 + 6);
  Index* x = indices.data() + i0;
  x[0] = i;
  x[1] = static_cast<Index>(i + 1);
  x[2] = static_cast<Index>(i + 2);
  x[3] = static_cast<Index>(i + 2);
  x[4] = static_cast<Index>(i + 1);
  x[5] = static_cast<Index>(i + 3);
}

void Mesh::add_colored_rect(Rect rect, Color32 color, Pos2 white_uv) {
  add_rect_with_uv(rect, Rect(white_uv, white_uv), color);
}

void Mesh::append(const Mesh& other) {
  std::uint32_t base = next_index();
  vertices.insert(vertices.end(), other.vertices.begin(), other.vertices.end());
  indices.reserve(indices.size() + other.indices.size());
  for (auto i : other.indices) indices.push_back(static_cast<Index>(base + i));
}

void Mesh::translate(Vec2 delta) {
  for (auto& v : vertices) v.pos += delta;
}

Rect Mesh::bounds() const {
  Rect r = Rect::nothing();
  for (const auto& v : vertices) r.extend_with(v.pos);
  return r;
}

}  // namespace gui
