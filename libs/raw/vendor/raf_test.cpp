/*
 * Builds small RAF files and compressed blocks in memory and compares what the decoders return
 * with known samples, facts or exact error messages. Most tests start from an Options value,
 * change a few fields and let the file builder turn it into bytes, so a case differs from a good
 * file only where it means to. The compressed tests also patch header bytes directly, and the lens
 * tests write their tables through a TIFF writer and read them back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "raw/preview.hpp"
#include "raw/probe.hpp"
#include "raw/vendor/raf.hpp"
#include "raw/vendor/testing/files.hpp"

namespace raf_test {

namespace raf = raw::vendor::raf;
namespace rafc = raw::vendor::rafc;
namespace files = raw::vendor::testing;
using files::raf::Options;

// std::get throws if the image holds another sample type, so this also asserts 16-bit samples.
raw::Samples<std::uint16_t> samples_of(const raw::RawImage& img) { return std::get<raw::Samples<std::uint16_t>>(img.data); }

// Success becomes the text "ok", so a decode that should have failed shows up as a plain string
// mismatch.
std::string error_of(const std::vector<std::uint8_t>& bytes, bool info_only = false) {
  auto r = raf::decode(bytes, info_only);
  return r ? "ok" : r.error().message();
}

// A failed decode is recorded and an empty image returned, so the calling test carries on to its
// other checks.
raw::RawImage decoded(const Options& o) {
  auto img = raf::decode(files::raf::file(o), false);
  EXPECT_TRUE(img) << img.error().message();
  return img ? *img : raw::RawImage{};
}

// The strip starts as 16-bit little-endian words; cases for other packings replace it and keep the
// geometry.
Options plain(std::size_t w, std::size_t h, std::uint32_t bits, const std::vector<std::uint16_t>& s) {
  Options o;
  o.width = w;
  o.height = h;
  o.bits = bits;
  o.strip = files::arw::words16(s, tiff::ByteOrder::Little);
  return o;
}

// Encodes one pattern in each packing and expects the same samples back, which pins down how
// decode() infers the container width from the strip's size.
TEST(RafDecoder, PlainPackings) {
  // Rows of whole 32-bit words: the word-reversed packing moves bytes
  // within words.
  const std::size_t w = 16, h = 4;
  struct Case {
    const char* name;
    std::uint32_t bits;
    std::function<Options(const std::vector<std::uint16_t>&)> make;
  };
  const Case cases[] = {
      {"16-bit words at 14 bits", 14, [&](const auto& s) { return plain(w, h, 14, s); }},
      {"12 bits, low bits first", 12,
       [&](const auto& s) {
         // Packed at 12 bits, 16x4 samples take 96 bytes. That is below the 128 at which decode()
         // assumes 16-bit words.
         Options o = plain(w, h, 12, s);
         o.strip = files::raf::pack_lsb12(s, w, h);
         return o;
       }},
      {"12 bits, word-reversed", 12,
       [&](const auto& s) {
         Options o = plain(w, h, 12, s);
         // Sends 12-bit data down the word-reversed path; without it the low-bits-first path is
         // taken.
         o.packing = 1;
         o.strip = files::raf::pack_reversed(s, w, h, 12);
         return o;
       }},
      {"14 bits, word-reversed, with a stride", 14,
       [&](const auto& s) {
         Options o = plain(w, h, 14, s);
         o.stride_words = 8;  // 32 bytes a row for 28 of data
         o.strip = files::raf::pack_reversed(s, w, h, 14, 32);
         return o;
       }},
      {"10 bits, word-reversed", 10,
       [&](const auto& s) {
         // The packing option stays at its default, because word reversal is assumed for packed
         // depths other than 12.
         Options o = plain(w, h, 10, s);
         o.strip = files::raf::pack_reversed(s, w, h, 10);
         return o;
       }},
  };
  for (const Case& c : cases) {
    auto s = files::pattern(w, h, c.bits, 3);
    auto bytes = files::raf::file(c.make(s));
    EXPECT_EQ(raw::probe(bytes), raw::RawFormat::Raf) << c.name;
    auto img = raf::decode(bytes, false);
    ASSERT_TRUE(img) << c.name << ": " << img.error().message();
    EXPECT_EQ(samples_of(*img), s) << c.name;
    EXPECT_EQ(img->bits_per_sample, c.bits);
  }
  // The byte example: 0x21 0x43 0x65 in both 12-bit packings.
  Options o = plain(2, 1, 12, {});
  o.strip = {0x21, 0x43, 0x65};
  // Low bits first: 0x21 | 0x3 << 8 is 0x321, and 0x4 | 0x65 << 4 is 0x654.
  EXPECT_EQ(samples_of(decoded(o)), (std::vector<std::uint16_t>{0x321, 0x654}));
  o.packing = 1;
  // The same bytes as one little-endian word, filled up with zero, are 0x00654321. Its top 12 bits
  // are 0x006 and the next 12 are 0x543.
  EXPECT_EQ(samples_of(decoded(o)), (std::vector<std::uint16_t>{0x006, 0x543}));
}

// Follows the facts around the samples: model name, crop, black level, white balance and
// orientation. The same Options is altered step by step, so later checks build on earlier changes.
TEST(RafDecoder, ContainerFacts) {
  auto s = files::pattern(12, 6, 14, 1);
  Options o = plain(12, 6, 14, s);
  o.model = "  X-T3 ";
  o.orientation = 6;
  // Pairs are vertical first: top 2, left 4, then height 4000 and width 6000. The oversized crop
  // is cut to what remains of 12x6, which is 8x4.
  o.records = {{0x110, files::raf::be16_pair(2, 4)}, {0x111, files::raf::be16_pair(4000, 6000)}};
  o.black = std::vector<double>{1000, 1010, 1020, 1030};
  o.wb = std::vector<double>{302, 604, 453};
  auto bytes = files::raf::file(o);
  EXPECT_EQ(raf::camera_name(bytes), "X-T3");
  auto img = raf::decode(bytes, false);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->active_area, (raw::Rect{4, 2, 8, 4}));
  EXPECT_EQ(img->default_crop, (raw::Rect{0, 0, 8, 4}));
  EXPECT_EQ(img->metadata.width, 8u);
  // The 6 set above comes back as 5, so the option and the image count orientations differently.
  EXPECT_EQ(img->orientation, 5);
  EXPECT_EQ(img->metadata.make, "FUJIFILM");
  // The list is green, red, blue: 604 / 302 = 2 and 453 / 302 = 1.5, with green fixed at 1.
  EXPECT_EQ(img->as_shot_multipliers, (std::array<float, 3>{2, 1, 1.5}));
  // The 2x2 black list is given from the sensor's corner: origin (4, 2)
  // keeps its phase.
  EXPECT_EQ(img->black_level.pattern, (std::vector<float>{1000, 1010, 1020, 1030}));
  // An odd left edge swaps the columns of the 2x2 pattern, so each pair of black values trades
  // places.
  o.records[0] = {0x110, files::raf::be16_pair(0, 1)};
  EXPECT_EQ(decoded(o).black_level.pattern, (std::vector<float>{1010, 1000, 1030, 1020}));
  // Four equal values are reduced to one uniform level instead of a 2x2 pattern.
  o.black = std::vector<double>{1024, 1024, 1024, 1024};
  EXPECT_EQ(decoded(o).black_level, raw::BlackLevel::uniform(1024));
  // One zero entry drops all three multipliers, not just its own.
  o.wb = std::vector<double>{302, 0, 453};
  EXPECT_EQ(decoded(o).as_shot_multipliers, std::nullopt);
  o.records = {{0x111, files::raf::be16_pair(4, 4)}};  // a size without an origin
  EXPECT_EQ(decoded(o).active_area, (raw::Rect{0, 0, 12, 6}));
  // Preview and partial reads use the same header.
  o.jpeg = true;
  auto with = files::raf::file(o);
  EXPECT_TRUE(raw::preview::bounded_preview(with));
  auto h = raf::header(with);
  ASSERT_TRUE(h && h->raw_data);
  // The raw section must parse as a TIFF on its own, cut out at the header's offset and length.
  EXPECT_TRUE(raf::raw_ifd(std::span(with).subspan(h->raw_data->offset, h->raw_data->length)));
}

// Works on hand-built bytes to reach the edges of the header, the record walk and the CFA
// fallback.
TEST(RafDecoder, HeaderAndRecords) {
  // One byte short of the minimum, so even a correct signature is not enough.
  std::vector<std::uint8_t> b(107, 0);
  std::memcpy(b.data(), "FUJIFILMCCD-RAW", 15);
  EXPECT_FALSE(raf::header(b));
  EXPECT_EQ(error_of(b), "not a recognised raw file");
  // At 108 bytes the header is accepted, but its offsets are all zero, so the error moves on to
  // the absent raw section.
  b.resize(108, 0);
  EXPECT_EQ(error_of(b), "corrupt raw data: RAF without raw data");
  // Records: a count of 5 with three whole records gives three.
  std::vector<std::uint8_t> cfa = {0, 0, 0, 5};
  // Each record is tag 0x0110, size 2 and two data bytes, six bytes in total.
  for (int i = 0; i < 3; ++i) cfa.insert(cfa.end(), {0x01, 0x10, 0, 2, 7, 7});
  // This fourth record claims 9 bytes and has 1, which ends the walk before the declared count is
  // reached.
  cfa.insert(cfa.end(), {0x01, 0x11, 0, 9, 1});
  b.resize(200, 0);
  // Bytes 95 and 99 are the low bytes of the big-endian offset at 92 and length at 96.
  b[95] = 150;  // CFA header at 150
  b[99] = static_cast<std::uint8_t>(cfa.size());
  std::copy(cfa.begin(), cfa.end(), b.begin() + 150);
  EXPECT_EQ(raf::header(b)->records.size(), 3u);
  // The reversed X-Trans record, and records that fall back to RGGB.
  auto rec = files::raf::xtrans_record();
  EXPECT_EQ(raf::cfa({{0x131, rec}}), raw::Cfa::xtrans());
  std::vector<std::uint8_t> bad = rec;
  // Colour indices stop at 2, so a single 3 spoils the record.
  bad[0] = 3;
  // The valid second record must not rescue the bad first one.
  EXPECT_EQ(raf::cfa({{0x131, bad}, {0x131, rec}}), raw::Cfa::bayer_static("RGGB"));
  EXPECT_EQ(raf::cfa({{0x131, std::span(rec).first(35)}}), raw::Cfa::bayer_static("RGGB"));
}

// Starts from a good 6x6 file and breaks one thing per case. The full message is compared, so the
// cases also fix which check answers first.
TEST(RafDecoder, Refusals) {
  auto s = files::pattern(6, 6, 14, 1);
  Options o = plain(6, 6, 14, s);
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    const char* want;
    bool info = false;
  };
  // The 40000x30000 case keeps its tiny strip, so it shows that the image limit is tested before
  // the strip's size. The 60- and 62-byte strips are too small for 16-bit words and also below the
  // 66 bytes that 14-bit rows need.
  const Case cases[] = {
      {"bits 7", [](Options& x) { x.bits = 7; }, "corrupt raw data: RAF raw IFD: 6x6, 7 bits"},
      {"bits 17", [](Options& x) { x.bits = 17; }, "corrupt raw data: RAF raw IFD: 6x6, 17 bits"},
      {"too large", [](Options& x) { x.width = 40000, x.height = 30000; }, "limit exceeded: image too large"},
      {"mode 1", [](Options& x) { x.mode = 1; }, "unsupported raw variant: Fujifilm RAF compression mode 1"},
      {"mode 2 with a lossy stream", [](Options& x) { x.mode = 2, x.strip = {'I', 'S', 0, 0}; },
       "corrupt raw data: RAF container and stream compression modes disagree"},
      {"shifted X-Trans, compressed",
       [](Options& x) {
         // Rotating by one entry keeps a valid 6x6 record of colours 0 to 2 but moves its phase,
         // so only the comparison with the known X-Trans layout can refuse it.
         auto r = files::raf::xtrans_record();
         std::rotate(r.begin(), r.begin() + 1, r.end());
         x.records = {{0x131, r}};
         x.mode = 3;
       },
       "unsupported raw variant: Fujifilm compressed RAF with an unknown X-Trans layout"},
      {"short strip", [](Options& x) { x.strip.resize(60); },
       "unsupported raw variant: Fujifilm RAF packing (60 bytes for 6x6 14-bit)"},
      {"short strip, facts only", [](Options& x) { x.strip.resize(62); },
       "unsupported raw variant: Fujifilm RAF packing (62 bytes for 6x6 14-bit)", true},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one change from leaking into the next.
    Options x = o;
    c.change(x);
    EXPECT_EQ(error_of(files::raf::file(x), c.info), c.want) << c.name;
  }
  // A shifted X-Trans pattern in a plain file is taken as it is.
  auto r = files::raf::xtrans_record();
  // Plain unpacking doesn't depend on the mosaic, so the layout refused above for mode 3 is
  // accepted here.
  std::rotate(r.begin(), r.begin() + 1, r.end());
  o.records = {{0x131, r}};
  auto img = decoded(o);
  ASSERT_TRUE(img.cfa);
  EXPECT_EQ(img.cfa->width, 6u);
  EXPECT_NE(*img.cfa, raw::Cfa::xtrans());
  // Facts only: geometry checked, no samples.
  auto info = raf::decode(files::raf::file(plain(6, 6, 14, s)), true);
  ASSERT_TRUE(info);
  EXPECT_EQ(raw::sample_count(info->data), 0u);
}

// Here L is the range divided by 2s + 1 and rounded up: 16384 / 3 gives 5462 for step 1. L - 1 =
// 5461 needs 13 bits. In these rows E equals 4 * bits - b - 1, as in 56 - 13 - 1 = 42, and the
// start is L / 64 rounded down.
TEST(RafCompressed, StepConstants) {
  EXPECT_EQ(rafc::step_constants(0, 14), (rafc::StepConstants{16384, 14, 41, 256}));
  EXPECT_EQ(rafc::step_constants(0, 12), (rafc::StepConstants{4096, 12, 35, 64}));
  EXPECT_EQ(rafc::step_constants(1, 14), (rafc::StepConstants{5462, 13, 42, 85}));
}

// Round trip through the test compressor, first with the bare block and then with the same block
// inside a RAF file, so the container's mode and CFA handling are covered too.
TEST(RafCompressed, BlocksDecodeToTheMosaic) {
  struct Case {
    const char* name;
    std::size_t w, h;
    std::uint32_t bits;
    bool xtrans;
    // One step per group of six rows: 24 rows take four entries and 18 take three. An empty list
    // means a lossless block.
    std::vector<std::uint8_t> steps;
  };
  // Width 769 is one column more than a 768-column stripe, so the second stripe is a single column
  // wide.
  const Case cases[] = {
      {"Bayer, lossless", 40, 12, 14, false, {}},
      {"Bayer, quantiser steps changing every group", 40, 24, 14, false, {2, 0, 2, 0}},
      {"Bayer, constant steps, 12 bits", 40, 12, 12, false, {3, 3}},
      {"Bayer, 16 bits, two stripes", 769, 6, 16, false, {}},
      {"X-Trans, lossless", 36, 12, 14, true, {}},
      {"X-Trans, lossy", 36, 18, 14, true, {1, 4, 0}},
  };
  for (const Case& c : cases) {
    auto m = files::pattern(c.w, c.h, c.bits, 9);
    auto z = files::raf::compress(m, c.w, c.h, c.bits, c.xtrans, c.steps);
    ASSERT_TRUE(z) << c.name;
    // With all steps zero nothing is lost and the reconstruction must equal the input. Otherwise
    // the compressor's own reconstruction is the reference, since quantising changes the samples.
    if (c.steps.empty() || std::all_of(c.steps.begin(), c.steps.end(), [](auto q) { return q == 0; })) {
      EXPECT_EQ(z->decoded, m) << c.name;
    }
    auto got = rafc::decode(z->block, c.w, c.h, c.bits, c.xtrans, false);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, z->decoded) << c.name;
    // With info_only the block must still be accepted, yet no samples come back.
    EXPECT_TRUE(rafc::decode(z->block, c.w, c.h, c.bits, c.xtrans, true)->empty());

    // The same block inside a RAF file.
    Options o;
    o.width = c.w;
    o.height = c.h;
    o.bits = c.bits;
    // Mode 2 goes with a lossless stream and mode 3 with one that carries steps; decode() compares
    // this with the stream's flag byte.
    o.mode = c.steps.empty() ? 2 : 3;
    o.strip = z->block;
    // Without the record the CFA would fall back to RGGB, and the block would be decoded as Bayer.
    if (c.xtrans) o.records = {{0x131, files::raf::xtrans_record()}};
    auto img = raf::decode(files::raf::file(o), false);
    ASSERT_TRUE(img) << c.name << ": " << img.error().message();
    EXPECT_EQ(samples_of(*img), z->decoded) << c.name;
  }
}

// Damages one valid 40x12 block in different places. The order of the fields matters, because an
// early check would otherwise hide a later one.
TEST(RafCompressed, HeaderAndStripeTableChecks) {
  auto m = files::pattern(40, 12, 14, 2);
  const auto block = files::raf::compress(m, 40, 12, 14, false, {1, 1})->block;
  // The defaults describe the undamaged block, so each call states just the argument that
  // disagrees.
  auto err = [&](std::vector<std::uint8_t> b, std::uint32_t bits = 14, bool xtrans = false, std::size_t w = 40,
                 std::size_t h = 12, bool info = false) {
    auto r = rafc::decode(b, w, h, bits, xtrans, info);
    return r ? std::string("ok") : r.error().message();
  };
  // Patches a copy, which leaves the shared block intact for the checks that follow.
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = block;
    b[at] = v;
    return b;
  };
  const std::string p = "corrupt raw data: Fujifilm compressed RAF: ";
  // The header is 16 bytes, so 15 is the longest input that must be refused as truncated, here
  // even in info-only mode.
  EXPECT_EQ(err(std::vector<std::uint8_t>(block.begin(), block.begin() + 15), 14, false, 40, 12, true),
            p + "truncated header");
  EXPECT_EQ(err(with(0, 'X')), p + "missing compression signature");
  EXPECT_EQ(err(with(2, 2)), p + "invalid compression flag");
  EXPECT_EQ(err(block, 14, true), p + "compression sensor type disagrees with CFA");
  EXPECT_EQ(err(block, 13), "unsupported raw variant: Fujifilm compressed RAF at 13 bits");
  // Unlike 13, 12 bits is a supported depth, so this reaches the comparison with the 14 stored in
  // the block.
  EXPECT_EQ(err(block, 12), p + "inconsistent compression dimensions");
  EXPECT_EQ(err(with(12, 1)), p + "inconsistent compression dimensions");
  EXPECT_EQ(err(block, 14, false, 40, 18), p + "inconsistent compression dimensions");
  // The quantiser tables: 2 line groups take 16 bytes; the stripe data
  // starts after them.
  EXPECT_EQ(err(std::vector<std::uint8_t>(block.begin(), block.begin() + 40)), p + "truncated quantizer tables");
  auto zero = block;
  // Bytes 16 to 19 hold the only stripe's size; an empty stripe is refused like one that overruns
  // the block.
  zero[16] = zero[17] = zero[18] = zero[19] = 0;
  EXPECT_EQ(err(zero), p + "stripe outside file");
  EXPECT_EQ(err(std::vector<std::uint8_t>(block.begin(), block.end() - 1)), p + "stripe outside file");
  // Stripe sizes are checked against the block even when nothing is to be decoded.
  EXPECT_EQ(err(std::vector<std::uint8_t>(block.begin(), block.end() - 1), 14, false, 40, 12, true),
            p + "stripe outside file");
  auto big = block;
  // The patched fields agree with each other, so that only the size limit can object: height
  // 0xFFFC = 65532, width 0xFEFF = 65279, rounded width 0xFF00 = 65280 = 85 * 768, and 0x2AAA =
  // 10922 line groups of six rows.
  big[5] = 0xFF, big[6] = 0xFC, big[7] = 0xFF, big[8] = 0x00, big[9] = 0xFE, big[10] = 0xFF, big[13] = 85;
  big[14] = 0x2A, big[15] = 0xAA;
  EXPECT_EQ(err(big, 14, false, 65279, 65532, true), "limit exceeded: image too large");
  // A truncated stream: the stripe's last bytes cut away and its size with it.
  auto cut = block;
  const std::uint32_t size = static_cast<std::uint32_t>(cut[16] << 24 | cut[17] << 16 | cut[18] << 8 | cut[19]);
  cut.resize(cut.size() - size / 2);
  // What remains after size / 2 bytes are cut. Writing it back lets the stripe table pass, so the
  // failure has to come from the entropy decoder.
  const std::uint32_t half = size - size / 2;
  cut[16] = static_cast<std::uint8_t>(half >> 24), cut[17] = static_cast<std::uint8_t>(half >> 16);
  cut[18] = static_cast<std::uint8_t>(half >> 8), cut[19] = static_cast<std::uint8_t>(half);
  EXPECT_EQ(err(cut), p + "truncated entropy stream");
}

// Feeds hand-written bits to the entropy decoder to test the two limits of an escape code: the
// length of the zero run and the largest value.
TEST(RafCompressed, EscapesAndRanges) {
  // One Bayer stripe, lossless 12 bits (E = 35, b = 12, first k = 6): a
  // zero run of 36 fails even when the data ends right after it; 35 zeros
  // then a 1 is an escape whose value may reach L.
  auto block = [](std::vector<std::uint8_t> data) {
    // Big-endian header of a lossless 12-bit block: height 6, rounded width 768, width 8, stripe
    // width 768, one stripe, one line group. The stripe's size follows as four bytes.
    std::vector<std::uint8_t> b = {'I', 'S', 1, 0, 12, 0, 6, 0x03, 0x00, 0, 8, 0x03, 0x00, 1, 0, 1};
    b.push_back(0), b.push_back(0), b.push_back(static_cast<std::uint8_t>(data.size() >> 8)),
        b.push_back(static_cast<std::uint8_t>(data.size()));
    // The stripe table is padded to a 16-byte boundary, so the data starts at 32.
    b.resize(32, 0);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  auto err = [](const std::vector<std::uint8_t>& b) {
    auto r = rafc::decode(b, 8, 6, 12, false, false);
    return r ? std::string("ok") : r.error().message();
  };
  // Forty zero bits pass the limit of 35, so the escape error must win over the truncation error.
  EXPECT_EQ(err(block({0, 0, 0, 0, 0})), "corrupt raw data: Fujifilm compressed RAF: invalid residual escape");
  // 35 zeros, a 1 and 12 bits of 4095: code 4096 = L, accepted; the stream
  // then ends.
  std::vector<std::uint8_t> esc(7, 0);
  // bits 35 zeros | 1 | 111111111111
  auto set = [&](std::size_t bit) { esc[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8)); };
  set(35);
  for (std::size_t i = 36; i < 48; ++i) set(i);
  // Reaching the end of the stream shows that the escape itself was accepted; a refused value
  // would give the escape error.
  EXPECT_EQ(err(block(esc)), "corrupt raw data: Fujifilm compressed RAF: truncated entropy stream");
}

// Checks interpolation on a small table first, then read() with one good table and variants that
// each break a single rule.
TEST(RafLens, TablesAndLookups) {
  raw::vendor::raf_lens::Table t{{0.2, 0.6, 1.0}, {2, 4, 8}};
  // Half way from the origin's 0 to the first knot's 2.
  EXPECT_DOUBLE_EQ(t.at(true, 0.1, 0), 1);
  EXPECT_DOUBLE_EQ(t.at(true, 0.2, 0), 2);
  EXPECT_DOUBLE_EQ(t.at(true, 0.4, 0), 3);
  EXPECT_DOUBLE_EQ(t.at(true, 1.5, 0), 8);
  // NaN satisfies no comparison, so the lookup ends at the last value.
  EXPECT_DOUBLE_EQ(t.at(true, std::nan(""), 0), 8);

  const double half = std::hypot(600, 400) / 2;
  // The leading number is chosen to make scale 1 match the half diagonal exactly, so the scale
  // argument is the relative error that read() sees.
  auto table = [&](std::vector<double> knots, std::vector<double> values, double scale = 1) {
    std::vector<double> q = {half / static_cast<double>(knots.size()) * scale};
    q.insert(q.end(), knots.begin(), knots.end());
    q.insert(q.end(), values.begin(), values.end());
    return q;
  };
  // Goes through real TIFF bytes, so the entry is read the way a file's would be.
  auto read = [&](std::vector<double> q) {
    tiff::writer::IfdBuilder b;
    b.set(0xF00B, tiff::Value::doubles(std::move(q)));
    auto bytes = files::write_tiff(tiff::ByteOrder::Little, 42, {b});
    return raw::vendor::raf_lens::read(tiff::Tiff::parse(bytes)->ifds[0], 0xF00B, half);
  };
  EXPECT_TRUE(read(table({0, 0.5, 1}, {0, 0, 1})));
  EXPECT_FALSE(read(table({0, 0.5}, {0, 0})));                 // n = 5
  EXPECT_FALSE(read(table({0, 0.5, 1}, {0, 0, 1}, 1.006)));    // scale off by 0.6 %
  EXPECT_FALSE(read(table({0, 0.5, 0.5}, {0, 0, 1})));         // knots not increasing
  EXPECT_FALSE(read(table({0, 0.2, 0.4}, {0, 0, 1})));         // last knot below 0.5
  auto even = table({0, 0.5, 1}, {0, 0, 1});
  // An eighth number makes the length even, so it can't be split into one scale and two equal
  // lists.
  even.push_back(0);
  EXPECT_FALSE(read(even));
  auto infinite = table({0, 0.5, 1}, {0, 0, 1});
  // Index 5 is the second value, after the scale and three knots.
  infinite[5] = INFINITY;
  EXPECT_FALSE(read(infinite));
}

// Runs the whole path from tables to opcodes, for a listed camera and for inputs that must yield
// fewer opcodes or none.
TEST(RafLens, CorrectionsForListedCameras) {
  const double half = std::hypot(600, 400) / 2;
  // Five evenly spaced knots from 0 to 1, so each table has 11 numbers and a scale of half / 5.
  auto q = [&](std::vector<double> v) {
    std::vector<double> out = {half / 5};
    for (double k : {0.0, 0.25, 0.5, 0.75, 1.0}) out.push_back(k);
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  auto ifd = [&](std::optional<std::vector<double>> d, std::optional<std::vector<double>> v) {
    tiff::writer::IfdBuilder b;
    b.set(0x100, tiff::Value::longs({1}));
    if (d) b.set(0xF00B, tiff::Value::doubles(q(*d)));
    if (v) b.set(0xF010, tiff::Value::doubles(q(*v)));
    return tiff::Tiff::parse(files::write_tiff(tiff::ByteOrder::Little, 42, {b}))->ifds[0];
  };
  const raw::Rect crop{0, 0, 600, 400};
  auto barrel = ifd(std::vector<double>{0, -0.3, -1.2, -2.7, -4.8}, std::vector<double>{100, 98, 92, 83, 70});
  // The trailing space is trimmed before the lookup, so the name still matches.
  auto ops = raw::vendor::raf_lens::corrections("X-T3 ", barrel, crop);
  ASSERT_EQ(ops.size(), 2u);
  const auto& warp = std::get<raw::opcodes::WarpRectilinear>(ops[0]);
  EXPECT_GT(warp.planes[0][0], 1.0);  // barrel: the zoom factor is above 1
  EXPECT_EQ(warp.cx, 0.5);
  const auto& vig = std::get<raw::opcodes::FixVignetteRadial>(ops[1]);
  EXPECT_GT(vig.k[0] + vig.k[1] + vig.k[2] + vig.k[3] + vig.k[4], 0.3);  // about 100 / 70 - 1 at the corner
  // A longer name that merely begins with a listed one must not match, nor may another letter
  // case.
  EXPECT_TRUE(raw::vendor::raf_lens::corrections("X-T3s", barrel, crop).empty());
  EXPECT_TRUE(raw::vendor::raf_lens::corrections("x-t3", barrel, crop).empty());
  EXPECT_TRUE(raw::vendor::raf_lens::corrections("X-T3", barrel, {0, 0, 1, 400}).empty());
  // All-zero distortion, a value over 30, a flat vignette: nothing.
  EXPECT_TRUE(raw::vendor::raf_lens::corrections("X-T3", ifd(std::vector<double>{0, 0, 0, 0, 0},
                                                             std::vector<double>{100, 100, 100, 100, 100}), crop)
                  .empty());
  // A distortion too strong to fill the frame leaves the vignetting opcode.
  auto strong = raw::vendor::raf_lens::corrections(
      "X-T3", ifd(std::vector<double>{0, 0, 0, 0, 31}, std::vector<double>{100, 98, 92, 83, 70}), crop);
  ASSERT_EQ(strong.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<raw::opcodes::FixVignetteRadial>(strong[0]));
}

// The targets lie exactly on 2t - 0.5t^3, so the fit should recover both coefficients almost to
// rounding.
TEST(RafLens, MinimaxFit) {
  using raw::vendor::raf_lens::Sample;
  std::vector<Sample> samples;
  for (int i = 0; i <= 100; ++i) {
    const double t = i / 100.0;
    samples.push_back(Sample{{t, t * t * t}, 2 * t - 0.5 * t * t * t});
  }
  auto fit = raw::vendor::raf_lens::minimax(samples);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->x[0], 2, 1e-9);
  EXPECT_NEAR(fit->x[1], -0.5, 1e-9);
  // A column of zeros gives a zero pivot in the normal equations, and the solver must report that
  // instead of dividing by it.
  for (auto& s : samples) s.basis[1] = 0;  // a zero column
  EXPECT_FALSE(raw::vendor::raf_lens::minimax(samples));
}

}  // namespace raf_test
