/*
 * Counts sampled pixels into 256-bin tables: display bytes serve directly as bin numbers, linear
 * floats go through hdr_bin. Both counters start from empty and set total to the number of samples
 * taken, which clipping later divides by. The two json_describe functions list the fields that
 * make up the JSON form.
 */
#include "raster/histogram.hpp"

#include <algorithm>
#include <cmath>

#include "json/record.hpp"

namespace raster::histogram {
namespace {

// Truncates a non-negative float toward zero and limits it to `max`.
std::size_t bin_index(float v, std::size_t max) {
  // The negated comparison also catches NaN, for which the cast below would be undefined; infinity
  // leaves at the next test.
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(max)) return max;
  return std::min(static_cast<std::size_t>(v), max);
}

}  // namespace

Histogram Histogram::empty(std::optional<HdrBins> hdr) {
  Histogram h;
  h.hdr = hdr;
  return h;
}

Histogram Histogram::of_srgb8(const Image<Rgba8>& image) {
  Histogram h = empty(std::nullopt);
  const double count = static_cast<double>(image.pixels.size());
  // For 2001 x 2000 the root is just above 2, so the step is 3 and 667 x 667 = 444,889 pixels are
  // counted. An empty image gives 0, which becomes step 1.
  const double step_f = std::ceil(std::sqrt(count / 1'000'000.0));
  const std::uint64_t step = step_f >= 1.0 ? static_cast<std::uint64_t>(step_f) : 1;
  std::uint32_t total = 0;
  for (std::uint64_t y = 0; y < image.height; y += step) {
    std::span<const Rgba8> row = image.row(y);
    for (std::uint64_t x = 0; x < image.width; x += step) {
      const Rgba8& p = row[x];
      h.r[p[0]]++;
      h.g[p[1]]++;
      h.b[p[2]]++;
      // The weights add up to 256, so white gives exactly 255 and the index stays inside the
      // table.
      h.luma[(54u * p[0] + 183u * p[1] + 19u * p[2]) >> 8]++;
      ++total;
    }
  }
  h.total = total;
  return h;
}

std::size_t hdr_bin(float v, float stops) {
  if (!(v > 0.0f)) return 0;
  if (v <= 1.0f) {
    const float e = static_cast<float>(1.0 / 2.4);
    const float code = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, e) - 0.055f;
    // Adding 0.5 rounds to the nearest bin: 0.5 encodes to about 0.735, which scales to 93.4 and
    // lands in bin 93.
    return bin_index(code * 127.0f + 0.5f, 127);
  }
  // With 5 stops, 2.0 lies one fifth of the way up: 25.4 rounds to 25, giving bin 153.
  const float t = std::clamp(std::log2(v) / stops, 0.0f, 1.0f);
  return 128 + bin_index(t * 127.0f + 0.5f, 127);
}

Histogram Histogram::of_hdr(std::span<const Rgb> pixels, float stops) {
  Histogram h = empty(HdrBins{128, stops});
  // hdr_bin divides by this value, so zero, negative, NaN and infinite stops are replaced here,
  // while hdr keeps the caller's number.
  const float used = std::isfinite(stops) && stops > 0.001f ? stops : 0.001f;
  const std::size_t step = std::max<std::size_t>(pixels.size() / 1'000'000, 1);
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < pixels.size(); i += step) {
    const Rgb& p = pixels[i];
    const float y = (0.2126f * p[0] + 0.7152f * p[1]) + 0.0722f * p[2];
    h.r[hdr_bin(p[0], used)]++;
    h.g[hdr_bin(p[1], used)]++;
    h.b[hdr_bin(p[2], used)]++;
    h.luma[hdr_bin(y, used)]++;
    ++total;
  }
  h.total = total;
  return h;
}

std::pair<float, float> Histogram::clipping() const {
  if (total == 0) return {0.0f, 0.0f};
  const float t = static_cast<float>(total);
  const float shadows = static_cast<float>(std::max({r[0], g[0], b[0]})) / t;
  const float highlights = static_cast<float>(std::max({r[255], g[255], b[255]})) / t;
  return {shadows, highlights};
}

const json::Record<HdrBins>& json_describe(json::tag<HdrBins>) {
  static const auto r = json::Record<HdrBins>("HdrBins").field("from", &HdrBins::from).field("stops", &HdrBins::stops);
  return r;
}

const json::Record<Histogram>& json_describe(json::tag<Histogram>) {
  static const auto r = json::Record<Histogram>("Histogram")
                            .field("r", &Histogram::r)
                            .field("g", &Histogram::g)
                            .field("b", &Histogram::b)
                            .field("luma", &Histogram::luma)
                            .field("total", &Histogram::total)
                            .field("hdr", &Histogram::hdr, json::skip_if_none);
  return r;
}

}  // namespace raster::histogram
