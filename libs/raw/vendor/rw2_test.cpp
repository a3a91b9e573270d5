/*
 * Builds small RW2 files in memory, decodes them and compares samples, levels, areas and error
 * texts with values worked out by hand. An Options value describes a file, the file builder turns
 * it into bytes, and decoded or error_of hands these to rw2::decode, while the block, strip, code
 * table, defect and lens tests call the lower functions directly. The raw data comes from encoders
 * in the test helpers, so a coding test is a round trip in which both sides must agree on the
 * layout. Some tests change one Options step by step, which makes the order of their checks
 * matter.
 */
#include <gtest/gtest.h>

#include "raw/probe.hpp"
#include "raw/vendor/rw2.hpp"
#include "raw/vendor/testing/files.hpp"

namespace rw2_test {

namespace rw2 = raw::vendor::rw2;
namespace files = raw::vendor::testing;
using files::rw2::Options;

// Copies the samples out, so the result may outlive the image. std::get throws when the image
// holds another sample type, which fails the test.
raw::Samples<std::uint16_t> samples_of(const raw::RawImage& img) { return std::get<raw::Samples<std::uint16_t>>(img.data); }

// Turns success into the text "ok", so that one string comparison covers both outcomes and a file
// accepted by mistake shows up as "ok" in the failure output.
std::string error_of(const Options& o, bool info_only = false) {
  auto r = rw2::decode(files::rw2::file(o), info_only);
  return r ? "ok" : r.error().message();
}

// A failed decode is recorded as a test failure and an empty image returned, so the caller's later
// checks run on defaults instead of dereferencing an absent value.
raw::RawImage decoded(const Options& o, bool info_only = false) {
  auto img = rw2::decode(files::rw2::file(o), info_only);
  EXPECT_TRUE(img) << img.error().message();
  return img ? *img : raw::RawImage{};
}

// Encodes known samples in each coding and expects the same samples back. The large cases have
// 15360 samples, which make 1098 blocks of 14 (17568 bytes) or 1536 blocks of 10 (24576 bytes),
// both above the 16384 bytes of one section, so the reordering across a section boundary is
// exercised too.
TEST(Rw2Decoder, EveryCodingGivesBackItsSamples) {
  struct Case {
    const char* name;
    std::size_t w, h;
    std::optional<std::uint16_t> format;
    std::uint32_t bits;
    std::vector<std::uint16_t> samples;
    std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint16_t>&)> code;
  };
  // 128 x 120 pixels fill more than one 16 KiB section with 14 or 10
  // pixels a block.
  std::vector<Case> cases = {
      {"format 2, packed 12", 30, 5, 2, 12, files::pattern(30, 5, 12, 1),
       [](const auto& s) { return files::rw2::packed_blocks(s, 12, false); }},
      {"format 5, packed 14, sections reordered", 128, 120, 5, 14, files::pattern(128, 120, 14, 2),
       [](const auto& s) { return files::rw2::packed_blocks(s, 14, true); }},
      {"format 5, packed 12, sections reordered", 128, 120, 5, 12, files::pattern(128, 120, 12, 3),
       [](const auto& s) { return files::rw2::packed_blocks(s, 12, true); }},
      {"format 7, packed 14", 27, 3, 7, 14, files::pattern(27, 3, 14, 4),
       [](const auto& s) { return files::rw2::packed_blocks(s, 14, false); }},
      {"format 4, deltas, sections reordered", 128, 120, 4, 12, files::rw2::walk(128 * 120, 200, 5),
       [](const auto& s) { return files::rw2::delta14_blocks(s, true); }},
      {"format 6, deltas with a wide first pair, 12 bits", 28, 5, 6, 12, files::rw2::walk(28 * 5, 200, 6),
       [](const auto& s) { return files::rw2::delta_wide_blocks(s, 12); }},
      {"format 6, deltas with a wide first pair, 14 bits", 22, 5, 6, 14, files::rw2::walk(22 * 5, 600, 7),
       [](const auto& s) { return files::rw2::delta_wide_blocks(s, 14); }},
      {"16-bit words without a raw format", 9, 4, std::nullopt, 14, files::pattern(9, 4, 14, 8),
       [](const auto& s) { return files::rw2::words(s, 14); }},
  };
  for (const Case& c : cases) {
    Options o;
    o.width = c.w;
    o.height = c.h;
    o.raw_format = c.format;
    // Without a raw format the compression tag picks the coding: 34828 stands for plain 16-bit
    // words, whereas 34316 is refused in RefusalsAndTruncation.
    if (!c.format) o.compression = 34828;
    o.bits = c.bits;
    auto data = c.code(c.samples);
    // An encoder may return nothing. ASSERT then ends the whole test, not just this case, because
    // the next line dereferences the result.
    ASSERT_TRUE(data) << c.name;
    o.data = *data;
    auto bytes = files::rw2::file(o);
    EXPECT_EQ(raw::probe(bytes), raw::RawFormat::Rw2) << c.name;
    auto img = rw2::decode(bytes, false);
    ASSERT_TRUE(img) << c.name << ": " << img.error().message();
    EXPECT_EQ(samples_of(*img), c.samples) << c.name;
    EXPECT_EQ(img->bits_per_sample, c.bits) << c.name;
  }
}

TEST(Rw2Decoder, Format8Strips) {
  // Two strips, the second of odd width, over an odd number of rows.
  const std::size_t w = 13, h = 7;
  auto s = files::pattern(w, h, 14, 11);
  Options o;
  o.width = w;
  o.height = h;
  o.raw_format = 8;
  o.bits = 14;
  // The strip offsets count from the start of the file, but the file's size is known only once the
  // tags exist. This first call uses offset 0 just to get tags of the right length; the second one
  // uses the file size less the data size, which is where the data starts.
  auto f8 = files::rw2::format8(s, w, h, {6, 7}, 0);
  o.data = f8.data;
  o.extra = f8.tags;
  o.extra.push_back({0x3B, {65535}});  // a variant marker with its required value
  // The strips are at the end of the file; their offsets do not change its size.
  f8 = files::rw2::format8(s, w, h, {6, 7}, static_cast<std::uint32_t>(files::rw2::file(o).size() - o.data.size()));
  // Assigning the new tags drops the marker added above, so it has to be appended again.
  o.extra = f8.tags;
  o.extra.push_back({0x3B, {65535}});
  auto img = decoded(o);
  EXPECT_EQ(samples_of(img), s);
  EXPECT_EQ(raw::sample_count(decoded(o, true).data), 0u);

  // Returns a copy of the valid options with one tag's values replaced, or with the tag appended
  // when the file has none, so each refusal case differs from a decodable file in a single tag.
  auto with = [&](std::uint16_t tag, std::vector<std::uint16_t> v) {
    Options x = o;
    for (auto& [t, values] : x.extra)
      if (t == tag) values = v;
    if (std::none_of(x.extra.begin(), x.extra.end(), [&](const auto& e) { return e.first == tag; }))
      x.extra.push_back({tag, v});
    return x;
  };
  auto drop = [&](std::uint16_t tag) {
    Options x = o;
    std::erase_if(x.extra, [&](const auto& e) { return e.first == tag; });
    return x;
  };
  auto strips = f8.tags[1].second;  // 0x44 offsets
  auto firsts = f8.tags[2].second;  // 0x45
  auto moved = firsts;
  // The list holds the strip count and then two numbers for each strip, so index 3 belongs to the
  // second strip. It must start at column 6, right after the first strip's 6 columns; 5 breaks
  // that.
  moved[3] = 5;
  auto codes = f8.tags[0].second;
  auto same = codes;  // category 1 with category 0's code
  // The code list is the count 17 followed by a length and a code for each category: indices 1 and
  // 2 belong to category 0, indices 3 and 4 to category 1.
  same[3] = same[1], same[4] = same[2];
  auto bad_table = codes;
  bad_table[0] = 16;
  auto long_code = codes;
  long_code[1] = 13;
  auto wide = codes;
  wide[2] = 9;  // code 9 in 3 bits
  struct Case {
    const char* name;
    Options o;
    const char* want;
  };
  const Case cases[] = {
      {"marker 0x3C", with(0x3C, {5}), "unsupported raw variant: Panasonic raw format 8 with tag 0x003c = [5]"},
      {"marker 0x3B", with(0x3B, {0}), "unsupported raw variant: Panasonic raw format 8 with tag 0x003b = [0]"},
      {"no strip offsets", drop(0x44), "corrupt raw data: RW2 format 8 without tag 0x0044"},
      {"65 strips", with(0x47, {65, 6, 7}), "corrupt raw data: RW2 format 8: bad list in tag 0x0047"},
      {"a short pair list", with(0x45, {2, 0, 0, 6}), "corrupt raw data: RW2 format 8: bad list in tag 0x0045"},
      {"lists of two lengths", with(0x48, {1, 7}), "corrupt raw data: RW2 format 8: strip lists of different lengths"},
      {"a gap between strips", with(0x45, moved), "corrupt raw data: RW2 format 8: strip 1 outside the image or file"},
      {"strips narrower than the image", with(0x47, {2, 6, 6}), "corrupt raw data: RW2 format 8: strips cover 12 of 13 columns"},
      {"a strip of another height", with(0x48, {2, 7, 6}), "corrupt raw data: RW2 format 8: strip 1 outside the image or file"},
      {"a code table not starting with 17", with(0x40, bad_table), "corrupt raw data: RW2 format 8: bad code table"},
      {"two categories with one code", with(0x40, same), "corrupt raw data: RW2 format 8: two categories with the same code"},
      {"a 13-bit code", with(0x40, long_code), "unsupported raw variant: RW2 format 8: 13-bit code"},
      {"a code wider than its length", with(0x40, wide), "corrupt raw data: RW2 format 8: code longer than its length"},
  };
  for (const Case& c : cases) {
    // The same error is expected with and without samples, so the tag checks have to run before
    // the info-only exit.
    EXPECT_EQ(error_of(c.o), c.want) << c.name;
    EXPECT_EQ(error_of(c.o, true), c.want) << c.name;
  }
  // The declared bit count of a strip too small for its codes.
  auto sizes = f8.tags[3].second;  // 0x46
  // A strip's size is in bits and spread over two 16-bit numbers, low half first. 40 bits run out
  // within the first pair of rows, hence row 0 in the message.
  sizes[1] = 40, sizes[2] = 0;
  EXPECT_EQ(error_of(with(0x46, sizes)), "corrupt raw data: RW2 format 8: strip data ends at row 0 of 7");
  (void)strips;
}

// The table is indexed by the next 12 bits of the stream. Categories of length 0 are left out of
// it: the unused ones all hold the pair (0, 0) and still don't count as two equal codes.
TEST(Rw2Format8, CodesAndDifferences) {
  // Lengths (2, 2) with codes (1, 1) clash; lengths 2 and 3 with codes 1
  // and 2 (01 and 010): the longer is shadowed and never decodes.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> codes(17, {0, 0});
  codes[0] = {2, 1};
  codes[1] = {2, 1};
  EXPECT_EQ(rw2::code_table(codes).error().message(), "corrupt raw data: RW2 format 8: two categories with the same code");
  codes[1] = {3, 2};
  auto t = rw2::code_table(codes);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->cells[0b010000000000].category, 0);
  EXPECT_EQ(t->cells[0b010000000000].length, 2);
  // Length 0 marks a cell that no code reaches; decode_strips reports it as an invalid code.
  EXPECT_EQ(t->cells[0].length, 0);

  // Category 3: t = 2 gives -5, t = 5 gives 5. One strip of one 2x2 block:
  // codes 3, then categories 0 for the other three positions.
  auto table = files::rw2::format8_codes();
  std::vector<std::uint8_t> bits;
  // Appends the low n bits of v, highest first; n = 0 appends nothing.
  auto put = [&](std::uint32_t v, std::uint32_t n) {
    for (std::uint32_t i = n; i-- > 0;) bits.push_back(static_cast<std::uint8_t>((v >> i) & 1));
  };
  // Category 3 is followed by 3 more bits t. With the top bit clear the difference is t - 7, so 2
  // gives -5; with it set the difference is t itself, so 5 gives 5. The two category 0 codes carry
  // no further bits.
  put(table[3].second, table[3].first);
  put(2, 3);
  put(table[3].second, table[3].first);
  put(5, 3);
  for (int q = 0; q < 2; ++q) put(table[0].second, table[0].first);
  std::vector<std::uint8_t> bytes((bits.size() + 7) / 8, 0);
  // Bit i of the stream goes to byte i / 8 at position i % 8 counted from the low end: bit 0 sets
  // 0x01 in byte 0, and bit 9 sets 0x02 in byte 1.
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) bytes[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  auto huffman = *rw2::code_table(table);
  // Filled with 99, so a position the decoder leaves unwritten can't pass for a decoded 0.
  std::vector<std::uint16_t> out(4, 99);
  rw2::Strip strip{bytes, 2, 2, bits.size()};
  ASSERT_TRUE(rw2::decode_strips(std::span(&strip, 1), huffman, 2, out));
  // The 5 was coded second yet lands at (1,0), so the position after the first is the one below
  // it, not the one beside it.
  EXPECT_EQ(out, (std::vector<std::uint16_t>{0, 0, 5, 0}));  // -5 is stored as 0; row-major (0,0) (0,1) (1,0) (1,1)
  // A code that does not exist.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sparse(17, {0, 0});
  // The single code is a 1 bit, so a stream of zero bits fails at its first lookup.
  sparse[0] = {1, 1};
  auto only_ones = *rw2::code_table(sparse);
  std::vector<std::uint8_t> zeros(4, 0);
  rw2::Strip bad{zeros, 2, 2, 32};
  EXPECT_EQ(rw2::decode_strips(std::span(&bad, 1), only_ones, 2, out).error().message(),
            "corrupt raw data: RW2 format 8: invalid code in row 0");
}

// Feeds hand-made blocks of 16 bytes to the block decoder, where a set bit shows which sample it
// belongs to.
TEST(Rw2Blocks, WorkedBlocks) {
  std::vector<std::uint16_t> out(10);
  std::vector<std::uint8_t> block(16, 0);
  block[0] = 1;
  EXPECT_TRUE(rw2::decode_blocks(block, {rw2::BlockLayout::Kind::Packed, 12}, false, out));
  EXPECT_EQ(out[0], 1);
  // Samples are packed from the low bit upwards: sample 0 takes bits 0 to 11 and sample 1 starts
  // at bit 12, which is 0x10 in byte 1. Ten samples use 120 of the 128 bits.
  block[0] = 0, block[1] = 0x10;
  EXPECT_TRUE(rw2::decode_blocks(block, {rw2::BlockLayout::Kind::Packed, 12}, false, out));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 1);
  // Starts from 7, so the zeros expected below must have been written by the decoder.
  std::vector<std::uint16_t> fourteen(14, 7);
  EXPECT_TRUE(rw2::decode_blocks(std::vector<std::uint8_t>(16, 0), {rw2::BlockLayout::Kind::Delta14, 12}, false, fourteen));
  EXPECT_EQ(fourteen, std::vector<std::uint16_t>(14, 0));
  // 25 samples at 10 a block: the third block writes 20 to 24 only.
  auto s = files::pattern(25, 1, 12, 3);
  std::vector<std::uint16_t> back(25);
  EXPECT_TRUE(rw2::decode_blocks(files::rw2::packed_blocks(s, 12, false), {rw2::BlockLayout::Kind::Packed, 12}, false, back));
  EXPECT_EQ(back, s);
  std::vector<std::uint16_t> words(1);
  // The sample sits in the upper bits of its little-endian word: 0xFFF0 shifted down by 16 - 12
  // bits is 4095, while masking the low 12 bits would give 4080. At 16 bits the shift is 0.
  EXPECT_TRUE(rw2::decode_words(std::vector<std::uint8_t>{0xF0, 0xFF}, 12, words));
  EXPECT_EQ(words[0], 4095);
  EXPECT_TRUE(rw2::decode_words(std::vector<std::uint8_t>{0x34, 0x12}, 16, words));
  EXPECT_EQ(words[0], 0x1234);
}

// Applies one change at a time to a valid 12-bit file of 150 samples, which needs 15 blocks or 240
// bytes. An absent bit count is reported as 12, and the size limit has to be tested before the
// data length, as the oversized case still carries 240 bytes.
TEST(Rw2Decoder, RefusalsAndTruncation) {
  Options o;
  o.width = 30;
  o.height = 5;
  o.data = files::rw2::packed_blocks(files::pattern(30, 5, 12, 1), 12, false);
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"format 3", [](Options& x) { x.raw_format = 3; }, "unsupported raw variant: Panasonic raw format 3 with 12-bit samples"},
      {"format 7 at 12 bits", [](Options& x) { x.raw_format = 7; },
       "unsupported raw variant: Panasonic raw format 7 with 12-bit samples"},
      {"format 7, bits absent", [](Options& x) { x.raw_format = 7, x.bits.reset(); },
       "unsupported raw variant: Panasonic raw format 7 with 12-bit samples"},
      {"no format, compression 34316", [](Options& x) { x.raw_format.reset(), x.compression = 34316; },
       "unsupported raw variant: Panasonic raw without a raw format (compression Some(34316))"},
      {"no format, no compression", [](Options& x) { x.raw_format.reset(); },
       "unsupported raw variant: Panasonic raw without a raw format (compression None)"},
      {"truncated", [](Options& x) { x.data.pop_back(); },
       "corrupt raw data: RW2 raw data truncated (239 of 240 bytes)"},
      {"no sensor size", [](Options& x) { x.width = 0; }, "corrupt raw data: RW2 without sensor size"},
      {"too large", [](Options& x) { x.width = 65535, x.height = 65535; }, "limit exceeded: image too large"},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, so no change reaches the next one.
    Options x = o;
    c.change(x);
    EXPECT_EQ(error_of(x), c.want) << c.name;
    // Truncated data is refused even when no samples are asked for.
    EXPECT_EQ(error_of(x, true), c.want) << c.name;
  }
  // The decoder must also find the data when its offset is not in tag 0x118.
  Options strip_offset = o;
  strip_offset.offset_in_0x118 = false;
  EXPECT_EQ(error_of(strip_offset), "ok");
}

// Follows levels, areas and tags from the file to the image. The options accumulate from one check
// to the next, so moving a check changes what it tests.
TEST(Rw2Decoder, LevelsAreasAndTags) {
  auto s = files::pattern(30, 6, 12, 4);
  Options o;
  o.width = 30;
  o.height = 6;
  o.data = files::rw2::packed_blocks(s, 12, false);
  o.borders = std::array<std::uint32_t, 4>{1, 2, 5, 30};  // top, left, bottom, right
  // Given in sensor coordinates but returned relative to the active area: left 4 less 2 is 2, top
  // 1 less 1 is 0, width 24 - 4 = 20 and height 5 - 1 = 4.
  o.crop = std::array<std::uint32_t, 4>{1, 4, 5, 24};
  o.cfa = 2;  // GRBG
  o.black = std::array<std::uint16_t, 3>{100, 128, 140};
  o.wb = std::array<std::uint16_t, 3>{400, 256, 600};
  o.orientation = 8;
  o.iso17 = 0;
  o.iso37 = 200;
  auto img = decoded(o);
  EXPECT_EQ(img.active_area, (raw::Rect{2, 1, 28, 4}));
  EXPECT_EQ(img.default_crop, (raw::Rect{2, 0, 20, 4}));
  EXPECT_EQ(img.cfa, raw::Cfa::bayer_static("GRBG"));
  // GRBG seen from (2, 1): B G / G R.
  EXPECT_EQ(img.black_level.pattern, (std::vector<float>{140, 128, 128, 100}));
  // Red and blue divided by green: 400 / 256 = 1.5625 and 600 / 256 = 2.34375.
  EXPECT_EQ(img.as_shot_multipliers, (std::array<float, 3>{1.5625, 1, 2.34375}));
  EXPECT_EQ(img.orientation, 7);
  EXPECT_EQ(img.metadata.iso, std::nullopt);  // tag 0x17 of 0 leaves it unset
  EXPECT_EQ(img.metadata.width, 20u);
  // Tag 0x37 counts once 0x17 is absent; a 0x17 that is present but 0 still hides it.
  o.iso17.reset();
  EXPECT_EQ(decoded(o).metadata.iso, 200u);
  o.raw_format = 6;  // black offset 15
  o.data = *files::rw2::delta_wide_blocks(files::rw2::walk(30 * 6, 200, 1), 12);
  EXPECT_EQ(decoded(o).black_level.pattern, (std::vector<float>{155, 143, 143, 115}));
  // Zero is a valid black level here, not a sign of a missing tag, so the format's offset of 15 is
  // still added.
  o.black = std::array<std::uint16_t, 3>{0, 0, 0};
  EXPECT_EQ(decoded(o).black_level.pattern, (std::vector<float>{15, 15, 15, 15}));
  // Borders with bottom <= top, a crop outside the area: whole sensor, whole area.
  o.borders = std::array<std::uint32_t, 4>{5, 0, 5, 30};
  o.crop = std::array<std::uint32_t, 4>{0, 0, 7, 30};
  img = decoded(o);
  EXPECT_EQ(img.active_area, (raw::Rect{0, 0, 30, 6}));
  EXPECT_EQ(img.default_crop, (raw::Rect{0, 0, 30, 6}));
  // A zero green level can't be divided by, so no multipliers are set.
  o.wb = std::array<std::uint16_t, 3>{400, 0, 600};
  EXPECT_EQ(decoded(o).as_shot_multipliers, std::nullopt);
}

TEST(Rw2Decoder, WhiteLevelWithoutSamples) {
  Options o;
  o.width = 30;
  o.height = 5;
  o.data = files::rw2::packed_blocks(files::pattern(30, 5, 12, 1), 12, false);
  o.saturation = std::array<std::uint16_t, 3>{4000, 4095, 5000};
  o.black = std::array<std::uint16_t, 3>{128, 128, 128};
  // Without samples the white level comes from the tags: the lowest of the three saturation
  // values, 4000.
  EXPECT_EQ(decoded(o, true).white_level, std::vector<float>{4000});
  o.black = std::array<std::uint16_t, 3>{4000, 4000, 4000};
  // 4000 no longer lies above black. The result is then 4095, both the next saturation value and
  // the largest 12-bit number.
  EXPECT_EQ(decoded(o, true).white_level, std::vector<float>{4095});
}

TEST(Rw2Decoder, FillsDroppedSamples) {
  // Rows 1-3 are active: the zeros of rows 0 and 4 stay and count as no
  // neighbour.
  std::vector<std::uint16_t> s(8 * 5, 50);
  s[2 * 8 + 3] = 0;
  // Neighbours of the same colour are two apart. Columns 1 and 5 give (100 + 103) / 2 = 101 after
  // truncation; counting the zeros of rows 0 and 4 would give 50.
  s[2 * 8 + 1] = 100, s[2 * 8 + 5] = 103, s[0 * 8 + 3] = 0, s[4 * 8 + 3] = 0;
  rw2::fill_defects(s, 8, raw::Rect{0, 1, 8, 3});
  EXPECT_EQ(s[2 * 8 + 3], 101);
  EXPECT_EQ(s[0 * 8 + 3], 0);
  // A filled sample is a neighbour of the ones after it.
  std::vector<std::uint16_t> chain = {80, 0, 0, 0, 0, 0};
  rw2::fill_defects(chain, 6, raw::Rect{0, 0, 6, 1});
  // Index 2 takes 80 from index 0 and passes it on to index 4. Indices 1, 3 and 5 have only zeros
  // two apart, thus no neighbour, and stay 0.
  EXPECT_EQ(chain, (std::vector<std::uint16_t>{80, 0, 80, 0, 80, 0}));
}

TEST(Rw2Lens, DistortionRecord) {
  // Wraps a record in a one-IFD file under tag 0x119. The default size has its centre at (3000,
  // 2000), so the corner is sqrt(3000^2 + 2000^2), about 3605.55 pixels away.
  auto op = [](std::vector<std::uint8_t> rec, std::size_t w = 6001, std::size_t h = 4001) {
    tiff::writer::IfdBuilder b;
    b.set(0x119, tiff::Value::undefined(std::move(rec)));
    auto t = tiff::Tiff::parse(files::write_tiff(tiff::ByteOrder::Little, 42, {b}));
    return rw2::distortion(t->ifds[0], tiff::ByteOrder::Little, w, h);
  };
  using files::rw2::distortion_record;
  auto scale = op(distortion_record(0, 0, 0, 3277, 3600));  // s = 1.1
  ASSERT_TRUE(scale);
  const auto& warp = std::get<raw::opcodes::WarpRectilinear>(*scale);
  // Coefficients are in units of 1/32768: 3277 adds 0.1 to the factor of 1.
  EXPECT_NEAR(warp.planes[0][0], 1 + 3277 / 32768.0, 1e-6);
  EXPECT_NEAR(warp.planes[0][1], 0, 1e-6);
  EXPECT_EQ(warp.cx, 0.5);
  EXPECT_FALSE(op(distortion_record(0, 0, 0, 0, 3600)));  // no correction
  // 0x10 and 0x11 differ in the lowest bit, which has to be set for the correction to apply.
  EXPECT_FALSE(op(distortion_record(500, 0, 0, 0, 3600, 0x10)));  // switch off
  EXPECT_TRUE(op(distortion_record(500, 0, 0, 0, 3600, 0x11)));
  auto short_rec = distortion_record(500, 0, 0, 0, 3600);
  short_rec.resize(25);
  EXPECT_FALSE(op(short_rec));
  // The record's radius must lie between half and twice the corner distance, about 1802.8 to
  // 7211.1; the four checks sit on either side of these ends.
  EXPECT_FALSE(op(distortion_record(500, 0, 0, 0, 1802)));
  EXPECT_TRUE(op(distortion_record(500, 0, 0, 0, 1803)));
  EXPECT_TRUE(op(distortion_record(500, 0, 0, 0, 7211)));
  EXPECT_FALSE(op(distortion_record(500, 0, 0, 0, 7212)));
  // 8192 / 32768 = 0.25 is the largest scale change accepted.
  EXPECT_TRUE(op(distortion_record(0, 0, 0, 8192, 3600)));
  EXPECT_FALSE(op(distortion_record(0, 0, 0, 8193, 3600)));
  EXPECT_FALSE(op(distortion_record(-32768, 0, 0, 0, 3600)));  // f turns back before the corner
}

// Entries here are code first, then length, the reverse of the RW2 pairs. Both codes start with 0,
// so the second falls inside the first one's 2048 cells; the earlier category keeps them.
TEST(PefHuffman, LowerCategoriesKeepTheirCells) {
  std::vector<std::pair<std::uint16_t, std::uint8_t>> entries = {{0x000, 1}, {0x000, 2}};
  auto h = *raw::vendor::pef::Huffman::create(entries);
  EXPECT_EQ(h.cells[0].category, 0);
  EXPECT_EQ(h.cells[0x7FF].length, 1);
  // Cells from 0x800 up start with a 1 bit, which no entry covers.
  EXPECT_EQ(h.cells[0x800].length, 0);
  entries = {{0, 13}};
  EXPECT_EQ(raw::vendor::pef::Huffman::create(entries).error().message(),
            "unsupported raw variant: PEF Huffman code of length 13");
}

}  // namespace rw2_test
