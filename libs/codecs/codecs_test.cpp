/*
 * Exercises the codec entry points and the bounds placed on them: format dispatch, error texts,
 * the guard, size and memory limits, cancelling and processor time. Most inputs are encoded in
 * memory by the tests; two tests also read a corpus of real files where it is present, and one of
 * them takes exiftool's report as the reference. Some tests set the memory budget, which outlives
 * the call that sets it, so they put it back to 0 before they go on.
 */
#include "codecs/codecs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/decode_bound.hpp"
#include "base/ledger.hpp"
#include "base/panic.hpp"
#include "base/testing.hpp"
#include "codecs/convert.hpp"
#include "codecs/encode.hpp"
#include "codecs/icc.hpp"
#include "codecs/internal/guard.hpp"
#include "codecs/limits.hpp"
#include "codecs/testing.hpp"
#include "raster/resample.hpp"

namespace {

using codecs::testing::bytes;
using Format = codecs::sniff::Format;

TEST(Entry, UnrecognisedAndRefused) {
  // Three bytes are one short of what entry_format needs before it sends a damaged JPEG to the
  // JPEG decoder.
  EXPECT_EQ(codecs::decode(bytes("\xFF\xD8\xFF"), {}).error().message(), "unrecognised image format");
  EXPECT_EQ(codecs::read_header(bytes("ABCD")).error(), codecs::Error::unrecognised());

  tiff::writer::IfdBuilder raw;
  // This one entry is enough for the sniffer to class the file as RawTiffLike and not as an
  // ordinary TIFF.
  raw.set(262, tiff::Value::shorts({32803}));
  const auto raw_file = codecs::testing::tiff_file({raw}, true);
  EXPECT_EQ(codecs::decode(raw_file, {}).error().message(),
            "RawTiffLike decoding is not supported: camera raw: decode with ombrevalis-raw");

  // The literal is split after \x18 because a hex escape takes every hex digit that follows, and
  // the f of ftyp is one. The length is given since the text holds zero bytes, at which a plain C
  // string would end.
  std::string avif("\0\0\0\x18" "ftypavif\0\0\0\0mif1avif", 24);
  const auto a = codecs::decode(bytes(avif), {});
  EXPECT_EQ(a.error().kind(), codecs::Error::Kind::Malformed);
  EXPECT_EQ(a.error().format(), Format::Avif);
  // Decoding and header reading go through different functions of the AVIF reader, yet must report
  // the same error.
  EXPECT_EQ(codecs::read_header(bytes(avif)).error(), a.error());
}

// The dispatch uses the Format value as an index into this table, so a row out of place would send
// files to the wrong reader. A header function may be null, a decoder may not.
TEST(Entry, RegistryHasOneRowPerFormatInOrder) {
  const auto rows = codecs::readers();
  ASSERT_EQ(rows.size(), 12u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].format), i);
    EXPECT_NE(rows[i].decode, nullptr);
  }
}

// Both ways a reader can fail abruptly, a panic and a C++ exception, must become a malformed-data
// error made of the format's name and the text passed in. A result without a fault passes through
// unchanged.
TEST(Entry, GuardTurnsFaultsIntoErrors) {
  auto panics = [] () -> std::expected<int, codecs::Error> { base::panic("index out of range"); };
  auto e = codecs::internal::guarded(Format::Png, "decoder panicked", panics);
  EXPECT_EQ(e.error().message(), "malformed Png data: decoder panicked");
  auto throws = [] () -> std::expected<int, codecs::Error> { throw std::bad_alloc(); };
  EXPECT_EQ(codecs::internal::guarded(Format::Png, "header reader panicked", throws).error().message(),
            "malformed Png data: header reader panicked");
  auto fine = [] () -> std::expected<int, codecs::Error> { return 3; };
  EXPECT_EQ(*codecs::internal::guarded(Format::Png, "decoder panicked", fine), 3);
}

// The default limit lies at 32768 x 32768 = 1073741824 pixels, which is still accepted; one more
// row is refused. A zero side counts as malformed, not as too large.
TEST(Entry, SizeCheck) {
  const codecs::DecodeOptions o;
  EXPECT_TRUE(codecs::convert::check_size(Format::Png, 32768, 32768, o));
  EXPECT_EQ(codecs::convert::check_size(Format::Png, 32768, 32769, o).error(), codecs::Error::too_large(32768, 32769));
  EXPECT_EQ(codecs::convert::check_size(Format::Png, 0, 10, o).error().message(), "malformed Png data: zero dimension");
  // The product would be 2 to the power 80, which wraps to 0 in 64 bits; a check on the wrapped
  // product would let this size through.
  EXPECT_EQ(codecs::convert::check_size(Format::Png, 1ull << 40, 1ull << 40, o).error().kind(),
            codecs::Error::Kind::TooLarge);
}

// The same JPEG is refused under a budget of 1 MiB, accepted there when a small box lets it decode
// at reduced scale, and accepted whole once the budget is lifted.
TEST(Entry, MemoryBudgetRefusesBeforeAllocating) {
  codecs::limits::set_memory_budget(1 << 20);
  const auto file = codecs::testing::jpeg(std::vector<std::uint8_t>(400 * 400, 9), 400, 400, 1);
  EXPECT_EQ(codecs::decode(file, {}).error().message(), "image too large: 400\u00d7400");
  codecs::DecodeOptions small;
  // 400 / 8 = 50, so the reduced decode just fills the box.
  small.max_size = std::pair{50u, 50u};  // decoded at 1/8: fits
  EXPECT_TRUE(codecs::decode(file, small));
  // 0 removes the limit; the budget would otherwise still hold for the tests that run after this
  // one in the process.
  codecs::limits::set_memory_budget(0);
  EXPECT_TRUE(codecs::decode(file, {}));
}

// Fixes the exact wording for each kind of error, since other tests compare whole messages. The
// sign between the sizes is the multiplication sign U+00D7, not the letter x.
TEST(Errors, DisplayTexts) {
  EXPECT_EQ(codecs::Error::unsupported(Format::WebP, "x").message(), "WebP decoding is not supported: x");
  EXPECT_EQ(codecs::Error::malformed(Format::RawOther, "y").message(), "malformed RawOther data: y");
  EXPECT_EQ(codecs::Error::encode("z").message(), "encode error: z");
  EXPECT_EQ(codecs::Error::too_large(3, 4).message(), "image too large: 3\u00d74");
}

}  // namespace

namespace {

// Every ordinary file of the corpus decodes, or fails with the reader's
// own text where it is damaged or of a kind the readers refuse; sizes,
// orientation and header reads agree with exiftool.
TEST(Corpus, OrdinaryFormatsAgreeWithExiftool) {
  if (codecs::testing::corpus_files("png").empty()) GTEST_SKIP() << "no corpus";
  if (!base::testing::has_tool("exiftool")) GTEST_SKIP() << "no exiftool";
  // Keyed by file name. A file listed here has to fail, and with exactly this text; if a reader
  // starts to accept it, the test fails until the entry is removed.
  const std::map<std::string, std::string> failures{
      // Test files whose chunk checksums are all wrong.
      {"nom-exif-exif-both.png", "malformed Png data: IHDR: CRC error"},
      {"nom-exif-exif-legacy-app1.png", "malformed Png data: IHDR: CRC error"},
      {"nom-exif-exif-legacy.png", "malformed Png data: IHDR: CRC error"},
      {"nom-exif-exif.png", "malformed Png data: IHDR: CRC error"},
      {"nom-exif-text-only.png", "malformed Png data: IHDR: CRC error"},
      {"libvips-ojpeg-strip.tif", "Tiff decoding is not supported: uncompressed YCbCr TIFF"},
      {"libvips-subsampled.tif", "Tiff decoding is not supported: uncompressed YCbCr TIFF"},
      {"pillow-hopper.Lab.tif", "Tiff decoding is not supported: CIE L*a*b* TIFF"},
      {"kimg-laba_8bit.psd", "Psd decoding is not supported: Lab PSD"},
  };
  // exiftool lists this file's orientation only in its verbose output (it
  // warns about the EXIF chunk's prefix).
  const std::map<std::string, std::string> orientation{{"pillow-hopper_orientation_6.webp", "6"}};
  std::size_t decoded = 0;
  for (std::string folder : {"png", "tiff", "webp", "psd"}) {
    const auto rows = codecs::testing::exiftool_rows(folder);
    for (const auto& path : codecs::testing::corpus_files(folder)) {
      const std::string name = path.filename().string();
      SCOPED_TRACE(name);
      const auto data = codecs::testing::read(path);
      codecs::DecodeOptions o;
      // Keeps the decoded pictures small. The comparison with exiftool uses source_width and
      // source_height, which give the file's full size whatever the box.
      o.max_size = std::pair{256u, 256u};
      auto d = codecs::decode(data, o);
      if (auto f = failures.find(name); f != failures.end()) {
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), f->second);
        continue;
      }
      ASSERT_TRUE(d) << d.error().message();
      ++decoded;
      // Checked before at(), which throws for a file exiftool did not list.
      ASSERT_TRUE(rows.count(name));
      const auto& row = rows.at(name);
      EXPECT_EQ(std::to_string(d->source_width), row.width);
      EXPECT_EQ(std::to_string(d->source_height), row.height);
      // A name in the orientation map wins over exiftool's row; otherwise a dash, meaning no
      // orientation was listed, counts as 1.
      const std::string want = orientation.count(name) ? orientation.at(name) : (row.orientation == "-" ? "1" : row.orientation);
      EXPECT_EQ(std::to_string(d->orientation), want);
      auto h = codecs::read_header(data);
      ASSERT_TRUE(h) << h.error().message();
      EXPECT_EQ(h->width, d->source_width);
      EXPECT_EQ(h->height, d->source_height);
      EXPECT_EQ(h->orientation, d->orientation);
    }
  }
  // Without this, a corpus with hardly any files in it would pass with next to nothing checked.
  EXPECT_GT(decoded, 50u);
  // AVIF header reads (no picture decoded) give the decoded size.
  for (const auto& path : codecs::testing::corpus_files("avif")) {
    SCOPED_TRACE(path.filename().string());
    const auto data = codecs::testing::read(path);
    codecs::DecodeOptions o;
    o.max_size = std::pair{256u, 256u};
    const auto d = codecs::decode(data, o);
    const auto h = codecs::read_header(data);
    // The header has to be readable for every AVIF file, including those whose decode fails.
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->format, Format::Avif);
    if (!d) continue;  // refused pictures: the corpus test
    EXPECT_EQ(h->width, d->source_width);
    EXPECT_EQ(h->height, d->source_height);
    EXPECT_EQ(h->orientation, d->orientation);
  }
}

}  // namespace

namespace {

// fitted: the decode of the whole picture reduced as a decode into the box
// reduces it.
std::optional<raster::Image<raster::Rgb>> fitted(const codecs::Decoded& whole, std::uint32_t box) {
  // The larger of the two ratios decides the kernel: 1500 x 1000 into 256 gives about 5.86 and the
  // box filter, while 400 x 300 gives about 1.56 and Mitchell. The test compares pixels exactly,
  // so this choice has to match the one made when decoding into a box.
  const double r = std::max(static_cast<double>(whole.pixels.width) / box, static_cast<double>(whole.pixels.height) / box);
  const auto kernel = r < 2.0 ? raster::resample::Kernel::Mitchell : raster::resample::Kernel::Box;
  auto f = raster::resample::fit(whole.pixels, box, box, kernel);
  if (!f) return std::nullopt;
  return std::move(*f);
}

// A picture decoded into a size box it is reduced to is read row by row
// (or a strip, a row of tiles, at a time), never held whole: with a memory
// budget the whole picture does not fit, it decodes into the box, to the
// very pixels of the whole decode reduced.
TEST(Decode, APictureReducedToTheBoxIsReadRowByRow) {
  constexpr std::uint32_t w = 1500, h = 1000;
  std::vector<std::uint16_t> s16(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (std::uint32_t c = 0; c < 3; ++c) {
        // The value stays within 0.05 and 0.95, so no sample clips. The frequencies depend on the
        // channel, so swapped channels would show up as differing pixels.
        const double v = 0.5 + 0.45 * std::sin(0.013 * x * (c + 1) + 0.021 * y) * std::cos(0.007 * y * (3 - c));
        s16[(std::size_t{y} * w + x) * 3 + c] = static_cast<std::uint16_t>(std::lround(v * 65535.0));
      }
    }
  }
  std::vector<std::uint8_t> s8(s16.size());
  // Keeps the high byte, so the 8-bit files show the same picture as the 16-bit ones.
  for (std::size_t i = 0; i < s16.size(); ++i) s8[i] = static_cast<std::uint8_t>(s16[i] >> 8);
  std::vector<std::uint16_t> g16(std::size_t{w} * h);
  // The grey picture is the green channel, at offset 1 of each RGB triple.
  for (std::size_t i = 0; i < g16.size(); ++i) g16[i] = s16[3 * i + 1];
  std::vector<std::uint8_t> g8(g16.size());
  for (std::size_t i = 0; i < g8.size(); ++i) g8[i] = static_cast<std::uint8_t>(g16[i] >> 8);
  // The samples are passed as spans over the vectors above, so those vectors have to stay alive
  // and unresized until the files are encoded.
  auto image = [&](codecs::encode::Samples samples, std::uint8_t channels) {
    codecs::encode::EncodeImage e;
    e.samples = samples;
    e.width = w;
    e.height = h;
    e.channels = channels;
    return e;
  };
  const auto rgb16 = image(std::span<const std::uint16_t>(s16), 3);
  const auto rgb8 = image(std::span<const std::uint8_t>(s8), 3);
  const auto gray16 = image(std::span<const std::uint16_t>(g16), 1);
  const auto gray8 = image(std::span<const std::uint8_t>(g8), 1);
  // A profile and an EXIF orientation: the orientation is read from the
  // EXIF after the rows, whatever colour path the profile takes.
  const std::vector<std::uint8_t> adobe = codecs::icc::write_named(codecs::space::NamedSpace::AdobeRgb);
  const std::vector<std::uint8_t> exif = codecs::testing::exif_block(6);
  codecs::encode::EncodeMeta tagged;
  tagged.icc = std::span<const std::uint8_t>(adobe);
  tagged.exif = std::span<const std::uint8_t>(exif);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> file;
    // Stays 1 for the cases that leave it out; the two cases tagged with EXIF set 6.
    std::uint16_t orientation = 1;  // of the whole decode
  };
  std::vector<Case> cases{
      {"16-bit RGB PNG", *codecs::encode::encode_png(rgb16, {})},
      {"8-bit RGB PNG", *codecs::encode::encode_png(rgb8, {})},
      {"16-bit grey PNG", *codecs::encode::encode_png(gray16, {})},
      {"16-bit RGB TIFF", *codecs::encode::encode_tiff(rgb16, codecs::encode::TiffCompression::Deflate, {})},
      {"8-bit RGB TIFF", *codecs::encode::encode_tiff(rgb8, codecs::encode::TiffCompression::Lzw, {})},
      {"16-bit grey TIFF", *codecs::encode::encode_tiff(gray16, codecs::encode::TiffCompression::None, {})},
      {"16-bit RGB PNG, a profile, EXIF orientation", *codecs::encode::encode_png(rgb16, tagged), 6},
      {"8-bit grey PNG, a profile, EXIF orientation", *codecs::encode::encode_png(gray8, tagged), 6},
  };
  // Real files too, where the corpus is at hand.
  for (std::string folder : {"png", "tiff"}) {
    // A null name marks a corpus file, which the loop below treats more leniently than the files
    // built here.
    for (const auto& path : codecs::testing::corpus_files(folder)) cases.push_back({nullptr, codecs::testing::read(path)});
  }
  std::size_t compared = 0;
  for (const Case& c : cases) {
    const std::string what = c.what ? c.what : "a corpus file";
    // No box and no memory budget: this decode is the reference for the reduced one.
    auto whole = codecs::decode(c.file, {});
    // A corpus file that does not decode or has alpha is passed over; a file built here that fails
    // to decode fails the test.
    if (!c.what && (!whole || whole->has_alpha)) continue;
    ASSERT_TRUE(whole) << what << ": " << whole.error().message();
    if (c.what) {
      EXPECT_EQ(whole->orientation, c.orientation) << what;
    }
    constexpr std::uint32_t box = 256;
    // A picture that already fits the box is not reduced, so there is nothing to compare.
    if (whole->pixels.width <= box && whole->pixels.height <= box) continue;
    const auto want = fitted(*whole, box);
    ASSERT_TRUE(want) << what;
    codecs::DecodeOptions o;
    o.max_size = std::pair{box, box};
    // The whole decode's picture is kept for the comparison only: its
    // reservation goes (one thread's work never holds more than the budget).
    whole->hold.reset();
    if (c.what) {
      // The whole picture's buffers do not fit this budget; a row does.
      codecs::limits::set_memory_budget(std::uint64_t{w} * h * 6);
      // The budget is 1500 x 1000 x 6 = 9000000 bytes. The whole decode has to fail under it;
      // otherwise the success of the reduced decode below would not show that it needs less
      // memory.
      EXPECT_FALSE(codecs::decode(c.file, {})) << what;
    }
    auto reduced = codecs::decode(c.file, o);
    // Lifted before the assertion, because a failing ASSERT leaves the test at once and would
    // leave the budget set.
    codecs::limits::set_memory_budget(0);
    ASSERT_TRUE(reduced) << what << ": " << reduced.error().message();
    // Exact equality, with no tolerance: reading by rows must not change a single sample.
    EXPECT_EQ(reduced->pixels, *want) << what;
    EXPECT_EQ(reduced->source_width, whole->source_width) << what;
    EXPECT_EQ(reduced->orientation, whole->orientation) << what;
    EXPECT_EQ(reduced->bit_depth, whole->bit_depth) << what;
    EXPECT_EQ(reduced->gray, whole->gray) << what;
    EXPECT_EQ(reduced->space.to_xyz_d50, whole->space.to_xyz_d50) << what;
    ++compared;
  }
  // The eight files built above are all larger than the box, so this holds without a corpus too.
  EXPECT_GE(compared, 6u);
}

}  // namespace

namespace {

// bmp24: a bottom-up 24-bit BMP of the samples (RGB, rows of `width`).
std::vector<std::uint8_t> bmp24(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height) {
  // Rows of a BMP are padded to a multiple of 4 bytes: a width of 5 takes 15 bytes and gets a
  // stride of 16.
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  // 54 bytes of headers come before the pixels. Filling with zeros also settles the row padding
  // and the header fields not written below.
  std::vector<std::uint8_t> out(54 + std::size_t{stride} * height, 0);
  const auto le = [&](std::size_t at, std::uint32_t v, int bytes) {
    // Writes the lowest byte first, as the format requires: 54 in four bytes becomes 54, 0, 0, 0.
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  out[0] = 'B', out[1] = 'M';
  le(2, static_cast<std::uint32_t>(out.size()), 4);
  le(10, 54, 4);
  le(14, 40, 4);
  le(18, width, 4);
  // A positive height says that the rows are stored from the bottom up, which the loop below
  // follows.
  le(22, height, 4);
  le(26, 1, 2);
  le(28, 24, 2);
  // Row y lands at height - 1 - y, so the top row is written last, and 2 - c turns RGB into the
  // blue, green, red order of the file.
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        out[54 + std::size_t{height - 1 - y} * stride + x * 3 + (2 - c)] = rgb[(std::size_t{y} * width + x) * 3 + c];
  return out;
}

// Every reader's decode is bounded: with its work cancelled it stops and
// says so, and once it has spent the processor time it is allowed (here
// none) it is refused, saying why; the same file otherwise reads.
TEST(Decode, EveryReaderStopsAtItsCancelAndItsProcessorTime) {
  constexpr std::uint32_t kSide = 384;
  std::vector<std::uint8_t> noise(std::size_t{kSide} * kSide * 3);
  std::uint32_t seed = 7;
  // Pseudo-random bytes from a fixed seed, the same on each run; the unsigned product wraps by
  // definition. The first step gives 3429651764, whose bits 16 to 23 make the byte 108. Noise
  // compresses badly, so the decoders have real work to do.
  for (auto& v : noise) v = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  const codecs::encode::EncodeImage image{std::span<const std::uint8_t>(noise), kSide, kSide, 3};
  // Records a failed encode and returns an empty file, so the message appears before the row fails
  // to decode below.
  const auto must = [](auto file) {
    EXPECT_TRUE(file) << file.error().message();
    return file ? std::move(*file) : std::vector<std::uint8_t>{};
  };
  codecs::testing::JxlSpec jxl;
  jxl.width = jxl.height = kSide;
  struct Row {
    const char* name;
    std::vector<std::uint8_t> file;
  };
  std::vector<Row> rows{
      {"jpeg", codecs::testing::jpeg(noise, kSide, kSide, 3)},
      {"png", must(codecs::encode::encode_png(image, {}))},
      {"tiff", must(codecs::encode::encode_tiff(image, codecs::encode::TiffCompression::Deflate, {}))},
      {"psd", must(codecs::encode::encode_psd(image, {}))},
      {"webp", must(codecs::encode::encode_webp_lossless(image, {}))},
      {"bmp", bmp24(noise, kSide, kSide)},
      {"jxl", codecs::testing::jxl(jxl)},
  };
  // The AVIF row is added only if encoding succeeds; otherwise the test runs without it.
  if (auto avif = codecs::encode::encode_avif(image, 60, 10, {})) rows.push_back({"avif", std::move(*avif)});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Comes first, so that the failures below can be put down to the cancel and the allowance and
    // not to a bad file.
    ASSERT_TRUE(codecs::decode(row.file, codecs::DecodeOptions{})) << "the file itself reads";
    // The flag is set before the decode starts, so the outcome does not depend on timing between
    // threads.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    {
      // The block ends the scope before the next check; a cancel still in force there could give
      // Cancelled where Refused is expected.
      const base::ledger::CancelScope scope(cancel);
      auto r = codecs::decode(row.file, codecs::DecodeOptions{});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), codecs::Error::Kind::Cancelled) << r.error().message();
    }
    {
      // The allowance holds for this block alone, so the next row's first decode runs without it.
      const base::decode_bound::ScopedAllowance none(1);
      auto r = codecs::decode(row.file, codecs::DecodeOptions{});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), codecs::Error::Kind::Refused) << r.error().message();
      EXPECT_TRUE(r.error().message().ends_with("decoding it took more than 1 s of a processor")) << r.error().message();
    }
  }
}

}  // namespace
