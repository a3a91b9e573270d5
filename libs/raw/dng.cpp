/*
 * Turns the bytes of a DNG or CFA-TIFF into a RawImage: one IFD is chosen, described from its
 * tags, and its samples are then decoded. decode_as drives this and fills in levels, areas and
 * pattern first, because the callback that counts clip points and normalises rows needs them while
 * chunks arrive. De-interleaving, the linearisation table and the repair of non-finite floats then
 * run on the finished mosaic, followed by the remaining tags and, last, the lifting. Many
 * malformed tags fall back to a default or to nothing, while faults that leave the mosaic without
 * a usable reading come back as a RawError.
 */
#include "raw/dng.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "base/parallel.hpp"
#include "meta/exif.hpp"
#include "raw/internal/clip_histogram.hpp"
#include "raw/internal/levels.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/ljpeg.hpp"
#include "raw/opcodes.hpp"
#include "raw/tiffraw.hpp"
#include "tiff/image.hpp"

namespace raw::dng {

namespace {

// The ceiling an area saturates to when width times height would overflow, and the bound a sample
// count is tested against before it is multiplied.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// pick returns the raw IFD's entry when it has the tag, else IFD0's.
const tiff::Ifd& pick(const tiff::Ifd& raw, const tiff::Ifd& ifd0, std::uint16_t tag) {
  return raw.contains(tag) ? raw : ifd0;
}

// Testing after the cast catches infinities and NaN as well as finite doubles too large for a
// float, such as 1e300; they all become 0.
float to_f32(double v) {
  float f = static_cast<float>(v);
  return std::isfinite(f) ? f : 0.0f;
}

// An absent or unreadable tag gives an empty list. Bad entries become 0 instead of being dropped,
// so each remaining value keeps its position for callers that index by sample or pattern cell.
std::vector<float> f32_list(const tiff::Ifd& ifd, std::uint16_t tag) {
  std::vector<float> out;
  if (auto v = ifd.f64s(tag))
    for (double d : *v) out.push_back(to_f32(d));
  return out;
}

// All or nothing: one zero, negative or non-finite entry discards the whole set, so {0.5, 1, 0}
// gives nullopt, as does a list that does not hold exactly N values.
template <std::size_t N>
std::optional<std::array<double, N>> positive(const tiff::Ifd& ifd, std::uint16_t tag) {
  auto v = ifd.f64s(tag);
  if (!v || v->size() != N) return std::nullopt;
  std::array<double, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    if (!std::isfinite((*v)[i]) || !((*v)[i] > 0)) return std::nullopt;
    out[i] = (*v)[i];
  }
  return out;
}

// nearest_size rounds halves away from zero and saturates.
std::size_t nearest_size(double v) {
  double r = std::round(v);
  // The negated comparison sends NaN here along with zero and negatives.
  if (!(r > 0)) return 0;
  // 2^53, up to which a double holds every whole number. Stopping here also keeps infinity and
  // huge values away from the cast, which is undefined for values out of range.
  if (r >= 9007199254740992.0) return static_cast<std::size_t>(9007199254740992ull);
  return static_cast<std::size_t>(r);
}

// The dimensions tag alone decides the IFD, and data and encoding are read from that same one, so
// a table is not put together from two IFDs. An absent encoding reads as 0.
std::optional<profile::HsvTable> hsv_table(const tiff::Ifd& raw, const tiff::Ifd& ifd0, std::uint16_t dims_tag,
                                           std::uint16_t data_tag, std::uint16_t encoding_tag) {
  const tiff::Ifd& ifd = pick(raw, ifd0, dims_tag);
  auto dims = ifd.u64s(dims_tag);
  auto data = ifd.f64s(data_tag);
  if (!dims || !data) return std::nullopt;
  return profile::HsvTable::from_tags(*dims, *data, ifd.u64(encoding_tag).value_or(0));
}

// Each tag is looked up separately through pick, so one result can mix values from the raw IFD and
// IFD0. A tag that is absent or fails its check leaves its own field unset or at a default and
// does not fail the decode.
ColorData read_color(const tiff::Ifd& raw, const tiff::Ifd& ifd0, bool big_endian) {
  ColorData c;
  auto u16 = [&](std::uint16_t tag) { return pick(raw, ifd0, tag).u16(tag).value_or(0); };
  auto matrix = [&](std::uint16_t tag) { return mat3(pick(raw, ifd0, tag).f64s(tag)); };
  c.calibration_illuminant1 = u16(50778);
  c.calibration_illuminant2 = u16(50779);
  c.color_matrix1 = matrix(50721);
  c.color_matrix2 = matrix(50722);
  c.forward_matrix1 = matrix(50964);
  c.forward_matrix2 = matrix(50965);
  c.camera_calibration1 = matrix(50723);
  c.camera_calibration2 = matrix(50724);
  c.analog_balance = positive<3>(pick(raw, ifd0, 50727), 50727);
  c.as_shot_neutral = positive<3>(pick(raw, ifd0, 50728), 50728);
  if (auto xy = pick(raw, ifd0, 50729).f64s(50729); xy && xy->size() == 2 && (*xy)[0] > 0 && (*xy)[1] > 0)
    c.as_shot_white_xy = std::array<double, 2>{(*xy)[0], (*xy)[1]};
  // A missing or non-finite term counts as 0, so one bad tag does not spoil the sum below: -0.5
  // and 0.25 give -0.25, and -0.5 alone stays -0.5.
  auto term = [&](std::uint16_t tag) {
    auto v = pick(raw, ifd0, tag).f64(tag);
    return v && std::isfinite(*v) ? *v : 0.0;
  };
  c.baseline_exposure = term(50730) + term(51109);
  // A value outside 0 (exclusive) to 16 (inclusive) is ignored and the field keeps its initial
  // value.
  if (auto s = pick(raw, ifd0, 50732).f64(50732); s && std::isfinite(*s) && *s > 0 && *s <= 16)
    c.baseline_sharpness = *s;
  // Both maps share the dimensions and encoding tags and differ in the data tag, so one can be
  // present without the other.
  c.look.hue_sat_maps[0] = hsv_table(raw, ifd0, 50937, 50938, 51107);
  c.look.hue_sat_maps[1] = hsv_table(raw, ifd0, 50937, 50939, 51107);
  c.look.look_table = hsv_table(raw, ifd0, 50981, 50982, 51108);
  if (auto curve = pick(raw, ifd0, 50940).f64s(50940)) c.look.tone_curve = profile::ToneCurve::from_tag(*curve);
  // One place to look for a gain table. The flag goes to the parser and tells which of the two
  // tags the bytes came from.
  struct Source {
    const tiff::Ifd* ifd;
    std::uint16_t tag;
    bool second;
  };
  // The order is the precedence: the first entry that parses wins, with 52544 tried in both IFDs
  // before 52525. pick is not used here because it settles on an IFD by presence alone, whereas
  // bytes that fail to parse must let the search go on.
  const Source sources[] = {{&ifd0, 52544, true}, {&raw, 52544, true}, {&raw, 52525, false}, {&ifd0, 52525, false}};
  for (const Source& s : sources) {
    auto bytes = s.ifd->bytes(s.tag);
    if (!bytes) continue;
    if (auto map = gaintable::GainTableMap::parse(*bytes, big_endian, s.second)) {
      c.look.gain_table = std::move(*map);
      break;
    }
  }
  return c;
}

// An absent tag gives an empty list. decode_as relies on that emptiness for the first list when it
// decides whether rows can be normalised during decoding.
std::vector<opcodes::Opcode> opcode_list(const tiff::Ifd& raw, std::uint16_t tag) {
  auto bytes = raw.bytes(tag);
  return bytes ? opcodes::parse_list(*bytes) : std::vector<opcodes::Opcode>{};
}

// The whole string must match once surrounding white space is trimmed, so the same name followed
// by a suffix does not count.
bool is_own_software(const tiff::Ifd& ifd) {
  auto s = ifd.string(305);
  if (!s) return false;
  auto b = s->find_first_not_of(" \t\r\n\f\v");
  auto e = s->find_last_not_of(" \t\r\n\f\v");
  // A blank string gives npos for the start; it has to be tested before substr, which throws on a
  // start past the end.
  return b != std::string::npos && s->substr(b, e - b + 1) == "Kessimbra Veloro";
}

template <class T>
Samples<T> interleave(const Samples<T>& in, std::size_t w, std::size_t h, std::size_t spp,
                      const std::vector<std::size_t>& rows, const std::vector<std::size_t>& cols) {
  // Moves whole pixels: the pixel stored at (r, c) goes to (rows[r], cols[c]) with its spp samples
  // in order. The input must hold w * h * spp samples, and rows and cols must be permutations of
  // the image's rows and columns, or some outputs would stay zero. Nothing is bounds checked here;
  // decode_as tests the size first.
  Samples<T> out(in.size(), T{});
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t c = 0; c < w; ++c)
      for (std::size_t k = 0; k < spp; ++k) out[(rows[r] * w + cols[c]) * spp + k] = in[(r * w + c) * spp + k];
  return out;
}

// describe reads the levels, areas and colour filter pattern of the raw
// IFD into an image whose size and sample kind are set (none of them needs
// the samples).
std::expected<void, RawError> describe(const tiff::Ifd& raw, const tiff::Ifd& ifd0, std::uint64_t photometric,
                                       RawFormat kind, bool is_float, RawImage& img) {
  const std::size_t spp = img.samples_per_pixel;
  // White: one level per position; a missing or non-positive entry takes the
  // default white for its position only.
  const float default_white = is_float ? 1.0f : static_cast<float>((1u << std::min<std::uint32_t>(img.bits_per_sample, 16)) - 1);
  // Non-finite entries already became 0 in f32_list, so they take the default too. That default is
  // 1 for floats, 4095 for 12 bits and 65535 from 16 bits up, so {1000, 0, 3000} at 16 bits
  // becomes {1000, 65535, 3000}.
  for (float v : f32_list(raw, 50717)) img.white_level.push_back(v > 0 ? v : default_white);
  // Guarantees at least one level, which the repair of non-finite samples in decode_as needs when
  // it falls back to entry 0.
  if (img.white_level.empty()) img.white_level.push_back(default_white);

  std::size_t rep_rows = 1, rep_cols = 1;
  if (auto dim = raw.u64s(50713); dim && dim->size() == 2 && (*dim)[0] >= 1 && (*dim)[0] <= 16 && (*dim)[1] >= 1 &&
                                  (*dim)[1] <= 16) {
    rep_rows = (*dim)[0];
    rep_cols = (*dim)[1];
  }
  // The list has to fill the repeat cell for every sample. Any other length collapses to its first
  // value for the whole image: {7, 2, 3} against a 2 x 2 cell becomes a uniform 7, and an empty
  // list a uniform 0.
  std::vector<float> black = f32_list(raw, 50714);
  if (black.size() != rep_rows * rep_cols * spp || black.size() == 1) {
    img.black_level = BlackLevel::uniform(black.empty() ? 0.0f : black[0]);
  } else {
    img.black_level.pattern = black;
    img.black_level.repeat_height = rep_rows;
    img.black_level.repeat_width = rep_cols;
  }
  img.black_level.column_deltas = f32_list(raw, 50715);
  img.black_level.row_deltas = f32_list(raw, 50716);

  // The whole image stands unless the tag gives an ordered rectangle inside it. The tag runs top,
  // left, bottom, right while Rect runs x, y, width, height, so {1, 2, 6, 8} becomes {2, 1, 6, 5}.
  img.active_area = {0, 0, img.width, img.height};
  if (auto a = raw.u64s(50829); a && a->size() == 4) {
    std::uint64_t top = (*a)[0], left = (*a)[1], bottom = (*a)[2], right = (*a)[3];
    if (top < bottom && bottom <= img.height && left < right && right <= img.width)
      img.active_area = {static_cast<std::size_t>(left), static_cast<std::size_t>(top),
                         static_cast<std::size_t>(right - left), static_cast<std::size_t>(bottom - top)};
  }
  // The crop is measured from the active area's corner, so these sizes bound it, not the image's.
  const std::size_t aw = img.active_area.width, ah = img.active_area.height;
  img.default_crop = {0, 0, aw, ah};
  auto origin = raw.f64s(50719), size = raw.f64s(50720);
  // NaN fails these comparisons, so a NaN origin or size, like a size below 1, leaves the crop at
  // the full active area.
  if (origin && size && origin->size() == 2 && size->size() == 2 && (*origin)[0] >= 0 && (*origin)[1] >= 0 &&
      (*size)[0] >= 1 && (*size)[1] >= 1) {
    // The origin is clamped before the size so that aw - x and ah - y cannot wrap below zero. In a
    // 6 x 5 area, origin (1.5, 0.5) rounds to (2, 1) and a size of 6000 x 4000 is cut to 4 x 4.
    std::size_t x = std::min(nearest_size((*origin)[0]), aw), y = std::min(nearest_size((*origin)[1]), ah);
    img.default_crop = {x, y, std::min(nearest_size((*size)[0]), aw - x), std::min(nearest_size((*size)[1]), ah - y)};
  }

  if (photometric == 32803) {
    // A tag that is present but cannot be read as a number is refused as well, because an empty
    // optional differs from 1. An absent tag passes.
    if (auto layout = raw.u64(50711); raw.contains(50711) && layout != 1u)
      return std::unexpected(RawError::unsupported("non-rectangular CFA layout"));
    // An absent dimension tag means 2 x 2, while one that is present but malformed is an error: a
    // guessed cell size would assign colours to the wrong samples.
    std::size_t rows = 2, cols = 2;
    if (raw.contains(33421)) {
      auto dim = raw.u64s(33421);
      if (!dim || dim->size() != 2 || (*dim)[0] < 1 || (*dim)[0] > 16 || (*dim)[1] < 1 || (*dim)[1] > 16)
        return std::unexpected(RawError::corrupt("bad CFARepeatPatternDim"));
      rows = (*dim)[0];
      cols = (*dim)[1];
    }
    std::vector<std::uint8_t> pattern;
    if (auto p = raw.bytes(33422)) {
      pattern.assign(p->begin(), p->end());
    } else if (auto pv = raw.u64s(33422)) {
      // Clamped before narrowing, so that 256 becomes 255 and does not wrap to 0 and pass for a
      // valid colour.
      for (std::uint64_t v : *pv) pattern.push_back(static_cast<std::uint8_t>(std::min<std::uint64_t>(v, 255)));
    } else if (kind == RawFormat::CfaTiff && rows == 2 && cols == 2) {
      // This assumed pattern is for a CFA-TIFF with a 2 x 2 cell; a DNG without a pattern is
      // refused below.
      pattern = {0, 1, 1, 2};
    } else {
      return std::unexpected(RawError::corrupt("missing CFAPattern"));
    }
    if (pattern.size() != rows * cols) return std::unexpected(RawError::corrupt("CFAPattern size mismatch"));
    std::vector<std::uint8_t> planes = {0, 1, 2};
    if (auto pc = raw.bytes(50710)) planes.assign(pc->begin(), pc->end());
    // Replaces each colour code by its index in planes: with planes {1, 0, 2}, code 1 becomes 0. A
    // code not listed, or found at index 3 or later, is refused.
    for (auto& cell : pattern) {
      auto it = std::find(planes.begin(), planes.end(), cell);
      if (it == planes.end() || it - planes.begin() >= 3)
        return std::unexpected(RawError::unsupported("CFA with more than three colours"));
      cell = static_cast<std::uint8_t>(it - planes.begin());
    }
    if (spp != 1) return std::unexpected(RawError::unsupported("CFA data with several samples per pixel"));
    Cfa cfa{pattern, cols, rows};
    // The stored pattern starts at the active area's corner and is moved to start at the image's.
    // With the area's left edge at 1, RGGB becomes GRBG. An offset of 0 shifts by a full period,
    // which changes nothing. Files carrying the matching software string keep their pattern as it
    // stands.
    if (!is_own_software(raw) && !is_own_software(ifd0))
      cfa = cfa.shifted(cols - img.active_area.x % cols, rows - img.active_area.y % rows);
    img.cfa = std::move(cfa);
  }

  return {};
}

}  // namespace

std::optional<Mat3> mat3(const std::optional<std::vector<double>>& values) {
  if (!values || values->size() != 9) return std::nullopt;
  Mat3 m;
  for (std::size_t i = 0; i < 9; ++i) {
    if (!std::isfinite((*values)[i])) return std::nullopt;
    // Values come row by row: index 5 goes to row 1, column 2.
    m[static_cast<int>(i / 3)][i % 3] = (*values)[i];
  }
  // Written as a negated test so that a NaN determinant, which finite but huge entries can
  // produce, is refused too.
  if (!(std::fabs(m.det()) > 1e-12)) return std::nullopt;
  return m;
}

// The stored image holds every factor-th row from 0, then every factor-th row from 1, and so on: 5
// rows at factor 2 map to 0, 2, 4, 1, 3. The result is a permutation of 0 to count - 1 even when
// factor exceeds count, because k stops at count.
std::vector<std::size_t> field_map(std::size_t count, std::size_t factor) {
  std::vector<std::size_t> map;
  map.reserve(count);
  // With 0 the loop would not run and the map would come back empty; 1 gives the identity.
  if (factor == 0) factor = 1;
  for (std::size_t k = 0; k < factor && k < count; ++k)
    for (std::size_t r = k; r < count; r += factor) map.push_back(r);
  return map;
}

// Returns null when no IFD qualifies. Callers keep the parsed Tiff alive for as long as they use
// the pointer.
const tiff::Ifd* raw_ifd(const tiff::Tiff& t) {
  const tiff::Ifd* best = nullptr;
  std::uint64_t best_area = 0;
  for (const tiff::Ifd* ifd : t.all_ifds()) {
    // An absent tag counts as full size; any non-zero value marks the IFD as something else.
    if (auto nst = ifd->u64(254); nst && *nst != 0) continue;
    auto photometric = ifd->u64(262);
    if (!photometric || (*photometric != 32803 && *photometric != 34892)) continue;
    std::uint64_t w = ifd->u64(256).value_or(0), h = ifd->u64(257).value_or(0);
    // Dividing first detects overflow without causing it. Absent dimensions give an area of 0,
    // which can still be chosen when nothing larger qualifies.
    std::uint64_t area = w != 0 && h > kMax / w ? kMax : w * h;
    if (!best || area >= best_area) {
      best = ifd;
      best_area = area;
    }
  }
  return best;
}

// Looks at tags and, for compression 7, at the first chunk's frame header; a damaged later chunk
// does not show here. It asks for tag 50728 in either IFD and for one integer sample of 1 to 16
// bits per pixel.
bool is_plain_cfa_tiff(const tiff::Tiff& t, Bytes bytes) {
  const tiff::Ifd* raw = raw_ifd(t);
  if (!raw) return false;
  if (!raw->contains(50728) && !t.ifds[0].contains(50728)) return false;
  auto info = raw->image();
  if (!info) return false;
  if (info->samples_per_pixel != 1 || info->bits_per_sample[0] < 1 || info->bits_per_sample[0] > 16 ||
      info->sample_format == 3)
    return false;
  if (info->compression == 1) return true;
  if (info->compression != 7) return false;
  auto chunks = info->chunks(bytes.size());
  if (chunks.empty()) return false;
  auto first = tiff::image::chunk_bytes(bytes, chunks[0]);
  return first && ljpeg::frame_info(*first).has_value();
}

// A file that does not parse, has no raw IFD or has an unreadable layout gives an empty result;
// decode_as reports those faults itself.
DataCheck check_data(Bytes bytes) {
  DataCheck out;
  auto parsed = tiff::Tiff::parse(bytes);
  if (!parsed) return out;
  const tiff::Ifd* raw = raw_ifd(*parsed);
  if (!raw) return out;
  // Tested before the layout is read, so this refusal does not depend on the rest of the IFD being
  // readable.
  if (raw->u64(259) == 9u) {
    out.refusal = std::string(kVc5Unsupported);
    return out;
  }
  auto info = raw->image();
  if (!info) return out;
  const tiffraw::Stored stored = tiffraw::stored_bytes(bytes, *info);
  if (stored.held >= stored.needed) return out;
  std::string text =
      "raw data cut short: " + std::to_string(stored.held) + " of " + std::to_string(stored.needed) + " bytes";
  // Uncompressed data short of its full size counts as cut short unless too little is held;
  // compressed data cut anywhere is a refusal.
  const bool shown = info->compression == 1 && !StoredData{stored.held, stored.needed}.too_little();
  (shown ? out.cut_short : out.refusal) = std::move(text);
  return out;
}

// The normalized output is assigned in one place at the very end, so an error return leaves it
// untouched. With info_only, lift has no effect.
std::expected<RawImage, RawError> decode_as(Bytes bytes, bool info_only, RawFormat kind, bool lift,
                                            std::optional<Normalized>* normalized) {
  auto parsed = tiff::Tiff::parse(bytes);
  if (!parsed) return std::unexpected(RawError::from_tiff(parsed.error()));
  const tiff::Tiff& t = *parsed;
  const tiff::Ifd* raw_ptr = raw_ifd(t);
  if (!raw_ptr) return std::unexpected(RawError::corrupt("DNG without a raw image IFD"));
  const tiff::Ifd& raw = *raw_ptr;
  const tiff::Ifd& ifd0 = t.ifds[0];
  if (!info_only && raw.u64(259) == 9u)
    return std::unexpected(RawError::unsupported(std::string(kVc5Unsupported)));
  auto info = raw.image();
  if (!info) return std::unexpected(RawError::from_tiff(info.error()));
  const std::size_t spp = info->samples_per_pixel;
  if (spp != 1 && spp != 3 && spp != 4)
    return std::unexpected(RawError::unsupported(std::to_string(spp) + " samples per pixel"));
  const bool big_endian = t.order == tiff::ByteOrder::Big;

  RawImage img;
  img.width = info->width;
  img.height = info->height;
  img.samples_per_pixel = spp;
  img.bits_per_sample = info->bits_per_sample[0];
  img.format = kind;
  const bool is_float = info->sample_format == 3;
  // The levels, areas and pattern are read before the samples so that the
  // clip points' histogram can count each chunk as it is decoded; a fault
  // in them is reported after the samples' faults, as it always was.
  const auto described = describe(raw, ifd0, info->photometric, kind, is_float, img);
  // Absent factors read as 1. They stay 64 bits wide so that the range check below sees the number
  // as stored.
  const std::uint64_t rf = raw.u64(50975).value_or(1), cf = raw.u64(52547).value_or(1);
  const auto table = raw.u64s(50712);
  // The table works on 16-bit samples. Applying it to a float image would ask the variant for the
  // type it does not hold, and std::get would throw.
  const bool linear_table = table && !table->empty() && !is_float;
  auto list1 = opcode_list(raw, 51008);
  // Counting during decoding is right only if the decoded samples are already final. Interleaving
  // would move them afterwards and a table would change them, so either one sends the clip points
  // to a scan of the finished image.
  const bool as_decoded = lift && !info_only && described && !is_float && rf < 2 && cf < 2 && !linear_table;
  std::unique_ptr<internal::ClipHistogram> clip;
  if (as_decoded) clip = internal::ClipHistogram::of(img);
  // The normalised active area is made chunk by chunk as well when only the
  // lifting changes the samples after decoding (the lifted ones are made
  // again afterwards).
  std::optional<internal::Levels> levels;
  Normalized made;
  const Rect a = img.active_area;
  const bool normalise = normalized && as_decoded && spp == 1 && list1.empty();
  if (!info_only && tiffraw::check_image(bytes, *info)) {
    // What the decode holds at once: the samples and each thread's chunk;
    // the normalised area beside them, or a second mosaic where the rows
    // or columns are interleaved. (A layout that cannot be read is refused
    // by the read, as it always was.)
    std::uint64_t peak = tiffraw::read_peak(bytes, *info);
    // A second mosaic in bytes: 4 for each float, 2 for each integer. The saturating arithmetic
    // turns absurd dimensions into an enormous request, not a small wrapped one.
    const std::uint64_t mosaic = base::ledger::sat_mul(
        base::ledger::sat_mul(std::uint64_t{img.width} * img.height, spp), is_float ? 4 : 2);
    if (normalise) peak = base::ledger::sat_add(peak, std::uint64_t{a.width} * a.height * 4);
    if (rf >= 2 || cf >= 2) peak = base::ledger::sat_add(peak, mosaic);
    // Asked before the output buffers are allocated, so an image that cannot be held fails with an
    // error first.
    if (auto ok = internal::hold_decode(img.width, img.height, peak); !ok) return std::unexpected(ok.error());
  }
  if (normalise) {
    levels = internal::Levels::of(img);
    made.width = a.width;
    made.height = a.height;
    made.data = raster::Pixels<float>(a.width * a.height);  // every sample is written as its chunk is decoded
  }
  // Receives the full buffer and the half-open rectangle of image rows and columns just decoded.
  // Each call writes only its own rectangle's part of made.
  const tiffraw::Placed count = [&](const RawData& data, std::size_t r0, std::size_t r1, std::size_t c0,
                                    std::size_t c1) {
    const auto* v = std::get_if<Samples<std::uint16_t>>(&data);
    if (!v) return;
    if (clip) clip->add(v->data(), r0, r1, c0, c1);
    if (!levels) return;
    // The histogram has already taken the full rectangle; normalising needs just its overlap with
    // the active area. For a tile covering columns 0 to 48 and an area starting at 3, c0 becomes 3
    // and is written to output column 0.
    r0 = std::max(r0, a.y);
    r1 = std::min(r1, a.y + a.height);
    c0 = std::max(c0, a.x);
    c1 = std::min(c1, a.x + a.width);
    for (std::size_t r = r0; r < r1 && c0 < c1; ++r) {
      levels->normalise_row(r - a.y, v->data() + r * img.width + c0, made.data.data() + (r - a.y) * a.width + (c0 - a.x),
                            c1 - c0, true, c0 - a.x);
    }
  };
  auto data = tiffraw::read_image_in(info_only, bytes, *info, big_endian, tiffraw::Packing::MsbFirst,
                                     clip || levels ? &count : nullptr);
  if (!data) return std::unexpected(data.error());
  img.data = std::move(*data);

  if (!info_only) {
    if (rf >= 2 || cf >= 2) {
      // A factor of 0 is ignored when the other is below 2, but beside one of 2 or more it is
      // refused here.
      if (rf < 1 || rf > 16 || cf < 1 || cf > 16)
        return std::unexpected(RawError::unsupported("interleave factors " + std::to_string(rf) + " \xC3\x97 " +
                                                     std::to_string(cf)));
      std::uint64_t n = std::uint64_t{img.width} * img.height;  // both below 2^32
      if (n > kMax / spp) return std::unexpected(RawError::corrupt("image too large"));
      // interleave indexes by these dimensions without checks, so a shorter buffer must be stopped
      // here.
      if (sample_count(img.data) != n * spp)
        return std::unexpected(RawError::corrupt("mosaic size does not match the image"));
      auto rows = field_map(img.height, rf), cols = field_map(img.width, cf);
      std::visit([&](auto& v) { v = interleave(v, img.width, img.height, spp, rows, cols); }, img.data);
    }
    if (linear_table) {
      // Entries above 65535 are clamped, and samples past the end take the last entry: with 4096
      // entries of 2 * i, sample 5000 gives 8190.
      std::vector<std::uint16_t> lut(table->size());
      for (std::size_t i = 0; i < lut.size(); ++i) lut[i] = static_cast<std::uint16_t>(std::min<std::uint64_t>((*table)[i], 65535));
      auto& v = std::get<0>(img.data);
      base::parallel_for(v.size(), 65536, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) v[i] = lut[std::min<std::size_t>(v[i], lut.size() - 1)];
      });
      img.linearized = true;
    }
  }

  if (is_float && !info_only) {
    auto& v = std::get<1>(img.data);
    base::parallel_for(v.size(), 65536, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if (std::isfinite(v[i])) continue;
        // Positive infinity takes the white of its own channel, or the first level where the
        // channel has none. Negative infinity and NaN both fail the > 0 test and become 0.
        std::size_t ch = i % spp;
        float white = ch < img.white_level.size() ? img.white_level[ch] : img.white_level[0];
        v[i] = v[i] > 0 ? white : 0.0f;
      }
    });
  }

  if (!described) return std::unexpected(described.error());

  img.opcodes.list1 = std::move(list1);
  img.opcodes.list2 = opcode_list(raw, 51009);
  img.opcodes.list3 = opcode_list(raw, 51022);
  img.metadata = meta::exif::from_tiff(t);
  // Replaces the reported size with the default crop's, so metadata gives the size of the picture
  // and not of the stored mosaic.
  img.metadata.width = static_cast<std::uint32_t>(std::min<std::size_t>(img.default_crop.width, 0xFFFFFFFFu));
  img.metadata.height = static_cast<std::uint32_t>(std::min<std::size_t>(img.default_crop.height, 0xFFFFFFFFu));
  img.orientation = orientation_from_exif(ifd0.u64(274).value_or(0));
  img.color = read_color(raw, ifd0, big_endian);

  if (auto ok = img.check(!info_only); !ok) return std::unexpected(ok.error());
  if (lift && !info_only) {
    // Uses the counts gathered during decoding where there are any, and otherwise scans the
    // finished image.
    const auto points = clip ? clip->points() : img.saturation_points();
    if (!levels) {
      img.lift_clipped_samples(points);
      return img;
    }
    // A reference into img.data, so the callback reads a sample's current value, after lifting has
    // replaced it. The offsets are unsigned, so (r, c) must lie inside the active area.
    const auto& samples = std::get<Samples<std::uint16_t>>(img.data);
    const std::function<void(std::size_t, std::size_t)> again = [&](std::size_t r, std::size_t c) {
      levels->normalise_row(r - a.y, samples.data() + r * img.width + c, made.data.data() + (r - a.y) * a.width + (c - a.x),
                            1, true, c - a.x);
    };
    internal::lift(img, points, &again);
    // What normalized() does after the levels.
    if (img.cfa) made.cfa = img.cfa->shifted(a.x, a.y);
    // Runs after lifting so that the second opcode list sees the renewed samples, with a pattern
    // that starts at the active area's corner like the data.
    opcodes::apply_list(img.opcodes.list2, made.data, made.width, made.height, 1.0f, 1, made.cfa ? &*made.cfa : nullptr);
    *normalized = std::move(made);
  }
  return img;
}

}  // namespace raw::dng
