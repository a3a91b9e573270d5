/*
 * Checks the CR3 decoder and its helpers for geometry and levels on files and tags built in
 * memory. base describes a small valid file; a test changes its fields and files::file turns it
 * into bytes, or the finished bytes are edited to break one box. The pixel pattern is known from
 * its seed, so a full decode can be compared sample by sample. Info-only decodes are checked for
 * empty data and for the same refusals. The tests share no state.
 */
#include <gtest/gtest.h>

#include "raw/probe.hpp"
#include "raw/vendor/crx.hpp"
#include "raw/vendor/testing/canon.hpp"
#include "raw/vendor/testing/files.hpp"
#include "tiff/tiff.hpp"

namespace cr3_test {

namespace cr3 = raw::vendor::cr3;
namespace enc = raw::vendor::testing::crx;
namespace files = raw::vendor::testing::cr3;
using tiff::Value;
using tiff::writer::IfdBuilder;

std::string error_of(const std::vector<std::uint8_t>& f, bool info_only = false) {
  auto r = cr3::decode(f, info_only);
  return r ? "ok" : r.error().message();
}

// base makes a 24 x 16 lossless file with a 4-column masked border.
files::Options base(std::uint32_t seed = 1) {
  files::Options o;
  // Seed 1 gives the samples of pattern(24, 16, 14, 1), which the tests use as the expected
  // picture.
  auto m = raw::vendor::testing::pattern(24, 16, 14, seed);
  o.stream = enc::encode(m, {.width = 24, .height = 16, .tile_width = 24, .tile_height = 16});
  return o;
}

TEST(Cr3Decoder, DecodesTheRawTrackWithItsLevelsAndGeometry) {
  auto m = raw::vendor::testing::pattern(24, 16, 14, 1);
  files::Options o = base();
  o.cfa = 3;
  // Both rectangles have inclusive ends, so the active area is 23 - 8 + 1 = 16 by 15 - 2 + 1 = 14
  // at (8, 2), and the crop is 12 x 10 at (2, 2) inside it.
  o.area_crop = files::Rect16{10, 4, 21, 13};
  o.area_active = files::Rect16{8, 2, 23, 15};
  IfdBuilder note;
  note.set(0x4001, Value::shorts(files::colour_data(64, {2000, 1024, 1030, 1600}, {512, 513, 514, 515}, 15000)));
  note.set(0x95, Value::ascii("  RF50mm F1.8 STM "));
  note.set(154, Value::longs({0, 8, 6, 2, 1}));
  o.cmt3 = note;
  IfdBuilder ifd0;
  ifd0.set(271, Value::ascii("Canon"));
  ifd0.set(272, Value::ascii("Canon EOS R8"));
  ifd0.set(274, Value::shorts({6}));
  o.cmt1 = ifd0;
  // The JPEG track is far larger than the 24 x 16 raw track but must not be chosen.
  o.jpeg_track = std::array<std::uint16_t, 2>{6000, 4000};
  const auto f = files::file(o);
  EXPECT_EQ(raw::probe(f), raw::RawFormat::Cr3);
  auto img = cr3::decode(f, false);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(std::get<raw::Samples<std::uint16_t>>(img->data), m);
  EXPECT_EQ(img->cfa, raw::Cfa::bayer_static("BGGR"));
  EXPECT_EQ(img->bits_per_sample, 14u);
  EXPECT_EQ(img->active_area, (raw::Rect{8, 2, 16, 14}));
  // The crop (10, 4)-(21, 13) relative to the active area, then the aspect
  // rectangle 8 x 6 at (2, 1) inside it.
  EXPECT_EQ(img->default_crop, (raw::Rect{4, 3, 8, 6}));
  EXPECT_EQ(img->white_level, std::vector<float>{15000.0f});
  ASSERT_TRUE(img->as_shot_multipliers);
  EXPECT_NEAR((*img->as_shot_multipliers)[0], 2000.0 / 1027, 1e-5);
  EXPECT_NEAR((*img->as_shot_multipliers)[2], 1600.0 / 1027, 1e-5);
  // BGGR at an even origin: blue, green (blue row), green (red row), red.
  EXPECT_EQ(img->black_level.pattern, (std::vector<float>{515, 514, 513, 512}));
  EXPECT_EQ(img->metadata.lens_model, "RF50mm F1.8 STM");
  EXPECT_EQ(img->metadata.width, 8u);
  EXPECT_EQ(img->metadata.height, 6u);
  EXPECT_EQ(img->orientation, 5);

  auto info = cr3::decode(f, true);
  ASSERT_TRUE(info);
  EXPECT_TRUE(std::get<raw::Samples<std::uint16_t>>(info->data).empty());
  // The black comes from the colour data and not from pixels, so both modes agree on it.
  EXPECT_EQ(info->black_level, img->black_level);
}

TEST(Cr3Decoder, TrackChoiceAndFallBacks) {
  {
    // Two raw tracks of the same declared size: the first.
    files::Options o = base();
    // The second track's sample is too short for a coding header, so the error text shows which
    // track was chosen. With equal sizes the file order decides; 26 x 16 = 416 beats 24 x 16 = 384
    // even from second place.
    o.second_raw = std::array<std::uint16_t, 2>{24, 16};
    EXPECT_EQ(error_of(files::file(o)), "ok");
    o.second_raw_first = true;
    EXPECT_EQ(error_of(files::file(o)), "corrupt raw data: CR3 coding header outside sample");
    // A larger raw track wins.
    o.second_raw_first = false;
    o.second_raw = std::array<std::uint16_t, 2>{26, 16};
    EXPECT_EQ(error_of(files::file(o)), "corrupt raw data: CR3 coding header outside sample");
  }
  {
    // An image area of another size is ignored: the active area comes from
    // the sensor rectangle of tag 224; without colour data the black is
    // measured from columns 2 .. x - 2 and the white from the samples.
    files::Options o = base();
    o.area_crop = files::Rect16{0, 0, 23, 15};
    o.area_size = std::array<std::uint16_t, 2>{26, 16};
    IfdBuilder note;
    // Words 5 to 8 give (10, 2)-(23, 15), which is 14 x 14. The same rectangle serves as the crop,
    // so the crop covers the whole active area.
    note.set(224, Value::shorts({0, 0, 0, 0, 0, 10, 2, 23, 15}));
    o.cmt3 = note;
    auto img = cr3::decode(files::file(o), false);
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(img->active_area, (raw::Rect{10, 2, 14, 14}));
    EXPECT_EQ(img->default_crop, (raw::Rect{0, 0, 14, 14}));
    EXPECT_EQ(img->black_level.repeat_width, 2u);
    EXPECT_GT(img->black_level.pattern[0], 0.0f);
    auto info = cr3::decode(files::file(o), true);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->black_level, raw::BlackLevel::uniform(0.0f));
  }
  {
    // Colour data version 66: no white level; levels found in the timed
    // metadata win over CMT3.
    files::Options o = base();
    IfdBuilder note;
    note.set(0x4001, Value::shorts(files::colour_data(64, {2000, 1024, 1030, 1600}, {1, 2, 3, 4}, 9000)));
    o.cmt3 = note;
    IfdBuilder timed;
    // Version 66 has its white balance and black where version 64 does, but no white is read, so
    // the 9000 passed here must not appear. The greens average 1112 and differ by 176, above the
    // allowed 111.2.
    timed.set(0x4001, Value::shorts(files::colour_data(66, {2000, 1024, 1200, 1600}, {10, 20, 30, 40}, 9000)));
    o.timed_note = timed;
    auto img = cr3::decode(files::file(o), false);
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(img->black_level.pattern, (std::vector<float>{10, 20, 30, 40}));
    EXPECT_FALSE(img->as_shot_multipliers);  // greens 10 % apart
    EXPECT_NE(img->white_level, std::vector<float>{9000.0f});
  }
}

TEST(Cr3Decoder, LevelsAndBlackPattern) {
  const std::array<float, 4> black{2047, 2048, 2048, 2047};
  EXPECT_EQ(cr3::black_at_active(black, 0, {154, 96, 10, 10}).pattern, (std::vector<float>{2047, 2048, 2048, 2047}));
  // The odd corner column 155 starts the pattern on a green, so its columns swap; the even 154
  // above leaves them.
  EXPECT_EQ(cr3::black_at_active(black, 0, {155, 96, 10, 10}).pattern, (std::vector<float>{2048, 2047, 2047, 2048}));
  EXPECT_EQ(cr3::black_at_active({1, 2, 3, 4}, 1, {0, 0, 2, 2}).pattern, (std::vector<float>{2, 1, 4, 3}));

  tiff::Ifd ifd;
  // The tag goes through a written and parsed file, so camera_levels reads it as it would in a
  // decode. The returned Levels holds values, not pointers into t, and may outlive it.
  auto levels = [&](std::uint16_t version, std::array<std::uint16_t, 4> wb, std::array<std::uint16_t, 4> bl,
                    std::uint16_t white, std::uint32_t bits) {
    IfdBuilder b;
    b.set(0x4001, Value::shorts(files::colour_data(version, wb, bl, white)));
    auto t = tiff::Tiff::parse(raw::vendor::testing::write_tiff(tiff::ByteOrder::Little, 42, {b})).value();
    return cr3::camera_levels(&t.ifds[0], bits);
  };
  // Four zero blacks count as absent, and 16383 is the 14-bit maximum, which is still accepted as
  // white.
  auto l = levels(16, {2000, 1024, 1030, 1600}, {0, 0, 0, 0}, 16383, 14);
  ASSERT_TRUE(l.white_balance);
  EXPECT_NEAR((*l.white_balance)[0], 1.947, 1e-3);
  EXPECT_NEAR((*l.white_balance)[2], 1.558, 1e-3);
  EXPECT_FALSE(l.black);
  EXPECT_EQ(l.white, 16383.0f);
  EXPECT_FALSE(levels(32, {2000, 1024, 1200, 1600}, {1, 1, 1, 1}, 9000, 14).white_balance);
  // For 14 bits the limits are 8191.5 and 16383: a black of 9000 and whites of 8000 and 16384 fall
  // outside.
  EXPECT_FALSE(levels(33, {2000, 1024, 1030, 1600}, {9000, 1, 1, 1}, 16000, 14).black);  // above half
  EXPECT_FALSE(levels(48, {2000, 1024, 1030, 1600}, {1, 1, 1, 1}, 16384, 14).white);     // above the maximum
  EXPECT_FALSE(levels(48, {2000, 1024, 1030, 1600}, {1, 1, 1, 1}, 8000, 14).white);      // below half
  EXPECT_FALSE(levels(48, {20000, 1024, 1030, 1600}, {1, 1, 1, 1}, 9000, 14).white_balance);  // red / g above 8
  EXPECT_FALSE(levels(7, {2000, 1024, 1030, 1600}, {1, 1, 1, 1}, 9000, 14).white_balance);    // unknown version
  EXPECT_TRUE(levels(65, {2000, 1024, 1030, 1600}, {1, 1, 1, 1}, 9000, 14).white);

  // The ends are inclusive and clamped: columns 2 to 7 of 8 make 6, rows 3 to 9 make 7. The next
  // two are refused for a right edge before the left one and for a left edge at the width.
  EXPECT_EQ(cr3::inclusive_rect(2, 3, 9, 9, 8, 20), (raw::Rect{2, 3, 6, 7}));
  EXPECT_FALSE(cr3::inclusive_rect(5, 3, 4, 9, 8, 20));
  EXPECT_FALSE(cr3::inclusive_rect(8, 3, 9, 9, 8, 20));
  // A crop outside the active area becomes the active area.
  meta::cr3::Cr3ImageArea area;
  area.width = 24;
  area.height = 16;
  area.crop = {0, 0, 23, 15};
  area.active_area = meta::cr3::Rect16{4, 2, 23, 15};
  auto g = cr3::geometry(area, nullptr, 24, 16);
  EXPECT_EQ(g.active, (raw::Rect{0, 0, 24, 16}));
  EXPECT_EQ(g.crop, (raw::Rect{0, 0, 24, 16}));
  area.crop = {5, 5, 5, 9};  // one column wide: the whole active area
  g = cr3::geometry(area, nullptr, 24, 16);
  EXPECT_EQ(g.active, (raw::Rect{4, 2, 20, 14}));
  EXPECT_EQ(g.crop, (raw::Rect{0, 0, 20, 14}));
}

TEST(Cr3Decoder, Refusals) {
  auto edited = [](auto edit) {
    files::Options o = base();
    edit(o);
    return files::file(o);
  };
  std::vector<std::uint8_t> no_raw = files::file(base());
  // Rename the CRAW entry: no raw track is left.
  for (std::size_t i = 0; i + 4 <= no_raw.size(); ++i)
    if (std::equal(no_raw.begin() + i, no_raw.begin() + i + 4, "CRAW")) no_raw[i] = 'X';
  std::vector<std::uint8_t> bad_cmp = files::file(base());
  // The width 24 fits in one byte, so clearing that byte is enough to make it 0.
  for (std::size_t i = 0; i + 4 <= bad_cmp.size(); ++i)
    if (std::equal(bad_cmp.begin() + i, bad_cmp.begin() + i + 4, "CMP1")) bad_cmp[i + 4 + 11] = 0;  // width 0
  // CFA layout 4 is already refused when CMP1 is read, so its message is not the one decode has
  // for unknown layouts.
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* error;
  } cases[] = {
      {"not a CR3", std::vector<std::uint8_t>(40, 0), "not a recognised raw file"},
      {"no raw track", no_raw, "unsupported raw variant: CR3 without a Bayer raw track"},
      {"broken CMP1", bad_cmp, "corrupt raw data: CR3 raw track has an invalid CMP1 descriptor"},
      {"three planes", edited([](auto& o) { o.stream.params.planes = 3; }),
       "unsupported raw variant: Canon CR3 encoding 0 with 3 planes"},
      {"CFA layout 4", edited([](auto& o) { o.cfa = 4; }), "corrupt raw data: CR3 raw track has an invalid CMP1 descriptor"},
      {"median header", edited([](auto& o) { o.median_flag = true; }),
       "unsupported raw variant: Canon CRX extended median-bit-depth header"},
      {"header larger than the sample",
       edited([](auto& o) { o.stream.params.sample_header_size = static_cast<std::uint32_t>(o.stream.sample.size() + 1); }),
       "corrupt raw data: CR3 coding header outside sample"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.file), c.error) << c.name;
    EXPECT_EQ(error_of(c.file, true), c.error) << c.name;
  }
  // Damaged band data: the header-only check of an info-only decode passes.
  auto damaged = edited([](auto& o) { std::fill(o.stream.sample.end() - 6, o.stream.sample.end(), 0xFF); });
  auto full = cr3::decode(damaged, false);
  // Damaged data may fail or decode to other pixels; both are accepted, as long as the result is
  // not the original picture.
  EXPECT_TRUE(!full || std::get<raw::Samples<std::uint16_t>>(full->data) != raw::vendor::testing::pattern(24, 16, 14, 1));
  EXPECT_EQ(error_of(damaged, true), "ok");
  // A sample past the end of the file.
  auto f = files::file(base());
  for (std::size_t i = 0; i + 4 <= f.size(); ++i)
    if (std::equal(f.begin() + i, f.begin() + i + 4, "stsz")) {
      // This is the highest byte of the big-endian sample size, after 4 bytes of name and 4 of
      // version and flags. 0x7F there makes the size at least 0x7F000000 bytes, far past the end
      // of the file.
      f[i + 8] = 0x7F;
      break;
    }
  EXPECT_EQ(error_of(f), "corrupt raw data: CR3 raw sample outside file");
}

}  // namespace cr3_test
