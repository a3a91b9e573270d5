/*
 * Builds a gain map from an SDR and an HDR rendition and packs it with the SDR picture into a
 * single JPEG file. compute turns the log2 ratio of the two renditions into 8-bit samples plus the
 * GainMapMeta needed to undo the scaling. GainMapMeta writes itself as ISO binary and as XMP, and
 * encode_jpeg puts both into the map's own JPEG. That JPEG is encoded first, because the primary's
 * XMP states its length, and is appended last, after the primary's MPF fields have been patched
 * with the final sizes.
 */
#include "codecs/gainmap.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "codecs/jpeg.hpp"
#include "codecs/jpeg_par.hpp"

namespace codecs::gainmap {
namespace {

Error fail(std::string message) { return Error::encode(std::move(message)); }

constexpr std::string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kHdrgm = "http://ns.adobe.com/hdr-gain-map/1.0/";
constexpr std::string_view kApdi = "http://ns.apple.com/pixeldatainfo/1.0/";
constexpr std::string_view kHdrGainMap = "http://ns.apple.com/HDRGainMap/1.0/";
constexpr std::string_view kHdrToneMap = "http://ns.apple.com/HDRToneMap/1.0/";
constexpr std::string_view kContainer = "http://ns.google.com/photos/1.0/container/";
constexpr std::string_view kItem = "http://ns.google.com/photos/1.0/container/item/";
// The explicit length of 28 keeps the closing NUL, 27 characters and the terminator; built from
// the plain literal, the view would stop before it.
constexpr std::string_view kIsoHeader("urn:iso:std:iso:ts:21496:-1\0", 28);

// Built once on first use and never changed, so the view that packet_head returns stays valid for
// the rest of the program.
const std::string& head() {
  static const std::string h = std::string("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>") +
                               "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"" + std::string(kRdf) + "\">";
  return h;
}
// Closes exactly the elements that head opens; the two must change together.
constexpr std::string_view kTail = "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

// Most significant byte first: 1000000 is written as 00 0F 42 40. The ISO block depends on this
// order.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Scales to millionths, so 0.015625 becomes 15625. Negative values become 0 and values too large
// for 32 bits saturate. std::max returns a NaN given as its first argument, and the negated
// comparison then catches it before the cast, which would be undefined.
std::uint32_t unsigned_numerator(float v) {
  const double x = std::round(static_cast<double>(std::max(v, 0.0f)) * 1000000.0);
  if (!(x >= 0.0)) return 0;
  return x >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(x);
}

// As above but signed: -1.5 becomes -1500000. The NaN and range tests must come before the cast,
// since converting a value out of range is undefined.
std::int32_t signed_numerator(float v) {
  const double x = std::round(static_cast<double>(v) * 1000000.0);
  if (std::isnan(x)) return 0;
  if (x <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (x >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(x);
}

bool all_equal(const std::array<float, 3>& v) { return v[0] == v[1] && v[1] == v[2]; }

}  // namespace

std::string_view packet_head() { return head(); }
std::string_view packet_tail() { return kTail; }

// Writes six decimals and trims them: 1.5 gives "1.5", 2 gives "2", and 100 keeps its zeros
// because trimming stops at the point. Non-finite values become "0", so the XMP never contains
// "nan" or "inf".
std::string num(float value) {
  if (!std::isfinite(value)) return "0";
  // The largest float has 39 digits before the point, so with sign, point, six decimals and
  // terminator it still fits in 64 bytes.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(value));
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // Tiny negative values such as -0.0000001 round to "-0.000000" and are trimmed to "-0".
  if (s == "-0") s = "0";
  return s;
}

// Finite fields are required first, then an ordered range. Equal minimum and maximum gains are
// accepted, but the capacity range must not be empty. The writers below don't check this
// themselves; encode_jpeg does so before it calls them.
bool GainMapMeta::is_valid() const {
  for (const auto* field : {&gain_map_min, &gain_map_max, &gamma, &offset_sdr, &offset_hdr})
    for (float v : *field)
      if (!std::isfinite(v)) return false;
  for (int k = 0; k < 3; ++k) {
    if (!(gamma[k] > 0.0f)) return false;
    if (!(gain_map_max[k] >= gain_map_min[k])) return false;
  }
  return std::isfinite(hdr_capacity_min) && std::isfinite(hdr_capacity_max) && hdr_capacity_max > hdr_capacity_min;
}

// Fields have no tags, so their order and width are the format. After the 28-byte name come four
// zero bytes, one flag byte and two capacities, 49 bytes in all; each channel then adds five pairs
// of numerator and denominator, 40 bytes. A single-channel map therefore takes 89 bytes, a
// three-channel one 169.
std::vector<std::uint8_t> GainMapMeta::to_iso() const {
  std::vector<std::uint8_t> out(kIsoHeader.begin(), kIsoHeader.end());
  out.insert(out.end(), {0, 0, 0, 0});
  out.push_back(static_cast<std::uint8_t>((multichannel ? 0x80 : 0) | (use_base_colour_space ? 0x40 : 0)));
  auto rational_u = [&](float v) {
    put32(out, unsigned_numerator(v));
    put32(out, 1000000);
  };
  // Gains and offsets may be negative and keep their sign as two's complement; gamma and the
  // capacities use the unsigned form.
  auto rational_s = [&](float v) {
    put32(out, static_cast<std::uint32_t>(signed_numerator(v)));
    put32(out, 1000000);
  };
  rational_u(hdr_capacity_min);
  rational_u(hdr_capacity_max);
  for (int k = 0; k < (multichannel ? 3 : 1); ++k) {
    rational_s(gain_map_min[k]);
    rational_s(gain_map_max[k]);
    rational_u(gamma[k]);
    rational_s(offset_sdr[k]);
    rational_s(offset_hdr[k]);
  }
  return out;
}

// Writes the same values twice in one packet, first in the hdrgm vocabulary, then in Apple's, for
// readers that know just one of them.
std::string GainMapMeta::to_gain_map_xmp() const {
  struct Field {
    const char* name;
    const std::array<float, 3>* values;
  };
  const Field fields[5] = {{"GainMapMin", &gain_map_min},
                           {"GainMapMax", &gain_map_max},
                           {"Gamma", &gamma},
                           {"OffsetSDR", &offset_sdr},
                           {"OffsetHDR", &offset_hdr}};
  // Chooses between attribute and list. In a three-channel map a gamma of {1, 1, 1} becomes one
  // attribute, while a maximum of {1, 1.5, 2} needs a sequence.
  auto single = [&](const Field& f) { return !multichannel || all_equal(*f.values); };
  std::string x = head();
  x += "<rdf:Description rdf:about=\"\" xmlns:hdrgm=\"" + std::string(kHdrgm) + "\" hdrgm:Version=\"1.0\"";
  x += " hdrgm:HDRCapacityMin=\"" + num(hdr_capacity_min) + "\"";
  x += " hdrgm:HDRCapacityMax=\"" + num(hdr_capacity_max) + "\"";
  x += " hdrgm:BaseRenditionIsHDR=\"False\"";
  // Attributes have to be written before the start tag is closed below, and the sequences after
  // it, so the fields are walked twice with opposite tests.
  for (const Field& f : fields)
    if (single(f)) x += std::string(" hdrgm:") + f.name + "=\"" + num((*f.values)[0]) + "\"";
  x += ">";
  if (multichannel)
    for (const Field& f : fields) {
      if (single(f)) continue;
      x += std::string("<hdrgm:") + f.name + "><rdf:Seq>";
      for (float v : *f.values) x += "<rdf:li>" + num(v) + "</rdf:li>";
      x += std::string("</rdf:Seq></hdrgm:") + f.name + ">";
    }
  x += "</rdf:Description>";
  x += "<rdf:Description rdf:about=\"\" xmlns:apdi=\"" + std::string(kApdi) + "\" xmlns:HDRGainMap=\"" +
       std::string(kHdrGainMap) + "\" xmlns:HDRToneMap=\"" + std::string(kHdrToneMap) + "\">";
  x += "<apdi:AuxiliaryImageType>urn:com:apple:photo:2020:aux:hdrgainmap</apdi:AuxiliaryImageType>";
  const std::string format = multichannel ? "875836518" : "1278226488";
  x += "<apdi:NativeFormat>" + format + "</apdi:NativeFormat><apdi:StoredFormat>" + format + "</apdi:StoredFormat>";
  x += "<HDRGainMap:HDRGainMapVersion>131072</HDRGainMap:HDRGainMapVersion>";
  // Capacities are stored as log2, while this field takes the linear ratio: a capacity of 2 is
  // written as 4. AlternateHeadroom next to it keeps the log2 value.
  x += "<HDRGainMap:HDRGainMapHeadroom>" + num(std::exp2(hdr_capacity_max)) + "</HDRGainMap:HDRGainMapHeadroom>";
  x += "<HDRToneMap:AlternateHeadroom>" + num(hdr_capacity_max) + "</HDRToneMap:AlternateHeadroom>";
  x += "<HDRToneMap:ChannelMetadata><rdf:Seq>";
  for (int k = 0; k < (multichannel ? 3 : 1); ++k) {
    x += "<rdf:li rdf:parseType=\"Resource\"><HDRToneMap:GainMapMin>" + num(gain_map_min[k]) +
         "</HDRToneMap:GainMapMin><HDRToneMap:GainMapMax>" + num(gain_map_max[k]) +
         "</HDRToneMap:GainMapMax><HDRToneMap:Gamma>" + num(gamma[k]) + "</HDRToneMap:Gamma><HDRToneMap:BaseOffset>" +
         num(offset_sdr[k]) + "</HDRToneMap:BaseOffset><HDRToneMap:AlternateOffset>" + num(offset_hdr[k]) +
         "</HDRToneMap:AlternateOffset></rdf:li>";
  }
  x += "</rdf:Seq></HDRToneMap:ChannelMetadata>";
  x += "<HDRToneMap:BaseHeadroom>" + num(hdr_capacity_min) + "</HDRToneMap:BaseHeadroom>";
  x += "<HDRToneMap:BaseColorIsWorkingColor>True</HDRToneMap:BaseColorIsWorkingColor><HDRToneMap:Version>1</"
       "HDRToneMap:Version></rdf:Description>";
  x += kTail;
  return x;
}

// Works in two passes: the first averages log2 gains per map cell and finds their range, the
// second scales them to bytes, which needs the complete range. The returned metadata always
// matches the map's channel count, as encode_jpeg requires.
std::expected<std::pair<GainMap, GainMapMeta>, Error> compute(std::span<const Rgb> sdr, std::span<const Rgb> hdr,
                                                                std::size_t width, std::size_t height, const Rgb& luma,
                                                                const GainMapOptions& o) {
  std::size_t n = 0;
  // Checked before n is used, since a wrapped product could pass the span checks below and let the
  // loops read past the end.
  if (__builtin_mul_overflow(width, height, &n)) return std::unexpected(fail("gain map: image too large"));
  if (n == 0 || sdr.size() < n || hdr.size() < n)
    return std::unexpected(fail("gain map: SDR and HDR renditions must match the image size"));
  // The positive offset keeps both sides of the ratio above zero, so black pixels don't lead to a
  // division by zero or the logarithm of zero. The isfinite tests also turn away NaN.
  if ((o.scale != 1 && o.scale != 2 && o.scale != 4) || !(std::isfinite(o.gamma) && o.gamma > 0.0f) ||
      !(std::isfinite(o.offset) && o.offset > 0.0f))
    return std::unexpected(fail("gain map: scale must be 1, 2 or 4, gamma and offset positive"));
  const std::size_t c = o.multichannel ? 3 : 1;
  GainMap map;
  // Rounds up, so edge pixels keep a cell of their own: width 5 at scale 2 gives 3 cells, the last
  // covering just column 4.
  map.width = (width + o.scale - 1) / o.scale;
  map.height = (height + o.scale - 1) / o.scale;
  map.channels = c;
  std::vector<float> values(map.width * map.height * c);
  // Starts at the ends of the float range, so the first value replaces both. With one channel,
  // just index 0 is ever updated.
  std::array<float, 3> lo{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
  std::array<float, 3> hi{-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
  for (std::size_t my = 0; my < map.height; ++my)
    for (std::size_t mx = 0; mx < map.width; ++mx) {
      std::array<float, 3> sum{0.0f, 0.0f, 0.0f};
      float count = 0.0f;
      // The bounds are cut at the picture's edge, and count holds the pixels really visited.
      // Because the map size rounds up, each cell has at least one, so the division below never
      // sees zero.
      for (std::size_t y = my * o.scale; y < std::min(height, (my + 1) * o.scale); ++y)
        for (std::size_t x = mx * o.scale; x < std::min(width, (mx + 1) * o.scale); ++x) {
          const Rgb& s = sdr[y * width + x];
          const Rgb& h = hdr[y * width + x];
          if (o.multichannel) {
            for (int k = 0; k < 3; ++k)
              sum[k] += std::log2((std::max(h[k], 0.0f) + o.offset) / (std::max(s[k], 0.0f) + o.offset));
          } else {
            // Weights are applied before clamping, so a negative component can lower the
            // luminance, and just a negative total is raised to 0.
            const float yh = (luma[0] * h[0] + luma[1] * h[1]) + luma[2] * h[2];
            const float ys = (luma[0] * s[0] + luma[1] * s[1]) + luma[2] * s[2];
            sum[0] += std::log2((std::max(yh, 0.0f) + o.offset) / (std::max(ys, 0.0f) + o.offset));
          }
          count += 1.0f;
        }
      for (std::size_t k = 0; k < c; ++k) {
        // The mean is taken over logarithms: gains of 0 and 2 stops average to 1 stop, a factor of
        // 2, and not to the factor 2.5 that averaging the ratios would give.
        float v = sum[k] / count;
        // A NaN or infinite gain, for instance from non-finite input pixels, becomes 0, meaning no
        // change. Otherwise it would spoil the range and with it the whole map.
        if (!std::isfinite(v)) v = 0.0f;
        values[(my * map.width + mx) * c + k] = v;
        lo[k] = std::min(lo[k], v);
        hi[k] = std::max(hi[k], v);
      }
    }
  GainMapMeta meta;
  for (std::size_t k = 0; k < c; ++k) {
    // The minimum never exceeds 0, so gains from 1 to 2 are stored over the range 0 to 2. The
    // maximum stays at least 0.0001 above it, which keeps the later division valid when both
    // renditions are identical.
    meta.gain_map_min[k] = std::min(lo[k], 0.0f);
    meta.gain_map_max[k] = std::max(hi[k], meta.gain_map_min[k] + 0.0001f);
  }
  // Copies the one channel to all three before the capacity is taken, because the maximum below
  // looks at all three entries, as does is_valid.
  if (c == 1) {
    meta.gain_map_min = {meta.gain_map_min[0], meta.gain_map_min[0], meta.gain_map_min[0]};
    meta.gain_map_max = {meta.gain_map_max[0], meta.gain_map_max[0], meta.gain_map_max[0]};
  }
  // The floor of 0.001 keeps this above the minimum capacity of 0 even for a flat map; is_valid
  // rejects equal capacities.
  meta.hdr_capacity_max =
      std::max({meta.gain_map_max[0], meta.gain_map_max[1], meta.gain_map_max[2], 0.001f});
  meta.hdr_capacity_min = 0.0f;
  meta.gamma = {o.gamma, o.gamma, o.gamma};
  meta.offset_sdr = {o.offset, o.offset, o.offset};
  meta.offset_hdr = {o.offset, o.offset, o.offset};
  meta.multichannel = o.multichannel;
  meta.use_base_colour_space = true;
  map.data.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Samples are interleaved, so the remainder gives the channel whose range applies.
    const std::size_t k = i % c;
    float x = (values[i] - meta.gain_map_min[k]) / (meta.gain_map_max[k] - meta.gain_map_min[k]);
    x = std::clamp(x, 0.0f, 1.0f);
    // With range 0 to 2 and gamma 1, a gain of 1 gives 0.5, then 127.5, and is stored as 128. The
    // clamp before this line keeps pow away from negative bases caused by rounding.
    x = std::pow(x, o.gamma) * 255.0f;
    map.data[i] = static_cast<std::uint8_t>(std::clamp(std::round(x), 0.0f, 255.0f));
  }
  return std::pair{std::move(map), meta};
}

// A fixed-size template whose size and offset fields start as zero. encode_jpeg overwrites them in
// place by their distance from mpf_offset, so any change to this layout must be carried over to
// the patch positions there.
std::vector<std::uint8_t> mpf_placeholder() {
  return {'M',  'P',  'F',  0,    0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xB0,
          0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x04, '0',  '1',  '0',  '0',  0xB0, 0x01, 0x00, 0x04,
          0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0xB0, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00,
          0x20, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x00, 0x20, 0x03, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

// Inserts the description just before the last closing RDF tag, so the existing properties and
// packet wrapper are kept. Text without that tag isn't carried over; a new packet takes its place,
// as it does when there is none.
std::string merge_xmp(std::optional<std::string_view> existing, std::string_view description) {
  constexpr std::string_view kEnd = "</rdf:RDF>";
  if (existing) {
    const std::size_t at = existing->rfind(kEnd);
    if (at != std::string_view::npos)
      return std::string(existing->substr(0, at)) + std::string(description) + std::string(existing->substr(at));
  }
  return head() + std::string(description) + std::string(kTail);
}

// Everything is checked before any encoding starts. The base may have three or four 8-bit
// channels, the map one or three, and the metadata must agree with the map's channel count.
std::expected<std::vector<std::uint8_t>, Error> encode_jpeg(const encode::EncodeImage& base, const GainMap& map,
                                                            const GainMapMeta& meta, std::uint8_t quality,
                                                            std::uint8_t chroma, const encode::EncodeMeta& metadata) {
  const auto* samples = std::get_if<std::span<const std::uint8_t>>(&base.samples);
  if (samples == nullptr) return std::unexpected(fail("gain map JPEG needs an 8-bit base image"));
  // The 64-bit product avoids wrapping. A longer buffer is accepted, and just the part the picture
  // needs is passed to the encoder later.
  if ((base.channels != 3 && base.channels != 4) ||
      samples->size() < std::uint64_t{base.width} * base.height * base.channels)
    return std::unexpected(fail("gain map JPEG needs an RGB base image"));
  if (base.width == 0 || base.height == 0 || base.width > 65535 || base.height > 65535)
    return std::unexpected(fail("JPEG dimensions are limited to 65535"));
  if ((map.channels != 1 && map.channels != 3) || map.width == 0 || map.height == 0 ||
      map.data.size() < map.width * map.height * map.channels || map.width > 65535 || map.height > 65535)
    return std::unexpected(fail("gain map image is malformed"));
  if (!meta.is_valid() || meta.multichannel != (map.channels == 3))
    return std::unexpected(fail("gain map metadata doesn't match the map"));
  const std::uint8_t primary_chroma = chroma == 1 ? 2 : chroma;

  const std::string map_xmp = meta.to_gain_map_xmp();
  auto map_xmp_payload =
      encode::xmp_segment(std::span(reinterpret_cast<const std::uint8_t*>(map_xmp.data()), map_xmp.size()));
  if (!map_xmp_payload) return std::unexpected(map_xmp_payload.error());
  // The full ISO metadata travels with the map; the primary image gets only the name and four zero
  // bytes.
  const std::vector<jpeg_par::Segment> map_segments{{0xE1, std::move(*map_xmp_payload)}, {0xE2, meta.to_iso()}};
  const std::vector<std::uint8_t> gain =
      jpeg_par::encode(map.data, map.width, map.height, map.channels, quality, 0, map_segments);
  const std::uint64_t g = gain.size();

  // Item:Length is the exact byte count of the finished map JPEG, so gain must not change after
  // this point.
  const std::string description =
      "<rdf:Description rdf:about=\"\" xmlns:Container=\"" + std::string(kContainer) + "\" xmlns:Item=\"" +
      std::string(kItem) + "\" xmlns:hdrgm=\"" + std::string(kHdrgm) +
      "\" hdrgm:Version=\"1.0\"><Container:Directory><rdf:Seq><rdf:li rdf:parseType=\"Resource\"><Container:Item "
      "Item:Semantic=\"Primary\" Item:Mime=\"image/jpeg\"/></rdf:li><rdf:li rdf:parseType=\"Resource\"><Container:Item "
      "Item:Semantic=\"GainMap\" Item:Mime=\"image/jpeg\" Item:Length=\"" +
      std::to_string(g) + "\"/></rdf:li></rdf:Seq></Container:Directory></rdf:Description>";
  std::optional<std::string_view> existing;
  if (metadata.xmp) existing = std::string_view(reinterpret_cast<const char*>(metadata.xmp->data()), metadata.xmp->size());
  const std::string merged = merge_xmp(existing, description);
  // The caller's metadata is copied and just its XMP replaced. The new span points into merged,
  // which therefore has to stay alive and unchanged while the segments are built.
  encode::EncodeMeta primary_meta = metadata;
  primary_meta.xmp = std::span(reinterpret_cast<const std::uint8_t*>(merged.data()), merged.size());
  auto segments = encode::jpeg_app_segments(primary_meta);
  if (!segments) return std::unexpected(segments.error());
  std::vector<std::uint8_t> version(kIsoHeader.begin(), kIsoHeader.end());
  version.insert(version.end(), {0, 0, 0, 0});
  segments->push_back({0xE2, std::move(version)});
  segments->push_back({0xE2, mpf_placeholder()});
  std::vector<std::uint8_t> primary =
      jpeg_par::encode(samples->first(std::size_t{base.width} * base.height * base.channels), base.width, base.height,
                       base.channels, quality, primary_chroma, *segments);
  const std::uint64_t p = primary.size();

  // The segment's position depends on all the segments before it, so it is found by parsing the
  // finished JPEG instead of being computed.
  const auto markers = jpeg::parse_markers(primary);
  if (!markers) return std::unexpected(fail("gain map JPEG: primary image unreadable"));
  if (!markers->mpf) return std::unexpected(fail("gain map JPEG: MPF segment missing"));
  const std::uint64_t o = markers->mpf_offset;
  // Overwrites four bytes, highest first, without changing the length, so p and the parsed offset
  // stay right through all the patches. It returns false if the field would run past the end.
  auto patch = [&](std::uint64_t at, std::uint64_t value) -> bool {
    if (at + 4 > p) return false;
    for (int i = 0; i < 4; ++i) primary[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    return true;
  };
  const Error truncated = fail("gain map JPEG: truncated MPF segment");
  const Error too_big = fail("gain map JPEG larger than 4 GiB");
  if (p > 0xFFFFFFFFu) return std::unexpected(too_big);
  // The primary's entry gets its full length here and offset 0 next; the map's entry, 16 bytes
  // further on, gets its length and its start.
  if (!patch(o + 54, p)) return std::unexpected(truncated);
  if (!patch(o + 58, 0)) return std::unexpected(truncated);
  if (g > 0xFFFFFFFFu) return std::unexpected(too_big);
  if (!patch(o + 70, g)) return std::unexpected(truncated);
  if (p - o > 0xFFFFFFFFu) return std::unexpected(too_big);
  // The map begins at byte p, but its offset is counted from mpf_offset: with p at 1000 and o at
  // 200, 800 is stored.
  if (!patch(o + 74, p - o)) return std::unexpected(truncated);
  // Appended directly, with no padding between, because both the stored offset and the declared
  // lengths assume the map starts right at p.
  primary.insert(primary.end(), gain.begin(), gain.end());
  return primary;
}

}  // namespace codecs::gainmap
