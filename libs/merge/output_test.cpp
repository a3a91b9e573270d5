/*
 * Checks the merged DNG from three sides: the record and colour tags directly, the bytes read back
 * through raw::decode, and the same bytes opened by external command-line programs. Most tests go
 * through write_and_read, which writes with an sRGB matrix and decodes the result at once. Checks
 * that need an external program run only where it is installed, so a pass on a machine without
 * them covers less.
 */
#include "merge/output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "codecs/space.hpp"
#include "color/space.hpp"
#include "merge/testing.hpp"
#include "raw/dngwrite.hpp"
#include "raw/probe.hpp"
#include "tiff/tiff.hpp"

namespace {

using merge::frame::FrameColor;
using merge::output::SampleFormat;

const raw::Mat3 kSrgbD50 = codecs::space::rgb_to_xyz_d50(color::RgbSpace::SRGB);

// Uses EXPECT because the ASSERT macros of GoogleTest cannot be used in a function that returns a
// value.
raw::RawImage write_and_read(const raster::Image<raster::Rgb>& img, SampleFormat format, double baseline = 0.0,
                             std::uint8_t orientation = 0, std::span<const raw::opcodes::Opcode> ops = {}) {
  auto bytes = merge::output::write_linear_dng(img, FrameColor::from_rgb(kSrgbD50), orientation, meta::Metadata{},
                                               format, baseline, ops);
  EXPECT_TRUE(bytes) << bytes.error().message();
  auto back = raw::decode(*bytes);
  EXPECT_TRUE(back) << back.error().message();
  return std::move(*back);
}

TEST(MergeOutput, HeadroomAndBaselineExposure) {
  auto img = raster::Image<raster::Rgb>::filled(4, 2, raster::Rgb{0.25f, 0.5f, 0.1f});
  // The peak of 0.5 is under 0.95, so the scale is 1: the exposure gains log2(1) = 0 and the
  // samples come back bit for bit.
  const raw::RawImage plain = write_and_read(img, SampleFormat::Float32, 0.3);
  EXPECT_NEAR(plain.color.baseline_exposure, 0.3, 1e-9);
  EXPECT_EQ(std::get<raw::Samples<float>>(plain.data)[1], 0.5f);

  // A peak of 3.8 makes the scale 0.95 / 3.8 = 0.25, so the exposure becomes 0.3 + 2 = 2.3.
  img.pixels[3] = {3.8f, 0.0f, 0.0f};
  // The infinity must not count as the peak; if it did, the scale would be 0 and the whole image
  // black.
  img.pixels[4] = {INFINITY, NAN, -2.0f};
  const raw::RawImage f32 = write_and_read(img, SampleFormat::Float32, 0.3);
  EXPECT_NEAR(f32.color.baseline_exposure, 2.3, 1e-6);
  const auto& fs = std::get<raw::Samples<float>>(f32.data);
  // Samples are interleaved, so index 9 is red of pixel 3, and index 1 is green of pixel 0, 0.5 *
  // 0.25 = 0.125. Indices 12 to 14 are pixel 4, whose infinite, NaN and negative values all become
  // 0.
  EXPECT_FLOAT_EQ(fs[9], 0.95f);
  EXPECT_FLOAT_EQ(fs[1], 0.125f);
  EXPECT_EQ(fs[12], 0.0f);
  EXPECT_EQ(fs[13], 0.0f);
  EXPECT_EQ(fs[14], 0.0f);

  const raw::RawImage u16 = write_and_read(img, SampleFormat::UInt16);
  const auto& us = std::get<raw::Samples<std::uint16_t>>(u16.data);
  // 0.95 * 65535 = 62258.25, which rounds to 62258.
  EXPECT_EQ(us[9], 62258);
  EXPECT_EQ(us[12], 0);
  EXPECT_EQ(us[13], 0);
  EXPECT_EQ(us[14], 0);
}

TEST(MergeOutput, SamplesReadBackScaled) {
  // Larger than one 256-pixel tile both ways, so the file has four tiles with partly filled ones
  // at the edges. Its 78000 pixels also exceed one 65536-pixel piece, which exercises the parallel
  // passes with more than one task.
  const auto img = merge::testing::scene(300, 260);
  const float scale = merge::output::headroom_scale(img);
  const raw::RawImage half = write_and_read(img, SampleFormat::Float16, 0.0, 5);
  EXPECT_EQ(half.width, 300u);
  EXPECT_EQ(half.samples_per_pixel, 3u);
  EXPECT_EQ(half.orientation, 5);
  const auto& hs = std::get<raw::Samples<float>>(half.data);
  const raw::RawImage u16 = write_and_read(img, SampleFormat::UInt16);
  const auto& us = std::get<raw::Samples<std::uint16_t>>(u16.data);
  ASSERT_EQ(hs.size(), img.pixels.size() * 3);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float v = img.pixels[i][c] * scale;
      // A half float keeps 11 significant bits, so rounding is off by at most about 0.0005 of the
      // value; the small constant covers values near zero, where the relative bound shrinks to
      // nothing.
      EXPECT_NEAR(hs[i * 3 + c], v, v * 1e-3 + 1e-7);
      // Integers must match exactly. The expected value has no clamp, so this relies on scene
      // values that are finite and not negative.
      EXPECT_EQ(us[i * 3 + c], static_cast<std::uint16_t>(std::round(v * 65535.0f)));
    }
  }
  auto one = raster::Image<raster::Rgb>::filled(2, 2, raster::Rgb{0.5f, 0.5f, 0.5f});
  // 0.5 * 65535 = 32767.5, and std::round takes halves away from zero; truncation would give
  // 32767.
  EXPECT_EQ(std::get<raw::Samples<std::uint16_t>>(write_and_read(one, SampleFormat::UInt16).data)[0], 32768);
}

TEST(MergeOutput, ColourData) {
  const raw::ColorData srgb = merge::output::color_data(FrameColor::from_rgb(kSrgbD50));
  ASSERT_TRUE(srgb.color_matrix1);
  const raw::Mat3 want = color::RgbSpace::SRGB.from_xyz();
  for (int r = 0; r < 3; ++r) {
    // The D50 matrix, adapted to D65 and inverted, should come back to the plain XYZ to sRGB
    // matrix; the tolerance allows for small differences in the adaptation.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR((*srgb.color_matrix1)[r][c], want[r][c], 2e-3);
  }
  EXPECT_EQ(srgb.forward_matrix1, kSrgbD50);
  EXPECT_EQ(srgb.calibration_illuminant1, 21);
  EXPECT_EQ(srgb.as_shot_neutral, (std::array<double, 3>{1, 1, 1}));
  EXPECT_FALSE(srgb.color_matrix2);

  // A zero matrix has no inverse, so the colour matrix falls back to identity and the forward
  // matrix stays unset.
  const raw::ColorData zero = merge::output::color_data(FrameColor::from_rgb(raw::Mat3{}));
  EXPECT_EQ(zero.color_matrix1, raw::Mat3::IDENTITY);
  EXPECT_FALSE(zero.forward_matrix1);

  raw::ColorData cd;
  // Both look entries are set so that the test shows the gain table alone being dropped while the
  // tone curve survives.
  cd.look.gain_table = raw::gaintable::GainTableMap{};
  cd.look.tone_curve = raw::profile::ToneCurve{{{0, 0}, {1, 1}}};
  const raw::ColorData kept = merge::output::color_data(FrameColor::from_raw(cd));
  EXPECT_FALSE(kept.look.gain_table);
  EXPECT_TRUE(kept.look.tone_curve);
}

TEST(MergeOutput, EmptyImageAndLensOpcodes) {
  // One zero dimension is enough to be refused. The check comes before the colour is looked at, so
  // a default FrameColor will do here.
  auto empty = merge::output::write_linear_dng(raster::Image<raster::Rgb>{{}, 0, 5}, FrameColor{}, 0, {},
                                               SampleFormat::Float16, 0, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "could not write the result: empty image");
  const auto img = merge::testing::scene(40, 30);
  EXPECT_TRUE(write_and_read(img, SampleFormat::Float16).opcodes.list3.empty());
  raw::opcodes::FixVignetteRadial v;
  v.k = {0.1, 0, 0, 0, 0};
  v.cx = 0.5;
  v.cy = 0.5;
  const std::vector<raw::opcodes::Opcode> ops{v};
  const raw::RawImage back = write_and_read(img, SampleFormat::Float16, 0, 0, ops);
  ASSERT_EQ(back.opcodes.list3.size(), 1u);
  // Only the kind of opcode is compared after the round trip, not its coefficients.
  EXPECT_TRUE(std::holds_alternative<raw::opcodes::FixVignetteRadial>(back.opcodes.list3[0]));
}

// Returns what the command prints to standard output, or an empty string if it cannot be started.
// Standard error is included only when the command itself redirects it, and the exit status is
// dropped, so callers judge by the text.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// The shell's "command -v" exits with 0 only when it finds the tool, and its output is discarded.
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// plain_tiles: the 16-bit RGB samples of an uncompressed tiled TIFF, row by
// row; empty when the file is not one.
std::vector<std::uint16_t> plain_tiles(const std::vector<std::uint8_t>& file, std::uint64_t w, std::uint64_t h) {
  const auto t = tiff::Tiff::parse(file);
  if (!t || t->ifds.empty() || file.size() < 2) return {};
  const auto& ifd = t->ifds[0];
  // TIFF tags: 322 and 323 are the tile width and height, 324 the tile offsets, and 259 the
  // compression, where 1 means none.
  const auto tw = ifd.u32(322), th = ifd.u32(323);
  const auto offsets = ifd.u64s(324);
  if (ifd.u16(259) != 1 || !tw || !th || !offsets) return {};
  const bool little = file[0] == 'I';
  // Rounded up to count a partly filled last column: 300 pixels in 256-pixel tiles need 2.
  const std::uint64_t across = (w + *tw - 1) / *tw;
  std::vector<std::uint16_t> out(w * h * 3);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x)
      for (std::uint64_t c = 0; c < 3; ++c) {
        const std::uint64_t tile = (y / *th) * across + x / *tw;
        if (tile >= offsets->size()) return {};
        // Edge tiles are stored at full size, so a row inside a tile is always *tw pixels long.
        // With 256-pixel tiles and an image 300 wide, pixel (299, 199) lies in tile 1 at column
        // 43, and its red sample starts (199 * 256 + 43) * 6 = 305922 bytes into it.
        const std::uint64_t at = (*offsets)[tile] + (((y % *th) * *tw + x % *tw) * 3 + c) * 2;
        if (at + 2 > file.size()) return {};
        out[(y * w + x) * 3 + c] = little ? static_cast<std::uint16_t>(file[at] | file[at + 1] << 8)
                                          : static_cast<std::uint16_t>(file[at] << 8 | file[at + 1]);
      }
  return out;
}

// Raw developers read the capture date and exposure from the EXIF
// directory, not from the XMP.
TEST(MergeOutput, TheExifDirectoryCarriesDateAndExposure) {
  meta::Metadata m;
  m.captured = meta::datetime::DateTime::parse_iso("2026-09-28T09:30:00");
  m.exposure_time = 1.0 / 125.0;
  m.f_number = 8.0;
  m.iso = 200;
  m.lens_model = "Test 35mm F2";
  const auto img = merge::testing::scene(64, 48);
  auto bytes = merge::output::write_linear_dng(img, FrameColor::from_rgb(kSrgbD50), 0, m, SampleFormat::UInt16, 0.0, {});
  ASSERT_TRUE(bytes) << bytes.error().message();
  const auto back = raw::decode(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  // Checked before the skip below, so the date's round trip is tested even without external tools.
  EXPECT_EQ(back->metadata.captured, m.captured);
  if (!have("exiftool") && !have("raw-identify")) GTEST_SKIP() << "no exiftool or raw-identify";
  base::testing::TempDir dir("ov-merge-exif");
  const auto path = dir.path() / "merged.dng";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before another program opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                              static_cast<std::streamsize>(bytes->size()));
  if (have("exiftool")) {
    // The EXIF: prefix keeps a value found only in XMP from passing, and the tripled -s prints
    // bare values, one a line, in the order asked.
    EXPECT_EQ(run("exiftool -s -s -s -EXIF:DateTimeOriginal -EXIF:ExposureTime -EXIF:FNumber -EXIF:ISO -EXIF:LensModel '" +
                  path.string() + "'"),
              "2026:09:28 09:30:00\n1/125\n8.0\n200\nTest 35mm F2\n");
  }
  if (have("raw-identify")) {
    const std::string id = run("raw-identify -v '" + path.string() + "' 2>&1");
    EXPECT_NE(id.find("Timestamp: Mon Sep 28 09:30:00 2026"), std::string::npos) << id;
  }
}

TEST(MergeOutput, OtherProgramsReadTheFile) {
  if (!have("exiftool")) GTEST_SKIP() << "no exiftool";
  base::testing::TempDir dir("ov-merge-dng");
  const auto img = merge::testing::scaled(merge::testing::scene(300, 200), 4.0f, 1e9f);
  // Half floats with the floating-point predictor, 16-bit integers with
  // horizontal differencing, both deflated in 256-pixel tiles.
  struct Case {
    SampleFormat format;
    const char* predictor;
    const char* tiffinfo;
  };
  for (const Case& c : {Case{SampleFormat::Float16, "3", "floating point predictor"},
                        Case{SampleFormat::UInt16, "2", "horizontal differencing"}}) {
    SCOPED_TRACE(c.predictor);
    auto bytes =
        merge::output::write_linear_dng(img, FrameColor::from_rgb(kSrgbD50), 0, meta::Metadata{}, c.format, 0.5, {});
    ASSERT_TRUE(bytes);
    // The predictor in the name gives each case its own file.
    const auto path = dir.path() / (std::string("merged-") + c.predictor + ".dng");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                static_cast<std::streamsize>(bytes->size()));
    const std::string tags = run(
        "exiftool -n -s -PhotometricInterpretation -Compression -Predictor -TileWidth -BaselineExposure '" +
        path.string() + "'");
    // The exposure asked for plus the stops taken out by the scale, worked out again from the same
    // image.
    const double baseline = 0.5 + std::log2(1.0 / merge::output::headroom_scale(img));
    const auto at = tags.find("BaselineExposure                : ");
    // Must stop the test here: npos + 34 would wrap round to 33 and parse unrelated text. The 34
    // is the length of the label searched for above, padding included.
    ASSERT_NE(at, std::string::npos) << tags;
    EXPECT_NEAR(std::stod(tags.substr(at + 34)), baseline, 1e-4) << tags;
    // 34892 is LinearRaw, the DNG value for demosaiced data, and compression 8 is Deflate.
    EXPECT_NE(tags.find("PhotometricInterpretation       : 34892"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Compression                     : 8"), std::string::npos) << tags;
    EXPECT_NE(tags.find(std::string("Predictor                       : ") + c.predictor), std::string::npos) << tags;
    EXPECT_NE(tags.find("TileWidth                       : 256"), std::string::npos) << tags;
    const std::string validate = run("exiftool -validate -warning -a '" + path.string() + "' 2>&1");
    // Warnings are tolerated; only a reported error fails.
    EXPECT_EQ(validate.find("Error"), std::string::npos) << validate;
    if (have("tiffinfo")) {
      const std::string info = run("tiffinfo '" + path.string() + "' 2>&1");
      EXPECT_NE(info.find("Deflate"), std::string::npos) << info;
      EXPECT_NE(info.find(c.tiffinfo), std::string::npos) << info;
    }
    if (have("raw-identify")) {
      const std::string id = run("raw-identify '" + path.string() + "' 2>&1");
      EXPECT_NE(id.find("is a"), std::string::npos) << id;
    }
    // The program's own reader gives the samples back: 16-bit integers
    // exactly, half floats within their rounding.
    const raw::RawImage rec =
        merge::output::linear_record(img, FrameColor::from_rgb(kSrgbD50), 0, meta::Metadata{}, c.format, 0.5, {});
    const auto back = raw::decode(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    if (c.format == SampleFormat::UInt16) {
      // Alternative 0 of the sample variant holds 16-bit integers and alternative 1 floats.
      EXPECT_EQ(std::get<0>(back->data), std::get<0>(rec.data));
    } else {
      const auto& got = std::get<1>(back->data);
      const auto& want = std::get<1>(rec.data);
      ASSERT_EQ(got.size(), want.size());
      // The relative bound, 1/1024, is twice the worst rounding of a normal half float. ASSERT
      // stops at the first bad sample instead of reporting thousands.
      for (std::size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], want[k], want[k] / 1024 + 1e-7f) << k;
    }
    if (have("tiffcp") && c.format == SampleFormat::UInt16) {
      // tiffcp unpacks the deflated tiles: the same samples, uncompressed.
      const auto flat = dir.path() / "flat.dng";
      run("tiffcp -c none '" + path.string() + "' '" + flat.string() + "' 2>&1");
      std::ifstream in(flat, std::ios::binary);
      const std::vector<std::uint8_t> flat_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Checks the stored samples without the program's own decompression, since tiffcp has undone
      // both Deflate and the predictor. plain_tiles returns an empty vector for a file it cannot
      // use, which fails the comparison too.
      EXPECT_EQ(plain_tiles(flat_bytes, img.width, img.height), std::get<0>(rec.data));
    }
  }
  if (have("dcraw_emu")) {
    // LibRaw as packaged reads neither Deflate nor float samples: the same
    // image in 16-bit integers, uncompressed.
    raw::dngwrite::DngOptions opt;
    opt.compression = raw::dngwrite::Compression::Uncompressed;
    const raw::RawImage rec = merge::output::linear_record(img, FrameColor::from_rgb(kSrgbD50), 0, meta::Metadata{},
                                                           SampleFormat::UInt16, 0.0, {});
    auto plain = raw::dngwrite::write_dng(rec, opt);
    ASSERT_TRUE(plain) << plain.error().message();
    const auto plain_path = dir.path() / "plain.dng";
    std::ofstream(plain_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(plain->data()), static_cast<std::streamsize>(plain->size()));
    const std::string out = run("dcraw_emu -4 -T '" + plain_path.string() + "' 2>&1");
    // With -T the tool writes a TIFF beside its input, adding .tiff to the full name; that file's
    // existence is the sign of success, and the tool's output is shown on failure.
    EXPECT_TRUE(std::filesystem::exists(plain_path.string() + ".tiff")) << out;
  }
}

}  // namespace
