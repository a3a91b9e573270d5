/*
 * Checks the ORF decoder against synthetic files from the testing helpers, which take an Options
 * value and a sample pattern. Most damage cases build a good file and then overwrite one of its
 * TIFF entries with patch_entry, so the rest of the file stays valid and a single check is aimed
 * at. Refusals are compared by their full message, which ties the tests to the decoder's wording
 * and to the order of its checks.
 */
#include <gtest/gtest.h>

#include "raw/probe.hpp"
#include "raw/vendor/orf.hpp"
#include "raw/vendor/testing/files.hpp"
#include "raw/vendor/vendor.hpp"

namespace orf_test {

namespace orf = raw::vendor::orf;
namespace files = raw::vendor::testing;
using files::orf::Layout;
using files::orf::Options;

// The image must hold 16-bit samples; std::get throws for any other type.
raw::Samples<std::uint16_t> samples_of(const raw::RawImage& img) {
  return std::get<raw::Samples<std::uint16_t>>(img.data);
}

// Gives "ok" for a file that decodes, so one string comparison covers success and refusal.
std::string error_of(const std::vector<std::uint8_t>& bytes, bool info_only = false) {
  auto r = orf::decode(bytes, info_only);
  return r ? "ok" : r.error().message();
}

// patch_entry overwrites the first value of an IFD0 entry in place.
void patch_entry(std::vector<std::uint8_t>& bytes, std::uint16_t tag, std::uint32_t value) {
  // The parse serves to find where the value lies and which byte order to write. Four bytes are
  // replaced, and the tag must exist, as neither the parse nor the lookup is checked.
  auto t = tiff::Tiff::parse(bytes);
  const tiff::Entry* e = t->ifds[0].get(tag);
  std::vector<std::uint8_t> v;
  tiff::put_u32(t->order, v, value);
  std::copy(v.begin(), v.end(), bytes.begin() + static_cast<std::ptrdiff_t>(e->offset));
}

TEST(OrfLayouts, EveryLayoutGivesBackItsSamples) {
  // bits is the depth of the written values and want_bits the depth the decoder must report.
  struct Case {
    const char* name;
    Layout layout;
    std::size_t w, h;
    std::uint32_t bits;  // of the written values
    tiff::ByteOrder order;
    std::uint32_t want_bits;
  };
  // The sizes suit the layouts: blocks of ten need a width divisible by 10, and the interlaced
  // fields an even width and an odd height.
  const Case cases[] = {
      {"16-bit words at 14 bits", Layout::Words16, 12, 6, 14, tiff::ByteOrder::Little, 14},
      {"16-bit words, big-endian", Layout::Words16, 12, 6, 16, tiff::ByteOrder::Big, 16},
      {"12 bits in the upper bits", Layout::Words16High, 12, 6, 12, tiff::ByteOrder::Little, 12},
      {"blocks of ten", Layout::Ten, 30, 7, 12, tiff::ByteOrder::Little, 12},
      {"32-bit words", Layout::Words32, 24, 5, 12, tiff::ByteOrder::Little, 12},
      {"interlaced fields", Layout::Interlaced, 8, 5, 12, tiff::ByteOrder::Big, 12},
  };
  for (const Case& c : cases) {
    auto want = files::pattern(c.w, c.h, c.bits, 3);
    // Index 0 is probed by both scans of the decoder. The full value sets the depth, and its low
    // four bits keep such a small image from being taken for 12 bits in the upper part of the
    // word.
    if (c.layout == Layout::Words16) want[0] = static_cast<std::uint16_t>((1u << c.bits) - 1);  // seen by the depth test
    Options o;
    o.width = c.w;
    o.height = c.h;
    o.layout = c.layout;
    o.order = c.order;
    // A pattern given in EXIF means the decoder does not have to guess it, so these cases test the
    // layouts alone.
    o.exif_cfa = "GRBG";
    auto bytes = files::orf::file(o, want);
    EXPECT_EQ(raw::probe(bytes), raw::RawFormat::Orf) << c.name;
    auto img = orf::decode(bytes, false);
    ASSERT_TRUE(img) << c.name << ": " << img.error().message();
    EXPECT_EQ(samples_of(*img), want) << c.name;
    EXPECT_EQ(img->bits_per_sample, c.want_bits) << c.name;
    EXPECT_EQ(img->cfa, raw::Cfa::bayer_static("GRBG")) << c.name;
    EXPECT_EQ(img->format, raw::RawFormat::Orf);
  }
}

TEST(OrfLayouts, InformationOnlySkipsPackedLayoutsWhenThePatternIsKnown) {
  auto s = files::pattern(20, 4, 12, 1);
  Options o;
  o.exif_cfa = "RGGB";
  o.width = 20;
  o.height = 4;
  auto info = orf::decode(files::orf::file(o, s), true);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(raw::sample_count(info->data), 0u);
  EXPECT_EQ(info->bits_per_sample, 12u);
  // The white level is expected even though no samples were read; 4095 is the top of the 12-bit
  // range.
  EXPECT_EQ(info->white_level, std::vector<float>{4095});
  o.exif_cfa.reset();  // the pattern is guessed from the samples
  auto guessed = orf::decode(files::orf::file(o, s), true);
  ASSERT_TRUE(guessed);
  EXPECT_EQ(samples_of(*guessed), s);
}

TEST(OrfLayouts, RefusalsAndDamage) {
  auto s = files::pattern(20, 4, 12, 1);
  Options o;
  o.width = 20;
  o.height = 4;
  o.exif_cfa = "RGGB";
  Options c7 = o;
  // Compression is tested before the strips, so a sound layout does not help this file.
  c7.compression = 7;
  EXPECT_EQ(error_of(files::orf::file(c7, s)), "unsupported raw variant: ORF compression 7");
  // 1.5 bytes a pixel in two strips of an even height: not a known layout.
  Options two = o;
  two.layout = Layout::Interlaced;
  two.width = 8;
  two.height = 5;
  auto inter = files::orf::file(two, files::pattern(8, 5, 12, 2));
  // At height 4 the 60 strip bytes are still below the 64 that 16-bit words would take, so the
  // file gets as far as the interlaced check, which refuses an even height.
  patch_entry(inter, 257, 4);
  EXPECT_EQ(error_of(inter), "unsupported raw variant: Olympus compressed ORF");
  auto huge = files::orf::file(o, s);
  // The pixel count is tested before the strips are looked at, so the file need not hold that much
  // data.
  patch_entry(huge, 256, 40000);
  patch_entry(huge, 257, 30000);
  EXPECT_EQ(error_of(huge), "limit exceeded: image too large");
  auto outside = files::orf::file(o, s);
  // The strip now starts exactly at the end of the file.
  patch_entry(outside, 273, static_cast<std::uint32_t>(outside.size()));
  EXPECT_EQ(error_of(outside), "corrupt raw data: ORF strip outside file");
  // A strip cut by the end of the file, in both modes.
  auto cut = files::orf::file(o, s);
  // The strip's claimed size is unchanged but 20 bytes remain, so the layout is still recognised
  // and its length check must refuse it.
  patch_entry(cut, 273, static_cast<std::uint32_t>(cut.size() - 20));
  EXPECT_EQ(error_of(cut), "corrupt raw data: ORF strip shorter than its rows");
  EXPECT_EQ(error_of(cut, true), "corrupt raw data: ORF strip shorter than its rows");
  // A strip of 32-bit words whose byte count claims far more than the file
  // holds: refused, not read as an image of zeros.
  Options words = o;
  words.layout = Layout::Words32;
  words.width = 24;
  words.height = 5;
  auto claimed = files::orf::file(words, files::pattern(24, 5, 12, 2));
  patch_entry(claimed, 256, 2400);
  patch_entry(claimed, 257, 500);
  // 1800000 bytes is exactly 1.5 a pixel, the lower bound for 32-bit words. The claim therefore
  // selects that layout, and the comparison with the bytes really held has to fail.
  patch_entry(claimed, 279, 2400 * 500 * 3 / 2);
  EXPECT_EQ(error_of(claimed), "corrupt raw data: ORF strip shorter than its rows");
  EXPECT_EQ(error_of(claimed, true), "corrupt raw data: ORF strip shorter than its rows");
}

TEST(OrfLayouts, InterlacedTableRefusesOtherStripShapes) {
  Options o;
  o.layout = Layout::Interlaced;
  o.width = 8;
  o.height = 5;
  o.exif_cfa = "RGGB";
  auto s = files::pattern(8, 5, 12, 4);
  auto good = files::orf::file(o, s);
  // Makes sure the unchanged file decodes, so the refusals below come from the patched offset.
  ASSERT_EQ(error_of(good), "ok");
  auto t = tiff::Tiff::parse(good);
  const std::uint32_t second = static_cast<std::uint32_t>(t->ifds[0].u64s(273)->at(1));
  auto no_gap = good;
  // The first field is 3 rows of 12 bytes, so starting 36 bytes before the second leaves no gap.
  patch_entry(no_gap, 273, second - 36);  // the first field right against the second
  EXPECT_EQ(error_of(no_gap), "unsupported raw variant: Olympus compressed ORF");
  auto overlap = good;
  // Starting 12 bytes before the second field, the first runs 24 bytes into it.
  patch_entry(overlap, 273, second - 12);
  EXPECT_EQ(error_of(overlap), "unsupported raw variant: Olympus compressed ORF");
}

TEST(OrfDecoder, MakerNoteLevelsCropAndWhiteBalance) {
  auto s = files::pattern(20, 6, 12, 5);
  struct Case {
    const char* name;
    Options o;
    raw::BlackLevel black;
    std::optional<std::array<float, 3>> wb;
    raw::Rect area;
  };
  // Every case starts from these options and changes just what it tests.
  auto base = [] {
    Options o;
    o.width = 20;
    o.height = 6;
    o.exif_cfa = "RGGB";
    return o;
  };
  std::vector<Case> cases;
  {
    // The blacks 60, 62, 64, 70 reduce to red 60, green 63 and blue 70, and the balance 512 and
    // 384 becomes 2.0 and 1.5. The main note's 300s would give other numbers, so a wrong source
    // would show.
    Case c{"processing IFD", base(), {}, std::array<float, 3>{2.0f, 1.0f, 1.5f}, {2, 1, 16, 4}};
    c.o.crop = std::array<std::uint32_t, 4>{2, 1, 16, 4};
    c.o.black2 = std::array<std::uint16_t, 4>{60, 62, 64, 70};
    c.o.wb_rb = std::array<std::uint16_t, 2>{512, 384};
    c.o.balance = std::array<double, 2>{300, 300};  // not consulted
    c.black.repeat_width = c.black.repeat_height = 2;
    c.black.pattern = {63, 70, 60, 63};  // RGGB seen from (2, 1): G B / R G
    cases.push_back(c);
  }
  {
    Case c{"inline processing IFD, crop past the edge", base(), raw::BlackLevel::uniform(0), std::nullopt,
           {0, 0, 20, 6}};
    c.o.processing_inline = true;
    // 5 + 16 is more than the width of 20, so the full frame is expected.
    c.o.crop = std::array<std::uint32_t, 4>{5, 0, 16, 6};
    c.o.black = std::array<std::uint16_t, 4>{64, 64, 64, 64};  // not consulted with a processing IFD
    c.o.valid_bits = 12;
    // A zero multiplier is rejected, and the main note may not step in because the processing IFD
    // exists and the file is not interlaced. No balance is expected.
    c.o.wb_rb = std::array<std::uint16_t, 2>{0, 384};
    c.o.balance = std::array<double, 2>{300, 300};
    cases.push_back(c);
  }
  {
    Case c{"main note only", base(), raw::BlackLevel::uniform(64), std::array<float, 3>{26 / 256.f, 1, 2559 / 256.f},
           {0, 0, 20, 6}};
    c.o.processing_ifd = false;
    c.o.black = std::array<std::uint16_t, 4>{64, 64, 64, 64};
    c.o.valid_bits = 12;
    // The nearest whole numbers inside the exclusive bounds of 25.6 and 2560.
    c.o.balance = std::array<double, 2>{26, 2559};
    cases.push_back(c);
  }
  {
    Case c{"main note, 10 significant bits, bounds exclusive", base(), raw::BlackLevel::uniform(256), std::nullopt,
           {0, 0, 20, 6}};
    c.o.processing_ifd = false;
    c.o.black = std::array<std::uint16_t, 4>{64, 64, 64, 64};
    // Blacks of 64 at 10 bits scale to 256 at the image's 12 bits.
    c.o.valid_bits = 10;
    // 25.6 is the lower bound itself and fails, which also discards the valid 300.
    c.o.balance = std::array<double, 2>{25.6, 300};
    cases.push_back(c);
  }
  {
    Case c{"main note, 7 significant bits", base(), raw::BlackLevel::uniform(0), std::nullopt, {0, 0, 20, 6}};
    c.o.processing_ifd = false;
    c.o.black = std::array<std::uint16_t, 4>{64, 64, 64, 64};
    // Fewer than 8 significant bits are not accepted, so the black level stays 0 despite the
    // stored 64s.
    c.o.valid_bits = 7;
    cases.push_back(c);
  }
  {
    Case c{"no maker note", base(), raw::BlackLevel::uniform(0), std::nullopt, {0, 0, 20, 6}};
    c.o.maker_note = false;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    auto img = orf::decode(files::orf::file(c.o, s), false);
    ASSERT_TRUE(img) << c.name << ": " << img.error().message();
    EXPECT_EQ(img->black_level, c.black) << c.name;
    EXPECT_EQ(img->as_shot_multipliers, c.wb) << c.name;
    EXPECT_EQ(img->active_area, c.area) << c.name;
    // The default crop is counted from the active area's corner, so it starts at 0, 0 even when
    // the area does not.
    EXPECT_EQ(img->default_crop, (raw::Rect{0, 0, c.area.width, c.area.height})) << c.name;
  }
}

TEST(OrfDecoder, InterlacedFilesFallBackToTheMainNoteBalance) {
  Options o;
  o.layout = Layout::Interlaced;
  o.width = 8;
  o.height = 5;
  o.exif_cfa = "RGGB";
  // Divided by 256 these are the expected 2 and 0.5. No processing balance is set here, which
  // leaves the main note as the source.
  o.balance = std::array<double, 2>{512, 128};
  auto img = orf::decode(files::orf::file(o, files::pattern(8, 5, 12, 6)), false);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->as_shot_multipliers, (std::array<float, 3>{2, 1, 0.5}));
}

TEST(OrfDecoder, GuessesTheGreenDiagonalAndReadsOrientation) {
  // Alike values on the (x + y) odd sites: the greens of RGGB.
  std::vector<std::uint16_t> s(160 * 64);
  for (std::size_t y = 0; y < 64; ++y)
    for (std::size_t x = 0; x < 160; ++x) s[y * 160 + x] = (x + y) % 2 ? 2000 : (y % 2 ? 300 : 900);
  Options o;
  // 160 columns give two probed tiles, at 0 and 128, and 64 rows give one, so the guess rests on
  // more than a single tile.
  o.width = 160;
  o.height = 64;
  // Stays set for both patterned files and is expected below as 5, one less than the tag.
  o.orientation = 6;
  auto img = orf::decode(files::orf::file(o, s), false);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->cfa, raw::Cfa::bayer_static("RGGB"));  // (x + y) odd sites are the greens
  // Now alike values on the main diagonal: the greens of GRBG.
  for (std::size_t y = 0; y < 64; ++y)
    for (std::size_t x = 0; x < 160; ++x) s[y * 160 + x] = (x + y) % 2 == 0 ? 2000 : (y % 2 ? 300 : 900);
  img = orf::decode(files::orf::file(o, s), false);
  EXPECT_EQ(img->cfa, raw::Cfa::bayer_static("GRBG"));
  EXPECT_EQ(img->orientation, 5);
  std::vector<std::uint16_t> flat(160 * 64, 100);  // a tie
  // Both diagonals differ by 0 here, and the comparison is strict, so RGGB wins.
  EXPECT_EQ(orf::decode(files::orf::file(o, flat), false)->cfa, raw::Cfa::bayer_static("RGGB"));
  // The values just outside 2 to 8, and 1 itself, all mean no change of orientation.
  for (std::uint16_t v : {0, 1, 9}) {
    o.orientation = v;
    EXPECT_EQ(orf::decode(files::orf::file(o, flat), false)->orientation, 0) << v;
  }
}

TEST(OrfPreview, RangeFromTheCameraSettings) {
  Options o;
  o.exif_cfa = "RGGB";
  // Seven bytes are enough, since preview returns a range and does not look at the content.
  o.preview = std::vector<std::uint8_t>{0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
  auto bytes = files::orf::file(o, files::pattern(20, 5, 12, 1));
  auto r = orf::preview(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 7u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(r->offset),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(r->offset + r->length)),
            *o.preview);
  // Without a preview in the options the lookup must end in no range, not in an empty one.
  o.preview.reset();
  EXPECT_FALSE(orf::preview(files::orf::file(o, files::pattern(20, 5, 12, 1))));
}

TEST(OrfWords32, RowBytesAreReorderedPerWord) {
  // Six bytes make one full word and one half word. The second is filled up with zeros at its high
  // end, so they come before 6 and 5 in the result.
  const std::vector<std::uint8_t> row = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(orf::unpack_row_le32_msb(row), (std::vector<std::uint8_t>{4, 3, 2, 1, 0, 0, 6, 5}));
}

}  // namespace orf_test
