/*
 * Turns ICC profile bytes into a short summary, or runs device samples through lcms2 into linear
 * Rec.2020. Both routes begin with open_profile. The summary route branches on the profile's
 * colour space, reads curves and colorants from its tags, and falls back to OtherKind when a piece
 * is absent or unusable. The conversion route picks a float sample format, builds a linear
 * destination profile and transforms the picture in parallel chunks. Problems come back as empty
 * optionals, vectors or handles, so each step tests the one before it.
 */
#include "codecs/icc.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/parallel.hpp"
#include "codecs/internal/cms.hpp"
#include "codecs/internal/text.hpp"

namespace codecs::internal {
namespace {

// Big-endian read with no bounds check: callers must have established that at + 3 lies inside b.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Asks for the size with a null buffer, then reads. A missing tag, an oversized one and a short
// read all give an empty vector, which the parsers' minimum-size tests then turn into nullopt.
std::vector<std::uint8_t> raw_tag(void* profile, cmsTagSignature sig) {
  const cmsUInt32Number size = cmsReadRawTag(profile, sig, nullptr, 0);
  if (size == 0 || size > kMaxTagBytes) return {};
  std::vector<std::uint8_t> out(size);
  if (cmsReadRawTag(profile, sig, out.data(), size) != size) return {};
  return out;
}

// curve_from_raw parses a "curv" or "para" tag body.
std::optional<space::Trc> curve_from_raw(const std::vector<std::uint8_t>& b) {
  // Both curve types have 12 leading bytes: signature, four reserved bytes, then the entry count
  // or function number at byte 8.
  if (b.size() < 12) return std::nullopt;
  const std::uint32_t type = be32(b, 0);
  if (type == 0x63757276) {  // "curv"
    const std::uint32_t n = be32(b, 8);
    // Dividing the bytes left, instead of doubling n, avoids 32-bit wraparound: n = 0x80000000
    // doubled would be 0 and pass. The test also bounds the table allocation below.
    if ((b.size() - 12) / 2 < n) return std::nullopt;
    if (n == 0) return space::Trc::linear();
    // A single entry is an 8.8 fixed-point exponent, not a sample: 0x0233 is 563, and 563 / 256 is
    // about 2.199.
    if (n == 1) return space::Trc::gamma(static_cast<float>(be16(b, 12)) / 256.0f);
    std::vector<std::uint16_t> t(n);
    for (std::uint32_t i = 0; i < n; ++i) t[i] = be16(b, 12 + 2 * i);
    return space::Trc::table(std::move(t));
  }
  if (type == 0x70617261) {  // "para"
    // Parameter counts indexed by the ICC function number, so function 3 reads five values. The fn
    // > 4 test keeps the index in range.
    static constexpr std::size_t kCounts[] = {1, 3, 4, 5, 7};
    const std::uint16_t fn = be16(b, 8);
    if (fn > 4) return std::nullopt;
    const std::size_t n = kCounts[fn];
    if ((b.size() - 12) / 4 < n) return std::nullopt;
    std::vector<float> p(n);
    // Parameters are signed 16.16 fixed point, so the cast to int32 matters: 0xFFFF0000 becomes
    // -65536 and then -1.0. Dividing in double leaves one rounding, to float.
    for (std::size_t i = 0; i < n; ++i)
      p[i] = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(be32(b, 12 + 4 * i))) / 65536.0);
    return space::Trc::parametric(std::move(p));
  }
  return std::nullopt;
}

// Extracts display text from three tag layouts. Text that is empty after trimming is reported as
// absent, never as an empty string.
std::optional<std::string> text_of_raw(const std::vector<std::uint8_t>& b) {
  if (b.size() < 8) return std::nullopt;
  const std::uint32_t type = be32(b, 0);
  std::string text;
  if (type == 0x74657874) {  // "text"
    text = utf8_lossy(std::span(b).subspan(8));
  } else if (type == 0x6D6C7563) {  // "mluc"
    if (b.size() < 16) return std::nullopt;
    const std::uint32_t count = be32(b, 8);
    const std::uint32_t record = be32(b, 12);
    // Only the first record is used. It starts at byte 16 with four bytes of language and country,
    // then length at 20 and offset at 24, hence the 28-byte minimum.
    if (count == 0 || record < 12 || b.size() < 28) return std::nullopt;
    const std::uint64_t len = be32(b, 20);
    const std::uint64_t off = be32(b, 24);
    // The offset counts from the start of the tag. It is tested first so that the subtraction
    // cannot wrap below zero.
    if (off > b.size() || b.size() - off < len) return std::nullopt;
    text = utf16be_lossy(std::span(b).subspan(off, len));
  } else if (type == 0x64657363) {  // "desc"
    if (b.size() < 12) return std::nullopt;
    const std::uint64_t ascii_len = be32(b, 8);
    if (b.size() - 12 < ascii_len) return std::nullopt;
    std::string ascii = utf8_lossy(std::span(b).subspan(12, ascii_len));
    const std::uint64_t uni_at = 12 + ascii_len;
    std::string unicode;
    // The Unicode part is optional: after the ASCII text come a four-byte language code, a
    // four-byte count and the characters. With ascii_len 5 the count is at byte 21 and the text at
    // 25. If this part is cut short, the ASCII text is still used.
    if (b.size() >= uni_at + 8) {
      const std::uint64_t chars = be32(b, uni_at + 4);
      const std::uint64_t bytes = chars * 2;
      if (b.size() - (uni_at + 8) >= bytes) unicode = utf16be_lossy(std::span(b).subspan(uni_at + 8, bytes));
    }
    trim_trailing_nuls(unicode);
    text = unicode.empty() ? ascii : unicode;
  } else {
    return std::nullopt;
  }
  // Trailing NULs go first, so that spaces in front of them become trailing and can be trimmed
  // too.
  trim_trailing_nuls(text);
  std::string trimmed = trim_space(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

Profile open_profile(Bytes bytes) {
  // The upper bound is exclusive, and it also keeps the size within the 32-bit length that lcms2
  // takes.
  if (bytes.empty() || bytes.size() >= icc::kMaxProfileBytes) return Profile{};
  return Profile(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
}

Profile linear_rec2020_profile() {
  const color::RgbSpace& r = color::RgbSpace::REC2020;
  const cmsCIExyY white{r.white.x, r.white.y, 1.0};
  const cmsCIExyYTRIPLE primaries{{r.red.x, r.red.y, 1.0}, {r.green.x, r.green.y, 1.0}, {r.blue.x, r.blue.y, 1.0}};
  const cmsFloat64Number one = 1.0;
  // Parametric type 1 is a pure power, so exponent 1 gives the identity curve. All three channels
  // share this one object, which is therefore freed once, after the profile has been built.
  cmsToneCurve* linear = cmsBuildParametricToneCurve(nullptr, 1, &one);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  Profile out(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(linear);
  return out;
}

Profile srgb_profile() { return Profile(cmsCreate_sRGBProfile()); }

std::optional<space::Trc> trc_of(void* profile, cmsTagSignature sig) {
  if (!cmsIsTag(profile, sig)) return std::nullopt;
  // The raw bytes are fetched before cmsReadTag, because lcms2 answers a raw read of an already
  // decoded tag by encoding it again.
  const std::vector<std::uint8_t> raw = raw_tag(profile, sig);
  // The curve belongs to the open profile and must not be freed here. A tag that lcms2 cannot
  // decode is refused even if its raw bytes would parse.
  const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile, sig));
  if (curve == nullptr) return std::nullopt;
  if (auto parsed = curve_from_raw(raw)) return parsed;
  // Not a plain curve type: take the library's reading of it.
  const cmsInt32Number type = cmsGetToneCurveParametricType(curve);
  // lcms2 numbers these forms from 1, so type 4 takes kCounts[3], five parameters. Type 0 (not a
  // single segment) and the negative inverse types go on to the sampled table.
  if (type >= 1 && type <= 5) {
    static constexpr std::size_t kCounts[] = {1, 3, 4, 5, 7};
    const cmsFloat64Number* p = cmsGetToneCurveParams(curve);
    std::vector<float> params(kCounts[type - 1]);
    for (std::size_t i = 0; i < params.size(); ++i) params[i] = static_cast<float>(p[i]);
    return space::Trc::parametric(std::move(params));
  }
  const cmsUInt32Number n = cmsGetToneCurveEstimatedTableEntries(curve);
  const cmsUInt16Number* t = cmsGetToneCurveEstimatedTable(curve);
  if (t == nullptr || n == 0) return std::nullopt;
  return space::Trc::table(std::vector<std::uint16_t>(t, t + n));
}

std::optional<std::string> description(void* profile) {
  return text_of_raw(raw_tag(profile, cmsSigProfileDescriptionTag));
}

Transform float_transform(void* from, cmsUInt32Number from_format, void* to, cmsUInt32Number to_format,
                          cmsUInt32Number intent) {
  return Transform(cmsCreateTransform(from, from_format, to, to_format, intent, 0));
}

// Both colour space and channel count must match; 0 means no usable format, as for an RGB profile
// given four channels.
cmsUInt32Number device_float_format(cmsColorSpaceSignature space, std::size_t channels) {
  if (space == cmsSigRgbData && channels == 3) return TYPE_RGB_FLT;
  if (space == cmsSigGrayData && channels == 1) return TYPE_GRAY_FLT;
  if (space == cmsSigCmykData && channels == 4) return TYPE_CMYK_FLT;
  return 0;
}

}  // namespace codecs::internal

namespace codecs::icc {
namespace {

// Accepts parametric curves with the five ICC parameter counts and finite values, and gammas that
// are finite and positive. Tables pass unchecked.
bool valid_curve(const space::Trc& trc) {
  if (const auto* p = std::get_if<space::Trc::Parametric>(&trc.curve)) {
    const std::size_t n = p->params.size();
    if (n != 1 && n != 3 && n != 4 && n != 5 && n != 7) return false;
    for (float v : p->params)
      if (!std::isfinite(v)) return false;
    return true;
  }
  if (const auto* g = std::get_if<space::Trc::Gamma>(&trc.curve)) return std::isfinite(g->exponent) && g->exponent > 0;
  return true;
}

std::optional<std::array<double, 3>> colorant(void* profile, cmsTagSignature sig) {
  const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, sig));
  if (xyz == nullptr) return std::nullopt;
  // A colorant whose components are all below 1e-4 in size counts as missing. The negated form
  // also refuses three NaNs, since their comparisons are false.
  if (!(std::fabs(xyz->X) >= 1e-4 || std::fabs(xyz->Y) >= 1e-4 || std::fabs(xyz->Z) >= 1e-4)) return std::nullopt;
  return std::array<double, 3>{xyz->X, xyz->Y, xyz->Z};
}

// Writes *named only once every test has passed, so a profile reported as OtherKind leaves it
// untouched.
IccKind rgb_kind(void* profile, std::optional<space::NamedSpace>* named) {
  const auto r = colorant(profile, cmsSigRedColorantTag);
  const auto g = colorant(profile, cmsSigGreenColorantTag);
  const auto b = colorant(profile, cmsSigBlueColorantTag);
  if (!r || !g || !b) return OtherKind{};
  auto tr = internal::trc_of(profile, cmsSigRedTRCTag);
  auto tg = internal::trc_of(profile, cmsSigGreenTRCTag);
  auto tb = internal::trc_of(profile, cmsSigBlueTRCTag);
  if (!tr || !tg || !tb) return OtherKind{};
  // Colorants form an RGB to XYZ matrix only if the connection space is XYZ.
  if (cmsGetPCS(profile) != cmsSigXYZData) return OtherKind{};
  color::Mat3 m;
  for (int row = 0; row < 3; ++row) {
    m.m[row][0] = (*r)[row];
    m.m[row][1] = (*g)[row];
    m.m[row][2] = (*b)[row];
  }
  // Refuses a matrix that cannot be inverted: two equal colorants give determinant 0. Written
  // negated so that a NaN determinant is refused as well.
  if (!(std::fabs(m.det()) > 1e-6)) return OtherKind{};
  if (!valid_curve(*tr) || !valid_curve(*tg) || !valid_curve(*tb)) return OtherKind{};
  *named = space::recognize(m);
  return MatrixKind{{std::move(*tr), std::move(*tg), std::move(*tb)}, m};
}

}  // namespace

std::optional<IccInfo> parse(Bytes bytes) {
  internal::Profile profile = internal::open_profile(bytes);
  if (!profile) return std::nullopt;
  void* p = profile.get();
  IccInfo info;
  info.description = internal::description(p);
  info.kind = OtherKind{};
  switch (cmsGetColorSpace(p)) {
    case cmsSigCmykData:
      info.data_space = DataSpace::Cmyk;
      break;
    case cmsSigGrayData: {
      info.data_space = DataSpace::Gray;
      // A grey profile with a lookup table stays OtherKind, since its curve alone would not
      // describe the conversion.
      if (cmsIsTag(p, cmsSigAToB0Tag) || cmsIsTag(p, cmsSigAToB1Tag)) break;
      auto trc = internal::trc_of(p, cmsSigGrayTRCTag);
      if (trc && valid_curve(*trc)) info.kind = GrayKind{std::move(*trc)};
      break;
    }
    case cmsSigRgbData:
      info.data_space = DataSpace::Rgb;
      info.kind = rgb_kind(p, &info.named);
      break;
    default:
      info.data_space = DataSpace::Other;
      break;
  }
  return info;
}

std::optional<raster::Pixels<raster::Rgb>> cms_to_linear_rec2020(Bytes icc, std::span<const float> samples,
                                                                  std::size_t channels) {
  if (channels == 0) return std::nullopt;
  // Integer division drops an incomplete last pixel: 10 samples of 3 channels make 3 pixels.
  return cms_to_linear_rec2020_by(icc, channels, samples.size() / channels,
                                  [&](std::size_t first, std::size_t n, float* out) {
                                    std::copy_n(samples.data() + first * channels, n * channels, out);
                                  });
}

std::optional<raster::Pixels<raster::Rgb>> cms_to_linear_rec2020_by(Bytes icc, std::size_t channels,
                                                                     std::size_t pixels, const DeviceRows& device) {
  internal::Profile profile = internal::open_profile(icc);
  if (!profile || channels == 0) return std::nullopt;
  const cmsColorSpaceSignature space = cmsGetColorSpace(profile.get());
  const cmsUInt32Number format = internal::device_float_format(space, channels);
  if (format == 0) return std::nullopt;
  internal::Profile dest = internal::linear_rec2020_profile();
  if (!dest) return std::nullopt;
  internal::Transform t =
      internal::float_transform(profile.get(), format, dest.get(), TYPE_RGB_FLT, INTENT_RELATIVE_COLORIMETRIC);
  if (!t) return std::nullopt;
  raster::Pixels<raster::Rgb> out(pixels, raster::Rgb{0, 0, 0});
  // The library reads four-channel float samples as ink percentages.
  const float scale = space == cmsSigCmykData ? 100.0f : 1.0f;
  constexpr std::size_t kChunk = 65536;
  // Rounds up, so 65537 pixels make 2 chunks; 0 pixels make none and give an empty picture.
  const std::size_t chunks = (pixels + kChunk - 1) / kChunk;
  void* transform = t.get();
  // Each chunk writes its own range of out, so no locking is needed there. device is called from
  // this parallel body and must tolerate concurrent calls for different ranges.
  base::parallel_for(chunks, 1, [&](std::size_t begin, std::size_t end) {
    // One buffer is reused for all chunks of a range. It is sized for a full chunk, or for the
    // whole picture if that is smaller.
    std::vector<float> in(std::min(kChunk, pixels) * channels);
    for (std::size_t c = begin; c < end; ++c) {
      const std::size_t first = c * kChunk;
      // The last chunk may be short: with 70000 pixels the second one holds 4464.
      const std::size_t n = std::min(kChunk, pixels - first);
      device(first, n, in.data());
      if (scale != 1.0f)
        for (std::size_t i = 0; i < n * channels; ++i) in[i] *= scale;
      cmsDoTransform(transform, in.data(), out[first].data(), static_cast<cmsUInt32Number>(n));
    }
  });
  return out;
}

}  // namespace codecs::icc
