#include "codecs/codecs.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/panic.hpp"
#include "base/testing.hpp"
#include "codecs/convert.hpp"
#include "codecs/internal/guard.hpp"
#include "codecs/limits.hpp"
#include "codecs/testing.hpp"

namespace {

using codecs::testing::bytes;
using Format = codecs::sniff::Format;

TEST(Entry, UnrecognisedAndRefused) {
  EXPECT_EQ(codecs::decode(bytes("\xFF\xD8\xFF"), {}).error().message(), "unrecognised image format");
  EXPECT_EQ(codecs::read_header(bytes("ABCD")).error(), codecs::Error::unrecognised());

  tiff::writer::IfdBuilder raw;
  raw.set(262, tiff::Value::shorts({32803}));
  const auto raw_file = codecs::testing::tiff_file({raw}, true);
  EXPECT_EQ(codecs::decode(raw_file, {}).error().message(),
            "RawTiffLike decoding is not supported: camera raw: decode with ombrevalis-raw");

  std::string avif("\0\0\0\x18" "ftypavif\0\0\0\0mif1avif", 24);
  const auto a = codecs::decode(bytes(avif), {});
  EXPECT_EQ(a.error().kind(), codecs::Error::Kind::Malformed);
  EXPECT_EQ(a.error().format(), Format::Avif);
  EXPECT_EQ(codecs::read_header(bytes(avif)).error(), a.error());
}

TEST(Entry, RegistryHasOneRowPerFormatInOrder) {
  const auto rows = codecs::readers();
  ASSERT_EQ(rows.size(), 12u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(rows[i].format), i);
    EXPECT_NE(rows[i].decode, nullptr);
  }
}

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

TEST(Entry, SizeCheck) {
  const codecs::DecodeOptions o;
  EXPECT_TRUE(codecs::convert::check_size(Format::Png, 32768, 32768, o));
  EXPECT_EQ(codecs::convert::check_size(Format::Png, 32768, 32769, o).error(), codecs::Error::too_large(32768, 32769));
  EXPECT_EQ(codecs::convert::check_size(Format::Png, 0, 10, o).error().message(), "malformed Png data: zero dimension");
  EXPECT_EQ(codecs::convert::check_size(Format::Png, 1ull << 40, 1ull << 40, o).error().kind(),
            codecs::Error::Kind::TooLarge);
}

TEST(Entry, MemoryBudgetRefusesBeforeAllocating) {
  codecs::limits::set_memory_budget(1 << 20);
  const auto file = codecs::testing::jpeg(std::vector<std::uint8_t>(400 * 400, 9), 400, 400, 1);
  EXPECT_EQ(codecs::decode(file, {}).error().message(), "image too large: 400\u00d7400");
  codecs::DecodeOptions small;
  small.max_size = std::pair{50u, 50u};  // decoded at 1/8: fits
  EXPECT_TRUE(codecs::decode(file, small));
  codecs::limits::set_memory_budget(0);
  EXPECT_TRUE(codecs::decode(file, {}));
}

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
      o.max_size = std::pair{256u, 256u};
      auto d = codecs::decode(data, o);
      if (auto f = failures.find(name); f != failures.end()) {
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), f->second);
        continue;
      }
      ASSERT_TRUE(d) << d.error().message();
      ++decoded;
      ASSERT_TRUE(rows.count(name));
      const auto& row = rows.at(name);
      EXPECT_EQ(std::to_string(d->source_width), row.width);
      EXPECT_EQ(std::to_string(d->source_height), row.height);
      const std::string want = orientation.count(name) ? orientation.at(name) : (row.orientation == "-" ? "1" : row.orientation);
      EXPECT_EQ(std::to_string(d->orientation), want);
      auto h = codecs::read_header(data);
      ASSERT_TRUE(h) << h.error().message();
      EXPECT_EQ(h->width, d->source_width);
      EXPECT_EQ(h->height, d->source_height);
      EXPECT_EQ(h->orientation, d->orientation);
    }
  }
  EXPECT_GT(decoded, 50u);
  // AVIF header reads (no picture decoded) give the decoded size.
  for (const auto& path : codecs::testing::corpus_files("avif")) {
    SCOPED_TRACE(path.filename().string());
    const auto data = codecs::testing::read(path);
    codecs::DecodeOptions o;
    o.max_size = std::pair{256u, 256u};
    const auto d = codecs::decode(data, o);
    const auto h = codecs::read_header(data);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->format, Format::Avif);
    if (!d) continue;  // refused pictures: the corpus test
    EXPECT_EQ(h->width, d->source_width);
    EXPECT_EQ(h->height, d->source_height);
    EXPECT_EQ(h->orientation, d->orientation);
  }
}

}  // namespace
