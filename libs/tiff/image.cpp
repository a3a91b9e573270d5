/*
 * Turns the layout tags of a directory into an ImageInfo, and that into a list of chunks with byte
 * ranges and image positions. from_ifd checks the tags and normalises them, so the sizes that
 * chunks divides by are not zero. chunks then combines the layout with the offset list and fills
 * in missing byte counts, and chunk_bytes cuts one chunk out of the file buffer. Offsets and
 * counts stay unchecked against the file until that last step.
 */
#include "tiff/image.hpp"

#include <algorithm>
#include <limits>

namespace tiff {

std::expected<image::ImageInfo, TiffError> Ifd::image() const { return image::ImageInfo::from_ifd(*this); }

}  // namespace tiff

namespace tiff::image {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Clamping keeps large values large: 65537 becomes 65535, where a plain cast would give 1.
std::uint16_t clamp16(std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 0xFFFF)); }
std::uint32_t clamp32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); }

// Returns the largest 64-bit value where the product would overflow, so an enormous layout cannot
// wrap to a small chunk count.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

}  // namespace

std::expected<ImageInfo, TiffError> ImageInfo::from_ifd(const Ifd& ifd) {
  ImageInfo info;
  auto w = ifd.u64(256);
  if (!w) return std::unexpected(TiffError::missing_tag(256));
  auto h = ifd.u64(257);
  if (!h) return std::unexpected(TiffError::missing_tag(257));
  if (*w == 0 || *h == 0) return std::unexpected(TiffError::invalid("zero image dimension"));
  info.width = clamp32(*w);
  info.height = clamp32(*h);

  auto spp = ifd.u64(277);
  info.samples_per_pixel = spp && *spp != 0 ? clamp16(*spp) : 1;
  if (auto bits = ifd.u64s(258); bits && !bits->empty()) {
    for (std::uint64_t b : *bits) info.bits_per_sample.push_back(clamp16(b));
  } else {
    info.bits_per_sample = {1};
  }
  info.planar_configuration = clamp16(ifd.u64(284).value_or(1));

  auto tile_width = ifd.u64(322);
  if (tile_width) {
    auto tile_length = ifd.u64(323);
    if (!tile_length) return std::unexpected(TiffError::missing_tag(323));
    if (*tile_width == 0 || *tile_length == 0) return std::unexpected(TiffError::invalid("zero tile size"));
    auto offsets = ifd.u64s(324);
    // Tiles may be listed under the strip tags 273 and 279 instead. If both places are empty, the
    // error names the tile tag.
    if (!offsets) offsets = ifd.u64s(273);
    if (!offsets) return std::unexpected(TiffError::missing_tag(324));
    auto counts = ifd.u64s(325);
    if (!counts) counts = ifd.u64s(279);
    if (!counts) return std::unexpected(TiffError::missing_tag(325));
    info.layout = Tiles{clamp32(*tile_width), clamp32(*tile_length)};
    info.offsets = std::move(*offsets);
    info.byte_counts = std::move(*counts);
  } else {
    auto offsets = ifd.u64s(273);
    if (!offsets) return std::unexpected(TiffError::missing_tag(273));
    info.offsets = std::move(*offsets);
    // Strips may lack byte counts, because chunks estimates them; tiles without any count list are
    // refused above.
    info.byte_counts = ifd.u64s(279).value_or(std::vector<std::uint64_t>{});
    std::uint32_t rows = info.height;
    if (auto r = ifd.u64(278)) {
      std::uint32_t v = clamp32(*r);
      // Kept between 1 and the image height, so 0xFFFFFFFF means one strip for the whole image and
      // 0 cannot reach the division in chunks.
      rows = v == 0 ? 1 : std::min(v, info.height);
    }
    info.layout = Strips{rows};
  }
  info.compression = clamp16(ifd.u64(259).value_or(1));
  info.photometric = clamp16(ifd.u64(262).value_or(1));
  info.predictor = clamp16(ifd.u64(317).value_or(1));
  info.sample_format = clamp16(ifd.u64(339).value_or(1));
  info.new_subfile_type = clamp32(ifd.u64(254).value_or(0));
  return info;
}

std::vector<Chunk> ImageInfo::chunks(std::uint64_t file_len) const {
  std::uint64_t across, chunk_h;
  const Tiles* tiles = std::get_if<Tiles>(&layout);
  if (tiles) {
    // Rounds up so that a partly covered last column counts: width 1000 with tiles of 256 gives
    // 1255 / 256 = 4.
    across = (std::uint64_t{width} + tiles->tile_width - 1) / tiles->tile_width;
    chunk_h = tiles->tile_length;
  } else {
    across = 1;
    chunk_h = std::get<Strips>(layout).rows_per_strip;
  }
  if (chunk_h == 0 || across == 0) return {};
  std::uint64_t down = (std::uint64_t{height} + chunk_h - 1) / chunk_h;
  std::uint64_t per_plane = across * down;
  std::uint64_t planes = planar_configuration == 2 ? samples_per_pixel : 1;
  std::uint64_t expected = sat_mul(per_plane, planes);
  // Surplus offsets are dropped and missing ones yield no chunk. This also ties the reserve below
  // to data already held, not to the claimed image size.
  std::uint64_t n = std::min<std::uint64_t>(expected, offsets.size());

  // Sorted copy of every offset for the estimation of missing byte counts.
  std::vector<std::uint64_t> sorted;
  bool need_estimate = false;
  for (std::uint64_t i = 0; i < n; ++i)
    if (i >= byte_counts.size() || byte_counts[i] == 0) need_estimate = true;
  if (need_estimate) {
    sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
  }

  std::vector<Chunk> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    Chunk c;
    c.index = i;
    c.offset = offsets[i];
    // Chunks run plane by plane: with 2 per plane, index 3 is plane 1 and k is 1. If per_plane is
    // 0, n is 0 too and this division is not reached.
    c.plane = static_cast<std::uint16_t>(i / per_plane);
    std::uint64_t k = i % per_plane;
    std::uint64_t row = k / across, col = k % across;
    if (tiles) {
      c.left = static_cast<std::uint32_t>(col * tiles->tile_width);
      c.top = static_cast<std::uint32_t>(row * tiles->tile_length);
      c.width = tiles->tile_width;
      c.height = tiles->tile_length;
    } else {
      std::uint32_t rps = std::get<Strips>(layout).rows_per_strip;
      c.left = 0;
      c.top = static_cast<std::uint32_t>(row * rps);
      c.width = width;
      // row is below down, so top is below height and the subtraction cannot wrap. 1000 rows in
      // strips of 300 leave 100 for the last strip.
      c.height = std::min(rps, height - c.top);
    }
    if (i < byte_counts.size() && byte_counts[i] != 0) {
      c.byte_count = byte_counts[i];
    } else {
      // upper_bound skips equal offsets, so chunks sharing an offset still get a length. Offsets
      // 100, 50 and 300 in a file of 1000 bytes give 200, 50 and 700.
      auto it = std::upper_bound(sorted.begin(), sorted.end(), c.offset);
      std::uint64_t next = it == sorted.end() ? file_len : *it;
      // An offset past the end of the file gets 0 here instead of a wrapped difference.
      c.byte_count = next >= c.offset ? next - c.offset : 0;
    }
    out.push_back(c);
  }
  return out;
}

std::optional<Bytes> chunk_bytes(Bytes file, const Chunk& chunk) {
  if (chunk.offset >= file.size()) return std::nullopt;
  // The sum saturates before it is cut to the file size; a wrapped end could fall below the offset
  // and make the length below huge.
  std::uint64_t end = chunk.offset > kMax - chunk.byte_count ? kMax : chunk.offset + chunk.byte_count;
  end = std::min<std::uint64_t>(end, file.size());
  return file.subspan(static_cast<std::size_t>(chunk.offset), static_cast<std::size_t>(end - chunk.offset));
}

}  // namespace tiff::image
