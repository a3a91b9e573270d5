// A normal 64-megapixel photo (8000 x 8000, of highly compressible
// content, written on the spot) in every format the readers take (PNG in
// every colour type, depth and interlacing, GIF interlaced, JPEG
// progressive and grey, WebP lossy), and a raw of the largest camera size
// the decoders' tests have (61 megapixels, 9504 x 6336, as a DNG of every
// coding the writer has), under the budget of 1.5 GiB (a quarter of each
// under the address sanitizer): decoded (the raw developed as the media
// loader develops it) at the previews' 2560 x 2560 and at full size, the
// pictures also at the thumbnails' 512 x 512, each decode reserves what it
// then holds on the heap (beside the libraries' slack) and fits the
// budget.
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/ledger.hpp"
#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/encode.hpp"
#include "codecs/fuzz/target.hpp"
#include "codecs/limits.hpp"
#include "codecs/testing.hpp"
#include "heif/testing.hpp"
#include "raw/dngwrite.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer, whose allocator keeps what it is given
// back, a quarter of it all: 4000 x 4000 under a quarter of the budget
// (the same bytes a pixel).
constexpr std::uint32_t kSide = 4000;
constexpr std::uint64_t kBudget = 1'610'612'736 / 4;
// The JPEG XL files hold 8000 x 8000 all the same: they are refused there.
constexpr bool kFullSideFits = false;
#else
constexpr std::uint32_t kSide = 8000;
constexpr std::uint64_t kBudget = 1'610'612'736;
constexpr bool kFullSideFits = true;
#endif
constexpr std::uint64_t kSlack = std::uint64_t{12} << 20;

const Bytes& samples() {
  static const Bytes s(std::size_t{kSide} * kSide * 3, 0x5A);
  return s;
}

codecs::encode::EncodeImage image() {
  return codecs::encode::EncodeImage{std::span<const std::uint8_t>(samples()), kSide, kSide, 3};
}

Bytes must(std::expected<Bytes, codecs::Error> e) {
  if (!e) ADD_FAILURE() << e.error().message();
  return e ? std::move(*e) : Bytes{};
}

int gif_write(GifFileType* g, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(g->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

// png: the picture's size of one value in every sample (see png_flat).
Bytes png(std::uint8_t depth, std::uint8_t type, bool interlaced) {
  return codecs::testing::png_flat(kSide, kSide, depth, type, interlaced);
}

Bytes webp_lossy() {
  std::uint8_t* out = nullptr;
  const std::size_t n = WebPEncodeRGB(samples().data(), kSide, kSide, 3 * kSide, 80, &out);
  Bytes b(out, out + n);
  WebPFree(out);
  return b;
}

Bytes gif(bool interlaced = false) {
  Bytes out;
  int error = 0;
  GifFileType* g = EGifOpen(&out, gif_write, &error);
  GifColorType colours[2] = {{90, 90, 90}, {200, 10, 10}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(g, kSide, kSide, 1, 0, map);
  EGifPutImageDesc(g, 0, 0, kSide, kSide, interlaced, nullptr);
  std::vector<GifPixelType> row(kSide, 0);
  for (std::uint32_t y = 0; y < kSide; ++y) EGifPutLine(g, row.data(), kSide);
  EGifCloseFile(g, &error);
  GifFreeMapObject(map);
  return out;
}

Bytes bmp() {
  auto le = [](Bytes& b, std::uint32_t v, int n) {
    for (int k = 0; k < n; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  };
  const std::uint32_t data = kSide * 3 * kSide;  // rows of 24 000 bytes, no padding
  Bytes b{'B', 'M'};
  le(b, 54 + data, 4);
  le(b, 0, 4);
  le(b, 54, 4);
  for (std::uint32_t v : {40u, kSide, kSide}) le(b, v, 4);
  le(b, 1, 2);
  le(b, 24, 2);
  for (std::uint32_t v : {0u, data, 2835u, 2835u, 0u, 0u}) le(b, v, 4);
  b.insert(b.end(), samples().begin(), samples().end());
  return b;
}

// heic: a grid of copies of one 64 x 64 tile, each stored once.
Bytes heic() {
  namespace ht = heif::testing;
  ht::FileSpec spec;
  spec.shared = true;
  ht::ItemSpec g;
  g.id = 1;
  g.type = "grid";
  constexpr std::uint32_t kTiles = (kSide + 63) / 64;
  g.data = ht::grid_description(kTiles, kTiles, kSide, kSide);
  g.properties = {ht::ispe(kSide, kSide)};
  spec.items.push_back(g);
  heif::Reference tiles{"dimg", 1, {}};
  for (std::uint32_t k = 0; k < kTiles * kTiles; ++k) {
    spec.items.push_back(ht::image(2 + k, ht::tile(0)));
    tiles.to.push_back(2 + k);
  }
  spec.references.push_back(tiles);
  return ht::file(spec);
}

struct Case {
  const char* format;
  std::function<Bytes()> make;
  bool fits;  // false: refused as too large
};

TEST(ReaderPeaks, SixtyFourMegapixelsInEveryFormat) {
  namespace enc = codecs::encode;
  const Case cases[] = {
      {"JPEG", [] { return must(enc::encode_jpeg(image(), 90, 2, {})); }, true},
      {"PNG", [] { return must(enc::encode_png(image(), {})); }, true},
      {"TIFF", [] { return must(enc::encode_tiff(image(), enc::TiffCompression::Deflate, {})); }, true},
      {"PSD", [] { return must(enc::encode_psd(image(), {})); }, true},
      {"WebP", [] { return must(enc::encode_webp_lossless(image(), {})); }, true},
      {"GIF", [] { return gif(); }, true},
      {"GIF interlaced", [] { return gif(true); }, true},
      {"JPEG progressive", [] { return codecs::testing::jpeg(samples(), kSide, kSide, 3, {.progressive = true}); }, true},
      {"JPEG grey", [] { return codecs::testing::jpeg(Bytes(samples().begin(), samples().begin() + kSide * kSide), kSide, kSide, 1); }, true},
      {"WebP lossy", webp_lossy, true},
      {"PNG interlaced", [] { return png(8, 2, true); }, true},
      {"PNG 16-bit interlaced", [] { return png(16, 2, true); }, true},
      {"PNG 16-bit", [] { return png(16, 2, false); }, true},
      {"PNG palette", [] { return png(8, 3, false); }, true},
      {"PNG palette interlaced", [] { return png(8, 3, true); }, true},
      {"PNG 1-bit palette", [] { return png(1, 3, false); }, true},
      {"PNG grey", [] { return png(8, 0, false); }, true},
      {"PNG grey 16-bit interlaced", [] { return png(16, 0, true); }, true},
      {"PNG grey and alpha", [] { return png(8, 4, false); }, true},
      {"PNG grey and alpha 16-bit", [] { return png(16, 4, true); }, true},
      {"PNG RGBA", [] { return png(8, 6, false); }, true},
      {"PNG RGBA interlaced", [] { return png(8, 6, true); }, true},
      {"PNG RGBA 16-bit", [] { return png(16, 6, false); }, true},
      {"BMP", bmp, true},
      {"HEIC", heic, true},
      {"AVIF", [] { return must(enc::encode_avif(image(), 60, 10, {})); }, true},
      // libjxl's encoder takes gigabytes for such a picture: the files
      // (2 KB and 14 KB) were written once with cjxl -d 1 -e 1 and
      // cjxl -d 0 -e 2. The picture is made from the rows libjxl renders,
      // beside its own frame.
      {"JPEG XL",
       [] { return codecs::testing::read(base::testing::source_dir() / "libs/codecs/testdata/flat-8000sq.jxl"); },
       kFullSideFits},
      {"JPEG XL lossless",
       [] { return codecs::testing::read(base::testing::source_dir() / "libs/codecs/testdata/flat-8000sq-lossless.jxl"); },
       kFullSideFits},
      // A black-and-white photo (cjxl -d 2 -e 3 of one grey channel): lossy
      // JPEG XL codes it in XYB's three channels all the same.
      {"JPEG XL grey",
       [] { return codecs::testing::read(base::testing::source_dir() / "libs/codecs/testdata/flat-8000sq-grey.jxl"); },
       kFullSideFits},
  };
  codecs::limits::set_memory_budget(kBudget);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const Bytes file = c.make();
    ASSERT_FALSE(file.empty());
    for (std::uint32_t box : {512u, 2560u, 0u}) {
      SCOPED_TRACE(box);
      codecs::DecodeOptions o;
      if (box) o.max_size = std::pair{box, box};
      o.working = box != 0;
      const codecs::fuzz::CanvasCost cost = codecs::fuzz::cost(file, o);
      EXPECT_LE(cost.heap, cost.reserved + kSlack) << "took " << cost.heap << ", reserved " << cost.reserved;
      EXPECT_LE(cost.reserved, kBudget);
      if (c.fits) {
        EXPECT_TRUE(cost.decoded) << cost.error;
        EXPECT_EQ(std::max(cost.width, cost.height), box ? box : kSide);
      } else {
        EXPECT_EQ(cost.error, "image too large: 8000\u00d78000");
      }
    }
  }
  codecs::limits::set_memory_budget(0);
}

// Two decodes of one large AVIF side by side (a photo's thumbnail and its
// preview made at once): a picture past the largest frame of AV1's levels
// goes to libaom, which holds more than dav1d would; each decode reserves
// that before it starts, so that the second waits for room instead of
// growing past the budget on the way.
TEST(ReaderPeaks, TwoLargeAvifsAtOnceShareTheBudget) {
  const Bytes file = must(codecs::encode::encode_avif(image(), 60, 10, {}));
  ASSERT_FALSE(file.empty());
  codecs::limits::set_memory_budget(kBudget);
  base::ledger::reset_peak();
  std::array<std::string, 2> errors;
  {
    std::vector<std::jthread> decodes;
    for (std::size_t k = 0; k < errors.size(); ++k)
      decodes.emplace_back([&, k] {
        codecs::DecodeOptions o;
        o.max_size = std::pair{k ? 2560u : 512u, k ? 2560u : 512u};
        o.working = true;
        auto d = codecs::decode(file, o);
        if (!d) errors[k] = d.error().message();
      });
  }
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_LE(base::ledger::ledger().peak, kBudget);
  EXPECT_EQ(base::ledger::ledger().reserved, 0u);
  codecs::limits::set_memory_budget(0);
}

TEST(ReaderPeaks, ACameraRawOfSixtyOneMegapixels) {
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t w = 9504 / 2, h = 6336 / 2;
#else
  const std::size_t w = 9504, h = 6336;
#endif
  raw::RawImage img;
  img.width = w;
  img.height = h;
  img.bits_per_sample = 14;
  raw::Samples<std::uint16_t> s(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) s[y * w + x] = static_cast<std::uint16_t>(1000 + (x + y) % 9000);
  img.data = std::move(s);
  img.cfa = raw::Cfa::bayer_static("RGGB");
  img.white_level = {16383};
  img.active_area = {0, 0, w, h};
  img.default_crop = {0, 0, w, h};
  codecs::limits::set_memory_budget(kBudget);
  for (auto compression : {raw::dngwrite::Compression::Uncompressed, raw::dngwrite::Compression::LosslessJpeg}) {
    SCOPED_TRACE(static_cast<int>(compression));
    raw::dngwrite::DngOptions o;
    o.compression = compression;
    const auto file = raw::dngwrite::write_dng(img, o);
    ASSERT_TRUE(file);
    for (std::uint32_t box : {2560u, 0u}) {
      SCOPED_TRACE(box);
      codecs::DecodeOptions opt;
      if (box) opt.max_size = std::pair{box, box};
      const codecs::fuzz::CanvasCost cost = codecs::fuzz::cost(*file, opt);
      EXPECT_TRUE(cost.decoded) << cost.error;
      // The previews' picture binned (by 4, by 2 under the sanitizer) to
      // cover nine tenths of the box.
      EXPECT_EQ(cost.width, box ? 2376u : w);
      EXPECT_LE(cost.heap, cost.reserved + kSlack) << "took " << cost.heap << ", reserved " << cost.reserved;
      EXPECT_LE(cost.reserved, kBudget);
    }
  }
  codecs::limits::set_memory_budget(0);
}

}  // namespace

