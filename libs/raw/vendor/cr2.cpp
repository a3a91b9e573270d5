/*
 * Turns a Canon CR2 file into a RawImage: it finds the raw IFD, decodes the lossless JPEG strip
 * and lays the samples out as one mosaic. The raw type tag picks the path early, and type 4 leaves
 * for sraw::decode before any mosaic work. The slice tag, not the JPEG header, sets the picture
 * width. After that the steps feed each other: maker note, active area, white level, masked
 * columns, black level. With info_only the sizes come from headers and the picture stays empty, so
 * the pixel-based steps run on no samples.
 */
#include "raw/vendor/cr2.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "meta/exif.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/ljpeg.hpp"
#include "raw/vendor/estimates.hpp"
#include "tiff/image.hpp"

namespace raw::vendor::cr2 {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

const tiff::Ifd* raw_ifd(const tiff::Tiff& t) {
  if (t.ifds.size() > 3) return &t.ifds[3];
  // The decrement sits in the condition so that the unsigned index can count down to 0 without
  // wrapping; an empty chain falls through to nullptr.
  for (std::size_t i = t.ifds.size(); i-- > 0;)
    if (t.ifds[i].contains(50752)) return &t.ifds[i];
  return nullptr;
}

std::optional<Cfa> cfa_from_tag(std::optional<std::uint64_t> code) {
  if (!code) return std::nullopt;
  switch (*code) {
    case 1: return Cfa::bayer_static("RGGB");
    case 2: return Cfa::bayer_static("BGGR");
    case 3: return Cfa::bayer_static("GBRG");
    case 4: return Cfa::bayer_static("GRBG");
    default: return std::nullopt;
  }
}

std::vector<std::uint64_t> words(const tiff::Value& v, tiff::ByteOrder order) {
  std::vector<std::uint64_t> out;
  // Byte data is joined in pairs by the maker note's own order: 34 12 (hex) gives 0x1234 when
  // little-endian and 0x3412 when big-endian. A trailing odd byte is dropped. Values of other
  // kinds go through to_u64_vec, one element per entry.
  if (v.kind() == tiff::Value::Kind::Byte || v.kind() == tiff::Value::Kind::Undefined) {
    const auto& b = v.kind() == tiff::Value::Kind::Byte ? std::get<0>(v.data()) : std::get<6>(v.data());
    for (std::size_t i = 0; i + 1 < b.size(); i += 2)
      out.push_back(order == tiff::ByteOrder::Little ? std::uint64_t{b[i]} | std::uint64_t{b[i + 1]} << 8
                                                     : std::uint64_t{b[i]} << 8 | b[i + 1]);
    return out;
  }
  return v.to_u64_vec();
}

// Returns a half-open range [first, end), with {0, 0} when nothing can be measured. Column means
// are compared with their own median, so the range stops where columns turn brighter than the
// masked border.
std::pair<std::size_t, std::size_t> masked_columns(std::span<const std::uint16_t> s, std::size_t width,
                                                   const Rect& a, float white) {
  // Two columns next to the active area are left out, and the scan starts at column 2. An active
  // area at x = 100 gives a limit of 98, so columns 2 to 97 are measured. Testing a.x first keeps
  // the unsigned subtraction from wrapping.
  const std::size_t limit = std::min(width, a.x >= 2 ? a.x - 2 : 0);
  if (limit < 4 || a.height == 0) return {0, 0};
  // Thins tall areas out: 3000 rows give a step of 11, so 273 rows are read per column. Areas
  // under 512 rows are read in full.
  const std::size_t k = std::max<std::size_t>(a.height / 256, 1);
  std::vector<double> means;
  for (std::size_t c = 2; c < limit; ++c) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t y = a.y; y < a.y + a.height; y += k) {
      const std::size_t i = y * width + c;
      // Skips rows beyond the sample buffer. With an empty picture no row counts, n stays 0 and
      // the function ends with {0, 0}.
      if (i >= s.size()) continue;
      sum += s[i];
      ++n;
    }
    if (n == 0) break;
    means.push_back(sum / static_cast<double>(n));
  }
  if (means.empty()) return {0, 0};
  std::vector<double> sorted = means;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  // The margin is 1/256 of the span from median to white, but at least 16. With white 16383 and
  // median 2048 it is about 56, so a column averaging above 2104 counts as lit.
  const double threshold = median + std::max((white - median) / 256, 16.0);
  // means[i] belongs to column i + 2, so an end of i stays two columns short of the first lit one.
  // If i is 50, column 52 is lit and the range is [2, 50). For i up to 2 the range is empty, and
  // the caller then uses a black of zero.
  for (std::size_t i = 0; i < means.size(); ++i)
    if (means[i] > threshold) return {2, std::max<std::size_t>(i + 2 - 2, 2)};
  return {2, 2 + means.size()};
}

std::optional<std::array<float, 3>> white_balance(const tiff::makernote::MakerNote& note) {
  // Scales the multipliers so that green is 1: red 2000, greens 1000 and 1000, blue 1500 give {2,
  // 1, 1.5}. The negated range test also rejects NaN.
  auto ratios = [](float r, float g1, float g2, float b) -> std::optional<std::array<float, 3>> {
    const float g = (g1 + g2) * 0.5f;
    const float rr = r / g, bb = b / g;
    if (!(rr >= 0.25f && rr < 6.0f && bb >= 0.25f && bb < 6.0f)) return std::nullopt;
    return std::array<float, 3>{rr, 1.0f, bb};
  };
  if (const tiff::Value* v = note.ifd.value(0x4001)) {
    const auto w = words(*v, note.order);
    // 67 words are just enough for the first offset below, 63 + 4.
    if (w.size() >= 67) {
      // Each offset is a guess at where four words in the order R, G, G, B start. The first that
      // passes both the level checks and the ratio range wins, so the sequence of offsets matters.
      for (std::size_t at : {63u, 25u, 24u, 34u, 71u, 85u, 105u, 69u, 77u}) {
        if (at + 4 > w.size()) break;
        const float r = static_cast<float>(w[at]), g1 = static_cast<float>(w[at + 1]), g2 = static_cast<float>(w[at + 2]),
                    b = static_cast<float>(w[at + 3]);
        // The two greens must agree within 5 percent: a g1 of 1024 accepts a g2 up to 51 away.
        // This is what tells a real set of levels from unrelated words.
        if (g1 <= 16384 && r >= 64 && b >= 64 && g1 >= 256 && g2 >= 256 && std::abs(g1 - g2) <= 0.05f * g1)
          if (auto m = ratios(r, g1, g2, b)) return m;
      }
    }
  }
  // Fallback when the colour data is absent or has no plausible set: element 7 of tag 4 selects
  // one 16-byte entry in the table of tag 41.
  auto shot = note.ifd.u64s(4);
  if (!shot || shot->size() < 8) return std::nullopt;
  std::size_t offset;
  switch ((*shot)[7]) {
    case 0: offset = 8; break;
    case 1: offset = 40; break;
    case 2: offset = 72; break;
    case 3: offset = 104; break;
    case 4: offset = 136; break;
    case 5: offset = 200; break;
    case 15: offset = 264; break;
    case 16: offset = 296; break;
    case 17: offset = 232; break;
    default: return std::nullopt;
  }
  auto table = note.ifd.bytes(41);
  if (!table || offset + 16 > table->size()) return std::nullopt;
  // Goes through a signed 32-bit type, so a value with the top bit set turns negative and fails
  // the minimum checks below.
  auto i32 = [&](std::size_t at) {
    const auto& b = *table;
    const std::uint32_t v = note.order == tiff::ByteOrder::Big
                                ? std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3]
                                : std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 1]} << 8 | b[at];
    return static_cast<float>(static_cast<std::int32_t>(v));
  };
  // Table entries are stored as G, R, B, G, unlike the R, G, G, B of the colour data.
  const float g1 = i32(offset), r = i32(offset + 4), b = i32(offset + 8), g2 = i32(offset + 12);
  if (!(g1 <= 16384 && g1 > 255 && r > 63 && b > 63 && g2 > 255 && std::abs(g1 - g2) <= 0.05f * g1)) return std::nullopt;
  return ratios(r, g1, g2, b);
}

Rect active_area(const std::optional<tiff::makernote::MakerNote>& note, std::size_t width, std::size_t height) {
  const Rect whole{0, 0, width, height};
  if (!note) return whole;
  auto v = note->ifd.u64s(224);
  if (!v || v->size() < 9) return whole;
  // Elements 5 to 8 are left, top, right and bottom, with right and bottom inclusive. Left 100 and
  // right 5099 therefore make a width of 5000.
  const std::uint64_t l = (*v)[5], t = (*v)[6], r = (*v)[7], b = (*v)[8];
  // Borders that are reversed or reach past the picture give the whole picture, so a returned area
  // lies inside width by height.
  if (!(b < height && l < r && t < b && r < width)) return whole;
  return Rect{static_cast<std::size_t>(l), static_cast<std::size_t>(t), static_cast<std::size_t>(r - l + 1),
              static_cast<std::size_t>(b - t + 1)};
}

std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only) {
  auto parsed = tiff::Tiff::parse(bytes);
  if (!parsed) return std::unexpected(RawError::from_tiff(parsed.error()));
  const tiff::Tiff& t = *parsed;
  const tiff::Ifd* raw = raw_ifd(t);
  if (!raw) return std::unexpected(RawError::corrupt("CR2 without raw IFD"));
  const auto type = raw->u32(50885);
  // A missing type tag is accepted and treated as a mosaic.
  if (type && *type != 1 && *type != 4)
    return std::unexpected(RawError::unsupported("Canon raw type " + std::to_string(*type)));
  auto offset = raw->u64(273);
  if (!offset) return std::unexpected(RawError::from_tiff(tiff::TiffError::missing_tag(273)));
  // Without a byte count the strip runs to the end of the file; an offset at or past the end gives
  // length 0.
  const std::uint64_t length = raw->u64(279).value_or(*offset < bytes.size() ? bytes.size() - *offset : 0);
  tiff::image::Chunk chunk;
  chunk.offset = *offset;
  chunk.byte_count = length;
  auto stream = tiff::image::chunk_bytes(bytes, chunk);
  if (!stream) return std::unexpected(RawError::corrupt("raw strip outside file"));
  if (type == 4u) return sraw::decode(t, *raw, *stream, bytes, info_only);

  auto fi = ljpeg::frame_info(*stream);
  if (!fi) return std::unexpected(fi.error());
  const std::uint64_t w = fi->width, h = fi->height, c = fi->components;
  std::uint64_t count = 0;
  // Tests by division, since the product itself could wrap. The w * h inside is evaluated only
  // after the first test has shown that it fits.
  const bool overflow = w != 0 && (h > kMax / w || (w * h != 0 && c > kMax / (w * h)));
  std::vector<std::uint16_t> decoded;
  if (info_only) {
    if (overflow || w * h * c == 0) return std::unexpected(RawError::corrupt("bad CR2 frame size"));
    if (w * h * c > kImageLimit) return std::unexpected(RawError::limit("lossless JPEG frame larger than expected"));
    count = w * h * c;
  } else {
    // An overflowing or oversized frame is not refused here as it is for info_only; the decoder
    // gets kImageLimit as its cap instead.
    const std::uint64_t limit = overflow || w * h * c > kImageLimit ? kImageLimit : w * h * c;
    // The frame's samples, then the picture they are laid out in, and the
    // rows the white level is estimated from.
    if (auto ok = internal::hold_decode(w * c, h, 4 * limit + internal::rows_copy(w * c, std::min<std::uint64_t>(h, 512)));
        !ok)
      return std::unexpected(ok.error());
    auto frame = ljpeg::decode(*stream, static_cast<std::size_t>(limit));
    if (!frame) return std::unexpected(frame.error());
    decoded = std::move(frame->samples);
    count = decoded.size();
  }

  std::vector<std::uint64_t> slices;
  auto layout = raw->u64s(50752);
  // The layout is a count, the width of that many slices, and the width of one last slice. {2,
  // 1728, 1888} gives 1728, 1728 and 1888, a row of 5344 samples. The count is capped at 64 so
  // that a corrupt tag cannot grow the list. Any other layout means a single slice as wide as the
  // coded row.
  if (layout && layout->size() == 3 && (*layout)[1] != 0 && (*layout)[2] != 0) {
    slices.assign(std::min<std::uint64_t>((*layout)[0], 64), (*layout)[1]);
    slices.push_back((*layout)[2]);
  } else {
    slices = {w * c};
  }
  std::uint64_t s = 0;
  // The sum saturates instead of wrapping, so huge slice widths cannot pass as a small row.
  for (std::uint64_t x : slices) s = s > kMax - x ? kMax : s + x;
  // The zero test must come first, as it guards the remainder. Exact division also means the copy
  // below consumes count samples and no more.
  if (s == 0 || count % s != 0)
    return std::unexpected(RawError::corrupt("CR2 slices (" + std::to_string(s) + ") do not divide the frame (" +
                                             std::to_string(count) + " samples)"));
  const std::size_t width = static_cast<std::size_t>(s), height = static_cast<std::size_t>(count / s);
  raw::Samples<std::uint16_t> picture;
  if (!info_only) {
    picture = raw::zeroed_samples<std::uint16_t>(width * height);
    // Decoded samples run through one slice from top to bottom before the next slice starts. So
    // read advances without a reset, while origin moves right by each finished slice. With a first
    // slice 1728 wide, decoded sample 1728 lands at row 1, column 0.
    std::size_t read = 0, origin = 0;
    for (std::uint64_t sw : slices) {
      for (std::size_t r = 0; r < height; ++r, read += sw)
        std::copy_n(decoded.begin() + static_cast<std::ptrdiff_t>(read), sw,
                    picture.begin() + static_cast<std::ptrdiff_t>(r * width + origin));
      origin += sw;
    }
  }

  std::optional<tiff::makernote::MakerNote> note;
  if (const tiff::Ifd* exif = t.exif())
    if (const tiff::Entry* e = exif->get(37500)) note = tiff::makernote::parse_makernote(bytes, e->offset, e->count(), t.order);
  RawImage img;
  img.format = RawFormat::Cr2;
  img.width = width;
  img.height = height;
  img.bits_per_sample = fi->precision;
  img.active_area = active_area(note, width, height);
  img.default_crop = {0, 0, img.active_area.width, img.active_area.height};
  if (note) img.as_shot_multipliers = white_balance(*note);
  img.cfa = cfa_from_tag(raw->u64(50656)).value_or(Cfa::bayer_static("RGGB"));
  // The white level has to be known before masked_columns, whose threshold depends on it.
  const float white = white_from_data(active_rows(picture, width, img.active_area), fi->precision);
  img.white_level = {white};
  const auto [first, end] = masked_columns(picture, width, img.active_area, white);
  img.black_level = end > first && end - first >= 2
                        ? black_from_columns(picture, width, first, end, img.active_area.y,
                                             img.active_area.y + img.active_area.height, img.active_area)
                        : BlackLevel::uniform(0.0f);
  // Tag values 2 to 8 are stored as 1 to 7; 1, a missing tag or anything else leaves the default.
  // ifds[0] exists because raw_ifd found an IFD in the chain.
  if (auto o = t.ifds[0].u16(274); o && *o >= 2 && *o <= 8) img.orientation = static_cast<std::uint8_t>(*o - 1);
  img.metadata = meta::exif::from_tiff(t);
  img.metadata.width = static_cast<std::uint32_t>(img.active_area.width);
  img.metadata.height = static_cast<std::uint32_t>(img.active_area.height);
  // Moved only now because the level estimates above still read picture.
  img.data = std::move(picture);
  if (auto ok = img.check(!info_only); !ok) return std::unexpected(ok.error());
  return img;
}

}  // namespace raw::vendor::cr2
