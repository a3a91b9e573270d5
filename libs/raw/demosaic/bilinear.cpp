/*
 * Fills the two missing colours of each pixel with the mean of the nearest samples of that colour,
 * looked for within one pixel and, failing that, within two. A Plan, built once from the pattern
 * and the picture width, turns the search into fixed memory offsets for interior pixels; those
 * within two of an edge redo it with reflected coordinates. Both paths add the samples in the same
 * order. The Plan is only read while rows fills its range, so parallel calls share one.
 */
#include <algorithm>
#include <array>
#include <memory>

#include "raw/demosaic/demosaic.hpp"

namespace raw::demosaic::bilinear {

namespace {

using Offset = std::pair<std::int8_t, std::int8_t>;

// Per pattern cell and colour, the offsets of that colour within radius 1
// (centre included), else radius 2; dy ascending, then dx ascending.
std::vector<std::array<std::vector<Offset>, 3>> neighbour_table(const Cfa& cfa) {
  const auto cw = static_cast<std::int64_t>(cfa.width);
  const auto ch = static_cast<std::int64_t>(cfa.height);
  auto colour = [&](std::int64_t c, std::int64_t r) {
    // The remainder takes the sign of its dividend, hence the second step: with cw = 2, column -1
    // gives -1 and then 1.
    const std::int64_t x = ((c % cw) + cw) % cw;
    const std::int64_t y = ((r % ch) + ch) % ch;
    return cfa.pattern[static_cast<std::size_t>(y * cw + x)];
  };
  std::vector<std::array<std::vector<Offset>, 3>> table(cfa.width * cfa.height);
  for (std::int64_t r = 0; r < ch; ++r) {
    for (std::int64_t c = 0; c < cw; ++c) {
      auto& cell = table[static_cast<std::size_t>(r * cw + c)];
      for (std::uint8_t k = 0; k < 3; ++k) {
        // Radius 2 is tried only when radius 1 found nothing, so no offset is listed twice. In the
        // pattern 0, 1 / 1, 2 the cell at (0, 0) gets four side offsets for colour 1 and four
        // diagonal ones for colour 2.
        for (std::int64_t radius = 1; radius <= 2 && cell[k].empty(); ++radius) {
          for (std::int64_t dy = -radius; dy <= radius; ++dy)
            for (std::int64_t dx = -radius; dx <= radius; ++dx)
              if (std::min<std::uint8_t>(colour(c + dx, r + dy), 2) == k)
                cell[k].push_back({static_cast<std::int8_t>(dx), static_cast<std::int8_t>(dy)});
        }
      }
    }
  }
  return table;
}

}  // namespace

// The interior reads its neighbours at fixed linear offsets per cell.
struct Plan {
  std::vector<std::array<std::vector<std::ptrdiff_t>, 3>> linear;
  std::vector<std::uint8_t> own_colour;
};

std::shared_ptr<const Plan> plan(const Cfa& cfa, std::size_t width) {
  const auto table = neighbour_table(cfa);
  const auto w = static_cast<std::int64_t>(width);
  auto p = std::make_shared<Plan>();
  p->linear.resize(table.size());
  p->own_colour.resize(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::uint8_t v = cfa.pattern[i];
    p->own_colour[i] = v > 2 ? 2 : v;
    // The offsets hold for rows of this width only: with w = 100, one left and one down is 100 - 1
    // = 99.
    for (std::size_t k = 0; k < 3; ++k)
      for (const auto& [dx, dy] : table[i][k]) p->linear[i][k].push_back(static_cast<std::ptrdiff_t>(dy) * w + dx);
  }
  return p;
}

// Writes rows y0 to y1 - 1 of out. The plan must come from m's own pattern and width, and m must
// hold up to two picture rows above and below the range, since interior pixels read them without a
// bounds test.
void rows(const Mosaic& m, const Plan& plan, Image<Rgb>& out, std::size_t y0, std::size_t y1) {
  const auto w = static_cast<std::int64_t>(m.width);
  const auto h = static_cast<std::int64_t>(m.height);
  const std::size_t cw = m.cfa->width;
  const std::size_t ch = m.cfa->height;
  const auto& linear = plan.linear;
  const auto& own_colour = plan.own_colour;
  for (std::size_t yu = y0; yu < y1; ++yu) {
    const auto y = static_cast<std::int64_t>(yu);
    Rgb* row = out.pixels.data() + yu * m.width;
    // With fewer than five rows none qualifies: h = 4 would need y >= 2 and y < 2.
    const bool interior_row = y >= 2 && y < h - 2;
    const float* src = m.row(yu);
    auto border_pixel = [&](std::int64_t x) {
      const std::uint8_t k0 = m.cell(static_cast<std::size_t>(x), static_cast<std::size_t>(y));
      const float own = src[x];
      Rgb px{};
      px[k0] = own;
      for (std::uint8_t k = 0; k < 3; ++k) {
        if (k == k0) continue;
        // This value stays if neither radius holds a sample of colour k.
        px[k] = own;
        for (std::int64_t radius = 1; radius <= 2; ++radius) {
          float sum = 0.0f;
          int count = 0;
          for (std::int64_t dy = -radius; dy <= radius; ++dy) {
            for (std::int64_t dx = -radius; dx <= radius; ++dx) {
              const std::int64_t rx = reflect(x + dx, w);
              const std::int64_t ry = reflect(y + dy, h);
              if (m.cell(static_cast<std::size_t>(rx), static_cast<std::size_t>(ry)) != k) continue;
              sum += m.get(static_cast<std::size_t>(rx), static_cast<std::size_t>(ry));
              ++count;
            }
          }
          if (count > 0) {
            px[k] = sum / static_cast<float>(count);
            break;
          }
        }
      }
      row[static_cast<std::size_t>(x)] = px;
    };
    // Narrow rows go through border_pixel whole; at w = 1 the fixed calls for columns 1 and w - 2
    // would fall outside the row.
    if (!interior_row || w < 5) {
      for (std::int64_t x = 0; x < w; ++x) border_pixel(x);
      continue;
    }
    border_pixel(0);
    border_pixel(1);
    const std::size_t cell_row = (yu % ch) * cw;
    std::size_t cx = 2 % cw;
    for (std::int64_t x = 2; x < w - 2; ++x) {
      const std::size_t cell = cell_row + cx;
      if (++cx == cw) cx = 0;
      const std::uint8_t k0 = own_colour[cell];
      const float* at = src + x;
      const float own = *at;
      Rgb px{};
      px[k0] = own;
      for (std::uint8_t k = 0; k < 3; ++k) {
        if (k == k0) continue;
        const auto& list = linear[cell][k];
        // An empty list means no sample within two pixels; taking own here also avoids dividing by
        // zero.
        if (list.empty()) {
          px[k] = own;
          continue;
        }
        float sum = 0.0f;
        for (std::ptrdiff_t o : list) sum += at[o];
        px[k] = sum / static_cast<float>(list.size());
      }
      row[static_cast<std::size_t>(x)] = px;
    }
    border_pixel(w - 2);
    border_pixel(w - 1);
  }
}

Image<Rgb> bilinear(const Mosaic& m) {
  const auto p = plan(*m.cfa, m.width);
  auto out = Image<Rgb>::uninitialized(m.width, m.height);  // every pixel is written
  const std::size_t grain = std::max<std::size_t>(1, raster::kRowGrain / std::max<std::size_t>(m.width, 1));
  base::parallel_for(m.height, grain, [&](std::size_t y0, std::size_t y1) { rows(m, *p, out, y0, y1); });
  return out;
}

}  // namespace raw::demosaic::bilinear
