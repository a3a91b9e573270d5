// Embedded previews of raw files: standing in for a raw that cannot be
// developed, and thumbnails of raws before (or instead of) a render.
#include <algorithm>
#include <limits>

#include "codecs/codecs.hpp"
#include "codecs/sniff.hpp"
#include "engine/files.hpp"
#include "engine/memory.hpp"
#include "meta/extract.hpp"
#include "raster/resample.hpp"
#include "raw/preview.hpp"
#include "raw/probe.hpp"

namespace engine::files {
namespace {

// Caps 64-bit sizes before they are narrowed to 32 bits; a bare cast would wrap, turning
// 4294967296 into 0.
constexpr std::uint64_t kU32Max = 4294967295u;

// Bounds a decode to 2^30 pixels (1073741824) and to a square of `size` by `size`, with `size`
// clamped to what 32 bits hold.
codecs::DecodeOptions limits(std::uint64_t size) {
  codecs::DecodeOptions o;
  o.max_pixels = std::uint64_t{1} << 30;
  const auto s = static_cast<std::uint32_t>(std::min(size, kU32Max));
  o.max_size = std::make_pair(s, s);
  return o;
}

// turn_index: the turn of a preview: its own EXIF orientation 2 to 8, or
// with 0 or 1 the raw file's own; none otherwise.
std::optional<std::uint8_t> turn_index(const codecs::Decoded& d, std::span<const std::uint8_t> file) {
  // EXIF counts from 1 and the orientation table from 0, so 6 becomes index 5.
  if (d.orientation >= 2 && d.orientation <= 8) return static_cast<std::uint8_t>(d.orientation - 1);
  if (d.orientation <= 1) {
    // The raw file's value is already an index and is returned unshifted; the check against 8
    // keeps the callers' table lookup in range.
    if (auto o = meta::extract(file).orientation; o && *o < 8) return *o;
  }
  return std::nullopt;
}

// Returns the image untouched when it already has the fitted size, and also when the resize fails,
// so a caller can get one larger than `max_size`.
template <class T>
raster::Image<T> fitted(raster::Image<T> image, std::uint64_t max_size, raster::resample::Kernel k) {
  const auto [w, h] = fit_size(image.width, image.height, max_size);
  if (w == image.width && h == image.height) return image;
  auto out = raster::resample::resize(image, w, h, k);
  if (!out) return image;
  return std::move(*out);
}

}  // namespace

// The order of the checks decides the wording: an unsupported CR3 gives the bare detail, while a
// CR3 that failed as NotRaw is still named as CR3 and never called unrecognised.
PreviewReason preview_reason(std::span<const std::uint8_t> bytes, const raw::RawError& error) {
  if (error.kind() == raw::RawError::Kind::Unsupported) return {error.detail(), std::nullopt};
  if (raw::probe(bytes) == raw::RawFormat::Cr3) return {"CR3 " + error.message(), std::nullopt};
  if (error.kind() == raw::RawError::Kind::NotRaw) return {std::nullopt, "not a recognised raw file"};
  return {error.message(), std::nullopt};
}

std::optional<codecs::Decoded> decode_raw_preview(std::span<const std::uint8_t> bytes, std::uint64_t size_hint,
                                                  std::optional<std::uint64_t> min_side) {
  const auto options = limits(size_hint);
  // With `min_side` the search is asked for a preview covering that side; without it the default
  // choice is taken.
  auto preview = min_side ? raw::preview::embedded_preview_covering(
                                bytes, static_cast<std::uint32_t>(std::min(*min_side, kU32Max)))
                          : raw::preview::embedded_preview(bytes);
  if (!preview) {
    using K = raw::RawFormat;
    // With no embedded preview, the file itself is decoded as an image, but only for these five
    // formats and only if its content also sniffs as TIFF.
    const auto kind = raw::probe(bytes);
    if (!kind || !(*kind == K::Orf || *kind == K::Crw || *kind == K::Mrw || *kind == K::X3f || *kind == K::OtherTiff))
      return std::nullopt;
    if (codecs::sniff::sniff(bytes) != codecs::sniff::Format::Tiff) return std::nullopt;
    auto whole = codecs::decode(bytes, options);
    if (!whole) return std::nullopt;
    return std::move(*whole);
  }
  // A placeholder, since `expected` needs a starting value; each branch of the switch overwrites
  // it.
  std::expected<codecs::Decoded, codecs::Error> d = std::unexpected(codecs::Error::encode(""));
  // The colour space comes from the raw file, not from the preview's own bytes. 255 stands for
  // none stated and leads to the default branch, a plain decode.
  switch (raw::preview::embedded_preview_color_space(bytes).value_or(raw::preview::PreviewColorSpace{255})) {
    case raw::preview::PreviewColorSpace::Srgb:
      d = codecs::decode_jpeg_with_fallback(*preview, options, codecs::space::NamedSpace::Srgb);
      break;
    case raw::preview::PreviewColorSpace::AdobeRgb:
      d = codecs::decode_jpeg_with_fallback(*preview, options, codecs::space::NamedSpace::AdobeRgb);
      break;
    default: d = codecs::decode(*preview, options); break;
  }
  if (!d) return std::nullopt;
  return std::move(*d);
}

std::optional<Loaded> load_embedded_preview(std::span<const std::uint8_t> bytes, std::uint64_t max_size) {
  auto d = decode_raw_preview(bytes, max_size, std::nullopt);
  if (!d) return std::nullopt;
  Loaded out;
  // `d` must outlive the conversion, as its orientation is still needed for the turn below.
  out.image = fitted(d->to_working(), max_size, raster::resample::Kernel::Mitchell);
  if (auto t = turn_index(*d, bytes)) out.image = std::move(out.image).into_oriented(geom::kAllOrientations[*t]);
  return out;
}

// `max_size` is passed twice, as decode hint and as least side, so that the preview chosen can
// fill the thumbnail.
std::optional<raster::Image<raster::Rgba8>> embedded_preview_srgb(std::span<const std::uint8_t> bytes,
                                                                  std::uint64_t max_size) {
  auto d = decode_raw_preview(bytes, max_size, max_size);
  if (!d) return std::nullopt;
  const auto [w, h] = fit_size(d->pixels.width, d->pixels.height, max_size);
  raster::Image<raster::Rgba8> image = d->to_srgb8();
  // Averaging 0 and 255 directly in sRGB would give about 128, whereas half the light encodes to
  // about 188. If the resize fails, the image keeps its decoded size.
  if (w != image.width || h != image.height) {
    // Reduce in linear light, then back to 8 bits.
    auto linear = raster::resample::resize(raster::to_linear(image), w, h, raster::resample::Kernel::Box);
    if (linear) image = raster::to_srgb8(*linear);
  }
  if (auto t = turn_index(*d, bytes)) image = std::move(image).into_oriented(geom::kAllOrientations[*t]);
  return image;
}

media::SharedPreviewLoader fs_preview_loader() {
  return std::make_shared<const media::PreviewLoader>(
      [](const std::string& path, std::uint64_t n) -> std::optional<raster::Image<raster::Rgba8>> {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        // On error `file_size` returns the largest value, which must not be charged as a length; 0
        // is used and `read_file` settles whether there is a file.
        const std::uint64_t length = ec ? 0 : static_cast<std::uint64_t>(size);
        // Expects twice the file's length, 60 MB for a 30 MB raw, and saturates where doubling
        // would overflow.
        const std::uint64_t expected = length > std::numeric_limits<std::uint64_t>::max() / 2
                                           ? std::numeric_limits<std::uint64_t>::max()
                                           : length * 2;
        // Taken before the file is read and held by name until the lambda returns, so it spans
        // both reading and decoding; being declared before `bytes`, it is released after them.
        auto permit = memory::background() ? memory::work_gate().acquire(expected) : memory::work_gate().charge(expected);
        auto bytes = read_file(path);
        if (!bytes) return std::nullopt;
        return embedded_preview_srgb(*bytes, n);
      });
}

}  // namespace engine::files
