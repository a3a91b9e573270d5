/*
 * Picks a reconstruction method from the input's shape and the requested quality, checks the input
 * and hands it to that method. demosaic works on samples held whole in memory, while demosaic_rows
 * pulls them from a source in overlapping bands, so that a thread buffers one band at a time.
 * There the caller names the algorithm, and a non-empty AHD picture goes to that method's own
 * source reader instead of the bands.
 */
#include "raw/demosaic/demosaic.hpp"

#include <algorithm>
#include <optional>

#include "base/panic.hpp"
#include "base/parallel.hpp"

namespace raw::demosaic {

namespace {

// Counts decide, not places: 0, 1, 1, 2 and 1, 0, 2, 1 both pass. A value above 2 has to return
// before it is used as an index into counts.
bool is_bayer_pattern(const Cfa& cfa) {
  if (cfa.width != 2 || cfa.height != 2 || cfa.pattern.size() != 4) return false;
  int counts[3] = {0, 0, 0};
  for (std::uint8_t v : cfa.pattern) {
    if (v > 2) return false;
    ++counts[v];
  }
  return counts[0] == 1 && counts[1] == 2 && counts[2] == 1;
}

}  // namespace

Algorithm algorithm_for(const Normalized& n, std::uint8_t quality) {
  if (n.width == 0 || n.height == 0) return Algorithm::Empty;
  if (n.channels == 1) {
    if (!n.cfa) return Algorithm::Grey;
    if (is_bayer_pattern(*n.cfa)) {
      // Size overrides quality here: a 3 x 100 Bayer picture is bilinear even at quality 2.
      if (n.width < 4 || n.height < 4 || quality == 0) return Algorithm::Bilinear;
      return quality == 1 ? Algorithm::Ppg : Algorithm::Ahd;
    }
    return quality == 0 ? Algorithm::Bilinear : Algorithm::XTrans;
  }
  return Algorithm::Copy;
}

Image<Rgb> demosaic(const Normalized& n, std::uint8_t quality) {
  const Algorithm algo = algorithm_for(n, quality);
  // Leaving before the checks lets a zero-sized picture without samples or channels through
  // without a panic.
  if (algo == Algorithm::Empty) return Image<Rgb>{{}, n.width, n.height};
  const std::size_t pixels = n.width * n.height;
  // Dividing the sample count avoids the product pixels * channels, which could wrap; the test for
  // zero channels must come first to guard the division.
  if (n.channels == 0 || n.data.size() / n.channels < pixels) {
    base::panic("demosaic: " + std::to_string(n.data.size()) + " samples for " + std::to_string(n.width) + " x " +
                std::to_string(n.height) + " pixels of " + std::to_string(n.channels));
  }
  if (n.cfa && (n.cfa->width == 0 || n.cfa->height == 0 || n.cfa->pattern.size() != n.cfa->width * n.cfa->height)) {
    base::panic("demosaic: malformed pattern " + n.cfa->name());
  }
  const Mosaic m{std::span<const float>(n.data.data(), pixels), n.cfa ? &*n.cfa : nullptr, n.width, n.height};
  switch (algo) {
    case Algorithm::Grey: {
      auto out = Image<Rgb>::uninitialized(n.width, n.height);
      raster::par_rows(out.pixels, out.width, [&](std::uint64_t y, std::span<Rgb> row) {
        const float* src = n.data.data() + y * n.width;
        for (std::size_t x = 0; x < row.size(); ++x) row[x] = Rgb{src[x], src[x], src[x]};
      });
      return out;
    }
    case Algorithm::Bilinear:
      return bilinear::bilinear(m);
    case Algorithm::Ppg:
      return ppg::ppg(m);
    case Algorithm::Ahd:
      return ahd::ahd(m);
    case Algorithm::XTrans:
      return xtrans::xtrans(m);
    case Algorithm::Copy:
    default: {
      const std::size_t c = n.channels;
      auto out = Image<Rgb>::uninitialized(n.width, n.height);
      raster::par_rows(out.pixels, out.width, [&](std::uint64_t y, std::span<Rgb> row) {
        const float* src = n.data.data() + y * n.width * c;
        for (std::size_t x = 0; x < row.size(); ++x) {
          const float* p = src + x * c;
          // With two channels blue is 0; channels after the third are dropped.
          row[x] = Rgb{p[0], c > 1 ? p[1] : 0.0f, c > 2 ? p[2] : 0.0f};
        }
      });
      return out;
    }
  }
}

Image<Rgb> demosaic_rows(const RowSource& source, Algorithm algorithm) {
  const std::size_t w = source.width, h = source.height;
  // AHD makes its own picture (no second one beside it).
  if (algorithm == Algorithm::Ahd && w != 0 && h != 0) return ahd::from_source(source);
  auto out = Image<Rgb>::uninitialized(w, h);  // every pixel is written
  if (w == 0 || h == 0) return out;
  std::size_t band = 0, apron = 0;
  std::shared_ptr<const bilinear::Plan> plan;
  std::optional<xtrans::Offsets> offsets;
  switch (algorithm) {
    case Algorithm::Bilinear:
      band = 32;
      apron = bilinear::kApron;
      plan = bilinear::plan(*source.cfa, w);
      break;
    case Algorithm::Ppg:
      band = 32;
      apron = ppg::kApron;
      break;
    case Algorithm::XTrans:
      band = xtrans::kBand;
      apron = xtrans::kApron;
      offsets = xtrans::Offsets::make(*source.cfa);
      break;
    default:
      base::panic("demosaic_rows: the algorithm does not work by rows");
  }
  const std::size_t bands = (h + band - 1) / band;
  base::parallel_for(bands, 1, [&](std::size_t begin, std::size_t end) {
    // The band's rows and its apron, as the source gives them.
    thread_local std::vector<float> rows;
    for (std::size_t b = begin; b < end; ++b) {
      const std::size_t y0 = b * band, y1 = std::min(h, y0 + band);
      // The apron is cut off at the picture's edges. With 100 rows, a band of 32 and an apron of
      // 2, band 1 writes rows 32 to 63 and reads 30 to 65.
      const std::size_t r0 = y0 > apron ? y0 - apron : 0, r1 = std::min(h, y1 + apron);
      rows.resize((r1 - r0) * w);
      source.fill(r0, r1, rows.data());
      // The height stays that of the picture and r0 names the buffer's first row, so the kernels
      // work in picture coordinates. Bands write disjoint rows of out and need no lock.
      const Mosaic m{std::span<const float>(rows), source.cfa, w, h, r0};
      switch (algorithm) {
        case Algorithm::Bilinear: bilinear::rows(m, *plan, out, y0, y1); break;
        case Algorithm::XTrans: xtrans::rows(m, *offsets, out, y0, y1); break;
        // Only Ppg arrives here: the first switch panics for the algorithms it does not list.
        default: ppg::rows(m, out, y0, y1); break;
      }
    }
  });
  return out;
}

}  // namespace raw::demosaic
