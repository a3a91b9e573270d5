/*
 * Checks the DNG writer mainly by round trip: bayer() builds a synthetic raw, a test alters it,
 * write_dng turns it into bytes, raw::decode reads them back and expect_same compares the two
 * images. Where the layout of the file matters, the bytes are parsed as TIFF instead and single
 * tags are read from the first IFD. Other tests call the writer's helpers directly, or hash whole
 * files to pin the output across thread counts. The last two tests hand the files to external
 * programs and are skipped when those are not installed. The generator in bayer() has a fixed
 * seed, and the stored hashes depend on that.
 */
#include <gtest/gtest.h>

#include "base/testing.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <tuple>
#include <cctype>
#include <unistd.h>

#include "base/parallel.hpp"
#include "raw/dng.hpp"
#include "raw/dngwrite.hpp"
#include "raw/ljpeg.hpp"
#include "raw/probe.hpp"
#include "raw/spectral.hpp"
#include "tiff/image.hpp"
#include "tiff/tiff.hpp"

namespace {

using raw::RawImage;
using raw::dngwrite::Compression;
using raw::dngwrite::DngOptions;
using raw::dngwrite::write_dng;

// Fills a 3x3 matrix row by row. The iterator is not checked against the end, so the list must
// hold at least nine values.
raw::Mat3 matrix(std::initializer_list<double> v) {
  raw::Mat3 m;
  auto it = v.begin();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] = *it++;
  return m;
}

// A synthetic Bayer mosaic with every kind of data the writer carries.
RawImage bayer(std::size_t w = 100, std::size_t h = 60) {
  // The rectangles below subtract up to 8 from w and 6 from h as unsigned numbers, so a smaller
  // picture would wrap them around to huge sizes.
  RawImage img;
  img.width = w;
  img.height = h;
  img.samples_per_pixel = 1;
  img.bits_per_sample = 14;
  std::vector<std::uint16_t> samples(w * h);
  // The standard fixes the output sequence of mt19937, so seed 11 yields the same samples on each
  // run. FilesStayByteForByte relies on it: another seed or another order of draws changes its
  // hashes.
  std::mt19937 rng(11);
  for (auto& s : samples) s = static_cast<std::uint16_t>(rng() % 16384);
  img.data = samples;
  img.cfa = raw::Cfa::bayer_static("RGGB");
  // Four different levels, one of them fractional, so that a swapped cell or a rounding to
  // integers shows up in the comparison.
  img.black_level.pattern = {512, 513.5f, 514, 515};
  img.black_level.repeat_height = img.black_level.repeat_width = 2;
  img.black_level.column_deltas = std::vector<float>(w - 1, 0.25f);
  img.white_level = {15000};
  // x, y, width, height: the area starts at column 1 and row 2, so mixing up the two offsets is
  // noticed. For 100 x 60 it is 97 x 58 and ends at the last row, but two columns short of the
  // right edge.
  img.active_area = {1, 2, w - 3, h - 2};
  // Counted from the corner of the active area, not of the picture: the linear round trip cuts the
  // picture to that area and still expects this crop unchanged.
  img.default_crop = {2, 1, w - 8, h - 6};
  img.orientation = 5;
  img.metadata.make = "Canon";
  img.metadata.model = "Canon EOS R5";
  auto& c = img.color;
  c.color_matrix1 = matrix({0.798227, -0.156522, -0.024001, -0.479014, 1.37953, 0.412187, -0.067815, 0.178094, 0.795854});
  c.color_matrix2 = matrix({0.536462, -0.020759, -0.074508, -0.493492, 1.22724, 0.222071, -0.136505, 0.242956, 0.547031});
  c.forward_matrix1 = matrix({0.829015, -0.007278, 0.142558, 0.266702, 0.857593, -0.124295, 0.048011, -0.488746, 1.26584});
  c.camera_calibration1 = matrix({1, 0, 0, 0, 1, 0, 0, 0, 1});
  c.calibration_illuminant1 = 17;
  c.calibration_illuminant2 = 21;
  c.analog_balance = std::array<double, 3>{1, 1, 1};
  c.as_shot_neutral = std::array<double, 3>{0.5, 1, 0.625};
  c.baseline_exposure = -0.25;
  c.baseline_sharpness = 1.5;
  c.look.tone_curve = raw::profile::ToneCurve{{{0, 0}, {0.5f, 0.625f}, {1, 1}}};
  // 2 x 2 x 2 divisions with three floats per entry make the 24 values. A test that changes a
  // division has to resize the data to match.
  raw::profile::HsvTable table{2, 2, 2, std::vector<float>(24, 1.0f), true};
  // One value that differs from the rest, so a table replaced by a neutral one does not pass as
  // equal.
  table.data[0] = 3.5f;
  c.look.hue_sat_maps[0] = table;
  c.look.hue_sat_maps[1] = table;
  c.look.look_table = table;
  // Payloads of three bytes, eight bytes and none, so an odd length and an empty opcode both go
  // through the writer. The second list stays empty.
  img.opcodes.list1 = {raw::opcodes::Unparsed{20, 3, {1, 2, 3}}};
  img.opcodes.list3 = {raw::opcodes::Unparsed{1, 1, std::vector<std::uint8_t>(8, 9)}, raw::opcodes::Unparsed{14, 0, {}}};
  return img;
}

// Compares what a round trip has to keep. bits_per_sample is left out because the encoding decides
// it: the 14-bit mosaic comes back as 14 under lossless JPEG and as 16 otherwise. Of the metadata
// only make and model are compared.
void expect_same(const RawImage& a, const RawImage& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.samples_per_pixel, b.samples_per_pixel);
  // The variants are equal only if they hold the same sample type, so integers that came back as
  // floats fail here even with equal values. EXPECT_TRUE keeps a failure from printing the whole
  // picture.
  EXPECT_TRUE(a.data == b.data);
  EXPECT_EQ(a.cfa, b.cfa);
  EXPECT_EQ(a.black_level, b.black_level);
  EXPECT_EQ(a.white_level, b.white_level);
  EXPECT_EQ(a.active_area, b.active_area);
  EXPECT_EQ(a.default_crop, b.default_crop);
  EXPECT_EQ(a.orientation, b.orientation);
  EXPECT_EQ(a.color, b.color);
  EXPECT_EQ(a.opcodes, b.opcodes);
  EXPECT_EQ(a.metadata.make, b.metadata.make);
  EXPECT_EQ(a.metadata.model, b.metadata.model);
}

TEST(DngWrite, BayerMosaicRoundTripsInEveryEncoding) {
  const RawImage img = bayer();
  for (Compression compression : {Compression::Uncompressed, Compression::LosslessJpeg, Compression::Deflate}) {
    for (auto order : {tiff::ByteOrder::Little, tiff::ByteOrder::Big}) {
      DngOptions opt;
      opt.compression = compression;
      opt.byte_order = order;
      // Smaller than the picture and no divisor of its size: of the 100 columns, 96 fill three
      // tiles and 4 are left for a fourth; of the 60 rows, 28 are left for the second row of
      // tiles.
      opt.tile_size = 32;
      auto bytes = write_dng(img, opt);
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(raw::probe(*bytes), raw::RawFormat::Dng);
      auto back = raw::decode(*bytes);
      ASSERT_TRUE(back) << back.error().message();
      SCOPED_TRACE(static_cast<int>(compression));
      expect_same(img, *back);
      // Lossless JPEG at the samples' precision; Deflate with horizontal
      // differencing in 16 bits.
      const auto ifd = tiff::Tiff::parse(*bytes)->ifds[0];
      EXPECT_EQ(back->bits_per_sample, compression == Compression::LosslessJpeg ? 14u : 16u);
      // TIFF compression codes: 1 is none, 7 is JPEG, 8 is Deflate.
      EXPECT_EQ(ifd.u16(259), compression == Compression::Uncompressed ? 1 : compression == Compression::Deflate ? 8 : 7);
      // Predictor 2 is horizontal differencing. Without Deflate the tag must be absent, not merely
      // 1.
      EXPECT_EQ(ifd.u16(317), compression == Compression::Deflate ? std::optional<std::uint16_t>(2) : std::nullopt);
    }
  }
}

// Under Deflate as floats, the samples are 32-bit floats of the same values
// with the floating-point predictor, the mosaic otherwise the same.
TEST(DngWrite, DeflateAsFloatKeepsEverySample) {
  const RawImage img = bayer(64, 48);
  DngOptions opt;
  opt.compression = Compression::Deflate;
  opt.deflate_as_float = true;
  auto bytes = write_dng(img, opt);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto back = raw::decode(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  const auto& ints = std::get<0>(img.data);
  ASSERT_TRUE(std::holds_alternative<raw::Samples<float>>(back->data));
  // Exact equality is right here: a 32-bit float has 24 significant bits, so it holds any 16-bit
  // integer without rounding.
  EXPECT_EQ(std::get<1>(back->data), std::vector<float>(ints.begin(), ints.end()));
  // The samples are settled above. Putting the integers back lets expect_same check the rest,
  // since its variant comparison would reject floats against integers.
  RawImage same = *back;
  same.data = img.data;
  expect_same(img, same);
  const auto ifd = tiff::Tiff::parse(*bytes)->ifds[0];
  // 32 bits per sample, sample format 3 (IEEE floating point) and predictor 3, the one for
  // floating point.
  EXPECT_EQ(ifd.u16(258), 32);
  EXPECT_EQ(ifd.u16(339), 3);
  EXPECT_EQ(ifd.u16(317), std::optional<std::uint16_t>(3));
}

TEST(DngWrite, LinearAndFloatImagesRoundTrip) {
  RawImage lin = bayer(37, 21);
  lin.cfa.reset();
  lin.samples_per_pixel = 3;
  std::vector<std::uint16_t> s(37 * 21 * 3);
  // The last value is 2330 * 7 = 16310, so nothing wraps in 16 bits and no two samples are equal;
  // a shifted row or channel cannot go unseen.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 7);
  lin.data = s;
  lin.black_level = raw::BlackLevel::uniform(64);
  // Three different whites, so a writer that repeats the first for the other channels fails.
  lin.white_level = {65535, 65000, 60000};
  for (Compression c : {Compression::Uncompressed, Compression::LosslessJpeg, Compression::Deflate}) {
    DngOptions opt;
    opt.compression = c;
    auto back = raw::decode(*write_dng(lin, opt));
    ASSERT_TRUE(back) << back.error().message();
    // Integer samples are written as their active area alone.
    RawImage want = lin;
    // Cuts the expected samples out of the source. The area is {1, 2, 34, 19}, so the first row
    // copied starts at sample (2 * 37 + 1) * 3 = 225 and each row gives 34 * 3 = 102 samples.
    const raw::Rect a = lin.active_area;
    std::vector<std::uint16_t> cut;
    for (std::size_t y = a.y; y < a.y + a.height; ++y)
      cut.insert(cut.end(), s.begin() + static_cast<std::ptrdiff_t>((y * 37 + a.x) * 3),
                 s.begin() + static_cast<std::ptrdiff_t>((y * 37 + a.x + a.width) * 3));
    want.data = cut;
    want.width = a.width;
    want.height = a.height;
    // With the margins gone, the area starts at the origin and covers the whole picture.
    want.active_area = raw::Rect{0, 0, a.width, a.height};
    want.black_level.pattern = {64, 64, 64};  // one value written once per sample
    want.black_level.repeat_height = want.black_level.repeat_width = 1;
    expect_same(want, *back);
  }

  // Unlike the integer image, the float one is expected back whole, margins and active area
  // included, so want is f itself with only the levels spread over the channels.
  RawImage f = lin;
  std::vector<float> fs(37 * 21 * 3);
  // Multiples of 1/64 up to 96/64 = 1.5. They need at most 7 significant bits and a half float has
  // 11, so the half-float case can also demand exact equality. Values above the white level of 1
  // must survive too.
  for (std::size_t i = 0; i < fs.size(); ++i) fs[i] = static_cast<float>(i % 97) / 64.0f;
  f.data = fs;
  f.white_level = {1.0f};
  for (auto [c, half] : {std::pair{Compression::Deflate, false}, std::pair{Compression::Deflate, true},
                         std::pair{Compression::Uncompressed, false}, std::pair{Compression::LosslessJpeg, false}}) {
    DngOptions opt;
    opt.compression = c;
    opt.half_float = half;
    opt.byte_order = tiff::ByteOrder::Big;
    auto bytes = write_dng(f, opt);
    ASSERT_TRUE(bytes);
    auto back = raw::decode(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    RawImage want = f;
    want.black_level.pattern = {64, 64, 64};
    want.white_level = {1, 1, 1};
    expect_same(want, *back);
    auto t = tiff::Tiff::parse(*bytes);
    // Lossless JPEG cannot hold floats: asked for it, the writer stores them uncompressed, code 1.
    EXPECT_EQ(t->ifds[0].u16(259), c == Compression::Deflate ? 8 : 1);
    // half_float counts only under Deflate; the other cases stay at 32 bits.
    EXPECT_EQ(t->ifds[0].u16(258), c == Compression::Deflate && half ? 16 : 32);
  }
}

TEST(DngWrite, TilesStripsAndPrecision) {
  // Writes an image and returns the file with its first IFD. A lambda that returns a value cannot
  // use ASSERT, so a failed write is only recorded before the result is dereferenced; pass only
  // images and sizes the writer accepts.
  auto ifd_of = [](const RawImage& img, Compression c, std::uint32_t tile) {
    DngOptions opt;
    opt.compression = c;
    opt.tile_size = tile;
    auto bytes = write_dng(img, opt);
    EXPECT_TRUE(bytes);
    return std::make_pair(*bytes, tiff::Tiff::parse(*bytes)->ifds[0]);
  };
  RawImage img = bayer();
  // Lossless JPEG tiles are never wider than the picture (100 wide here).
  for (auto [tile, ljpeg, deflate] : {std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>{0, 2, 16}, {1, 2, 16},
                                      {300, 100, 288}, {256, 100, 256}, {64, 64, 64}}) {
    // Lossless JPEG widths are capped by the picture, 300 becoming 100, and never fall below 2.
    EXPECT_EQ(ifd_of(img, Compression::LosslessJpeg, tile).second.u32(322), ljpeg) << tile;
    // The height is rounded down to an even number, at least 2, and is not capped by the picture:
    // 300 stays 300 although there are only 60 rows.
    EXPECT_EQ(ifd_of(img, Compression::LosslessJpeg, tile).second.u32(323), std::max(tile / 2 * 2, 2u)) << tile;
    // Deflate widths are rounded down to a multiple of 16, at least 16, and may exceed the
    // picture: 300 gives 18 * 16 = 288.
    EXPECT_EQ(ifd_of(img, Compression::Deflate, tile).second.u32(322), deflate) << tile;
    RawImage f = img;
    // The same samples as floats must lead to the same Deflate tile width.
    f.data = raw::Samples<float>(std::get<0>(img.data).begin(), std::get<0>(img.data).end());
    EXPECT_EQ(ifd_of(f, Compression::Deflate, tile).second.u32(322), deflate) << tile;
  }
  DngOptions huge;
  // The size asked for is what gets refused, even though the picture itself is only 100 x 60.
  huge.tile_size = 65536;
  EXPECT_EQ(write_dng(img, huge).error().message(), "limit exceeded: tile too large");

  // One 100 x 256 tile, coded as a 50 x 256 two-component stream with the
  // rows below the picture replicated.
  auto [bytes, ifd] = ifd_of(img, Compression::LosslessJpeg, 256);
  auto info = ifd.image();
  auto chunks = info->chunks(bytes.size());
  ASSERT_EQ(chunks.size(), 1u);
  auto frame = raw::ljpeg::decode(*tiff::image::chunk_bytes(bytes, chunks[0]), 1 << 20);
  ASSERT_TRUE(frame);
  // Two components of 50 columns interleave to 100 samples per row, so a pixel of the tile is
  // found at row * 100 + column, as in the source.
  EXPECT_EQ(frame->width, 50u);
  EXPECT_EQ(frame->components, 2u);
  const auto& src = std::get<0>(img.data);
  EXPECT_EQ(frame->samples[10 * 100 + 99], src[10 * 100 + 99]);
  // Row 200 lies below the 60 rows of the picture and has to repeat row 59, the last one.
  EXPECT_EQ(frame->samples[200 * 100 + 5], src[59 * 100 + 5]);
  // Columns right of the picture are replicated in a tile that crosses it.
  const RawImage crossing = bayer(101, 20);
  auto [tiled, tiled_ifd] = ifd_of(crossing, Compression::LosslessJpeg, 64);
  auto last = tiled_ifd.image()->chunks(tiled.size());
  // 101 columns in tiles of 64 need two tiles, and 20 rows need one row of them.
  ASSERT_EQ(last.size(), 2u);
  auto edge = raw::ljpeg::decode(*tiff::image::chunk_bytes(tiled, last[1]), 1 << 20);
  ASSERT_TRUE(edge);
  const auto& crossing_src = std::get<0>(crossing.data);
  // The second tile starts at column 64, so the last picture column, 100, is its column 36.
  // Columns 37 to 63 are padding and repeat it, which the next line checks at the far end.
  EXPECT_EQ(edge->samples[3 * 64 + 36], crossing_src[3 * 101 + 100]);
  EXPECT_EQ(edge->samples[3 * 64 + 63], crossing_src[3 * 101 + 100]);

  // BitsPerSample under lossless JPEG follows the largest sample.
  RawImage p = bayer(8, 8);
  p.bits_per_sample = 12;
  p.data = raw::Samples<std::uint16_t>(64, 4095);
  EXPECT_EQ(ifd_of(p, Compression::LosslessJpeg, 256).second.u16(258), 12);
  // 5000 does not fit in 12 bits (at most 4095), so the precision rises to 13 in spite of the
  // declared 12.
  std::get<0>(p.data)[3] = 5000;
  EXPECT_EQ(ifd_of(p, Compression::LosslessJpeg, 256).second.u16(258), 13);
  p.bits_per_sample = 0;
  p.data = raw::Samples<std::uint16_t>(64, 0);
  // Samples that are all zero would need no bits, yet 2 is written, the lowest precision lossless
  // JPEG allows. Deflate below stays at 16 whatever the samples are.
  EXPECT_EQ(ifd_of(p, Compression::LosslessJpeg, 256).second.u16(258), 2);
  EXPECT_EQ(ifd_of(p, Compression::Deflate, 256).second.u16(258), 16);

  // Uncompressed strips of at most 64 KiB, a single row when a row is longer.
  RawImage wide = bayer(40000, 2);
  wide.active_area = {0, 0, 40000, 2};
  wide.default_crop = wide.active_area;
  wide.black_level.column_deltas.clear();
  EXPECT_EQ(ifd_of(wide, Compression::Uncompressed, 256).second.u32(278), 1u);
  // A row takes 8000 bytes and 65536 / 8000 is 8.19, so a strip holds 8 whole rows.
  RawImage narrow = bayer(4000, 10);
  narrow.black_level.column_deltas.clear();
  EXPECT_EQ(ifd_of(narrow, Compression::Uncompressed, 256).second.u32(278), 8u);
}

TEST(DngWrite, TagsFromLevelsAndColour) {
  // The first IFD of the image written with default options, hence under lossless JPEG. Neither
  // result is checked before use, so the image must be one the writer accepts.
  auto tags = [](const RawImage& img) { return tiff::Tiff::parse(*write_dng(img, DngOptions{}))->ifds[0]; };
  RawImage img = bayer(8, 8);
  // An area starting at an odd column shifts the colour pattern by one: RGGB seen from column 1
  // reads green, red, blue, green, the codes 1, 0, 2, 1 expected below.
  img.active_area = {1, 0, 7, 8};
  img.default_crop = {0, 0, 7, 8};
  img.black_level.column_deltas.clear();
  auto with_pattern = tags(img);
  auto pattern = *with_pattern.bytes(33422);
  EXPECT_EQ(std::vector<std::uint8_t>(pattern.begin(), pattern.end()), (std::vector<std::uint8_t>{1, 0, 2, 1}));  // GRBG from the active area
  // The decoder undoes the shift, so the pattern is again relative to the whole picture.
  EXPECT_EQ(raw::decode(*write_dng(img, DngOptions{}))->cfa->name(), "RGGB");
  img.white_level.clear();
  // Without a white level the largest 16-bit value is written, not one derived from the 14-bit
  // samples.
  EXPECT_EQ(tags(img).u64s(50717), (std::vector<std::uint64_t>{65535}));
  EXPECT_EQ(tags(img).string(305), "Kessimbra Veloro DNG 2");
  // The tag counts from 1 and the image's field from 0, so the 5 set in bayer() is written as 6.
  EXPECT_EQ(tags(img).u16(274), 6);

  RawImage rgb = img;
  rgb.cfa.reset();
  rgb.samples_per_pixel = 3;
  rgb.data = raw::Samples<std::uint16_t>(8 * 8 * 3, 0);
  rgb.black_level = raw::BlackLevel::uniform(512);
  rgb.white_level = {15000};
  // A single black or white level is repeated for each of the three channels.
  EXPECT_EQ(tags(rgb).f64s(50714), (std::vector<double>{512, 512, 512}));
  EXPECT_EQ(tags(rgb).u64s(50717), (std::vector<std::uint64_t>{15000, 15000, 15000}));

  // The white: AsShotNeutral, else AsShotWhiteXY, else the multipliers.
  RawImage white = img;
  // The neutral has to go first, since it wins over the other two sources.
  white.color.as_shot_neutral.reset();
  white.color.as_shot_white_xy = std::array<double, 2>{0.3457, 0.3585};
  white.as_shot_multipliers = std::array<float, 3>{2.0f, 1.0f, 1.5f};
  EXPECT_TRUE(tags(white).contains(50729));
  // The multipliers are set as well, but must not add a second, competing white to the file.
  EXPECT_FALSE(tags(white).contains(50728));
  white.color.as_shot_white_xy.reset();
  auto neutral = tags(white).f64s(50728);
  ASSERT_TRUE(neutral);
  // The neutral is the inverse of the multipliers: 1 / 2.0 = 0.5, and 1 / 1.5 comes back as
  // 0.666667 because it is stored as a rational with six decimals.
  EXPECT_DOUBLE_EQ((*neutral)[0], 0.5);
  EXPECT_DOUBLE_EQ((*neutral)[2], 0.666667);
  // A zero has no inverse, so the whole neutral is left out.
  white.as_shot_multipliers = std::array<float, 3>{2.0f, 0.0f, 1.5f};
  EXPECT_FALSE(tags(white).contains(50728));

  // Hue/saturation maps: a second map of other divisions is dropped; a
  // second map alone is written as the first.
  RawImage maps = img;
  maps.color.look.hue_sat_maps[1]->hue_divisions = 1;
  // One hue division instead of two halves the data: 1 * 2 * 2 * 3 = 12 values.
  maps.color.look.hue_sat_maps[1]->data.resize(12);
  EXPECT_FALSE(tags(maps).contains(50939));
  maps.color.look.hue_sat_maps[0].reset();
  EXPECT_TRUE(tags(maps).contains(50938));
  // With the first map gone, the dimensions come from the remaining one, {1, 2, 2}.
  EXPECT_EQ(tags(maps).u64s(50937), (std::vector<std::uint64_t>{1, 2, 2}));

  // A colour raw without colour data still carries ColorMatrix1.
  RawImage bare = img;
  bare.color = raw::ColorData{};
  auto t = tags(bare);
  EXPECT_TRUE(t.contains(50721));
  EXPECT_EQ(t.u16(50778), 21);
  EXPECT_EQ(t.u16(50730), std::nullopt);  // SRATIONAL: no integer
  // The baseline exposure is written even at its default of 0, as a signed rational. That is why
  // the integer read above yields nothing and only the floating-point read returns it.
  EXPECT_EQ(t.f64(50730), 0.0);
}

TEST(DngWrite, TheColourMatricesOfARawWithoutItsOwn) {
  // The file's own matrices stay; a second matrix alone moves to the first
  // slot; none: the camera table's, else sRGB's; a monochrome raw gets none.
  const RawImage own = bayer(8, 8);
  EXPECT_EQ(raw::dngwrite::dng_color(own), own.color);
  RawImage second = own;
  second.color.color_matrix1.reset();
  const auto moved = raw::dngwrite::dng_color(second);
  EXPECT_EQ(moved.color_matrix1, own.color.color_matrix2);
  // The illuminant moves along with its matrix; left behind, the matrix would be paired with the
  // wrong light.
  EXPECT_EQ(moved.calibration_illuminant1, 21);
  EXPECT_FALSE(moved.color_matrix2);
  RawImage bare = own;
  // With the colour data cleared, make and model are all that is left to choose matrices by.
  bare.color = raw::ColorData{};
  bare.metadata.make = "SONY";
  bare.metadata.model = "ILCE-7M3";
  const auto* camera = raw::spectral::find(bare.metadata.make, *bare.metadata.model);
  ASSERT_TRUE(camera);
  EXPECT_EQ(raw::dngwrite::dng_color(bare).color_matrix1, camera->color_matrix1);
  EXPECT_EQ(raw::dngwrite::dng_color(bare).color_matrix2, camera->color_matrix2);
  bare.metadata.model = "No Such Camera";
  EXPECT_EQ(raw::dngwrite::dng_color(bare).color_matrix1, color::RgbSpace::SRGB.from_xyz());
  RawImage mono = bare;
  // One sample per pixel and no colour pattern make the raw monochrome, so even the sRGB fallback
  // must not apply.
  mono.cfa.reset();
  EXPECT_FALSE(raw::dngwrite::dng_color(mono).color_matrix1);
  // What the file carries is that choice.
  bare.metadata.model = "ILCE-7M3";
  // Goes through the written file, to show that write_dng uses the choice of dng_color and does
  // not write the empty colour data of the image.
  EXPECT_EQ(raw::decode(*write_dng(bare, DngOptions{}))->color.color_matrix2, camera->color_matrix2);
}

TEST(DngWrite, UniqueCameraModel) {
  using raw::dngwrite::unique_camera_model;
  // The make is left off only when the model already begins with it as a whole word, in any case.
  // A space, a hyphen or the end of the model closes the word; an underscore or a non-ASCII byte
  // continues it, so "Canon_X" still gets the make in front. The full make has to match: "NIKON
  // CORPORATION" is not dropped for a model that starts with just "NIKON". With both empty, the
  // program's name stands in.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Canon", "Canon EOS R5", "Canon EOS R5"},
      {"NIKON CORPORATION", "NIKON Z 9", "NIKON CORPORATION NIKON Z 9"},
      {"Sony", "ILCE-7M4", "Sony ILCE-7M4"},
      {"Canon", "CANON", "CANON"},
      {"Canon", "Canon_X", "Canon Canon_X"},
      {"Canon", "Canon\xC3\xA9", "Canon Canon\xC3\xA9"},
      {"Canon", "Canon-1", "Canon-1"},
      {"", "X100V", "X100V"},
      {"", "", "Kessimbra Veloro"},
      {"Leica", "", "Leica"},
  };
  for (auto [make, model, want] : cases) EXPECT_EQ(unique_camera_model(make, model), want) << make << "/" << model;
}

TEST(DngWrite, HalfFloats) {
  using raw::dngwrite::half_bits;
  EXPECT_EQ(half_bits(1.0f), 0x3C00);
  EXPECT_EQ(half_bits(-2.0f), 0xC000);
  EXPECT_EQ(half_bits(65504.0f), 0x7BFF);
  // 65504 is the largest finite half. 65520 lies midway between it and 65536, and the tie goes to
  // the even side, which is infinity.
  EXPECT_EQ(half_bits(65520.0f), 0x7C00);
  EXPECT_EQ(half_bits(INFINITY), 0x7C00);
  // The mask drops the sign bit, so only the quiet NaN pattern is tested.
  EXPECT_EQ(half_bits(-NAN) & 0x7FFF, 0x7E00);
  EXPECT_EQ(half_bits(std::ldexp(1.0f, -24)), 0x0001);
  // 2^-24 is the smallest half above zero. 2^-25 is exactly half of it and the tie goes to the
  // even 0, while 3 * 2^-26 is three quarters of it and rounds up to 1.
  EXPECT_EQ(half_bits(std::ldexp(1.0f, -25)), 0x0000);
  EXPECT_EQ(half_bits(std::ldexp(3.0f, -26)), 0x0001);
  // Too small for a half, but the sign is kept, giving negative zero.
  EXPECT_EQ(half_bits(-std::ldexp(1.0f, -30)), 0x8000);
  EXPECT_EQ(half_bits(1.0f + std::ldexp(1.0f, -11)), 0x3C00);  // tie to even
  // Midway between 0x3C01 and 0x3C02, so the tie goes up here, where the line above goes down.
  EXPECT_EQ(half_bits(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3C02);
}

TEST(DngWrite, RenderedDng) {
  using raw::dngwrite::write_rendered_dng;
  // Two pixels whose second one holds what a half float picture cannot take as it is: a NaN, a
  // negative value and one beyond the half range.
  std::vector<float> px = {0.5f, 0.25f, 2.0f, NAN, -1.0f, 1e6f};
  // The message literal is split after \x97 because a hex escape would swallow the digit that
  // follows it.
  EXPECT_EQ(write_rendered_dng(2, 1, std::span(px).first(5), color::RgbSpace::SRGB, {}, std::nullopt).error().message(),
            "corrupt raw data: 5 samples for a 2\xC3\x97" "1 RGB image");
  // Zero sizes are reported as such, ahead of the sample count, which would not match either.
  EXPECT_EQ(write_rendered_dng(0, 10, px, color::RgbSpace::SRGB, {}, std::nullopt).error().message(),
            "corrupt raw data: cannot write a 0\xC3\x97" "10 DNG");
  // The product 2^80 wraps to 0 in 64 bits, so the size has to be checked without relying on the
  // plain multiplication.
  EXPECT_EQ(write_rendered_dng(std::size_t{1} << 40, std::size_t{1} << 40, px, color::RgbSpace::SRGB, {}, std::nullopt)
                .error()
                .message(),
            "limit exceeded: image too large");
  meta::Metadata m;
  m.make = "Maker";
  auto bytes = write_rendered_dng(2, 1, px, color::RgbSpace::SRGB, m, std::string("<x:xmpmeta/>"));
  ASSERT_TRUE(bytes);
  auto back = raw::decode(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  // NaN and negative values become 0 and 1e6 is clamped to 65504, whereas 2.0 is kept although it
  // lies above the white level of 1.
  EXPECT_EQ(std::get<1>(back->data), (std::vector<float>{0.5f, 0.25f, 2.0f, 0.0f, 0.0f, 65504.0f}));
  EXPECT_EQ(back->white_level, (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(back->color.calibration_illuminant1, 21);
  EXPECT_TRUE(back->color.forward_matrix1);
  EXPECT_EQ(back->metadata.make, "Maker");
  auto t = tiff::Tiff::parse(*bytes);
  EXPECT_EQ(t->ifds[0].u16(258), 16);
  EXPECT_EQ(t->ifds[0].u32(322), 256u);
  auto xmp = t->ifds[0].bytes(700);
  // An XMP packet passed in is stored as it is, not rebuilt from the metadata.
  EXPECT_EQ(std::string(xmp->begin(), xmp->end()), "<x:xmpmeta/>");
  // ProPhoto (white D50) is written for D65 like every other space: its
  // neutral is the D65 white.
  auto pro = raw::decode(*write_rendered_dng(2, 1, px, color::RgbSpace::PROPHOTO, m, std::nullopt));
  EXPECT_EQ(pro->color.calibration_illuminant1, 21);
  // The matrix leads from XYZ to the camera's channels, so its inverse applied to equal channels
  // gives the XYZ of neutral. Dividing by the sum turns that into the chromaticity x, y of D65.
  const auto white = pro->color.color_matrix1->inverse().apply({1.0, 1.0, 1.0});
  EXPECT_NEAR(white[0] / (white[0] + white[1] + white[2]), 0.3127, 1e-4);
  EXPECT_NEAR(white[1] / (white[0] + white[1] + white[2]), 0.3290, 1e-4);
}

TEST(DngWrite, OutputDoesNotDependOnThreads) {
  // 300 x 200 in tiles of 64 makes 5 x 4 = 20 tiles, enough to spread over four threads.
  RawImage img = bayer(300, 200);
  std::vector<std::uint8_t> first[2];
  for (std::size_t threads : {1u, 4u}) {
    base::ThreadLimit limit(threads);
    for (Compression c : {Compression::LosslessJpeg, Compression::Deflate}) {
      DngOptions opt;
      opt.compression = c;
      opt.tile_size = 64;
      auto bytes = write_dng(img, opt);
      ASSERT_TRUE(bytes);
      // The bool picks the slot: 0 for lossless JPEG, 1 for Deflate. The pass on one thread fills
      // both slots and the pass on four is compared with them.
      auto& seen = first[c == Compression::Deflate];
      if (seen.empty()) seen = *bytes;
      else EXPECT_EQ(*bytes, seen);
    }
  }
}

// fnv1a is the 64-bit FNV-1a hash of a file's bytes.
std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  // The byte goes in before the multiplication, which is what sets 1a apart from FNV-1. The
  // product is meant to wrap modulo 2^64.
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// The written files stay byte for byte what they have been, in every
// encoding and byte order, on one thread and on several.
TEST(DngWrite, FilesStayByteForByte) {
  RawImage mosaic = bayer(300, 200);
  RawImage linear = bayer(37, 21);
  linear.cfa.reset();
  linear.samples_per_pixel = 3;
  std::vector<float> fs(37 * 21 * 3);
  for (std::size_t i = 0; i < fs.size(); ++i) fs[i] = static_cast<float>(i % 97) / 64.0f;
  linear.data = fs;
  linear.white_level = {1.0f};
  // The hash covers the complete file, compressed data included. A change that still decodes to
  // the same picture therefore fails too, and an intended change of the output needs new values
  // here.
  struct Case {
    const RawImage* image;
    Compression compression;
    bool half;
    tiff::ByteOrder order;
    std::uint32_t tile;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {&mosaic, Compression::LosslessJpeg, false, tiff::ByteOrder::Little, 64, 6219436626963147435ull},
      {&mosaic, Compression::LosslessJpeg, false, tiff::ByteOrder::Big, 256, 5548010969651203153ull},
      {&mosaic, Compression::Uncompressed, false, tiff::ByteOrder::Little, 256, 10593116891571013420ull},
      {&linear, Compression::Deflate, true, tiff::ByteOrder::Big, 16, 11031111206489048554ull},
      {&linear, Compression::Deflate, false, tiff::ByteOrder::Little, 32, 2658055242316225557ull},
  };
  for (std::size_t threads : {1u, 4u}) {
    base::ThreadLimit limit(threads);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      DngOptions opt;
      opt.compression = c.compression;
      opt.half_float = c.half;
      opt.byte_order = c.order;
      opt.tile_size = c.tile;
      auto bytes = write_dng(*c.image, opt);
      ASSERT_TRUE(bytes);
      // On failure the hash of the current output is printed beside the stored one, with the case
      // index, thread count and file size.
      EXPECT_EQ(fnv1a(*bytes), c.hash) << "case " << i << " on " << threads << " (" << bytes->size() << " bytes)";
    }
  }
}

using base::testing::run;

// exiftool's DNG validation finds nothing wrong with our files.
TEST(DngWrite, ExiftoolValidates) {
  // A missing tool skips the test instead of failing it.
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "exiftool not installed (libimage-exiftool-perl)";
  base::testing::TempDir tmp("ov_dngwrite");
  const auto dir = tmp.path();
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  for (Compression c : {Compression::Uncompressed, Compression::LosslessJpeg, Compression::Deflate}) {
    DngOptions opt;
    opt.compression = c;
    files.emplace_back("bayer" + std::to_string(static_cast<int>(c)) + ".dng", *write_dng(bayer(), opt));
  }
  std::vector<float> px(64 * 48 * 3, 0.5f);
  files.emplace_back("rendered.dng",
                     *raw::dngwrite::write_rendered_dng(64, 48, px, color::RgbSpace::REC2020, {}, std::nullopt));
  for (const auto& [name, bytes] : files) {
    auto path = dir / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before exiftool opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out = run("exiftool -validate -warning -a '" + path.string() + "' 2>&1");
    EXPECT_EQ(out.find("Error"), std::string::npos) << name << "\n" << out;
    // Matches exiftool's output literally, including the spaces that pad the name before the
    // colon.
    EXPECT_NE(out.find("Validate                        : OK"), std::string::npos) << name << "\n" << out;
  }
  std::filesystem::remove_all(dir);
}

// A binary PGM or PPM of 16-bit samples (as dcraw and LibRaw write them):
// width, height, channels and the samples, or nothing.
struct Pnm {
  std::size_t width = 0, height = 0, channels = 0;
  std::vector<std::uint16_t> samples;
};
std::optional<Pnm> read_pnm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  std::size_t max = 0;
  Pnm p;
  in >> magic >> p.width >> p.height >> max;
  // A header that is cut short leaves max at 0, so this check also turns away empty output. get()
  // takes the single whitespace byte after the maximum; the samples start right behind it, at
  // tellg().
  if ((magic != "P5" && magic != "P6") || max != 65535 || in.get() == EOF) return std::nullopt;
  p.channels = magic == "P5" ? 1 : 3;
  const std::size_t n = p.width * p.height * p.channels;
  const std::size_t at = static_cast<std::size_t>(in.tellg());
  // Truncated data yields nothing, while extra bytes behind the samples are ignored.
  if (bytes.size() < at + 2 * n) return std::nullopt;
  // The samples are big-endian. The casts to unsigned char matter where char is signed: the bytes
  // 01 FF give 511, but an FF extended to -1 would set all the high bits.
  for (std::size_t i = 0; i < n; ++i)
    p.samples.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at + 2 * i]) << 8 |
                                                   static_cast<unsigned char>(bytes[at + 2 * i + 1])));
  return p;
}

// LibRaw's tools and dcraw decode every integer DNG the writer makes (a
// mosaic or linear RGB, uncompressed or lossless JPEG, tiles wider or
// narrower than the picture, either byte order) to the samples written: the
// whole raw for unprocessed_raw, the active area for the others (dcraw_emu
// may leave out its first or last row or column, to start on a whole
// colour pattern).
TEST(DngWrite, LibRawAndDcrawDecodeTheSamplesWritten) {
  struct Tool {
    // In the command, {} stands for the path of the DNG. whole means the tool returns the full raw
    // and not just the active area; mosaics_only keeps it away from linear RGB.
    std::string name, command;
    bool whole, mosaics_only;
  };
  // unprocessed_raw writes its picture to a file next to the input, hence the cat; the other two
  // write to standard output.
  const Tool tools[] = {
      {"unprocessed_raw", "unprocessed_raw -q '{}' && cat '{}.pgm'", true, true},
      {"dcraw_emu", "dcraw_emu -4 -o 0 -r 1 1 1 1 -k 0 -S 65535 -j -t 0 -disinterp -Z - '{}'", false, false},
      {"dcraw", "dcraw -D -4 -j -t 0 -c '{}'", false, false},
  };
  std::vector<Tool> present;
  for (const auto& t : tools)
    if (base::testing::has_tool(t.name)) present.push_back(t);
  if (present.empty()) GTEST_SKIP() << "neither LibRaw's tools nor dcraw are installed (libraw-bin, dcraw)";
  // (The tools refuse pictures under 22 pixels wide or high.)
  RawImage rgb = bayer(41, 30);
  rgb.cfa.reset();
  rgb.samples_per_pixel = 3;
  std::vector<std::uint16_t> s(41 * 30 * 3);
  // The remainder keeps the values within 14 bits: sample 2341 would be 16387 and starts over at
  // 3.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 7 % 16384);
  rgb.data = s;
  // With a black level of 0, a tool that subtracts it leaves the samples as they were written.
  rgb.black_level = raw::BlackLevel::uniform(0);
  const RawImage mosaic = bayer(), odd = bayer(101, 61);
  struct Case {
    const char* name;
    const RawImage* image;
    Compression compression;
    tiff::ByteOrder order;
    std::uint32_t tile;
  };
  const Case cases[] = {
      {"mosaic", &mosaic, Compression::Uncompressed, tiff::ByteOrder::Little, 256},
      {"mosaic-be", &mosaic, Compression::Uncompressed, tiff::ByteOrder::Big, 256},
      {"mosaic-ljpeg", &mosaic, Compression::LosslessJpeg, tiff::ByteOrder::Little, 256},
      {"mosaic-ljpeg-tiles", &mosaic, Compression::LosslessJpeg, tiff::ByteOrder::Big, 32},
      {"odd-ljpeg", &odd, Compression::LosslessJpeg, tiff::ByteOrder::Little, 256},
      {"rgb", &rgb, Compression::Uncompressed, tiff::ByteOrder::Little, 256},
      {"rgb-ljpeg", &rgb, Compression::LosslessJpeg, tiff::ByteOrder::Little, 256},
      {"rgb-ljpeg-tiles", &rgb, Compression::LosslessJpeg, tiff::ByteOrder::Big, 16},
  };
  base::testing::TempDir tmp("ov_dngwrite_tools");
  for (const auto& c : cases) {
    DngOptions opt;
    opt.compression = c.compression;
    opt.byte_order = c.order;
    opt.tile_size = c.tile;
    auto bytes = write_dng(*c.image, opt);
    ASSERT_TRUE(bytes) << c.name;
    const auto path = (tmp / (std::string(c.name) + ".dng")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const RawImage& img = *c.image;
    const std::size_t spp = img.samples_per_pixel;
    const auto& data = std::get<0>(img.data);
    for (const auto& [tool, command, whole, mosaics_only] : present) {
      if (mosaics_only && spp != 1) continue;
      std::string line = command;
      // Replaces each placeholder in turn; the command of unprocessed_raw has two.
      for (auto at = line.find("{}"); at != std::string::npos; at = line.find("{}", at)) line.replace(at, 2, path);
      // The messages of the tools are dropped so that only picture bytes reach read_pnm. A tool
      // that fails gives no valid picture and ends the test at the next line.
      const auto pnm = read_pnm(base::testing::run(line + " 2>/dev/null"));
      ASSERT_TRUE(pnm) << tool << " on " << c.name;
      const raw::Rect a = whole ? raw::Rect{0, 0, img.width, img.height} : img.active_area;
      // A decoded sample: a mosaic's one colour (the largest of an RGB
      // triple, the other two being 0), else the channel itself.
      auto got = [&](std::size_t x, std::size_t y, std::size_t k) {
        const std::uint16_t* p = pnm->samples.data() + (y * pnm->width + x) * pnm->channels;
        if (spp == 1) return pnm->channels == 1 ? p[0] : std::max({p[0], p[1], p[2]});
        return p[k];
      };
      bool found = false;
      // Tries the picture at the corner of the area and shifted by one row, one column or both,
      // since a tool may have dropped the first ones.
      for (std::size_t dy = 0; dy < 2 && !found; ++dy) {
        for (std::size_t dx = 0; dx < 2 && !found; ++dx) {
          // Admits a picture at most one short in each direction and lying inside the area once
          // shifted. For 97 columns, an output of 96 is tried with dx 0 and 1, one of 97 only with
          // dx 0, and one of 95 not at all. A mosaic may come with any channel count, RGB needs
          // three.
          if (pnm->width + dx > a.width || pnm->height + dy > a.height || pnm->width + 1 < a.width ||
              pnm->height + 1 < a.height || pnm->channels != (spp == 1 ? pnm->channels : 3))
            continue;
          bool same = true;
          for (std::size_t y = 0; y < pnm->height && same; ++y)
            for (std::size_t x = 0; x < pnm->width && same; ++x)
              for (std::size_t k = 0; k < spp && same; ++k)
                same = got(x, y, k) == data[((a.y + dy + y) * img.width + a.x + dx + x) * spp + k];
          // One shift at which every sample agrees is enough, and it ends both loops.
          found = same;
        }
      }
      EXPECT_TRUE(found) << tool << " on " << c.name << ": " << pnm->width << "x" << pnm->height << "x"
                         << pnm->channels << " for an active area of " << a.width << "x" << a.height;
    }
  }
}

}  // namespace
