/*
 * Decodes Nikon raw files into a RawImage. decode picks the largest CFA image, then reads its
 * samples either through the nefc row decoder, with a table from the maker note, or through
 * tiffraw after working out the packing from the bytes per row. Levels, white balance, colour
 * pattern and crop are then filled in from the maker note, a small model table or the samples. A
 * facts-only decode still reads up to 128 rows, because the image width depends on finding dark
 * columns at the right edge.
 */
#include "raw/vendor/nef.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "meta/exif.hpp"
#include "raw/tiffraw.hpp"
#include "raw/vendor/estimates.hpp"
#include "tiff/image.hpp"
#include "tiff/makernote.hpp"

namespace raw::vendor::nef {

namespace {

// Stands in for sums and products that would overflow, and serves as the bound in the overflow
// tests.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Fixed values for one model at one bit depth and stored size; all four must match. Without a
// white value the level comes from the usual path.
struct Override {
  const char* model;
  std::uint32_t bits;
  std::size_t width, height;
  std::optional<float> white;
  Rect crop;
};

// The same model may appear more than once; the stored size tells its entries apart.
const Override kOverrides[] = {
    {"NIKON D4", 14, 4992, 3292, 15520.0f, {8, 6, 4928, 3280}},
    {"NIKON D7100", 14, 6036, 4020, std::nullopt, {18, 10, 6000, 4000}},
    {"NIKON D7100", 14, 4812, 3212, std::nullopt, {6, 6, 4800, 3200}},
    {"NIKON D90", 12, 4352, 2868, 3830.0f, {10, 10, 4288, 2848}},
};

// Text of nothing but white space gives an empty string.
std::string trim(std::string s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// note_bytes gives a maker-note value's bytes as stored.
std::optional<std::vector<std::uint8_t>> note_bytes(const tiff::makernote::MakerNote& note, std::uint16_t tag) {
  if (auto b = note.ifd.bytes(tag)) return std::vector<std::uint8_t>(b->begin(), b->end());
  const tiff::Value* v = note.ifd.value(tag);
  if (!v) return std::nullopt;
  std::vector<std::uint8_t> out;
  // A value stored as numbers is written out again in the note's byte order, two bytes for each
  // short and four for any other kind, so callers can parse it as a byte block.
  for (std::uint64_t x : v->to_u64_vec()) {
    if (v->kind() == tiff::Value::Kind::Short || v->kind() == tiff::Value::Kind::SShort) {
      tiff::put_u16(note.order, out, static_cast<std::uint16_t>(x));
    } else {
      tiff::put_u32(note.order, out, static_cast<std::uint32_t>(x));
    }
  }
  return out;
}

// at_least must be 4 or more, since the comparison reads four bytes. The size is tested before
// that read.
bool nrw_block(const std::optional<std::vector<std::uint8_t>>& b, std::size_t at_least) {
  return b && b->size() >= at_least && std::memcmp(b->data(), "NRW ", 4) == 0;
}

}  // namespace

// Picks the CFA image with the largest area, or null if there is none. On a tie the later IFD
// wins. The result points into t.
const tiff::Ifd* raw_ifd(const tiff::Tiff& t) {
  const tiff::Ifd* best = nullptr;
  std::uint64_t best_area = 0;
  for (const tiff::Ifd* ifd : t.all_ifds()) {
    if (ifd->u64(262) != 32803u) continue;
    const auto w = ifd->u64(256), h = ifd->u64(257);
    std::uint64_t area = 0;
    // A missing size counts as area 0, and a product that would overflow as the maximum. An IFD of
    // area 0 can still be picked when nothing larger follows.
    if (w && h) area = *w != 0 && *h > kMax / *w ? kMax : *w * *h;
    if (!best || area >= best_area) {
      best = ifd;
      best_area = area;
    }
  }
  return best;
}

// Cuts dark columns off the right edge, at most 64 before the rounding, and gives an even width. A
// column is dark when its mean over the first 128 rows (or fewer) is under a threshold taken from
// the middle of the image.
std::size_t trimmed_width(std::span<const std::uint16_t> s, std::size_t w, std::size_t rows, std::uint32_t bits) {
  // A width of 128 or more keeps the column step w / 64 above zero and w - 64 from wrapping.
  if (w < 128 || rows == 0) return w & ~std::size_t{1};
  const std::size_t o = std::min<std::size_t>(rows, 128);
  auto mean = [&](std::size_t c) {
    double sum = 0;
    // Places past the end of the samples count as zero, so short data can't be read out of bounds.
    for (std::size_t y = 0; y < o; ++y) sum += y * w + c < s.size() ? s[y * w + c] : 0;
    return sum / static_cast<double>(o);
  };
  double sum = 0;
  // Samples about 32 evenly spaced columns from the middle half.
  for (std::size_t c = w / 4; c < 3 * w / 4; c += w / 64) sum += mean(c);
  const double reference = 0.1 * sum / 32;
  const double full = bits == 0 ? 1.0 : static_cast<double>((std::uint64_t{1} << std::min<std::uint32_t>(bits, 16)) - 1);
  // The lower of a tenth of the middle's mean and 1% of full scale: at 14 bits a middle mean of
  // 1000 gives min(100, 163.83) = 100. For an all-zero image the threshold is 0, and the strict
  // comparison then cuts nothing.
  const double threshold = std::min(reference, 0.01 * full);
  std::size_t x = w;
  while (x > w - 64 && mean(x - 1) < threshold) --x;
  // An even width keeps the 2x2 colour pattern whole.
  return x & ~std::size_t{1};
}

std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only) {
  auto parsed = tiff::Tiff::parse(bytes);
  if (!parsed) return std::unexpected(RawError::from_tiff(parsed.error()));
  const tiff::Tiff& t = *parsed;
  const tiff::Ifd* raw = raw_ifd(t);
  if (!raw) return std::unexpected(RawError::unsupported("NEF without a CFA image IFD"));
  auto info = raw->image();
  if (!info) return std::unexpected(RawError::from_tiff(info.error()));
  const std::size_t width = info->width, height = info->height;
  const std::uint32_t bits = info->bits_per_sample.empty() ? 1 : info->bits_per_sample[0];
  std::optional<tiff::makernote::MakerNote> note;
  if (const tiff::Ifd* exif = t.exif())
    if (const tiff::Entry* e = exif->get(37500)) note = tiff::makernote::parse_makernote(bytes, e->offset, e->count(), t.order);
  // 128 is also the most rows trimmed_width looks at, so both modes find the same width.
  const std::size_t row_limit = info_only ? std::min<std::size_t>(height, 128) : height;
  const auto chunks = info->chunks(bytes.size());

  RawData data;
  std::optional<StoredData> cut;
  if (info->compression == 34713) {
    if (!chunks.empty()) {
      auto first = tiff::image::chunk_bytes(bytes, chunks[0]);
      // Tested before the table is looked up, so these files get this message and not one about a
      // table.
      static const std::uint8_t he[4] = {0xFF, 0x10, 0xFF, 0x50};
      if (first && first->size() >= 4 && std::memcmp(first->data(), he, 4) == 0)
        return std::unexpected(RawError::unsupported(
            "Nikon High Efficiency NEF (HE / HE\u2605, a JPEG XS-based codec with no public specification; shoot RAW "
            "Lossless compressed to edit the raw data)"));
    }
    auto tag = note ? note_bytes(*note, 0x96) : std::nullopt;
    if (!tag) return std::unexpected(RawError::unsupported("Nikon compressed NEF without a linearization table (maker note 0x96)"));
    if (info->samples_per_pixel != 1)
      return std::unexpected(RawError::unsupported("Nikon compressed NEF with " + std::to_string(info->samples_per_pixel) +
                                                   " samples per pixel"));
    // The table is read in the maker note's byte order, which is kept apart from the file's.
    auto table = nefc::parse_table(*tag, note->order == tiff::ByteOrder::Big, bits);
    if (!table) return std::unexpected(table.error());
    if (chunks.empty()) return std::unexpected(RawError::corrupt("NEF: no image data"));
    const std::uint64_t start = chunks[0].offset;
    const auto& last = chunks.back();
    // The chunks are taken as one stream from the first one's start to the last one's end. The sum
    // stops at kMax instead of wrapping, and the end is cut to the file size.
    const std::uint64_t end = std::min<std::uint64_t>(last.offset > kMax - last.byte_count ? kMax : last.offset + last.byte_count,
                                                      bytes.size());
    // Keeps the end - start below from wrapping.
    if (start > end) return std::unexpected(RawError::corrupt("NEF: image data outside the file"));
    auto rows = nefc::decode_rows(bytes.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)), width,
                                  height, row_limit, bits, *table);
    if (!rows) return std::unexpected(rows.error());
    data = std::move(*rows);
  } else {
    std::uint64_t u = 0;
    // Bytes per row, taken from the first chunk; the max avoids a division by zero.
    if (!chunks.empty()) u = chunks[0].byte_count / std::max<std::uint64_t>(chunks[0].height, 1);
    const std::uint64_t tsamples = static_cast<std::uint64_t>(width) * info->samples_per_pixel;
    tiffraw::Packing packing = tiffraw::Packing::MsbFirst;
    // For 4352 samples at 12 bits, a row of 8704 bytes or more is read as 16-bit words, and one
    // from 6528 up to but not including 7072 bytes as packed 12-bit, which leaves room for some
    // row padding.
    if (u >= 2 * tsamples) {
      packing = tiffraw::Packing::Word16;
    } else if (bits == 12 && 12 * tsamples <= 8 * u && 8 * u < 13 * tsamples) {
      // The 32-bit word packing needs the "NRW " block in the maker note and rows that are whole
      // 4-byte words.
      const bool nrw = note && nrw_block(note_bytes(*note, 0x14), 4);
      packing = nrw && u % 4 == 0 ? tiffraw::Packing::Word32Msb : tiffraw::Packing::MsbFirst;
    } else if (info->compression == 1 && bits != 8 && bits != 16) {
      return std::unexpected(RawError::unsupported("NEF uncompressed packing (" + std::to_string(u) + " bytes per " +
                                                   std::to_string(tsamples) + "-sample row)"));
    }
    const bool big = t.order == tiff::ByteOrder::Big;
    // Worked out from the whole image, even when only the first rows are read below.
    cut = tiffraw::cut_short(bytes, *info, packing);
    if (row_limit == height) {
      auto r = tiffraw::read_image(bytes, *info, big, packing);
      if (!r) return std::unexpected(r.error());
      data = std::move(*r);
    } else {
      // The check sees the full height, before the copy below is cut to row_limit.
      if (auto ok = tiffraw::check_image(bytes, *info); !ok) return std::unexpected(ok.error());
      tiff::image::ImageInfo part = *info;
      part.height = static_cast<std::uint32_t>(row_limit);
      auto r = tiffraw::read_image(bytes, part, big, packing);
      if (!r) return std::unexpected(r.error());
      data = std::move(*r);
    }
  }
  // Points into data, so data must stay in place until the samples are moved out at the end.
  auto* decoded = std::get_if<raw::Samples<std::uint16_t>>(&data);
  if (!decoded) return std::unexpected(RawError::unsupported("float NEF"));

  RawImage img;
  img.format = RawFormat::Nef;
  img.cut_short = cut;
  img.width = width;
  img.height = height;
  img.bits_per_sample = bits;
  img.black_level = BlackLevel::uniform(0.0f);
  if (note) {
    auto b = note->ifd.f64s(0x3D);
    auto nrw = note_bytes(*note, 0x14);
    // Values must be under 16384, the 14-bit range. A 12-bit image takes a quarter of each, so 600
    // becomes 150.
    if (b && b->size() == 4 && std::all_of(b->begin(), b->end(), [](double v) { return v < 16384; })) {
      BlackLevel bl;
      bl.repeat_width = bl.repeat_height = 2;
      bl.pattern.clear();
      for (double v : *b) bl.pattern.push_back(static_cast<float>(v * (bits == 12 ? 0.25 : 1.0)));
      img.black_level = bl;
    } else if (nrw_block(nrw, 36)) {
      const auto& d = *nrw;
      // Joins bytes 32 to 35 in the note's order; the size of 36 asked for above covers them.
      const std::uint32_t v = note->order == tiff::ByteOrder::Big
                                  ? std::uint32_t{d[32]} << 24 | std::uint32_t{d[33]} << 16 | std::uint32_t{d[34]} << 8 | d[35]
                                  : std::uint32_t{d[35]} << 24 | std::uint32_t{d[34]} << 16 | std::uint32_t{d[33]} << 8 | d[32];
      // Accepted only under a quarter of the sample range, so up to 1023 at 12 bits; otherwise the
      // black stays 0.
      if (v < (std::uint64_t{1} << std::min<std::uint32_t>(bits, 16)) / 4) img.black_level = BlackLevel::uniform(static_cast<float>(v));
    }
    // The two values go to the first and third multipliers, with the middle one fixed at 1. A
    // value outside 0.1 to 10 leaves the multipliers unset.
    if (auto wb = note->ifd.f64s(0x0C); wb && wb->size() >= 2 && (*wb)[0] > 0.1 && (*wb)[0] < 10 && (*wb)[1] > 0.1 && (*wb)[1] < 10)
      img.as_shot_multipliers = std::array<float, 3>{static_cast<float>((*wb)[0]), 1.0f, static_cast<float>((*wb)[1])};
  }
  // Holds unless the file gives a 2x2 pattern with colours 0 to 2.
  img.cfa = Cfa::bayer_static("RGGB");
  {
    auto dims = raw->u64s(33421);
    auto pat = raw->bytes(33422);
    if (dims && *dims == std::vector<std::uint64_t>{2, 2} && pat && pat->size() == 4 &&
        std::all_of(pat->begin(), pat->end(), [](std::uint8_t v) { return v < 3; }))
      img.cfa = Cfa{{(*pat)[0], (*pat)[1], (*pat)[2], (*pat)[3]}, 2, 2};
  }
  const std::string model_text = t.ifds[0].string(272).value_or("");
  const std::string model = trim(model_text);
  const Override* over = nullptr;
  for (const Override& o : kOverrides)
    if (model == o.model && bits == o.bits && width == o.width && height == o.height) {
      over = &o;
      break;
    }
  // Counts the rows really decoded, which in facts-only mode may be fewer than height.
  const std::size_t decoded_rows = width ? decoded->size() / width : 0;
  const std::size_t trimmed = trimmed_width(*decoded, width, decoded_rows, bits);
  // A table value wins. Facts-only mode then takes full scale (16383 at 14 bits), as it hasn't all
  // the samples to judge from, so the white level may differ between modes.
  if (over && over->white) {
    img.white_level = {*over->white};
  } else if (info_only) {
    img.white_level = {bits == 0 ? 1.0f : static_cast<float>((std::uint64_t{1} << std::min<std::uint32_t>(bits, 16)) - 1)};
  } else {
    img.white_level = {white_from_data(*decoded, bits)};
  }
  img.active_area = {0, 0, trimmed, height};
  img.default_crop = {0, 0, trimmed, height};
  // The table's crop is used only if it fits the trimmed width; otherwise the maker note's crop
  // gets its turn, and failing that the whole active area stays.
  if (over && over->crop.x + over->crop.width <= trimmed && over->crop.y + over->crop.height <= height) {
    img.default_crop = over->crop;
  } else if (note) {
    // Reads x, y, width, height. The comparisons with kMax come before each sum, so a huge value
    // can't wrap round and seem to fit.
    if (auto c = note->ifd.u64s(0x45); c && c->size() == 4 && (*c)[2] != 0 && (*c)[3] != 0 && (*c)[0] <= kMax - (*c)[2] &&
                                        (*c)[0] + (*c)[2] <= trimmed && (*c)[1] <= kMax - (*c)[3] && (*c)[1] + (*c)[3] <= height)
      img.default_crop = {static_cast<std::size_t>((*c)[0]), static_cast<std::size_t>((*c)[1]),
                          static_cast<std::size_t>((*c)[2]), static_cast<std::size_t>((*c)[3])};
  }
  if (auto o = t.ifds[0].u16(274); o && *o >= 1 && *o <= 8) img.orientation = static_cast<std::uint8_t>(*o - 1);
  // Comes after both areas are settled, because it takes them as input.
  if (auto op = nef_lens::distortion(model_text, *raw, img.active_area, img.default_crop)) img.opcodes.list3.push_back(*op);
  img.metadata = meta::exif::from_tiff(t);
  // Done last, since the width and white level above read the samples. Facts-only mode drops the
  // few rows it decoded.
  if (!info_only) img.data = std::move(*decoded);
  if (auto ok = img.check(!info_only); !ok) return std::unexpected(ok.error());
  return img;
}

}  // namespace raw::vendor::nef
