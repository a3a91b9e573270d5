// Kodak DCS: a two-component 12-bit lossless JPEG mosaic mapped through the
// file's response curve.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "meta/exif.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/ljpeg.hpp"
#include "raw/vendor/vendor.hpp"
#include "tiff/image.hpp"
#include "tiff/reader.hpp"

namespace raw::vendor::kodak {

// Gives the first IFD that passes every test below, or null. The pointer aims into t, so t must
// outlive it. A candidate that fails only moves the search on to the next IFD.
const tiff::Ifd* raw_ifd(const tiff::Tiff& t, Bytes bytes) {
  const tiff::Entry* make = t.find(271);
  if (!make) return nullptr;
  auto text = make->value.as_str();
  if (!text) return nullptr;
  std::string upper = *text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // rfind from position 0 matches only at the start, so "kOdAk" passes after the upper-casing
  // while "EASTMAN KODAK" does not.
  if (upper.size() <= 4 || upper.rfind("KODAK", 0) != 0) return nullptr;
  for (const tiff::Ifd* ifd : t.all_ifds()) {
    if (ifd->u16(262) != 32803u || ifd->u16(259) != 7u) continue;
    auto info = ifd->image();
    if (!info) continue;
    auto chunks = info->chunks(bytes.size());
    if (chunks.size() != 1) continue;
    auto data = tiff::image::chunk_bytes(bytes, chunks[0]);
    if (!data) continue;
    auto fi = ljpeg::frame_info(*data);
    // The two components share each row between them, so the frame is half as wide as the image:
    // 16 columns need a frame width of 8.
    if (!fi || fi->components != 2 || fi->precision != 12 || fi->width * 2 != info->width || fi->height != info->height)
      continue;
    // One curve entry for each 12-bit code, 0 to 4095.
    const tiff::Value* curve = ifd->value(291);
    if (!curve || curve->len() != 4096) continue;
    return ifd;
  }
  return nullptr;
}

// Follows the offset in tag 33424 of the first IFD to one more IFD. A missing tag or a failed
// parse gives nullopt, which decode treats as no white balance and not as an error.
std::optional<tiff::Ifd> kodak_ifd(Bytes bytes, tiff::ByteOrder order, const tiff::Ifd& ifd0) {
  auto off = ifd0.u32(33424);
  if (!off) return std::nullopt;
  tiff::Limits limits;
  limits.max_ifds = 4;
  limits.max_depth = 1;
  limits.max_entries = 8192;
  limits.follow_children = false;
  auto r = tiff::reader::parse_ifd_at(bytes, *off, order, 0, false, limits);
  if (!r) return std::nullopt;
  return std::move(r->first);
}

// Takes, for each place in the 2x2 pattern, the lowest value at which at least one sample in
// 10,000 has been counted, so a few stray dark samples in a large image don't set the black.
BlackLevel measured_black(std::span<const std::uint16_t> samples, std::size_t width) {
  if (width == 0) width = 1;
  std::vector<std::array<std::uint32_t, 4096>> hist(4);
  for (auto& h : hist) h.fill(0);
  std::array<std::uint64_t, 4> counts{};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // With a width of 16, sample 17 is row 1, column 1, so position 3.
    const std::size_t pos = ((i / width) % 2) * 2 + (i % width) % 2;
    // The clamp keeps the index inside the 4096 bins.
    ++hist[pos][std::min<std::uint16_t>(samples[i], 4095)];
    ++counts[pos];
  }
  BlackLevel b;
  b.repeat_height = b.repeat_width = 2;
  b.pattern.assign(4, 0.0f);
  for (std::size_t p = 0; p < 4; ++p) {
    // An image of one row or one column leaves positions empty; the whole pattern then falls back
    // to a uniform zero.
    if (counts[p] == 0) return BlackLevel::uniform(0.0f);
    // Rounds up, so the target is at least 1: 24 samples give 1 (the minimum), 20,000 give 2.
    const std::uint64_t target = (counts[p] + 9999) / 10000;
    std::uint64_t seen = 0;
    for (std::size_t v = 0; v < 4096; ++v) {
      seen += hist[p][v];
      if (seen >= target) {
        b.pattern[p] = static_cast<float>(v);
        break;
      }
    }
  }
  return b;
}

// With info_only the scan is not decoded: the samples stay empty and the black level stays 0,
// while the checks on size, CFA and curve still run.
std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only) {
  auto parsed = tiff::Tiff::parse(bytes);
  if (!parsed) return std::unexpected(RawError::from_tiff(parsed.error()));
  const tiff::Tiff& t = *parsed;
  if (t.ifds.empty()) return std::unexpected(RawError::corrupt("Kodak TIFF without IFDs"));
  const tiff::Ifd* raw = raw_ifd(t, bytes);
  if (!raw) return std::unexpected(RawError::unsupported("Kodak raw image not found"));
  auto info = raw->image();
  if (!info) return std::unexpected(RawError::from_tiff(info.error()));
  const std::uint64_t w = info->width, h = info->height, n = w * h;
  // Zero is refused first, so n - 1 can't wrap.
  if (n == 0 || n - 1 > kImageLimit - 1) return std::unexpected(RawError::limit("image too large"));
  auto dim = raw->u64s(33421);
  auto pattern = raw->bytes(33422);
  if (!dim || *dim != std::vector<std::uint64_t>{2, 2} || !pattern || pattern->size() != 4 ||
      std::any_of(pattern->begin(), pattern->end(), [](std::uint8_t v) { return v > 2; }))
    return std::unexpected(RawError::unsupported("Kodak raw without a 2x2 CFAPattern"));
  auto curve = raw->u64s(291);
  // In a sorted curve the last entry is the largest, so one comparison bounds all of them by 4095,
  // the white level set below.
  if (!curve || curve->size() != 4096 || !std::is_sorted(curve->begin(), curve->end()) || curve->back() > 4095)
    return std::unexpected(RawError::unsupported("Kodak raw without a usable response curve"));

  RawImage img;
  img.black_level = BlackLevel::uniform(0.0f);
  if (!info_only) {
    auto chunks = info->chunks(bytes.size());
    auto first = chunks.empty() ? std::nullopt : tiff::image::chunk_bytes(bytes, chunks[0]);
    if (!first) return std::unexpected(RawError::corrupt("Kodak strip outside file"));
    // The frame's samples, then the curve's.
    if (auto ok = internal::hold_decode(w, h, 4 * n); !ok) return std::unexpected(ok.error());
    auto frame = ljpeg::decode(*first, static_cast<std::size_t>(n));
    if (!frame) return std::unexpected(frame.error());
    // raw_ifd looked at the frame header alone; the decoded frame is held to the same shape, and
    // its sample count to n.
    if (frame->components != 2 || frame->width * 2 != w || frame->height != h || frame->samples.size() != n)
      return std::unexpected(RawError::corrupt("Kodak lossless JPEG does not match the image size"));
    raw::Samples<std::uint16_t> samples(frame->samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const std::uint16_t s = frame->samples[i];
      // A code of 4096 or more would index past the curve, so it becomes the white level.
      samples[i] = s < 4096 ? static_cast<std::uint16_t>((*curve)[s]) : 4095;
    }
    // Measured after the curve, so the black is on the same scale as the samples handed out.
    img.black_level = measured_black(samples, static_cast<std::size_t>(w));
    img.data = std::move(samples);
  }
  // Multipliers are the neutral's green over each colour: {0.5, 1.0, 0.8} gives {2, 1, 1.25}. The
  // tests for values above zero keep the divisions finite in the usual range and drop a neutral
  // that can't be used.
  if (auto kifd = kodak_ifd(bytes, t.order, t.ifds[0]))
    if (auto v = kifd->f64s(2120); v && v->size() == 3 && (*v)[0] > 0 && (*v)[1] > 0 && (*v)[2] > 0)
      img.as_shot_multipliers = std::array<float, 3>{static_cast<float>((*v)[1] / (*v)[0]), 1.0f,
                                                     static_cast<float>((*v)[1] / (*v)[2])};
  img.format = RawFormat::KodakDcs;
  img.width = static_cast<std::size_t>(w);
  img.height = static_cast<std::size_t>(h);
  img.bits_per_sample = 12;
  img.cfa = Cfa{std::vector<std::uint8_t>(pattern->begin(), pattern->end()), 2, 2};
  img.white_level = {4095.0f};
  img.active_area = {0, 0, img.width, img.height};
  img.default_crop = img.active_area;
  // The tag's 1 to 8 is stored as 0 to 7; other values leave the default.
  if (auto o = t.ifds[0].u16(274); o && *o >= 1 && *o <= 8) img.orientation = static_cast<std::uint8_t>(*o - 1);
  img.metadata = meta::exif::from_tiff(t);
  img.metadata.width = static_cast<std::uint32_t>(w);
  img.metadata.height = static_cast<std::uint32_t>(h);
  if (auto ok = img.check(!info_only); !ok) return std::unexpected(ok.error());
  return img;
}

}  // namespace raw::vendor::kodak
