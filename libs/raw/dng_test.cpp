/*
 * Builds small TIFF and DNG files in memory, decodes them and compares samples, levels, areas,
 * colour data and error messages with values worked out by hand. Most tests start from one 8 x 6
 * mosaic and its standard tags, then set, erase or overwrite a single tag, so a changed result can
 * be traced to that tag. Malformed files are made by patching the bytes of a good one. The last
 * test writes larger mosaics with several codings and checks that the work done chunk by chunk
 * matches separate passes over the finished image.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/parallel.hpp"
#include "raw/dev_testing.hpp"
#include "raw/dng.hpp"
#include "raw/dngwrite.hpp"
#include "raw/probe.hpp"
#include "raw/testing.hpp"
#include "tiff/writer.hpp"

namespace {

using raw::RawFormat;
using raw::testing::Layout;
using tiff::Value;
using tiff::writer::IfdBuilder;

// A small CFA mosaic: 8 x 6, 16-bit, uncompressed, sample i = i.
Layout mosaic() {
  Layout l;
  l.w = 8;
  l.h = 6;
  // One strip of 96 bytes, two for each sample. Since each value equals its index, a misplaced
  // sample shows at once.
  std::vector<std::uint8_t> strip;
  for (std::uint16_t i = 0; i < 48; ++i) tiff::put_u16(tiff::ByteOrder::Little, strip, i);
  l.chunks = {strip};
  return l;
}

// Adds the version tag, a 2 x 2 RGGB pattern and a white level of 65535 to the layout's own tags.
// Tests call set again to replace one of them.
IfdBuilder dng_ifd(const Layout& l) {
  IfdBuilder b = l.builder();
  b.set(50706, Value::byte({1, 4, 0, 0}))
      .set(33421, Value::shorts({2, 2}))
      .set(33422, Value::byte({0, 1, 1, 2}))
      .set(50717, Value::longs({65535}));
  return b;
}

// The writer's result is dereferenced untested, so callers must pass IFDs it accepts.
std::vector<std::uint8_t> write(const std::vector<IfdBuilder>& ifds, tiff::ByteOrder order = tiff::ByteOrder::Little) {
  return *tiff::writer::TiffWriter{order, false}.write(ifds);
}

// Leaves lift and normalized at their defaults, so tests see samples before any lifting.
std::expected<raw::RawImage, raw::RawError> decode(const std::vector<std::uint8_t>& bytes,
                                                   RawFormat kind = RawFormat::Dng, bool info_only = false) {
  return raw::dng::decode_as(bytes, info_only, kind);
}

// Returns "ok" for a file that decodes, so a case that was expected to fail shows up as a plain
// string mismatch.
std::string error_of(const IfdBuilder& b, RawFormat kind = RawFormat::Dng) {
  auto r = decode(write({b}), kind);
  return r ? "ok" : r.error().message();
}

TEST(DngDecode, ReadsTheRawIfd) {
  // Full-size raw in a SubIFD, a reduced preview in IFD0.
  Layout preview;
  // The preview is ruled out twice: by its photometric value and by the non-zero tag 254 set
  // below.
  preview.w = 2;
  preview.h = 2;
  preview.photometric = 2;
  preview.bits = 8;
  preview.chunks = {{1, 2, 3, 4}};
  IfdBuilder ifd0 = preview.builder();
  ifd0.set(254, Value::longs({1})).set(50706, Value::byte({1, 4, 0, 0})).set(271, Value::ascii("Maker"));
  // The raw image sits in a SubIFD while the maker stays in IFD0, so both have to be read for the
  // checks to pass.
  ifd0.sub_ifds.push_back(dng_ifd(mosaic()));
  auto img = decode(write({ifd0}));
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->width, 8u);
  // The last of the 48 samples, which shows that the strip was read to its end.
  EXPECT_EQ(std::get<0>(img->data)[47], 47);
  EXPECT_EQ(img->cfa->name(), "RGGB");
  EXPECT_EQ(img->metadata.make, "Maker");
  EXPECT_EQ(img->metadata.width, 8u);
  EXPECT_EQ(img->white_level, std::vector<float>{65535});
  EXPECT_EQ(img->active_area, (raw::Rect{0, 0, 8, 6}));
  EXPECT_EQ(img->default_crop, (raw::Rect{0, 0, 8, 6}));
  EXPECT_EQ(img->bits_per_sample, 16u);

  // Two raw IFDs of equal size: the later one in walk order.
  Layout other = mosaic();
  // All zeros, against a last sample of 47 in the first mosaic, so the value read tells which IFD
  // was chosen.
  std::vector<std::uint8_t> strip(96, 0);
  other.chunks = {strip};
  IfdBuilder first = dng_ifd(mosaic());
  first.sub_ifds.push_back(dng_ifd(other));
  auto two = decode(write({first}));
  ASSERT_TRUE(two);
  EXPECT_EQ(std::get<0>(two->data)[47], 0);

  // Here the preview has no tag 254, so its photometric value alone must exclude it.
  auto none = decode(write({preview.builder()}));
  EXPECT_EQ(none.error().message(), "corrupt raw data: DNG without a raw image IFD");
}

TEST(DngDecode, LevelsAreasAndCrop) {
  IfdBuilder b = dng_ifd(mosaic());
  // Four levels fill the 2 x 2 cell exactly, so they are kept as a pattern. The builder carries
  // over from step to step below, and each later setting adds to the earlier ones.
  b.set(50713, Value::shorts({2, 2})).set(50714, Value::longs({1, 2, 3, 4}));
  auto img = decode(write({b}));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->black_level.pattern, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(img->black_level.repeat_width, 2u);
  // Three values cannot fill the cell, so the first stands for the whole image.
  b.set(50714, Value::longs({7, 2, 3}));
  img = decode(write({b}));
  EXPECT_EQ(img->black_level, raw::BlackLevel::uniform(7));
  // Signed rationals: -1/2 must come through as -0.5.
  b.set(50715, Value::srationals({{-1, 2}, {1, 0}}));
  EXPECT_EQ(decode(write({b}))->black_level.column_deltas, (std::vector<float>{-0.5f, 0.0f}));

  // ActiveArea (top, left, bottom, right); a bottom past the image is ignored.
  b.set(50829, Value::longs({1, 1, 7, 8}));
  // Bottom is 7 but the image has 6 rows, so the whole image remains active.
  EXPECT_EQ(decode(write({b}))->active_area, (raw::Rect{0, 0, 8, 6}));
  b.set(50829, Value::longs({1, 2, 6, 8}));
  // Left 2 and top 1 become x and y; the width is 8 - 2 = 6 and the height 6 - 1 = 5.
  EXPECT_EQ(decode(write({b}))->active_area, (raw::Rect{2, 1, 6, 5}));

  // Default crop: halves away from zero, cut to the active area.
  b.set(50719, Value::rationals({{3, 2}, {1, 2}})).set(50720, Value::rationals({{6000, 1}, {4000, 1}}));
  // The origin 3/2, 1/2 rounds to (2, 1), which leaves 6 - 2 = 4 columns and 5 - 1 = 4 rows for
  // the oversized crop.
  EXPECT_EQ(decode(write({b}))->default_crop, (raw::Rect{2, 1, 4, 4}));
  // A width of 0 is below the least accepted size of 1, so origin and size are both dropped and
  // the full active area is used.
  b.set(50720, Value::rationals({{0, 1}, {4000, 1}}));
  EXPECT_EQ(decode(write({b}))->default_crop, (raw::Rect{0, 0, 6, 5}));

  // White levels: a zero entry falls back for its own position only.
  Layout rgb = mosaic();
  // 4 x 4 pixels of 3 samples are again 48 samples, so the strip from mosaic() still fits.
  rgb.spp = 3;
  rgb.photometric = 34892;
  rgb.w = 4;
  rgb.h = 4;
  IfdBuilder lin = rgb.builder();
  lin.set(50706, Value::byte({1, 4, 0, 0})).set(50717, Value::longs({1000, 0, 3000}));
  auto l = decode(write({lin}));
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->white_level, (std::vector<float>{1000, 65535, 3000}));
  EXPECT_FALSE(l->cfa);
  // At 12 bits the zero entry falls back to 2^12 - 1 = 4095. The strip is longer than the packed
  // samples need.
  lin.set(258, Value::shorts({12, 12, 12})).set(50717, Value::longs({0}));
  l = decode(write({lin}));
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->white_level, (std::vector<float>{4095}));
}

TEST(DngDecode, CfaPhaseAndRefusals) {
  IfdBuilder b = dng_ifd(mosaic());
  // The active area starts at column 1. The stored RGGB belongs to that corner, so seen from the
  // image's corner the columns swap to GRBG.
  b.set(50829, Value::longs({0, 1, 6, 8}));
  EXPECT_EQ(decode(write({b}))->cfa->name(), "GRBG");
  // With the matching software string, blanks around it included, the pattern is kept unshifted
  // despite the same active area.
  b.set(305, Value::ascii(" Kessimbra Veloro "));
  EXPECT_EQ(decode(write({b}))->cfa->name(), "RGGB");
  // A longer string that merely begins with the name must not match, so the shift is back.
  b.set(305, Value::ascii("Kessimbra Veloro DNG 2"));
  EXPECT_EQ(decode(write({b}))->cfa->name(), "GRBG");

  IfdBuilder plain = dng_ifd(mosaic());
  // Without a pattern a DNG is refused, while the same mosaic read as a CFA-TIFF below takes the
  // assumed RGGB.
  plain.entries.erase(33422);
  EXPECT_EQ(error_of(plain), "corrupt raw data: missing CFAPattern");
  plain.entries.erase(50706);
  auto cfa_tiff = decode(write({plain}), RawFormat::CfaTiff);
  ASSERT_TRUE(cfa_tiff);
  EXPECT_EQ(cfa_tiff->cfa->name(), "RGGB");
  EXPECT_EQ(cfa_tiff->format, RawFormat::CfaTiff);

  // One tag to set on an otherwise good file, and the full message expected.
  struct Case {
    std::uint16_t tag;
    Value value;
    std::string error;
  };
  // 17 is one past the limit of 16 for both the repeat dimensions and the interleave factors. In
  // the case of planes {0, 1, 3}, the pattern's colour 2 is not listed, which is what leads to the
  // refusal.
  const Case cases[] = {
      {50711, Value::shorts({2}), "unsupported raw variant: non-rectangular CFA layout"},
      {33421, Value::shorts({2, 17}), "corrupt raw data: bad CFARepeatPatternDim"},
      {33422, Value::byte({0, 1, 2}), "corrupt raw data: CFAPattern size mismatch"},
      {50710, Value::byte({0, 1, 3}), "unsupported raw variant: CFA with more than three colours"},
      {259, Value::shorts({9}), "unsupported raw variant: DNG compression 9 (GoPro VC-5) is not decoded yet"},
      {50975, Value::shorts({17}), "unsupported raw variant: interleave factors 17 \xC3\x97 1"},
  };
  for (const Case& c : cases) {
    IfdBuilder x = dng_ifd(mosaic());
    x.set(c.tag, c.value);
    EXPECT_EQ(error_of(x), c.error) << c.tag;
  }
  // The info-only read does not refuse GoPro files for their compression.
  IfdBuilder gopro = dng_ifd(mosaic());
  gopro.set(259, Value::shorts({9}));
  EXPECT_TRUE(decode(write({gopro}), RawFormat::Dng, true));

  Layout two = mosaic();
  two.spp = 2;
  // 8 x 6 pixels of 2 samples at 2 bytes make 192 bytes, so the strip has its full size and the
  // sample count is the only fault.
  two.chunks = {std::vector<std::uint8_t>(192)};
  EXPECT_EQ(error_of(dng_ifd(two)), "unsupported raw variant: 2 samples per pixel");
  Layout three = mosaic();
  // Three samples per pixel pass the first count check in decode_as; they are refused later
  // because the IFD is a CFA.
  three.spp = 3;
  three.chunks = {std::vector<std::uint8_t>(288)};
  EXPECT_EQ(error_of(dng_ifd(three)), "unsupported raw variant: CFA data with several samples per pixel");
}

TEST(DngDecode, InterleaveAndLinearisation) {
  // Even rows first, then odd ones.
  EXPECT_EQ(raw::dng::field_map(5, 2), (std::vector<std::size_t>{0, 2, 4, 1, 3}));
  // A factor beyond the count leaves one row in each field, which is the identity.
  EXPECT_EQ(raw::dng::field_map(3, 4), (std::vector<std::size_t>{0, 1, 2}));
  IfdBuilder b = dng_ifd(mosaic());
  b.set(50975, Value::shorts({2}));
  auto img = decode(write({b}));
  ASSERT_TRUE(img);
  // Stored rows 0, 1, 2 hold image rows 0, 2, 4; stored rows 3, 4, 5 rows 1, 3, 5.
  EXPECT_EQ(std::get<0>(img->data)[1 * 8], 3 * 8);
  // Image row 2 was stored as row 1, whose first sample is 8.
  EXPECT_EQ(std::get<0>(img->data)[2 * 8], 1 * 8);

  Layout l = mosaic();
  std::vector<std::uint8_t> strip;
  // The first sample lies past the end of the 4096-entry table and the others well inside it.
  for (int i = 0; i < 48; ++i) tiff::put_u16(tiff::ByteOrder::Little, strip, i == 0 ? 5000 : 7);
  l.chunks = {strip};
  IfdBuilder lin = dng_ifd(l);
  std::vector<std::uint16_t> table(4096);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint16_t>(2 * i);
  lin.set(50712, Value::shorts(table));
  auto li = decode(write({lin}));
  ASSERT_TRUE(li);
  EXPECT_TRUE(li->linearized);
  // 5000 takes the last entry, 2 * 4095 = 8190, and 7 becomes 14.
  EXPECT_EQ(std::get<0>(li->data)[0], 8190);
  EXPECT_EQ(std::get<0>(li->data)[1], 14);
}

TEST(DngDecode, FloatSamples) {
  Layout l;
  l.w = 4;
  l.h = 1;
  l.spp = 1;
  l.fmt = 3;
  l.bits = 32;
  std::vector<std::uint8_t> strip;
  // One ordinary value followed by the three kinds of non-finite float, stored by their bit
  // patterns.
  for (float f : {0.5f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN()})
    tiff::put_u32(tiff::ByteOrder::Little, strip, std::bit_cast<std::uint32_t>(f));
  l.chunks = {strip};
  IfdBuilder b = dng_ifd(l);
  // A white of 0.75 differs from the float default of 1, so the value that replaces infinity shows
  // which one was used.
  b.set(50717, Value::rationals({{3, 4}}));
  auto img = decode(write({b}));
  ASSERT_TRUE(img) << img.error().message();
  // Positive infinity becomes the white level; negative infinity and NaN become 0.
  EXPECT_EQ(std::get<1>(img->data), (std::vector<float>{0.5f, 0.75f, 0.0f, 0.0f}));
  b.entries.erase(50717);
  EXPECT_EQ(decode(write({b}))->white_level, std::vector<float>{1.0f});
}

TEST(DngDecode, ColourData) {
  IfdBuilder b = dng_ifd(mosaic());
  // A diagonal matrix of 1, 2 and 0.5. Its determinant is 1, so it passes the check that the
  // matrix of nine equal values below fails.
  std::vector<tiff::SRational> m = {{1, 1}, {0, 1}, {0, 1}, {0, 1}, {2, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 2}};
  b.set(50721, Value::srationals(m))
      .set(50722, Value::srationals(std::vector<tiff::SRational>(9, {1, 1})))  // singular
      .set(50778, Value::shorts({17}))
      .set(50728, Value::rationals({{1, 2}, {1, 1}, {0, 1}}))
      .set(50729, Value::rationals({{3457, 10000}, {3585, 10000}}))
      .set(50727, Value::rationals({{1, 1}, {1, 1}, {1, 1}}))
      .set(50730, Value::srationals({{-1, 2}}))
      .set(51109, Value::srationals({{1, 4}}))
      .set(50732, Value::rationals({{17, 1}}))
      .set(50940, Value::floats({0, 0, 0.5f, 0.6f, 1, 1}))
      .set(50937, Value::longs({2, 2, 1}))
      .set(50938, Value::floats(std::vector<float>(12, 1.0f)))
      .set(51107, Value::longs({1}));
  // One decode covers accepted and rejected tags together, so it also shows that a bad tag leaves
  // its neighbours alone.
  auto img = decode(write({b}));
  ASSERT_TRUE(img);
  const raw::ColorData& c = img->color;
  ASSERT_TRUE(c.color_matrix1);
  EXPECT_EQ((*c.color_matrix1)[2][2], 0.5);
  EXPECT_FALSE(c.color_matrix2);
  EXPECT_EQ(c.calibration_illuminant1, 17);
  // The second illuminant was not written, and absence reads as 0.
  EXPECT_EQ(c.calibration_illuminant2, 0);
  EXPECT_FALSE(c.as_shot_neutral);  // a zero entry
  ASSERT_TRUE(c.as_shot_white_xy);
  EXPECT_DOUBLE_EQ((*c.as_shot_white_xy)[0], 0.3457);
  EXPECT_TRUE(c.analog_balance);
  // The sum of the two exposure terms, -1/2 and 1/4.
  EXPECT_DOUBLE_EQ(c.baseline_exposure, -0.25);
  // 17 is above the accepted limit of 16.
  EXPECT_FALSE(c.baseline_sharpness);
  ASSERT_TRUE(c.look.tone_curve);
  // Six floats make three points of two coordinates.
  EXPECT_EQ(c.look.tone_curve->points.size(), 3u);
  ASSERT_TRUE(c.look.hue_sat_maps[0]);
  EXPECT_FALSE(c.look.hue_sat_maps[0]->srgb_value);  // one value division
  // The dimensions are shared by both maps, but no data was written for the second.
  EXPECT_FALSE(c.look.hue_sat_maps[1]);
}

// entry_at finds the position of an IFD0 entry in a little-endian file.
std::size_t entry_at(const std::vector<std::uint8_t>& file, std::uint16_t tag) {
  auto t = tiff::Tiff::parse(file);
  const auto& ifd = t->ifds[0];
  // The entries follow a 2-byte count and take 12 bytes each. The result for an absent tag is 0,
  // which lies in the file header and so cannot be mistaken for an entry.
  for (std::size_t i = 0; i < ifd.entries.size(); ++i)
    if (ifd.entries[i].tag == tag) return static_cast<std::size_t>(ifd.offset + 2 + 12 * i);
  return 0;
}

void set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  // Lowest byte first, to match the little-endian files that write makes by default. The four
  // bytes must already exist, because nothing is extended.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Truncated and lying files: each gives its error, none ends the process.
TEST(DngDecode, MalformedFiles) {
  Layout three = mosaic();
  // Two rows per strip give three strips of 2 * 8 * 2 = 32 bytes, so that the cases below can
  // damage one strip or all of them.
  three.rps = 2;
  auto whole = three.chunks[0];
  three.chunks = {std::vector<std::uint8_t>(whole.begin(), whole.begin() + 32),
                  std::vector<std::uint8_t>(whole.begin() + 32, whole.begin() + 64),
                  std::vector<std::uint8_t>(whole.begin() + 64, whole.end())};
  auto good = write({dng_ifd(three)});
  ASSERT_TRUE(decode(good));
  // Works on a copy and overwrites the value field, 8 bytes into the entry, leaving tag, type and
  // count as they were. The EXPECT guards against a tag that IFD0 does not have.
  auto patched = [&](std::uint16_t tag, std::uint32_t value) {
    auto b = good;
    std::size_t e = entry_at(b, tag);
    EXPECT_NE(e, 0u) << tag;
    set32(b, e + 8, value);
    return b;
  };
  const std::uint32_t ifd0 = static_cast<std::uint32_t>(tiff::Tiff::parse(good)->ifds[0].offset);
  // The 8-byte header survives and points at an IFD that is gone; the next file keeps just one
  // byte of the two-byte entry count.
  std::vector<std::uint8_t> short_file(good.begin(), good.begin() + 8);
  std::vector<std::uint8_t> cut_ifd(good.begin(), good.begin() + ifd0 + 1);
  auto strip_offsets = tiff::Tiff::parse(good)->ifds[0].u64s(273);
  // A label for failure messages, the damaged file, and the exact error it must give.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {"header only", short_file, "data truncated at offset " + std::to_string(ifd0)},
      {"cut inside IFD0", cut_ifd, "data truncated at offset " + std::to_string(ifd0)},
      {"first IFD past the end", [&] { auto b = good; set32(b, 4, 0x7FFFFFF0); return b; }(),
       "data truncated at offset 2147483632"},
      {"huge width", patched(256, 0x7FFFFFFF), "limit exceeded: image too large"},
      {"zero height", patched(257, 0), "invalid TIFF structure: zero image dimension"},
      {"strips past the end", [&] {
         // Three 32-bit offsets do not fit in an entry's value field, so they are stored elsewhere
         // and have to be patched there, not through patched().
         auto b = good;
         auto at = tiff::Tiff::parse(b)->ifds[0].get(273)->offset;
         for (int i = 0; i < 3; ++i) set32(b, static_cast<std::size_t>(at) + 4 * i, 0x7FFFFFF0);
         return b;
       }(),
       "corrupt raw data: 0 bytes of image data cannot hold 48 samples"},
      {"one strip past the end", [&] {
         // Moves the third strip alone. With the others still readable, the error names the chunk
         // and not the total size.
         auto b = good;
         auto at = tiff::Tiff::parse(b)->ifds[0].get(273)->offset;
         set32(b, static_cast<std::size_t>(at) + 8, 0x7FFFFFF0);
         return b;
       }(),
       "corrupt raw data: chunk offset past end of file"},
      {"fewer strips than rows need", patched(278, 1), "corrupt raw data: 3 image data chunks, expected 6"},
      {"unknown compression", patched(259, 12345), "unsupported raw variant: TIFF compression 12345"},
      {"17-bit samples", patched(258, 17), "unsupported raw variant: 17-bit integer samples"},
      {"no raw IFD", patched(262, 2), "corrupt raw data: DNG without a raw image IFD"},
  };
  ASSERT_EQ(strip_offsets->size(), 3u);
  for (const Case& c : cases) {
    // Called directly, since raw::decode would turn the structural faults into a general message.
    auto r = raw::dng::decode_as(c.bytes, false, RawFormat::Dng);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
  // Through the entry, a stream whose structure does not parse is no raw.
  EXPECT_EQ(raw::decode(short_file).error().message(), "not a recognised raw file");
  // A loop in the IFD chain, and byte counts of 0 (estimated): still decodes.
  auto loop = good;
  // The link to the next IFD follows the last entry; it is made to point back at IFD0 itself.
  set32(loop, ifd0 + 2 + 12 * tiff::Tiff::parse(good)->ifds[0].entries.size(), ifd0);
  EXPECT_TRUE(raw::decode(loop));
  auto counts = good;
  auto at = tiff::Tiff::parse(counts)->ifds[0].get(279)->offset;
  // Zeroes all three byte counts, so the strip sizes have to be worked out another way; the
  // samples must equal those of the undamaged file.
  for (int i = 0; i < 3; ++i) set32(counts, static_cast<std::size_t>(at) + 4 * i, 0);
  auto est = raw::decode(counts);
  ASSERT_TRUE(est) << est.error().message();
  EXPECT_EQ(std::get<0>(est->data), std::get<0>(raw::decode(good)->data));
  // An entry count that claims far more entries than the file holds.
  auto huge = good;
  // Both count bytes become 0xFF, claiming 65535 entries. The results of the two calls are ignored
  // because the test is that they return.
  huge[ifd0] = 0xFF;
  huge[ifd0 + 1] = 0xFF;
  (void)raw::decode(huge);
  (void)raw::probe_info(huge);
}

TEST(DngDecode, BigEndianFiles) {
  Layout l = mosaic();
  l.order = tiff::ByteOrder::Big;
  std::vector<std::uint8_t> strip;
  // The samples run up to 47000, which still fits in 16 bits. Its two bytes differ, so reading
  // them in the wrong order would give another number.
  for (std::uint16_t i = 0; i < 48; ++i) tiff::put_u16(tiff::ByteOrder::Big, strip, static_cast<std::uint16_t>(i * 1000));
  l.chunks = {strip};
  auto img = decode(write({dng_ifd(l)}, tiff::ByteOrder::Big));
  ASSERT_TRUE(img);
  EXPECT_EQ(std::get<0>(img->data)[47], 47000);
}

// cut: the file with its raw chunk moved to `keep` bytes before its end.
std::vector<std::uint8_t> cut(const std::vector<std::uint8_t>& bytes, std::uint32_t keep) {
  // The offset is changed and the file keeps its full length, so it still parses, yet just the
  // last keep bytes remain for the chunk.
  return raw::testing::moved_first_chunk(bytes, static_cast<std::uint32_t>(bytes.size()) - keep);
}

TEST(DngDataCheck, StoredDataAgainstTheLayout) {
  Layout half = mosaic();
  // 48 of the 96 bytes the layout needs, recorded as such in the strip itself.
  half.chunks[0].resize(48);  // a strip holding half its rows
  Layout deflated = mosaic();
  deflated.compression = 8;
  // Forty bytes of filler that nobody inflates: the check counts stored bytes and does not decode
  // them.
  deflated.chunks = {std::vector<std::uint8_t>(40, 1)};
  IfdBuilder vc5 = dng_ifd(mosaic());
  vc5.set(259, Value::shorts({9}));
  // Each file expects one of the two messages or neither, so both fields are compared every time.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> file;
    std::optional<std::string> refusal;
    std::optional<std::string> cut_short;
  };
  // The two kinds of shortage must land in different fields: 30 of 96 uncompressed bytes can still
  // be shown as a picture, while 24 of 40 compressed bytes are a refusal.
  const Case cases[] = {
      {"whole", write({dng_ifd(mosaic())}), std::nullopt, std::nullopt},
      {"short strip", write({dng_ifd(half)}), std::nullopt, "raw data cut short: 48 of 96 bytes"},
      {"file cut", cut(write({dng_ifd(mosaic())}), 30), std::nullopt, "raw data cut short: 30 of 96 bytes"},
      {"compressed whole", write({dng_ifd(deflated)}), std::nullopt, std::nullopt},
      {"compressed cut", cut(write({dng_ifd(deflated)}), 24), "raw data cut short: 24 of 40 bytes", std::nullopt},
      {"VC-5", write({vc5}), std::string(raw::dng::kVc5Unsupported), std::nullopt},
      {"not a TIFF", std::vector<std::uint8_t>(64, 7), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto check = raw::dng::check_data(c.file);
    EXPECT_EQ(check.refusal, c.refusal) << c.what;
    EXPECT_EQ(check.cut_short, c.cut_short) << c.what;
  }
}



// Decoding lifts the samples at a clip point as one pass over the decoded
// mosaic would, although it counts the clip points chunk by chunk as the
// chunks are decoded, and the normalised mosaic it can make on the way is
// the decoded image's normalized(): with every coding, tiles that reach
// past the image's edges, an active area off the corner, black levels by
// pattern, column and row, and at any thread count. The clip point is one
// sample short of not counting, so a chunk left out or counted twice shows.
TEST(DngDecode, LiftsAndNormalisesAsPassesOverTheMosaicWould) {
  using raw::dngwrite::Compression;
  // One way of writing the same mosaic: its coding, tile size, active area, and whether black
  // varies by position.
  struct Case {
    const char* name;
    Compression compression;
    std::uint32_t tile;
    raw::Rect active;
    bool black_by_position;
  };
  // 203 x 150 is not a multiple of any of the tile sizes, so the last column and row of tiles
  // overhang; 203 leaves 11 columns over for each of them.
  const Case cases[] = {
      {"lossless JPEG, whole image", Compression::LosslessJpeg, 64, raw::Rect{0, 0, 203, 150}, false},
      {"lossless JPEG, active area off the corner", Compression::LosslessJpeg, 48, raw::Rect{3, 5, 195, 140}, true},
      {"uncompressed", Compression::Uncompressed, 64, raw::Rect{1, 2, 201, 147}, true},
      {"deflate", Compression::Deflate, 32, raw::Rect{0, 0, 203, 150}, false},
  };
  const std::size_t w = 203, h = 150;
  const raw::Cfa cfa = raw::Cfa::bayer_static("RGGB");
  // Exactly the 100 greens a clip point needs, spread over the part every
  // case's active area holds (so each chunk's samples must be counted).
  std::vector<std::uint16_t> s(w * h);
  std::size_t greens = 0, clipped = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const std::size_t x = i % w, y = i / w;
    // Ordinary samples run from 1100 to 15099 and so stay below the clipped value of 15800.
    s[i] = static_cast<std::uint16_t>(1100 + (i * 37) % 14000);
    // These margins lie inside the tightest active area, columns 3 to 197 and rows 5 to 144, so
    // every clipped sample is active in each case.
    if (cfa.color_at(x, y) != 1 || x < 3 || x >= 197 || y < 5 || y >= 145) continue;
    // The region holds 194 * 140 / 2 = 13580 greens. Every 130th would give 105 samples, so the
    // cap is what makes it exactly 100.
    if (greens++ % 130 == 0 && clipped < 100) {
      s[i] = 15800;
      ++clipped;
    }
  }
  ASSERT_EQ(clipped, 100u);
  raw::RawImage img = raw::testing::mosaic16(w, h, cfa, s);
  // White lies above the clipped 15800, so lifting really changes those samples.
  img.white_level = {16383.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    img.active_area = c.active;
    img.default_crop = {0, 0, c.active.width, c.active.height};
    img.black_level = raw::BlackLevel::uniform(1024.0f);
    if (c.black_by_position) {
      // Four different levels plus the column and row steps below make black depend on position,
      // so a row normalised with the wrong offset gives different values.
      img.black_level.pattern = {1020.0f, 1024.0f, 1028.0f, 1030.0f};
      img.black_level.repeat_height = img.black_level.repeat_width = 2;
      img.black_level.column_deltas.assign(c.active.width, 0.0f);
      for (std::size_t x = 0; x < c.active.width; ++x) img.black_level.column_deltas[x] = static_cast<float>(x % 5) * 0.5f;
      img.black_level.row_deltas.assign(c.active.height, 0.0f);
      for (std::size_t y = 0; y < c.active.height; ++y) img.black_level.row_deltas[y] = static_cast<float>(y % 3);
    }
    raw::dngwrite::DngOptions options;
    options.compression = c.compression;
    options.tile_size = c.tile;
    auto bytes = raw::dngwrite::write_dng(img, options);
    ASSERT_TRUE(bytes) << bytes.error().message();
    for (std::size_t threads : {1u, 4u}) {
      // Holds for this pass of the loop and covers both ways of decoding, so each thread count is
      // compared with itself.
      base::ThreadLimit limit(threads);
      // The reference: decoded without lifting, then lifted and normalised by separate calls on
      // the whole image.
      auto plain = raw::dng::decode_as(*bytes, false, RawFormat::Dng);
      ASSERT_TRUE(plain) << plain.error().message();
      // Read before the lifting on the next line, which replaces these samples. Index 1 is green,
      // the one colour given clipped samples.
      EXPECT_EQ(plain->saturation_points()[1], std::optional<std::uint16_t>(15800));
      EXPECT_EQ(plain->lift_clipped_samples(), 100u);
      auto normalized = plain->normalized();
      ASSERT_TRUE(normalized);
      // raw::decode lifts as it decodes, so its samples must equal the reference after its
      // separate pass.
      EXPECT_EQ(raw::decode(*bytes)->data, plain->data) << threads;
      // Starts empty. That it is filled afterwards shows that the normalised mosaic was made
      // during decoding for this case.
      std::optional<raw::Normalized> early;
      auto decoded = raw::decode(*bytes, &early);
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(decoded->data, plain->data) << threads;
      ASSERT_TRUE(early);
      EXPECT_EQ(early->width, normalized->width);
      EXPECT_EQ(early->height, normalized->height);
      EXPECT_EQ(early->cfa, normalized->cfa);
      // Compared exactly, without a tolerance: both routes must give the same floats, including
      // those of lifted samples that were normalised a second time.
      EXPECT_EQ(early->data, normalized->data) << threads;
    }
  }
}

}  // namespace
