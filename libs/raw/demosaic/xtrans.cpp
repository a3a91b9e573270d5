/*
 * Interpolates a full RGB image from an X-Trans mosaic in two passes: green first, as a mean
 * weighted towards the median of nearby green samples, then red and blue as weighted averages of
 * their difference from green. Neighbour offsets come from a table with one entry per pattern
 * cell, built once and only read afterwards by the worker threads. Pixels within two of an edge
 * skip the table and walk reflected positions instead. The passes run either over whole planes,
 * green before directional, or band by band, where each band first computes the green rows it
 * needs.
 */
#include <algorithm>
#include <cmath>

#include "base/parallel.hpp"
#include "raw/demosaic/demosaic.hpp"

namespace raw::demosaic::xtrans {

namespace {

// A 5 x 5 window without its centre has 24 positions, so one pixel can never collect more green
// values than this; a wider search radius would need a larger bound.
constexpr std::size_t kMaxCandidates = 24;

}  // namespace

// For each cell of the repeating pattern, lists the offsets within two pixels that hold each
// colour. Cells are pushed row by row, and the index from o.cell has to follow that order. A zero
// width or height becomes 1, so the modulo below never divides by zero.
Offsets Offsets::make(const Cfa& cfa) {
  Offsets o;
  o.width = std::max<std::size_t>(cfa.width, 1);
  o.height = std::max<std::size_t>(cfa.height, 1);
  const auto W = static_cast<std::int64_t>(o.width);
  const auto H = static_cast<std::int64_t>(o.height);
  auto colour = [&](std::int64_t c, std::int64_t r) -> std::uint8_t {
    // The remainder of a negative number is negative in C++, so W is added before the second
    // modulo: with W = 6, column -1 gives -1, then 5, the last column of the pattern.
    const std::int64_t x = ((c % W) + W) % W;
    const std::int64_t y = ((r % H) + H) % H;
    const auto i = static_cast<std::size_t>(y * W + x);
    if (i >= cfa.pattern.size()) return 2;
    return std::min<std::uint8_t>(cfa.pattern[i], 2);
  };
  for (std::int64_t r = 0; r < H; ++r) {
    for (std::int64_t c = 0; c < W; ++c) {
      std::array<std::vector<Offset>, 2> g, rb;
      for (std::int64_t dy = -2; dy <= 2; ++dy) {
        for (std::int64_t dx = -2; dx <= 2; ++dx) {
          const std::uint8_t k = colour(c + dx, r + dy);
          const Offset off{static_cast<std::int8_t>(dx), static_cast<std::int8_t>(dy)};
          const bool centre = dx == 0 && dy == 0;
          if (k == 1 && !centre) {
            // g[0] keeps only the ring of direct neighbours and g[1] the whole window, ring
            // included, so green_rows can fall back from the first to the second.
            if (std::abs(dx) <= 1 && std::abs(dy) <= 1) g[0].push_back(off);
            g[1].push_back(off);
          }
          if (k == 0) rb[0].push_back(off);
          if (k == 2) rb[1].push_back(off);
        }
      }
      o.green.push_back(std::move(g));
      o.red_blue.push_back(std::move(rb));
    }
  }
  return o;
}

namespace {

// green_rows writes the green of rows y0 .. y1 - 1 to g (row y0 first).
void green_rows(const Mosaic& m, const Offsets& o, float* g, std::size_t y0, std::size_t y1) {
  const auto w = static_cast<std::int64_t>(m.width);
  const auto h = static_cast<std::int64_t>(m.height);
  std::array<float, kMaxCandidates> values{};
  std::array<float, kMaxCandidates> sorted{};
  for (std::size_t yu = y0; yu < y1; ++yu) {
    const auto y = static_cast<std::int64_t>(yu);
    const bool interior_row = y >= 2 && y < h - 2;
    float* grow = g + (yu - y0) * m.width;
    for (std::int64_t x = 0; x < w; ++x) {
      const auto xu = static_cast<std::size_t>(x);
      const float own = m.get(xu, yu);
      float& out = grow[xu];
      if (m.cell(xu, yu) == 1) {
        out = own;
        continue;
      }
      std::size_t n = 0;
      if (interior_row && x >= 2 && x < w - 2) {
        const auto& lists = o.green[o.cell(xu, yu)];
        const auto& list = lists[0].empty() ? lists[1] : lists[0];
        for (const auto& [dx, dy] : list)
          values[n++] = m.get(static_cast<std::size_t>(x + dx), static_cast<std::size_t>(y + dy));
      } else {
        // Radius 2 is tried only when radius 1 found no green, the same choice as between the two
        // lists above. Reflection can lead two offsets to the same sample, which then counts
        // twice, but each offset adds at most one value, so n stays within 24.
        for (std::int64_t radius = 1; radius <= 2 && n == 0; ++radius) {
          for (std::int64_t dy = -radius; dy <= radius; ++dy) {
            for (std::int64_t dx = -radius; dx <= radius; ++dx) {
              if (dx == 0 && dy == 0) continue;
              const std::int64_t rx = reflect(x + dx, w);
              const std::int64_t ry = reflect(y + dy, h);
              if (m.cell(static_cast<std::size_t>(rx), static_cast<std::size_t>(ry)) != 1) continue;
              values[n++] = m.get(static_cast<std::size_t>(rx), static_cast<std::size_t>(ry));
            }
          }
        }
      }
      if (n == 0) {
        out = own;
        continue;
      }
      if (n == 1) {
        out = values[0];
        continue;
      }
      std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n), sorted.begin());
      std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n));
      const float median = sorted[n / 2];
      float num = 0.0f;
      float den = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        // An outlier, such as a value from across an edge, hardly counts, and 0.001 keeps the
        // division finite at the median itself. For 0.2, 0.2 and 0.8 the median is 0.2, the
        // weights are 1000, 1000 and about 1.66, and the result is about 0.2005, where a plain
        // mean gives 0.4.
        const float wgt = 1.0f / (std::fabs(values[i] - median) + 0.001f);
        num += values[i] * wgt;
        den += wgt;
      }
      out = num / den;
    }
  }
}

// pixel_rows computes the output rows y0 .. y1 - 1 from the green rows
// g_first .. of g (every row they read, reflected rows included).
void pixel_rows(const Mosaic& m, const Offsets& o, const float* g, std::size_t g_first, Image<Rgb>& out,
                std::size_t y0, std::size_t y1) {
  const auto w = static_cast<std::int64_t>(m.width);
  const auto h = static_cast<std::int64_t>(m.height);
  auto green_at = [&](std::size_t x, std::size_t y) { return g[(y - g_first) * m.width + x]; };
  for (std::size_t yu = y0; yu < y1; ++yu) {
    Rgb* row = out.pixels.data() + yu * m.width;
    const auto y = static_cast<std::int64_t>(yu);
    const bool interior_row = y >= 2 && y < h - 2;
    for (std::int64_t x = 0; x < w; ++x) {
      const auto xu = static_cast<std::size_t>(x);
      const std::uint8_t k = m.cell(xu, yu);
      const float gc = green_at(xu, yu);
      Rgb px{};
      px[1] = gc;
      if (k != 1) px[k] = m.get(xu, yu);
      const bool interior = interior_row && x >= 2 && x < w - 2;
      for (std::uint8_t want : {std::uint8_t{0}, std::uint8_t{2}}) {
        if (want == k) continue;
        float num = 0.0f;
        float den = 0.0f;
        auto add = [&](std::int64_t dx, std::int64_t dy, std::size_t px_, std::size_t py_) {
          const float gp = green_at(px_, py_);
          const auto dist = static_cast<float>(dx * dx + dy * dy);
          // Close neighbours of similar green weigh most: with a green difference of 0.009, one at
          // distance 1 weighs 100 and one two pixels away 1 / (4 x 0.01) = 25. dist uses the
          // offset before reflection, so it is not zero once the centre is skipped.
          const float wgt = 1.0f / (dist * (std::fabs(gp - gc) + 0.001f));
          num += (m.get(px_, py_) - gp) * wgt;
          den += wgt;
        };
        if (interior) {
          for (const auto& [dx, dy] : o.red_blue[o.cell(xu, yu)][want == 0 ? 0 : 1]) {
            if (dx == 0 && dy == 0) continue;
            add(dx, dy, static_cast<std::size_t>(x + dx), static_cast<std::size_t>(y + dy));
          }
        } else {
          for (std::int64_t dy = -2; dy <= 2; ++dy) {
            for (std::int64_t dx = -2; dx <= 2; ++dx) {
              if (dx == 0 && dy == 0) continue;
              const auto rx = static_cast<std::size_t>(reflect(x + dx, w));
              const auto ry = static_cast<std::size_t>(reflect(y + dy, h));
              if (m.cell(rx, ry) != want) continue;
              add(dx, dy, rx, ry);
            }
          }
        }
        // Without a neighbour of the wanted colour den stays 0 and the channel takes the green
        // value. Nothing clamps the sum, so a strongly negative mean difference can give a
        // negative channel.
        px[want] = den > 0.0f ? gc + num / den : gc;
      }
      row[xu] = px;
    }
  }
}

}  // namespace

std::vector<float> green(const Mosaic& m, const Offsets& o) {
  std::vector<float> g(m.width * m.height);
  base::parallel_for(m.height, 1, [&](std::size_t begin, std::size_t end) {
    green_rows(m, o, g.data() + begin * m.width, begin, end);
  });
  return g;
}

// gplane has to be the whole plane that green returns, since it is passed on with first row 0.
Image<Rgb> directional(const Mosaic& m, const Offsets& o, std::span<const float> gplane) {
  auto out = Image<Rgb>::uninitialized(m.width, m.height);
  const std::size_t grain = std::max<std::size_t>(1, raster::kRowGrain / std::max<std::size_t>(m.width, 1));
  base::parallel_for(m.height, grain, [&](std::size_t begin, std::size_t end) {
    pixel_rows(m, o, gplane.data(), 0, out, begin, end);
  });
  return out;
}

void rows(const Mosaic& m, const Offsets& o, Image<Rgb>& out, std::size_t y0, std::size_t y1) {
  // The band's green rows and the two above and below it (clipped to the
  // image: a reflected row near an edge lies inside the band's own rows).
  const std::size_t g0 = y0 > 2 ? y0 - 2 : 0;
  const std::size_t g1 = std::min(m.height, y1 + 2);
  thread_local std::vector<float> g;
  // The buffer stays with its thread from band to band; old contents do not matter because
  // green_rows writes each element before pixel_rows reads it. In a taller image, y0 = 64 and y1 =
  // 128 need green rows 62 to 129, whose own windows reach mosaic rows 60 to 131.
  g.resize((g1 - g0) * m.width);
  green_rows(m, o, g.data(), g0, g1);
  pixel_rows(m, o, g.data(), g0, out, y0, y1);
}

Image<Rgb> xtrans(const Mosaic& m) {
  const Offsets o = Offsets::make(*m.cfa);
  auto out = Image<Rgb>::uninitialized(m.width, m.height);  // every pixel is written
  // Rounded up, so a shorter last band covers the remaining rows. Bands share no output row and
  // need no locking.
  const std::size_t bands = (m.height + kBand - 1) / kBand;
  base::parallel_for(bands, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) rows(m, o, out, b * kBand, std::min(m.height, (b + 1) * kBand));
  });
  return out;
}

}  // namespace raw::demosaic::xtrans
