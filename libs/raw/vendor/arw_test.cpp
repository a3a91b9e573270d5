/*
 * Checks the ARW decoder on small files written in memory: a test fills in Options with tags and
 * coded strips or tiles, file turns them into bytes, and decode reads them back. The first tests
 * take single building blocks, the tone curve, the packing and the word order, against fixed
 * numbers or a plain reference. Later ones compare decoded pixels, levels, crops and white
 * balance, or the exact error text, and the last two cover the lens distortion fit. Many tests
 * change one Options object step by step, so a value set early still holds in later checks until
 * it is replaced or reset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "raw/ljpeg.hpp"
#include "raw/probe.hpp"
#include "raw/vendor/arw.hpp"
#include "raw/vendor/testing/files.hpp"

namespace arw_test {

namespace arw = raw::vendor::arw;
namespace files = raw::vendor::testing;
using files::arw::Options;

raw::Samples<std::uint16_t> samples_of(const raw::RawImage& img) { return std::get<raw::Samples<std::uint16_t>>(img.data); }

std::string error_of(const std::vector<std::uint8_t>& bytes, bool info_only = false) {
  auto r = arw::decode(bytes, info_only);
  return r ? "ok" : r.error().message();
}

// reference_curve: step 2^(number of breakpoints below j) for entry j.
std::vector<std::uint16_t> reference_curve(std::vector<std::uint64_t> b) {
  std::vector<std::uint32_t> f(4096, 0);
  for (std::uint32_t j = 1; j < 4096; ++j) {
    std::uint32_t below = 0;
    // The comparison is strict, so the step doubles only after a breakpoint: with 2000 as the
    // first, f[2000] is 2000 and f[2001] is 2002.
    for (std::uint64_t x : b) below += x < j;
    f[j] = f[j - 1] + (1u << below);
  }
  std::vector<std::uint16_t> c(2048);
  // A code stands for two entries of f, so c[i] is f[2i], and results past 14 bits are held at
  // 16383.
  for (std::size_t i = 0; i < 2048; ++i) c[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(f[2 * i], 16383));
  return c;
}

TEST(ArwLayouts, ToneCurveWorkedConstants) {
  const std::vector<std::uint64_t> points = {8000, 10400, 12900, 14100};
  auto curve = arw::code_curve(points);
  // The points passed in are four times the breakpoints of F: 8000 / 4 is 2000, 10400 / 4 is 2600,
  // 12900 / 4 is 3225 and 14100 / 4 is 3525.
  auto want = reference_curve({2000, 2600, 3225, 3525});
  EXPECT_TRUE(std::equal(curve.begin(), curve.end(), want.begin()));
  EXPECT_EQ(curve[1000], 2000);  // up to breakpoint 2000 the step is 1 per entry of F
  auto flat = arw::code_curve({});
  for (std::size_t c = 0; c < 2048; c += 97) EXPECT_EQ(flat[c], 2 * c);
  // Points above 16383 become 4095, decreasing points are raised.
  EXPECT_EQ(arw::code_curve(std::vector<std::uint64_t>{20000, 4000, 4000, 4000}), arw::code_curve(std::vector<std::uint64_t>{16380, 16380, 16380, 16380}));
}

TEST(ArwLayouts, PackedSubstitutionAndWordOrder) {
  std::vector<std::uint16_t> out(2);
  // The first value takes byte 0x12 as its low eight bits and the low digit of 0x34 as its top
  // four, giving 0x412. The second takes the 3 as its lowest digit and 0x56 above it, giving
  // 0x563.
  arw::unpack_packed12_strip(std::vector<std::uint8_t>{0x12, 0x34, 0x56}, 2, 1, out);
  EXPECT_EQ(out, (std::vector<std::uint16_t>{0x412, 0x563}));
  const std::uint8_t first[] = {0, 1, 50, 177, 10, 14, 135, 40};
  for (std::uint8_t b = 0; b < 8; ++b) EXPECT_EQ(arw::unscramble(b), first[b]) << int(b);
  // Running over all 256 bytes shows that unscramble undoes the writer's mapping and that no two
  // bytes share a scrambled form.
  for (int d = 0; d < 256; ++d) EXPECT_EQ(arw::unscramble(files::arw::scramble2010(static_cast<std::uint8_t>(d))), d);

  const auto le = tiff::ByteOrder::Little, be = tiff::ByteOrder::Big;
  auto v = files::pattern(64, 4, 14, 9);
  // The third argument is the file's order, and the result is the order to read the words in. Read
  // the wrong way round, 14-bit words can exceed 16383, and enough of them outweigh the file's
  // order.
  EXPECT_EQ(arw::word16_order(files::arw::words16(v, be), 14, le), be);  // stored the other way round
  EXPECT_EQ(arw::word16_order(files::arw::words16(v, le), 14, le), le);
  auto one = v;
  one[5] = 20000;  // one out-of-range word among 256 keeps the file's order
  EXPECT_EQ(arw::word16_order(files::arw::words16(one, le), 14, le), le);
  EXPECT_EQ(arw::word16_order(files::arw::words16(v, be), 16, le), le);  // nothing is out of range at 16 bits
  EXPECT_EQ(arw::word16_order(std::vector<std::uint8_t>{1}, 14, be), be);
}

Options base(std::size_t w, std::size_t h) {
  Options o;
  o.width = w;
  o.height = h;
  return o;
}

// A case pairs a file with the pixels and bit depth it must give. One loop then runs them all in
// full and in info-only mode, so a new coding needs only a new case.
TEST(ArwDecoder, EveryStripCodingGivesBackItsSamples) {
  const std::size_t w = 64, h = 6;
  struct Case {
    const char* name;
    Options o;
    std::vector<std::uint16_t> want;
    std::uint32_t bits;
  };
  std::vector<Case> cases;
  {
    auto s = files::pattern(w, h, 14, 1);
    Options o = base(w, h);
    o.chunks = {files::arw::words16(s, tiff::ByteOrder::Little)};
    cases.push_back({"uncompressed 16-bit words", o, s, 14});
    o.order = tiff::ByteOrder::Big;
    o.chunks = {files::arw::words16(s, tiff::ByteOrder::Little)};  // words the other way round
    cases.push_back({"uncompressed, swapped words", o, s, 14});
  }
  {
    auto s = files::pattern(w, h, 12, 2);
    Options o = base(w, h);
    o.bits = 12;
    o.chunks = {files::pack12_msb(s)};
    cases.push_back({"uncompressed bit-packed 12", o, s, 12});
    o.compression = 32767;
    o.chunks = {files::arw::packed12_strip(s)};
    cases.push_back({"packed 12", o, s, 12});
  }
  for (bool points : {false, true}) {
    auto coded = files::arw::curve_values(w, h, 3);
    Options o = base(w, h);
    o.compression = 32767;
    o.chunks = {*files::arw::curve_strip(coded, w, h)};
    // With no curve tag the decoder is expected to use these breakpoints, which are 8000, 10400,
    // 12900 and 14100 divided by four. The file's own points are divided the same way, so 4000
    // becomes 1000.
    std::vector<std::uint64_t> b = {2000, 2600, 3225, 3525};
    if (points) {
      o.curve_points = std::vector<std::uint16_t>{4000, 6000, 8000, 12000};
      b = {1000, 1500, 2000, 3000};
    }
    auto curve = reference_curve(b);
    std::vector<std::uint16_t> want(coded.size());
    for (std::size_t i = 0; i < coded.size(); ++i) want[i] = curve[coded[i]];
    cases.push_back({points ? "curve-compressed, own points" : "curve-compressed, default points", o, want, 14});
  }
  {
    // 40 x 20 in 16 x 16 tiles: the right and bottom tiles overhang.
    auto s = files::pattern(40, 20, 14, 4);
    Options o = base(40, 20);
    o.compression = 7;
    o.tile_w = o.tile_h = 16;
    // Three tiles across and two down cover 48 x 32, so the decoder has to drop columns 40 to 47
    // and rows 20 to 31.
    o.chunks = files::arw::quad_tiles(s, 40, 20, 16, 16, 14);
    cases.push_back({"lossless quad tiles", o, s, 14});
  }
  for (const Case& c : cases) {
    auto bytes = files::arw::file(c.o);
    EXPECT_EQ(raw::probe(bytes), raw::RawFormat::Arw) << c.name;
    auto img = arw::decode(bytes, false);
    ASSERT_TRUE(img) << c.name << ": " << img.error().message();
    EXPECT_EQ(samples_of(*img), c.want) << c.name;
    EXPECT_EQ(img->bits_per_sample, c.bits) << c.name;
    // This goes through the general entry point instead of arw::decode. Info-only mode must give
    // no samples but the same crop.
    auto info = raw::decode_with(bytes, true);
    ASSERT_TRUE(info) << c.name << ": " << info.error().message();
    EXPECT_EQ(raw::sample_count(info->data), 0u) << c.name;
    EXPECT_EQ(info->default_crop, img->default_crop) << c.name;
  }
}

TEST(ArwDecoder, CurveRowsCutByTheEndOfTheFileStayBlack) {
  const std::size_t w = 64, h = 4;
  auto coded = files::arw::curve_values(w, h, 5);
  Options o = base(w, h);
  o.compression = 32767;
  auto strip = *files::arw::curve_strip(coded, w, h);
  std::vector<std::uint16_t> decoded(w * h, 0);
  // The strip is one byte per pixel, 256 in all, and the cut leaves 246. Row 3 needs bytes 192 to
  // 255, so it is incomplete and stays at 0 as a whole, yet the call still succeeds.
  std::span<const std::uint8_t> cut(strip.data(), strip.size() - 10);
  EXPECT_TRUE(arw::decode_curve_strip(cut, w, h, arw::code_curve({}), decoded));
  for (std::size_t x = 0; x < w; ++x) {
    EXPECT_EQ(decoded[x], 2 * coded[x]);
    EXPECT_EQ(decoded[3 * w + x], 0);
  }
  // 48 pixels a row: one whole group, the 16 pixels after it are curve entry 0.
  std::vector<std::uint16_t> narrow(48, 0);
  EXPECT_TRUE(arw::decode_curve_strip(std::vector<std::uint8_t>(48, 0), 48, 1, arw::code_curve({}), narrow));
  EXPECT_EQ(narrow[40], 0);
}

TEST(ArwDecoder, RefusesWhatItCannotRead) {
  auto s = files::pattern(64, 4, 14, 1);
  Options o = base(64, 4);
  o.photometric = 2;  // no CFA IFD
  o.chunks = {files::arw::words16(s, o.order)};
  EXPECT_EQ(error_of(files::arw::file(o)),
            "unsupported raw variant: ARW without a CFA image IFD (old ARW or SR2)");
  o = base(63, 4);  // 1.5 bytes a pixel but an odd width
  o.compression = 32767;
  o.bits = 12;
  o.chunks = {std::vector<std::uint8_t>(63 * 4 * 3 / 2, 0)};
  EXPECT_EQ(error_of(files::arw::file(o)),
            "unsupported raw variant: Sony ARW version 1 / packed compressed variant (raw strip is not one byte "
            "per pixel)");
  o = base(64, 4);  // one byte a pixel is the curve coding even at 12 bits
  o.compression = 32767;
  o.bits = 12;
  o.chunks = {*files::arw::curve_strip(files::arw::curve_values(64, 4, 1), 64, 4)};
  auto curve12 = files::arw::file(o);
  EXPECT_EQ(arw::decode(curve12, false)->bits_per_sample, 14u);
  // A strip starting at the end of the file, in both modes.
  auto t = tiff::Tiff::parse(curve12);
  // Tag 273 is the strip offset. The entry's own offset is the place in the file where that value
  // lies, so writing four bytes there moves the strip.
  const tiff::Entry* e = t->ifds[0].sub_ifds[0].get(273);
  auto outside = curve12;
  const auto size = static_cast<std::uint32_t>(outside.size());
  std::memcpy(outside.data() + e->offset, &size, 4);
  EXPECT_EQ(error_of(outside), "corrupt raw data: raw strip outside file");
  EXPECT_EQ(error_of(outside, true), "corrupt raw data: raw strip outside file");
  // A strip cut by the end of the file decodes when at least half of it is
  // there; less is refused before any sample is made.
  auto cut_at = [&](std::uint32_t from_end) {
    auto b = curve12;
    // The file keeps its length and the strip start moves instead, so from_end bytes are left of
    // the 256 declared: 128 is exactly half and passes, 127 does not.
    const auto at = static_cast<std::uint32_t>(b.size() - from_end);
    std::memcpy(b.data() + e->offset, &at, 4);
    return b;
  };
  EXPECT_EQ(error_of(cut_at(128)), "ok");
  EXPECT_EQ(error_of(cut_at(127)), "corrupt raw data: raw strip truncated (127 of 256 bytes)");
  o.compression = 32766;
  o.bits = 12;
  EXPECT_EQ(error_of(files::arw::file(o)), "unsupported raw variant: ARW6 12-bit mode (no sample to verify)");
  o.bits = 14;
  o.chunks = {{1, 2}, {3, 4}};
  EXPECT_EQ(error_of(files::arw::file(o)), "unsupported raw variant: ARW6 without exactly one strip");
  o = base(32768, 32769);
  // 32768 x 32769 is 2^30 + 32768 pixels. One byte of strip is enough here because the size is
  // refused first.
  o.chunks = {{0}};
  EXPECT_EQ(error_of(files::arw::file(o)), "limit exceeded: image too large");
}

// A 14-bit uncompressed file with the given tags.
Options tagged() {
  Options o = base(64, 6);
  o.chunks = {files::arw::words16(files::pattern(64, 6, 14, 7), o.order)};
  return o;
}

raw::RawImage decoded(const Options& o) {
  auto img = arw::decode(files::arw::file(o), false);
  EXPECT_TRUE(img) << img.error().message();
  return img ? *img : raw::RawImage{};
}

TEST(ArwDecoder, BlackAndWhiteLevels) {
  Options o = tagged();
  o.black = std::vector<std::uint16_t>{510, 511, 512, 513};
  o.white = 16000;
  auto img = decoded(o);
  EXPECT_EQ(img.black_level.pattern, (std::vector<float>{510, 511, 512, 513}));
  EXPECT_EQ(img.black_level.repeat_width, 2u);
  EXPECT_EQ(img.white_level, std::vector<float>{16000});
  o.black = std::vector<std::uint16_t>{510, 511, 512};  // three values: the fixed rules
  o.white.reset();
  img = decoded(o);
  EXPECT_EQ(img.black_level, raw::BlackLevel::uniform(512));
  EXPECT_EQ(img.white_level, std::vector<float>{16383});  // no clipping pile in the data
  // 12-bit words whose values reach 8192 are treated as 14-bit for the levels.
  Options twelve = base(64, 6);
  twelve.bits = 12;
  auto s = files::pattern(64, 6, 12, 3);
  // 9000 does not fit in 12 bits, and this single word is enough to move the black level from 128
  // to 512, while bits_per_sample stays 12.
  s[10] = 9000;
  twelve.chunks = {files::arw::words16(s, twelve.order)};
  img = decoded(twelve);
  EXPECT_EQ(img.black_level, raw::BlackLevel::uniform(512));
  EXPECT_EQ(img.bits_per_sample, 12u);
  s[10] = 100;
  twelve.chunks = {files::arw::words16(s, twelve.order)};
  EXPECT_EQ(decoded(twelve).black_level, raw::BlackLevel::uniform(128));
}

TEST(ArwDecoder, Sr2PrivateData) {
  Options o = tagged();
  files::arw::Sr2 sr2;
  sr2.key = 0xCAFEF00D;
  // The black level is the mean of the four values, (512 + 513 + 514 + 576) / 4 = 528.75, with a
  // spread of 64 that is still accepted. The white balance tag puts green first, so red is 2048 /
  // 1024 and blue 1536 / 1024. The crop tag gives two corners, so 2, 2, 62, 4 is 60 wide and 2
  // high.
  sr2.shorts = {{0x7310, {512, 513, 514, 576}},
                {0x7303, {1024, 2048, 1536, 1024}},
                {0x74C3, {2, 2, 62, 4}},
                {0x782D, {600, 1000, 2600}},
                {0x782C, {700, 1000, 2200}},
                {0x7824, {900, 1000, 1700}},
                {0x782B, {1100, 1000, 1400}},
                {0x782A, {1400, 1000, 1100}}};
  o.sr2 = sr2;
  auto img = decoded(o);
  EXPECT_EQ(img.black_level, raw::BlackLevel::uniform(528.75f));
  EXPECT_EQ(img.as_shot_multipliers, (std::array<float, 3>{2, 1, 1.5}));
  EXPECT_EQ(img.default_crop, (raw::Rect{2, 2, 60, 2}));
  ASSERT_TRUE(img.color.kelvin_presets);
  EXPECT_EQ(img.color.kelvin_presets->presets[0].kelvin, 2500);
  // Presets are divided by green, and the last tag in the list, 0x782A, is preset 4: 1100 / 1000
  // is 1.1.
  EXPECT_EQ(img.color.kelvin_presets->presets[4].multipliers[2], 1.1f);

  // The same in a big-endian file: the key stays little-endian.
  o.order = tiff::ByteOrder::Big;
  o.chunks = {files::arw::words16(files::pattern(64, 6, 14, 7), o.order)};
  EXPECT_EQ(decoded(o).black_level, raw::BlackLevel::uniform(528.75f));

  // A black spread of 65, an SSHORT black tag (0x7300 not consulted), an
  // odd crop and a preset with four values: all fall back.
  o.sr2->shorts[0] = {0x7310, {512, 512, 512, 577}};
  o.sr2->shorts[2] = {0x74C3, {1, 0, 60, 4}};
  o.sr2->shorts[3] = {0x782D, {600, 1000, 2600, 1}};
  img = decoded(o);
  EXPECT_EQ(img.black_level, raw::BlackLevel::uniform(512));
  EXPECT_EQ(img.default_crop, (raw::Rect{0, 0, 64, 6}));
  EXPECT_FALSE(img.color.kelvin_presets);
  o.sr2->shorts.erase(o.sr2->shorts.begin());
  o.sr2->shorts.push_back({0x7300, {600, 600, 600, 600}});
  o.sr2->sshorts = {{0x7310, {512, 512, 512, 512}}};
  EXPECT_EQ(decoded(o).black_level, raw::BlackLevel::uniform(512));
}

TEST(ArwDecoder, Sr2UnscramblesPartialWords) {
  // Ten bytes: two words are scrambled, the last two bytes are left alone.
  const std::vector<std::uint8_t> plain = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  auto once = raw::vendor::sr2::SubIfd::decrypt_keyed(plain, 0, tiff::ByteOrder::Little, 42);
  EXPECT_EQ(once.bytes[8], 9);
  EXPECT_EQ(once.bytes[9], 10);
  EXPECT_NE(once.bytes[0], 1);
  // The scrambling is its own inverse: running it again with the same key and offset gives back
  // the plain bytes.
  EXPECT_EQ(raw::vendor::sr2::SubIfd::decrypt_keyed(once.bytes, 0, tiff::ByteOrder::Little, 42).bytes, plain);
}

TEST(ArwDecoder, WhiteBalanceSources) {
  // Raw IFD levels first.
  Options o = tagged();
  // Red, green, green, blue: 2048 / 1024 is 2 and 1536 / 1024 is 1.5.
  o.wb = std::vector<std::uint16_t>{2048, 1024, 1024, 1536};
  EXPECT_EQ(decoded(o).as_shot_multipliers, (std::array<float, 3>{2, 1, 1.5}));
  o.wb = std::vector<std::uint16_t>{9000, 1024, 1024, 1536};  // r above 8: not used
  EXPECT_EQ(decoded(o).as_shot_multipliers, std::nullopt);
  // The maker note's substituted block at the model's offset; the model of a
  // rebadged camera comes from its model ID.
  auto block = [](std::size_t at, std::array<std::uint16_t, 3> rgb) {
    // The buffer ends right after the three levels, six bytes past at. A 16-bit level is stored
    // low byte first with each byte scrambled on its own, so the decoder has to undo the bytes
    // before joining them.
    std::vector<std::uint8_t> b(at + 6, 0);
    for (std::size_t i = 0; i < 3; ++i) {
      b[at + 2 * i] = files::arw::scramble2010(static_cast<std::uint8_t>(rgb[i]));
      b[at + 2 * i + 1] = files::arw::scramble2010(static_cast<std::uint8_t>(rgb[i] >> 8));
    }
    return b;
  };
  o.wb.reset();
  o.model = "SLT-A65V";
  o.block2010 = block(4480, {1000, 500, 750});
  EXPECT_EQ(decoded(o).as_shot_multipliers, (std::array<float, 3>{2, 1, 1.5}));
  o.model = "Lunar";
  o.make = "Hasselblad";
  o.model_id = 294;  // SLT-A99: group 5
  o.block2010 = block(4532, {1000, 500, 750});
  EXPECT_EQ(decoded(o).as_shot_multipliers, (std::array<float, 3>{2, 1, 1.5}));
  o.make = "  sony ";  // a Sony make keeps the file's own model
  EXPECT_EQ(decoded(o).as_shot_multipliers, std::nullopt);
  o.make = "SONY";
  o.model = "ilce-7";
  EXPECT_EQ(decoded(o).as_shot_multipliers, std::nullopt);
  o.model = "DSC-HX10V";
  o.block2010 = block(4568, {1000, 15, 750});  // green below 16
  EXPECT_EQ(decoded(o).as_shot_multipliers, std::nullopt);
  o.block2010->resize(4568 + 5);  // shorter than the levels
  EXPECT_EQ(decoded(o).as_shot_multipliers, std::nullopt);
}

TEST(ArwDecoder, CropsOrientationAndMetadata) {
  Options o = tagged();
  o.crop_origin = std::vector<std::uint32_t>{10, 2};
  o.crop_size = std::vector<std::uint32_t>{100000, 100000};
  o.orientation = 6;
  auto img = decoded(o);
  // The size is far too large and is clipped to what lies right of and below the origin: 64 - 10 =
  // 54 and 6 - 2 = 4. The metadata reports the size of the crop, not of the full image.
  EXPECT_EQ(img.default_crop, (raw::Rect{10, 2, 54, 4}));
  EXPECT_EQ(img.metadata.width, 54u);
  EXPECT_EQ(img.metadata.height, 4u);
  // The TIFF value 6 comes out as 5, and 1 as 0; the values 0 and 9, outside the TIFF range, also
  // give 0 below.
  EXPECT_EQ(img.orientation, 5);
  EXPECT_EQ(img.metadata.model, "ILCE-7M3");
  o.crop_origin.reset();
  o.crop_size.reset();
  o.full_size = std::array<std::uint16_t, 2>{4, 60};  // maker note: height 4, width 60
  img = decoded(o);
  EXPECT_EQ(img.default_crop, (raw::Rect{0, 0, 60, 4}));
  o.dng_origin = std::vector<std::uint32_t>{2, 0};
  o.dng_size = std::vector<std::uint32_t>{30, 6};
  // The maker note's size is still set here, so this also shows that the DNG origin and size take
  // precedence.
  EXPECT_EQ(decoded(o).default_crop, (raw::Rect{2, 0, 30, 6}));
  for (std::uint16_t v : {0, 1, 9}) {
    o.orientation = v;
    EXPECT_EQ(decoded(o).orientation, 0) << v;
  }
}

TEST(ArwDecoder, DefaultCropFromTheMakerNoteSize) {
  tiff::writer::IfdBuilder note, raw_ifd;
  note.set(0xB02B, tiff::Value::longs({3000, 4000}));
  auto parse = [](const tiff::writer::IfdBuilder& b) {
    auto bytes = files::write_tiff(tiff::ByteOrder::Little, 42, {b});
    return tiff::Tiff::parse(bytes)->ifds[0];
  };
  raw_ifd.set(256, tiff::Value::longs({1}));
  const auto raw = parse(raw_ifd);
  const auto mn = parse(note);
  // Packed files centre the crop on even columns and rows.
  EXPECT_EQ(arw::default_crop(raw, &mn, std::nullopt, 4051, 3011, true), (raw::Rect{24, 4, 4000, 3000}));
  EXPECT_EQ(arw::default_crop(raw, &mn, std::nullopt, 4051, 3011, false), (raw::Rect{0, 0, 4000, 3000}));
  // EXIF dimensions shorten the height; a short image is centred.
  EXPECT_EQ(arw::default_crop(raw, &mn, std::make_pair(4000ull, 2000ull), 4000, 3100, false),
            (raw::Rect{0, 550, 4000, 2000}));
  EXPECT_EQ(arw::default_crop(raw, &mn, std::nullopt, 4100, 3000, false), (raw::Rect{0, 0, 4100, 3000}));
}

TEST(ArwDecoder, YCbCrTilesConvertToRgb) {
  // One 4 x 2 tile of 4:2:0 data, one of 4:2:2.
  struct Px {
    std::uint16_t y, cb, cr;
    std::array<std::uint16_t, 3> rgb;
  };
  // Chroma 16384 is neutral, so the first row stays grey. In the second, Cr is 16383 above
  // neutral: red is 16383 + 1.402 x 16383 = 39352, green is 16383 - 0.71414 x 16383, about 4683,
  // and blue keeps Y. In the third, Cr is 2000 below neutral, so red would be 1000 - 2804 and is
  // held at 0.
  const Px px[] = {{8000, 16384, 16384, {8000, 8000, 8000}},
                   {16383, 16384, 32767, {39352, 4683, 16383}},
                   {1000, 16384, 14384, {0, 2428, 1000}}};
  for (std::size_t vf : {1u, 2u}) {
    for (const Px& p : px) {
      const std::size_t fw = 4, fh = 2;
      // Chroma is half as wide as luma, and vf tells how many rows share one chroma row: 1 gives
      // four values per chroma plane, 2 gives two.
      std::vector<std::uint16_t> y(fw * fh, p.y), cb(fw / 2 * fh / vf, p.cb), cr(fw / 2 * fh / vf, p.cr);
      Options o = base(4, 2);
      o.compression = 7;
      o.photometric = 6;
      o.samples_per_pixel = 3;
      o.curve_points = std::vector<std::uint16_t>{8000, 10400, 12900, 14100};  // marks the raw IFD
      o.tile_w = fw;
      o.tile_h = fh;
      o.chunks = {files::arw::ycbcr_stream(y, cb, cr, fw, fh, vf, 16)};
      auto img = decoded(o);
      // 4 x 2 pixels of three channels are 24 values. The loop below steps by three, so a
      // different count must stop the test here.
      ASSERT_EQ(raw::sample_count(img.data), 24u);
      const auto rgb = samples_of(img);
      for (std::size_t i = 0; i < rgb.size(); i += 3)
        EXPECT_EQ(std::vector<std::uint16_t>(rgb.begin() + static_cast<std::ptrdiff_t>(i),
                                             rgb.begin() + static_cast<std::ptrdiff_t>(i + 3)),
                  std::vector<std::uint16_t>(p.rgb.begin(), p.rgb.end()))
            << p.y << " " << p.cr << " " << vf;
      EXPECT_FALSE(img.cfa);
      EXPECT_EQ(img.samples_per_pixel, 3u);
      EXPECT_EQ(img.white_level, std::vector<float>{16895});
      EXPECT_EQ(img.black_level, raw::BlackLevel::uniform(1024));
      EXPECT_EQ(img.as_shot_multipliers, (std::array<float, 3>{1, 1, 1}));
    }
  }
}

TEST(ArwDecoder, YCbCrChecks) {
  std::vector<std::uint16_t> y(8, 100), c(4, 16384);
  Options o = base(4, 2);
  o.compression = 7;
  o.photometric = 6;
  o.samples_per_pixel = 3;
  o.curve_points = std::vector<std::uint16_t>{8000, 10400, 12900, 14100};
  o.tile_w = 4;
  o.tile_h = 2;
  o.chunks = {files::arw::ycbcr_stream(y, c, c, 4, 2, 1, 16)};
  struct Case {
    std::optional<std::vector<double>> coefficients;
    std::optional<std::vector<std::uint32_t>> references;
    const char* want;
  };
  // The coefficients have to add up to nearly 1: 0.3 + 0.6 + 0.2 is 1.1 and fails, while 0.2990 +
  // 0.5870 + 0.1145 is 1.0005 and passes. A wrong number of values gives a different error from
  // wrong values.
  const Case cases[] = {
      {std::vector<double>{0.3, 0.6, 0.2}, std::nullopt, "corrupt raw data: invalid YCbCr coefficients"},
      {std::vector<double>{0.2990, 0.5870, 0.1145}, std::nullopt, "ok"},
      {std::vector<double>{0.3, 0.7}, std::nullopt, "corrupt raw data: YCbCr coefficients"},
      {std::nullopt, std::vector<std::uint32_t>{0, 16383, 16384, 16384, 16384, 16384}, "ok"},
      {std::nullopt, std::vector<std::uint32_t>{0, 4095, 2048, 2048, 2048, 2048},
       "unsupported raw variant: Sony YCbCr reference levels"},
      {std::nullopt, std::vector<std::uint32_t>{0, 16383}, "corrupt raw data: YCbCr reference levels"},
  };
  for (const Case& k : cases) {
    Options x = o;
    x.ycbcr_coefficients = k.coefficients;
    x.reference_levels = k.references;
    EXPECT_EQ(error_of(files::arw::file(x)), k.want);
  }
  // With only the facts wanted, damaged tile data behind a sound header passes.
  Options damaged = o;
  damaged.chunks[0].resize(damaged.chunks[0].size() - 6);
  EXPECT_EQ(error_of(files::arw::file(damaged), true), "ok");
  EXPECT_NE(error_of(files::arw::file(damaged)), "ok");
  Options planar = o;
  planar.samples_per_pixel = 1;
  EXPECT_EQ(error_of(files::arw::file(planar)), "unsupported raw variant: Sony linear YCbCr tile layout");
}

TEST(ArwDecoder, QuadTilesKeepGoodTilesAndReportTheFirstError) {
  auto s = files::pattern(32, 16, 14, 8);
  Options o = base(32, 16);
  o.compression = 7;
  o.tile_w = o.tile_h = 16;
  o.chunks = files::arw::quad_tiles(s, 32, 16, 16, 16, 14);
  auto bytes = files::arw::file(o);
  auto t = tiff::Tiff::parse(bytes);
  const tiff::Entry* offsets = t->ifds[0].sub_ifds[0].get(324);
  auto damaged = bytes;
  const auto size = static_cast<std::uint32_t>(bytes.size());
  std::memcpy(damaged.data() + offsets->offset + 4, &size, 4);  // the second tile past the end
  auto img = arw::decode(damaged, false);
  ASSERT_TRUE(img) << img.error().message();
  auto got = samples_of(*img);
  EXPECT_EQ(got[0], s[0]);
  // One unreadable tile does not fail the image: pixel 20 of the first row lies in the second
  // tile, which starts at column 16, and stays 0.
  EXPECT_EQ(got[20], 0);
  // The first tile past the end, the second one's data damaged: the first
  // tile's error is the answer.
  damaged = bytes;
  std::memcpy(damaged.data() + offsets->offset, &size, 4);
  std::uint32_t second;
  std::memcpy(&second, damaged.data() + offsets->offset + 4, 4);
  damaged[second + 3] = 0xC0;  // SOF3 becomes a baseline frame
  auto info = *tiff::Tiff::parse(damaged)->ifds[0].sub_ifds[0].image();
  // Neither tile can be read now, so there is no partial image to return and the call itself
  // fails.
  EXPECT_EQ(arw::read_quad_tiles(damaged, info).error().message(), "corrupt raw data: tile offset past end of file");
  // A tile of three components.
  std::vector<std::uint16_t> three(8 * 8 * 3, 5);
  // A 16 x 16 quad tile needs 8 x 8 x 4 = 256 values; three components give 192.
  o.chunks = {raw::ljpeg::encode(three, 8, 8, 3, 14, 1, 0)};
  o.width = o.height = 16;
  auto bad = files::arw::file(o);
  auto bad_info = *tiff::Tiff::parse(bad)->ifds[0].sub_ifds[0].image();
  EXPECT_FALSE(arw::is_quad_tiled(bad, bad_info));
  EXPECT_EQ(arw::read_quad_tiles(bad, bad_info).error().message(),
            "corrupt raw data: lossless ARW tile: 192 samples in a 8\u00d78\u00d73 frame");
}

TEST(ArwLens, DistortionFit) {
  auto table = [](std::int16_t fill) {
    std::vector<std::int16_t> t(17, fill);
    t[0] = 16;
    return t;
  };
  auto fit = [&](std::vector<std::int16_t> t, std::string model, raw::Rect crop, raw::Rect image = {0, 0, 9504, 6336}) {
    tiff::writer::IfdBuilder b;
    b.set(0x7037, tiff::Value::sshorts(std::move(t)));
    auto bytes = files::write_tiff(tiff::ByteOrder::Little, 42, {b});
    return raw::vendor::arw_lens::distortion(model, tiff::Tiff::parse(bytes)->ifds[0], image, crop);
  };
  const raw::Rect full{0, 0, 9504, 6336};
  auto op = fit(table(400), "ILCE-7RM4A", full);
  ASSERT_TRUE(op);
  const auto& warp = std::get<raw::opcodes::WarpRectilinear>(*op);
  ASSERT_EQ(warp.planes.size(), 1u);
  // A constant table scales the whole picture by one factor, 1 + 400 / 16384. The fit divides by
  // the largest scale, so the factor cancels and the mapping is the plain radius.
  EXPECT_NEAR(warp.planes[0][0], 1.0, 1e-9);
  EXPECT_NEAR(warp.planes[0][1], 0.0, 1e-9);
  EXPECT_EQ(warp.cx, 0.5);
  EXPECT_EQ(warp.cy, 0.5);
  EXPECT_FALSE(fit(table(400), "ILCE-7RM4", full));
  EXPECT_FALSE(fit(table(0), "ILCE-7RM4A", full));
  EXPECT_FALSE(fit(table(4097), "ILCE-7RM4A", full));
  EXPECT_TRUE(fit(table(4096), "ILCE-7RM4A", full));
  EXPECT_TRUE(fit(table(-4096), "ILCE-7RM4A", full));
  auto short_table = table(400);
  short_table.pop_back();
  EXPECT_FALSE(fit(short_table, "ILCE-7RM4A", full));
  auto count15 = table(400);
  count15[0] = 15;
  EXPECT_FALSE(fit(count15, "ILCE-7RM4A", full));
  // Refused for its shape: 6336 / 9504 is 0.67, and in the next case 9504 / 6240 is 1.523, while
  // only 1.5 within 0.005 is accepted.
  EXPECT_FALSE(fit(table(400), "ILCE-7RM4A", {0, 0, 6336, 9504}, {0, 0, 9504, 9504}));
  EXPECT_FALSE(fit(table(400), "ILCE-7RM4A", {0, 0, 9504, 6240}));
  // A barrel table: the fit holds, and a crop off-centre moves the centre.
  std::vector<std::int16_t> barrel = {16};
  // The last entry is -6 x 15 x 15 = -1350, well inside the limit of 4096. The scale falls
  // smoothly towards the corner, which gives the negative r^3 term checked below.
  for (int i = 0; i < 16; ++i) barrel.push_back(static_cast<std::int16_t>(-6 * i * i));
  auto off = fit(barrel, "ILCE-7RM4A", {96, 0, 9408, 6272}, {0, 0, 9600, 6400});
  ASSERT_TRUE(off);
  const auto& w2 = std::get<raw::opcodes::WarpRectilinear>(*off);
  EXPECT_NEAR(w2.cx, (96 + 9407 / 2.0) / 9599, 1e-12);
  EXPECT_LT(w2.planes[0][1], 0);
  // Scale falling so steeply that the mapped radius turns back.
  std::vector<std::int16_t> fold(17, 0);
  fold[0] = 16;
  // From 14/15 to 1 the scale drops from 1 to 0.75, so the radius goes from 0.933 down to 0.75 and
  // no longer increases.
  fold[16] = -4096;
  EXPECT_FALSE(fit(fold, "ILCE-7RM4A", full));
}

TEST(ArwLens, Solve4) {
  std::array<std::array<double, 4>, 4> id{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  std::array<double, 4> b{1, 2, 3, 4};
  EXPECT_EQ(raw::vendor::arw_lens::solve4(id, b), (std::array<double, 4>{1, 2, 3, 4}));
  // The first column is zero in all four rows, so no swap can find a pivot for it.
  std::array<std::array<double, 4>, 4> zero_col{{{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {0, 1, 1, 1}}};
  EXPECT_FALSE(raw::vendor::arw_lens::solve4(zero_col, b));
}

}  // namespace arw_test
