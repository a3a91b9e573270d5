/*
 * Checks the gain map from measurement to finished file: the metering and quantising, the number
 * and metadata writers, the XMP merge, then whole HDR JPEGs. The file tests share hdr_jpeg, which
 * runs compute and encode_jpeg on a fixed gradient and returns the bytes with the length of the
 * primary JPEG, read back from the Multi-Picture index. Layout compares that index with the real
 * bytes, while the last two tests hand the same kind of file to exiftool and a headless browser,
 * and skip when the tool isn't installed.
 */
#include "codecs/gainmap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/jpeg.hpp"
#include "codecs/testing.hpp"

namespace {

using codecs::gainmap::GainMapMeta;
using codecs::gainmap::GainMapOptions;
using codecs::gainmap::Rgb;
using Bytes = std::vector<std::uint8_t>;

// find_bytes: an iterator to the first occurrence of needle in b.
Bytes::const_iterator find_bytes(const Bytes& b, const Bytes& needle) {
  // Gives b.end() when needle is absent.
  return std::search(b.begin(), b.end(), needle.begin(), needle.end());
}

// The weights sum to 1, so a grey pixel of value v has luminance v.
const Rgb kLuma{0.2627f, 0.678f, 0.0593f};

// n grey pixels of linear value v, all three channels equal.
std::vector<Rgb> flat(std::size_t n, float v) { return std::vector<Rgb>(n, Rgb{v, v, v}); }

// Reads four bytes, most significant first; at + 3 must lie inside b. The bytes are widened to
// unsigned before the shift, so a top byte of 0x80 or more doesn't shift into a sign bit.
std::uint32_t gm_be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Equal renditions have a log2 ratio of 0, which would leave an empty range to quantise over. The
// expected maximum of 0.0001 and capacity of 0.001 pin the small floors that keep both ranges
// above zero, and the samples still come out as 0.
TEST(GainMap, Compute) {
  auto same = codecs::gainmap::compute(flat(16, 0.5f), flat(16, 0.5f), 4, 4, kLuma, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->second.gain_map_min[0], 0.0f);
  EXPECT_EQ(same->second.gain_map_max[1], 0.0001f);
  EXPECT_EQ(same->second.hdr_capacity_max, 0.001f);
  EXPECT_TRUE(std::all_of(same->first.data.begin(), same->first.data.end(), [](std::uint8_t v) { return v == 0; }));

  // Twice as bright: log2((2s + 1/64) / (s + 1/64)); black stays 0.
  std::vector<Rgb> sdr(4), hdr(4);
  // Pixel 0 is black in both renditions; the other three go from 0.8 to 1.6. Their gain is
  // log2(1.615625 / 0.815625), about 0.986 rather than 1, because the offset is added to both
  // sides.
  for (int i = 0; i < 4; ++i) {
    const float s = i == 0 ? 0.0f : 0.8f;
    sdr[i] = {s, s, s};
    hdr[i] = {2 * s, 2 * s, 2 * s};
  }
  // Scale 1 gives one map sample per pixel, so data[0] is the black pixel and data[1] a bright
  // one. At the default scale of 2 the whole 2 x 2 picture would be a single block.
  GainMapOptions one;
  one.scale = 1;
  auto twice = codecs::gainmap::compute(sdr, hdr, 2, 2, kLuma, one);
  ASSERT_TRUE(twice);
  // Uses the same weighted sum as the luminance, so rounding in the weights doesn't count against
  // the tolerance.
  const float s = 0.8f * (kLuma[0] + kLuma[1] + kLuma[2]);
  EXPECT_NEAR(twice->second.gain_map_max[0], std::log2((2 * s + 0.015625f) / (s + 0.015625f)), 1e-5f);
  // The smallest gain maps to 0 and the largest to 255.
  EXPECT_EQ(twice->first.data[0], 0);
  EXPECT_EQ(twice->first.data[1], 255);

  // Partial blocks count as whole ones: at scale 2, 5 x 3 pixels give a map of 3 x 2.
  auto small = codecs::gainmap::compute(flat(15, 0.1f), flat(15, 0.3f), 5, 3, kLuma, {});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->first.width, 3u);
  EXPECT_EQ(small->first.height, 2u);

  GainMapOptions bad;
  bad.scale = 3;
  EXPECT_EQ(codecs::gainmap::compute(flat(4, 1), flat(4, 1), 2, 2, kLuma, bad).error().message(),
            "encode error: gain map: scale must be 1, 2 or 4, gamma and offset positive");
  // Back to the defaults, so the offset is the one wrong field. With an offset of 0, black over
  // black would be 0 / 0.
  bad = {};
  bad.offset = 0.0f;
  EXPECT_EQ(codecs::gainmap::compute(flat(4, 1), flat(4, 1), 2, 2, kLuma, bad).error().message(),
            "encode error: gain map: scale must be 1, 2 or 4, gamma and offset positive");
  // Three SDR pixels can't fill a 2 x 2 picture.
  EXPECT_EQ(codecs::gainmap::compute(flat(3, 1), flat(4, 1), 2, 2, kLuma, {}).error().message(),
            "encode error: gain map: SDR and HDR renditions must match the image size");
}

// Values that round to zero at six decimals lose their sign too, so -0.0000001 is "0" and not
// "-0". NaN and infinity have no decimal form and are written as "0" as well.
TEST(GainMap, Numbers) {
  struct Case {
    float v;
    std::string text;
  } cases[] = {{1.0f, "1"},      {0.015625f, "0.015625"}, {0.1f, "0.1"},       {2.5f, "2.5"},
               {-0.0000001f, "0"}, {0.0001f, "0.0001"},   {0.00000049f, "0"}, {NAN, "0"},
               {-3.25f, "-3.25"}, {INFINITY, "0"}};
  for (const auto& c : cases) EXPECT_EQ(codecs::gainmap::num(c.v), c.text) << c.v;
}

TEST(GainMap, IsoAndValidity) {
  GainMapMeta m;
  m.hdr_capacity_max = 2.0f;
  m.gain_map_max = {2.0f, 2.0f, 2.0f};
  m.offset_sdr = m.offset_hdr = {0.015625f, 0.015625f, 0.015625f};
  EXPECT_TRUE(m.is_valid());
  // 28 bytes of identifier, 5 of version and flags, two 8-byte fractions for the capacities, then
  // 40 bytes for a channel (five fractions): 28 + 5 + 16 + 40 = 89. Three channels add 2 x 40,
  // giving 169.
  const Bytes iso = m.to_iso();
  ASSERT_EQ(iso.size(), 89u);
  EXPECT_EQ(std::string(iso.begin(), iso.begin() + 27), "urn:iso:std:iso:ts:21496:-1");
  // Byte 32 holds the flags: 0x40 is set here with use_base_colour_space on, and multichannel adds
  // 0x80, giving 0xC0 below.
  EXPECT_EQ(iso[32], 0x40);
  // Fractions are a numerator over 1000000, so a capacity of 2.0 is stored as 2000000 / 1000000.
  EXPECT_EQ(gm_be32(iso, 41), 2000000u);
  EXPECT_EQ(gm_be32(iso, 45), 1000000u);
  GainMapMeta wide = m;
  wide.multichannel = true;
  EXPECT_EQ(wide.to_iso().size(), 169u);
  EXPECT_EQ(wide.to_iso()[32], 0xC0);
  GainMapMeta clamp = m;
  // The capacity field is unsigned, so -1 becomes 0. The gain minimum is signed 32-bit: -3000 x
  // 1000000 is below -2147483648 and stops at that limit, 0x80000000.
  clamp.hdr_capacity_min = -1.0f;
  clamp.gain_map_min[0] = -3000.0f;
  EXPECT_EQ(gm_be32(clamp.to_iso(), 33), 0u);
  EXPECT_EQ(gm_be32(clamp.to_iso(), 49), 0x80000000u);
  // Each bad case starts from the valid m and spoils one field: an empty capacity range, a zero
  // gamma in one channel, a NaN offset in one channel.
  GainMapMeta bad = m;
  bad.hdr_capacity_max = bad.hdr_capacity_min;
  EXPECT_FALSE(bad.is_valid());
  bad = m;
  bad.gamma[1] = 0.0f;
  EXPECT_FALSE(bad.is_valid());
  bad = m;
  bad.offset_hdr[2] = NAN;
  EXPECT_FALSE(bad.is_valid());
}

TEST(GainMap, Xmp) {
  GainMapMeta m;
  m.hdr_capacity_max = 1.5f;
  m.gain_map_max = {1.5f, 1.5f, 1.5f};
  const std::string one = m.to_gain_map_xmp();
  // These sizes pin the exact packet text; the tests below compare against the same head and tail.
  EXPECT_EQ(codecs::gainmap::packet_head().size(), 154u);
  EXPECT_EQ(codecs::gainmap::packet_tail().size(), 41u);
  EXPECT_EQ(one.rfind(std::string(codecs::gainmap::packet_head()), 0), 0u);
  EXPECT_NE(one.find(" hdrgm:GainMapMin=\"0\" hdrgm:GainMapMax=\"1.5\" hdrgm:Gamma=\"1\""), std::string::npos);
  EXPECT_NE(one.find("<apdi:NativeFormat>1278226488</apdi:NativeFormat>"), std::string::npos);
  // The hdrgm values are log2, but this headroom is linear: 2^1.5 = 2.828427.
  EXPECT_NE(one.find("<HDRGainMap:HDRGainMapHeadroom>2.828427</HDRGainMap:HDRGainMapHeadroom>"), std::string::npos);
  // With one channel the values are attributes, so no sequence of numbers may appear.
  EXPECT_EQ(one.find("<rdf:Seq><rdf:li>"), std::string::npos);
  std::size_t lis = 0;
  // Searching on from at + 1 keeps the loop from finding the same match again.
  for (std::size_t at = one.find("rdf:parseType"); at != std::string::npos; at = one.find("rdf:parseType", at + 1)) ++lis;
  EXPECT_EQ(lis, 1u);
  GainMapMeta three = m;
  three.multichannel = true;
  // The minimum now differs between channels and must become a sequence in R, G, B order. Gamma is
  // equal in all three and stays an attribute even in a multichannel packet.
  three.gain_map_min = {-0.5f, -0.25f, 0.0f};
  const std::string x = three.to_gain_map_xmp();
  EXPECT_NE(x.find(" hdrgm:Gamma=\"1\""), std::string::npos);
  EXPECT_EQ(x.find(" hdrgm:GainMapMin="), std::string::npos);
  EXPECT_NE(x.find("<hdrgm:GainMapMin><rdf:Seq><rdf:li>-0.5</rdf:li><rdf:li>-0.25</rdf:li><rdf:li>0</rdf:li></rdf:Seq>"
                   "</hdrgm:GainMapMin>"),
            std::string::npos);
  EXPECT_NE(x.find("875836518"), std::string::npos);
}

TEST(GainMap, MergeXmp) {
  const std::string d = "<D/>";
  EXPECT_EQ(codecs::gainmap::merge_xmp(std::nullopt, d),
            std::string(codecs::gainmap::packet_head()) + d + std::string(codecs::gainmap::packet_tail()));
  // The description goes before the last closing tag, so an earlier one inside the packet is left
  // alone.
  EXPECT_EQ(codecs::gainmap::merge_xmp("a</rdf:RDF>b</rdf:RDF>c", d), "a</rdf:RDF>b<D/></rdf:RDF>c");
  // Without a closing tag there is nowhere to insert, so the caller's text is dropped and a fresh
  // packet is written.
  EXPECT_EQ(codecs::gainmap::merge_xmp("no closing tag", d),
            std::string(codecs::gainmap::packet_head()) + d + std::string(codecs::gainmap::packet_tail()));
  const Bytes mpf = codecs::gainmap::mpf_placeholder();
  ASSERT_EQ(mpf.size(), 86u);
  // These are the first words of the two 16-byte index entries. Offsets here count from the start
  // of the payload, four bytes before the position parse_markers reports as mpf_offset; in a
  // finished file the size that follows this word is therefore at mpf_offset + 54.
  EXPECT_EQ(gm_be32(mpf, 54), 0x20030000u);
  EXPECT_EQ(gm_be32(mpf, 70), 0x00050000u);
}

// primary is the byte length of the primary JPEG, and so also the offset at which the map's JPEG
// starts.
struct HdrFile {
  Bytes bytes;
  std::size_t primary = 0;
};

// Builds a 64 x 48 HDR JPEG whose columns run from dark to bright and whose rows are identical.
// HDR is four times SDR in red, twice in green and equal in blue, so the channels have different
// gains. The base bytes are the same values scaled to 8 bits without a transfer curve; the map is
// measured from the floats and doesn't depend on them.
HdrFile hdr_jpeg(std::uint8_t chroma, std::size_t map_channels, const codecs::encode::EncodeMeta& meta = {}) {
  const std::size_t w = 64, h = 48;
  std::vector<Rgb> sdr(w * h), hdr(w * h);
  Bytes base(w * h * 3);
  for (std::size_t i = 0; i < w * h; ++i) {
    const float v = static_cast<float>(i % w) / w;
    sdr[i] = {v, v * 0.5f, 0.2f};
    hdr[i] = {v * 4, v, 0.2f};
    base[3 * i] = static_cast<std::uint8_t>(v * 255);
    base[3 * i + 1] = static_cast<std::uint8_t>(v * 127);
    base[3 * i + 2] = 51;
  }
  GainMapOptions o;
  o.multichannel = map_channels == 3;
  auto [map, gm] = *codecs::gainmap::compute(sdr, hdr, w, h, kLuma, o);
  auto f = codecs::gainmap::encode_jpeg(codecs::encode::EncodeImage{std::span<const std::uint8_t>(base), 64, 48, 3},
                                        map, gm, 90, chroma, meta);
  // ASSERT macros need a function returning void, so a failure is thrown and GoogleTest reports it
  // in the calling test.
  if (!f) throw std::runtime_error(f.error().message());
  HdrFile out{*f, 0};
  // The primary ends at its first end-of-image marker after the scan.
  const auto m = codecs::jpeg::parse_markers(*f);
  const std::size_t o_mpf = m->mpf_offset;
  // The length is taken from the first index entry, not found by scanning; Layout checks that it
  // really ends on an end-of-image marker.
  out.primary = gm_be32(*f, o_mpf + 54);
  return out;
}

TEST(HdrJpeg, Layout) {
  const HdrFile f = hdr_jpeg(1, 1);
  const auto m = codecs::jpeg::parse_markers(f.bytes);
  ASSERT_TRUE(m && m->mpf && m->xmp);
  const std::size_t o = m->mpf_offset;
  const std::uint32_t p = gm_be32(f.bytes, o + 54), g = gm_be32(f.bytes, o + 70);
  // The two sizes add up to the file, so nothing lies between the images or after them.
  EXPECT_EQ(p + g, f.bytes.size());
  // The map's offset is stored relative to the index's own header at o, not to the start of the
  // file.
  EXPECT_EQ(gm_be32(f.bytes, o + 74), p - o);
  EXPECT_EQ(f.bytes[p - 2], 0xFF);
  EXPECT_EQ(f.bytes[p - 1], 0xD9);
  // Without caller XMP the primary's packet is head, directory, tail; its
  // Item:Length names the gain map's size.
  EXPECT_EQ(m->xmp->rfind(std::string(codecs::gainmap::packet_head()), 0), 0u);
  // The directory is part of the primary, yet it has to carry the final size of the map that
  // follows.
  EXPECT_NE(m->xmp->find("Item:Length=\"" + std::to_string(g) + "\""), std::string::npos);
  // Primary 4:2:0 for chroma 1; the map a grey 4:4:4 image with its metadata.
  EXPECT_EQ(m->components, 3);
  // The first frame header in the file belongs to the primary. From FF C0 come length (2),
  // precision (1), height (2), width (2), component count (1) and the first component's id (1), so
  // byte 11 is its sampling: 0x22 is 2 x 2, or 4:2:0.
  const auto sof = find_bytes(f.bytes, Bytes{0xFF, 0xC0});
  EXPECT_EQ(*(sof + 11), 0x22);
  // Cut at p, the rest must parse as a complete JPEG by itself.
  const Bytes map_file(f.bytes.begin() + p, f.bytes.end());
  const auto mm = codecs::jpeg::parse_markers(map_file);
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->components, 1);
  ASSERT_TRUE(mm->iso_gain_map);
  // parse_markers hands over the payload without its 28-byte identifier, leaving 61 bytes.
  EXPECT_EQ(mm->iso_gain_map->size(), 89u - 28u);
  EXPECT_NE(mm->xmp->find("hdrgm:HDRCapacityMax"), std::string::npos);
  // The whole file decodes as its SDR primary.
  auto d = codecs::decode(f.bytes, {});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 64u);
  const HdrFile three = hdr_jpeg(0, 3);
  const auto mt = codecs::jpeg::parse_markers(Bytes(three.bytes.begin() + three.primary, three.bytes.end()));
  EXPECT_EQ(mt->components, 3);
}

TEST(HdrJpeg, CallerXmpAndErrors) {
  const Bytes xmp = codecs::testing::bytes("<x:xmpmeta><rdf:RDF><rdf:Description a=\"1\"/></rdf:RDF></x:xmpmeta>");
  codecs::encode::EncodeMeta meta;
  meta.xmp = std::span<const std::uint8_t>(xmp);
  const HdrFile f = hdr_jpeg(0, 1, meta);
  const auto m = codecs::jpeg::parse_markers(f.bytes);
  // rfind with position 0 tests for a prefix: the caller's packet is kept and the new description
  // follows its own.
  EXPECT_EQ(m->xmp->rfind("<x:xmpmeta><rdf:RDF><rdf:Description a=\"1\"/><rdf:Description rdf:about", 0), 0u);

  codecs::gainmap::GainMap map{Bytes(4, 0), 2, 2, 1};
  GainMapMeta gm;
  gm.hdr_capacity_max = 1.0f;
  gm.gain_map_max = {1.0f, 1.0f, 1.0f};
  const Bytes rgb(12, 0);
  const codecs::encode::EncodeImage base{std::span<const std::uint8_t>(rgb), 2, 2, 3};
  // Gives "ok" or the error text, with quality and chroma fixed, so a case differs from the good
  // one just in what it passes.
  auto msg = [&](const codecs::encode::EncodeImage& b, const codecs::gainmap::GainMap& mp, const GainMapMeta& g) {
    auto r = codecs::gainmap::encode_jpeg(b, mp, g, 90, 0, {});
    return r ? std::string("ok") : r.error().message();
  };
  // The unchanged arguments succeed, so the failures below come from the one argument replaced.
  EXPECT_EQ(msg(base, map, gm), "ok");
  const std::vector<std::uint16_t> w16(12);
  EXPECT_EQ(msg({std::span<const std::uint16_t>(w16), 2, 2, 3}, map, gm),
            "encode error: gain map JPEG needs an 8-bit base image");
  EXPECT_EQ(msg({std::span<const std::uint8_t>(rgb), 2, 2, 2}, map, gm),
            "encode error: gain map JPEG needs an RGB base image");
  // A zero width is refused with the same message as one above 65535.
  EXPECT_EQ(msg({std::span<const std::uint8_t>(rgb), 0, 2, 3}, map, gm),
            "encode error: JPEG dimensions are limited to 65535");
  // Three bytes where 2 x 2 x 1 needs four.
  codecs::gainmap::GainMap bad_map{Bytes(3, 0), 2, 2, 1};
  EXPECT_EQ(msg(base, bad_map, gm), "encode error: gain map image is malformed");
  // This map is well formed with its 12 bytes, but gm.multichannel is false.
  codecs::gainmap::GainMap three{Bytes(12, 0), 2, 2, 3};
  EXPECT_EQ(msg(base, three, gm), "encode error: gain map metadata doesn't match the map");
  GainMapMeta flat = gm;
  flat.hdr_capacity_max = flat.hdr_capacity_min;
  EXPECT_EQ(msg(base, map, flat), "encode error: gain map metadata doesn't match the map");
  // RGBA encodes like RGB.
  const Bytes rgba(16, 0);
  // Alpha is left out of the file, so the bytes must be identical.
  EXPECT_EQ(codecs::gainmap::encode_jpeg({std::span<const std::uint8_t>(rgba), 2, 2, 4}, map, gm, 90, 0, {}),
            codecs::gainmap::encode_jpeg(base, map, gm, 90, 0, {}));
}

// Exiftool reports the map's start as a file offset although the index stores it relative to its
// header, so a wrong base for the stored offset shows up here.
TEST(HdrJpeg, ExiftoolReadsTheMultiPictureIndex) {
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "no exiftool";
  const HdrFile f = hdr_jpeg(0, 1);
  base::testing::TempDir dir;
  base::testing::write_file(dir / "hdr.jpg", f.bytes);
  const std::string out = base::testing::run("exiftool -q -q -s -s -s -n -MPF:NumberOfImages -MPImageLength -MPImageStart "
                                             "-XMP-hdrgm:Version '" +
                                             (dir / "hdr.jpg").string() + "'");
  EXPECT_EQ(out, "2\n" + std::to_string(f.bytes.size() - f.primary) + "\n" + std::to_string(f.primary) + "\n1.0\n");
}

// A headless Chromium, when one is installed (it is too heavy a dependency
// for the set-up script): the first of these names on the PATH.
std::string chromium_binary() {
  for (const char* name : {"chromium", "chromium-browser", "chromium-headless-shell", "google-chrome",
                           "chrome-headless-shell"})
    if (base::testing::has_tool(name)) return name;
  return {};
}

// Three bytes become four characters. Missing bytes at the end count as 0 and their characters
// become '=': the single byte 0xFF gives n = 0xFF0000, indices 63 and 48, hence "/w==".
std::string base64(const Bytes& b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 3) {
    const std::uint32_t n = std::uint32_t{b[i]} << 16 | (i + 1 < b.size() ? std::uint32_t{b[i + 1]} << 8 : 0u) |
                            (i + 2 < b.size() ? std::uint32_t{b[i + 2]} : 0u);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < b.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < b.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// A browser decodes the whole file (gain map and all) as an image of the
// primary's size whose pixels, on a display without HDR headroom, are the
// SDR primary's.
TEST(HdrJpeg, ChromiumDecodesTheFile) {
  const std::string chromium = chromium_binary();
  if (chromium.empty()) GTEST_SKIP() << "no chromium on the PATH (install chromium or chromium-headless-shell to run this check)";
  const HdrFile f = hdr_jpeg(0, 1);
  base::testing::TempDir dir;
  // The image is a data URL so that the canvas is not tainted and its
  // pixels can be read back.
  const std::string page =
      "<html><body><script>\n"
      "const img = new Image();\n"
      "img.onload = () => {\n"
      "  const c = document.createElement('canvas');\n"
      "  c.width = img.naturalWidth; c.height = img.naturalHeight;\n"
      "  const g = c.getContext('2d');\n"
      "  g.drawImage(img, 0, 0);\n"
      "  const p = g.getImageData(48, 20, 1, 1).data;\n"
      "  document.body.textContent = 'decoded ' + img.naturalWidth + 'x' + img.naturalHeight + ' ' + p[0] + ' ' + "
      "p[1] + ' ' + p[2];\n"
      "};\n"
      "img.onerror = () => { document.body.textContent = 'not decoded'; };\n"
      "img.src = 'data:image/jpeg;base64," +
      base64(f.bytes) + "';\n</script></body></html>\n";
  base::testing::write_file(dir / "hdr.html", page);
  // The script replaces the body's text with its result, and dump-dom prints the page after the
  // time budget has let the image load.
  const std::string out = base::testing::run(chromium +
                                             " --headless --no-sandbox --disable-gpu --virtual-time-budget=10000 "
                                             "--dump-dom 'file://" +
                                             (dir / "hdr.html").string() + "' 2>/dev/null");
  // The trailing space matters: the error text "not decoded" has none, so a failed load stops at
  // the assertion and prints the page.
  const std::size_t at = out.find("decoded ");
  ASSERT_NE(at, std::string::npos) << out;
  // Skips the 8 characters of "decoded " and leaves size, red, green and blue.
  std::istringstream fields(out.substr(at + 8));
  std::string size;
  int r = 0, g = 0, b = 0;
  fields >> size >> r >> g >> b;
  EXPECT_EQ(size, "64x48");
  // Column 48 of the primary holds (0.75 * 255, 0.75 * 127, 51).
  EXPECT_NEAR(r, 191, 6);
  // A margin of 6 leaves room for JPEG loss; applying the fourfold red gain would go far beyond
  // it.
  EXPECT_NEAR(g, 95, 6);
  EXPECT_NEAR(b, 51, 6);
}

}  // namespace
