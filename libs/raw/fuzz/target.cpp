/*
 * Runs one input through the raw library's readers and aborts if a decoded image breaks its own
 * rules or changes when written as a DNG and read back. Results of the other calls are dropped,
 * since there only a crash or a hang counts. No state is kept between inputs.
 */
#include "raw/fuzz/target.hpp"

#include <cstdlib>
#include <span>

#include "raw/dngwrite.hpp"
#include "raw/ljpeg.hpp"
#include "raw/preview.hpp"
#include "raw/probe.hpp"
#include "raw/sparse.hpp"

namespace raw::fuzz {

namespace {

// round_trip writes a decoded image as a DNG and reads it back: samples,
// size and pattern must come back unchanged.
void round_trip(const RawImage& img) {
  // Bounds the cost of the extra write and decode: 256 by 256 pixels still pass.
  if (img.width * img.height > 65536) return;
  dngwrite::DngOptions opt;
  opt.tile_size = 16;
  auto bytes = dngwrite::write_dng(img, opt);
  if (!bytes) {
    // Only the TIFF writer's limits may refuse an image that passed check.
    if (bytes.error().kind() != RawError::Kind::Tiff) std::abort();
    return;
  }
  auto back = decode(*bytes);
  if (!back) std::abort();
  if (back->width != img.width || back->height != img.height || back->samples_per_pixel != img.samples_per_pixel ||
      back->cfa != img.cfa || !(back->data == img.data) || back->active_area != img.active_area)
    std::abort();
}

}  // namespace

int run_one(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)probe(bytes);
  (void)probe_info(bytes);
  if (auto img = decode(bytes)) {
    // Comes before round_trip, which takes for granted that the image is consistent.
    if (!img->check(true)) std::abort();
    round_trip(*img);
  }
  (void)preview::embedded_preview(bytes);
  (void)preview::embedded_preview_covering(bytes, 160);
  (void)preview::embedded_preview_color_space(bytes);
  (void)preview::embedded_preview_dynamic_range_optimized(bytes);
  (void)preview::bounded_preview(bytes);
  (void)preview::embedded_preview_from_range(bytes, 0, size / 2);
  sparse::Ranges have;
  have.insert(0, size / 2);
  (void)sparse::preview_plan(bytes, have);
  // Leaves a gap: for 100 bytes, 0 to 50 and 75 to 100 are present.
  have.insert(size / 2 + size / 4, size);
  (void)sparse::preview_plan(bytes, have);
  // The size test comes first so that short input is not indexed.
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8) {
    (void)ljpeg::frame_info(bytes);
    (void)ljpeg::decode(bytes, 1 << 20);
    (void)ljpeg::decode_subsampled(bytes, 1 << 20, (size & 1) != 0);
    (void)preview::scan_for_jpeg(bytes);
  }
  return 0;
}

}  // namespace raw::fuzz
