/*
 * Turns a colour filter mosaic directly into a smaller RGB image by averaging f x f blocks per
 * colour. can_bin decides from the pattern alone whether the factor works; bin then picks the
 * region, brings f sample rows at a time to normalised values and sums them using colour and
 * weight tables built beforehand. The two develop functions wrap bin and differ in what a clipped
 * channel holds and whether the mask is returned. An error, an empty optional and an image are
 * three separate outcomes: the empty optional means that binning does not apply to this input.
 */
#include "raw/binned.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.hpp"
#include "raw/internal/levels.hpp"
#include "raw/internal/reserve.hpp"

namespace raw {

namespace binned {

namespace {

// Keeps the result within 0 to 2, since it indexes the three-element count, sum and max arrays.
std::uint8_t colour_class(std::uint8_t v) { return v > 1 ? 2 : v; }

// The tables below take remainders by width and height and index the pattern by their product, so
// this must hold before block_layout is called.
bool valid_pattern(const Cfa& cfa) {
  return cfa.width >= 1 && cfa.width <= 16 && cfa.height >= 1 && cfa.height <= 16 &&
         cfa.pattern.size() == cfa.width * cfa.height;
}

}  // namespace

std::vector<BlockLayout> block_layout(const Cfa& cfa, std::size_t f) {
  const std::size_t pw = cfa.width;
  const std::size_t ph = cfa.height;
  std::vector<BlockLayout> out;
  out.reserve(pw * ph);
  // How often pattern index j appears among f consecutive indices starting
  // at `start` with period p.
  auto occurrences = [f](std::size_t j, std::size_t start, std::size_t p) {
    // Whole periods count once each, and the remainder adds one for the first f % p indices from
    // start. With f = 8, p = 6, start = 4, index 5 gives 1 + 1 = 2 and index 0 gives 1. Adding p
    // first keeps the unsigned subtraction from wrapping.
    return f / p + ((j + p - start % p) % p < f % p ? 1 : 0);
  };
  for (std::size_t y0 = 0; y0 < ph; ++y0) {
    for (std::size_t x0 = 0; x0 < pw; ++x0) {
      BlockLayout l;
      for (std::size_t i = 0; i < ph; ++i) {
        const std::size_t rows = occurrences(i, y0, ph);
        if (rows == 0) continue;
        for (std::size_t j = 0; j < pw; ++j)
          l.counts[colour_class(cfa.pattern[i * pw + j])] += rows * occurrences(j, x0, pw);
      }
      for (std::size_t c = 0; c < 3; ++c)
        l.weights[c] = 1.0f / static_cast<float>(l.counts[c] == 0 ? 1 : l.counts[c]);
      out.push_back(l);
    }
  }
  return out;
}

}  // namespace binned

bool RawImage::can_bin(std::size_t factor) const {
  if (!cfa || samples_per_pixel != 1 || factor < 2) return false;
  if (!binned::valid_pattern(*cfa)) return false;
  // The colour test below would not stop these: a 3 x 3 block from the red corner of RGGB holds 4
  // red, 4 green and 1 blue.
  if (cfa->is_bayer() && factor % 2 == 1) return false;
  for (const auto& l : binned::block_layout(*cfa, factor))
    if (l.counts[0] == 0 || l.counts[1] == 0 || l.counts[2] == 0) return false;
  return true;
}

std::expected<std::optional<binned::Binned>, RawError> RawImage::bin(std::size_t f, bool keep_max,
                                                                     float clip) const {
  // Runs before the applicability test, so damaged data is reported as an error even where binning
  // would not apply.
  if (auto ok = check(true); !ok) return std::unexpected(ok.error());
  if (!can_bin(f) || !opcodes.list3.empty() || !cfa) return std::nullopt;

  // region is relative to the active area, not to the full sensor; the offsets a.x and a.y are
  // added when raw samples are read.
  const Rect a = active_area;
  Rect region = default_crop.clipped(a.width, a.height);
  if (region.width < f || region.height < f) region = Rect{0, 0, a.width, a.height};
  if (f > region.width || f > region.height) return std::nullopt;
  // Columns and rows that do not fill a whole block are dropped at the right and bottom: 1001 / 4
  // gives 250.
  const std::size_t W = region.width / f;
  const std::size_t H = region.height / f;
  const std::size_t n = W * f;
  // The binned picture and its mask, each thread's rows of a block, and the
  // normalised mosaic where opcode lists 1 or 2 need it.
  std::uint64_t peak = std::uint64_t{W} * H * (sizeof(raster::Rgb) + 1) + internal::on_threads(f * n * 4, H);
  if (!opcodes.list1.empty() || !opcodes.list2.empty()) peak += internal::normalized_bytes(*this);
  // Asked before the large buffers are allocated, so a refusal comes first.
  auto held = internal::Working::make(*this, peak);
  if (!held) return std::unexpected(held.error());

  std::optional<Normalized> norm;
  if (!opcodes.list1.empty() || !opcodes.list2.empty()) {
    auto r = normalized();
    if (!r) return std::unexpected(r.error());
    norm = std::move(*r);
  }
  const internal::Levels levels = internal::Levels::of(*this);

  const Cfa shifted = cfa->shifted(a.x, a.y);
  const std::size_t pw = shifted.width;
  const std::size_t ph = shifted.height;
  const auto layouts = binned::block_layout(shifted, f);
  // Colour of every gathered column for each pattern row.
  std::vector<std::uint8_t> colours(ph * n);
  // Rows are indexed by absolute pattern row, but columns already include region.x, so the inner
  // loop needs no remainder per sample.
  for (std::size_t q = 0; q < ph; ++q)
    for (std::size_t u = 0; u < n; ++u)
      colours[q * n + u] = binned::colour_class(shifted.pattern[q * pw + (region.x + u) % pw]);

  binned::Binned out{raster::Image<raster::Rgb>::filled(W, H, raster::Rgb{0.0f, 0.0f, 0.0f}),
                     std::vector<std::uint8_t>(W * H, 0)};
  base::parallel_for(H, 1, [&](std::size_t begin, std::size_t end) {
    // Belongs to one range of rows and is refilled for each j; ranges write separate output rows,
    // so they need no locking.
    std::vector<float> scratch(f * n);
    for (std::size_t j = begin; j < end; ++j) {
      for (std::size_t k = 0; k < f; ++k) {
        const std::size_t ar = region.y + f * j + k;  // active-area row
        float* dst = scratch.data() + k * n;
        // The normalised copy is addressed in active-area coordinates, the raw samples in
        // full-image ones.
        if (norm) {
          const float* src = norm->data.data() + ar * a.width + region.x;
          std::copy(src, src + n, dst);
        } else {
          std::visit(
              [&](const auto& v) {
                const auto* src = v.data() + (a.y + ar) * width + a.x + region.x;
                levels.normalise_row(ar, src, dst, n, false, region.x);
              },
              data);
        }
      }
      const std::size_t p = (f * j + region.y) % ph;
      raster::Rgb* out_row = out.image.pixels.data() + j * W;
      std::uint8_t* mask_row = out.mask.data() + j * W;
      for (std::size_t i = 0; i < W; ++i) {
        // The index follows the order of block_layout, y0 outer and x0 inner.
        const auto& layout = layouts[p * pw + (region.x + f * i) % pw];
        float sum[3] = {0.0f, 0.0f, 0.0f};
        float max[3];
        // Black subtraction can leave negative samples, so starting from 0 would give a wrong
        // maximum.
        std::fill(max, max + 3, std::numeric_limits<float>::lowest());
        for (std::size_t dy = 0; dy < f; ++dy) {
          const std::uint8_t* crow = colours.data() + ((p + dy) % ph) * n + i * f;
          const float* vrow = scratch.data() + dy * n + i * f;
          for (std::size_t dx = 0; dx < f; ++dx) {
            const std::uint8_t c = crow[dx];
            const float v = vrow[dx];
            sum[c] += v;
            if (v > max[c]) max[c] = v;
          }
        }
        std::uint8_t bits = 0;
        for (std::size_t c = 0; c < 3; ++c) {
          // Tested on the largest sample because a mean can hide clipping: 0.5, 0.6, 0.7 and 0.995
          // average 0.69875, below a clip of 0.99.
          const bool clipped = max[c] >= clip;
          out_row[i][c] = clipped && keep_max ? max[c] : sum[c] * layout.weights[c];
          if (clipped) bits |= static_cast<std::uint8_t>(1u << c);
        }
        mask_row[i] = bits;
      }
    }
  });
  return out;
}

std::expected<std::optional<DevelopedRgb>, RawError> RawImage::develop_binned(std::size_t factor, float clip) const {
  // keep_max is true, so a clipped channel holds its largest sample, not the mean.
  auto r = bin(factor, true, clip);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::nullopt;
  return std::move((*r)->image);
}

std::expected<std::optional<binned::Binned>, RawError> RawImage::develop_binned_masked(std::size_t factor,
                                                                                      float clip) const {
  // Clipped channels keep their plain mean here; the mask tells the caller which they are.
  return bin(factor, false, clip);
}

}  // namespace raw
