#include <algorithm>
#include <cmath>

#include "base/parallel.hpp"
#include "raw/demosaic/demosaic.hpp"

namespace raw::demosaic::xtrans {

namespace {

constexpr std::size_t kMaxCandidates = 24;

}  // namespace

Offsets Offsets::make(const Cfa& cfa) {
  Offsets o;
  o.width = std::max<std::size_t>(cfa.width, 1);
  o.height = std::max<std::size_t>(cfa.height, 1);
  const auto W = static_cast<std::int64_t>(o.width);
  const auto H = static_cast<std::int64_t>(o.height);
  auto colour = [&](std::int64_t c, std::int64_t r) -> std::uint8_t {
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

std::vector<float> green(const Mosaic& m, const Offsets& o) {
  std::vector<float> g(m.width * m.height, 0.0f);
  const auto w = static_cast<std::int64_t>(m.width);
  const auto h = static_cast<std::int64_t>(m.height);
  base::parallel_for(m.height, 1, [&](std::size_t begin, std::size_t end) {
    std::array<float, kMaxCandidates> values{};
    std::array<float, kMaxCandidates> sorted{};
    for (std::size_t yu = begin; yu < end; ++yu) {
      const auto y = static_cast<std::int64_t>(yu);
      const bool interior_row = y >= 2 && y < h - 2;
      for (std::int64_t x = 0; x < w; ++x) {
        const auto xu = static_cast<std::size_t>(x);
        const float own = m.get(xu, yu);
        float& out = g[yu * m.width + xu];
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
          const float wgt = 1.0f / (std::fabs(values[i] - median) + 0.001f);
          num += values[i] * wgt;
          den += wgt;
        }
        out = num / den;
      }
    }
  });
  return g;
}

Image<Rgb> directional(const Mosaic& m, const Offsets& o, std::span<const float> gplane) {
  const auto w = static_cast<std::int64_t>(m.width);
  const auto h = static_cast<std::int64_t>(m.height);
  auto out = Image<Rgb>::uninitialized(m.width, m.height);
  raster::par_rows(out.pixels, out.width, [&](std::uint64_t yu, std::span<Rgb> row) {
    const auto y = static_cast<std::int64_t>(yu);
    const bool interior_row = y >= 2 && y < h - 2;
    for (std::int64_t x = 0; x < w; ++x) {
      const auto xu = static_cast<std::size_t>(x);
      const std::uint8_t k = m.cell(xu, yu);
      const float gc = gplane[yu * m.width + xu];
      Rgb px{};
      px[1] = gc;
      if (k != 1) px[k] = m.get(xu, yu);
      const bool interior = interior_row && x >= 2 && x < w - 2;
      for (std::uint8_t want : {std::uint8_t{0}, std::uint8_t{2}}) {
        if (want == k) continue;
        float num = 0.0f;
        float den = 0.0f;
        auto add = [&](std::int64_t dx, std::int64_t dy, std::size_t px_, std::size_t py_) {
          const float gp = gplane[py_ * m.width + px_];
          const auto dist = static_cast<float>(dx * dx + dy * dy);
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
        px[want] = den > 0.0f ? gc + num / den : gc;
      }
      row[xu] = px;
    }
  });
  return out;
}

}  // namespace raw::demosaic::xtrans
