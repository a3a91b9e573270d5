// What every reader really takes, on small files that claim large
// pictures: each decode reserves, before it allocates, what it then holds
// (measured on the heap), within the budget, or is refused as too large
// with the size; decodes side by side share the budget; a PNG stops
// reading at the rows its header allows.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <atomic>
#include <map>
#include <thread>

#include "base/heap_meter.hpp"
#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/encode.hpp"
#include "codecs/fuzz/seeds.hpp"
#include "codecs/fuzz/target.hpp"
#include "codecs/limits.hpp"
#include "codecs/testing.hpp"
#include "raster/resample.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using codecs::fuzz::CanvasCost;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// BudgetScope: the codecs' budget for a test, the stand-in put back after.
struct BudgetScope {
  explicit BudgetScope(std::uint64_t bytes) { codecs::limits::set_memory_budget(bytes); }
  ~BudgetScope() { codecs::limits::set_memory_budget(0); }
};

Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// The 43-byte GIF of the fuzz findings: an 8000 x 8000 logical screen
// holding one 1 x 1 frame.
const char* const kOnePixelGif = "474946383961401f401f800000000000ffffff21f90400010000002c00000000010001000002024401003b";

// gif_frames: that screen (of `side` pixels) with `frames` such frames.
Bytes gif_frames(std::uint16_t side, int frames) {
  Bytes g = hex(kOnePixelGif);
  g[6] = g[8] = static_cast<std::uint8_t>(side);
  g[7] = g[9] = static_cast<std::uint8_t>(side >> 8);
  const Bytes frame(g.begin() + 20, g.end() - 1);  // graphic control, descriptor, data
  Bytes out(g.begin(), g.end() - 1);
  for (int k = 1; k < frames; ++k) out.insert(out.end(), frame.begin(), frame.end());
  out.push_back(0x3b);
  return out;
}

// Outcome: what a fixture decodes to at the canvas budget: a picture of
// the size (any size: a small raw, cropped as its maker says), or the
// refusal's text.
struct Outcome {
  std::uint32_t width = 0, height = 0;
  std::string error;
  bool any_size = false;
};
Outcome picture(std::uint32_t w, std::uint32_t h) { return {w, h, {}}; }
Outcome refused(std::string text) { return {0, 0, std::move(text)}; }
Outcome developed() { return {0, 0, {}, true}; }
const std::string kWide = "malformed Tiff data: tile far wider than the image";

// meta_png: a 1 x 1 PNG whose ICC profile and XMP text each inflate past
// what a picture's metadata may (17 MiB of zeros and of spaces, a few
// kilobytes compressed): their inflating is reserved, then they are left
// out.
Bytes meta_png() {
  const Bytes profile = codecs::testing::zlib(Bytes(17 * kMiB, 0));
  Bytes iccp = {'p', 0, 0};  // name, NUL, compression method
  iccp.insert(iccp.end(), profile.begin(), profile.end());
  const std::string keyword = "XML:com.adobe.xmp";
  Bytes itxt(keyword.begin(), keyword.end());
  itxt.insert(itxt.end(), {0, 1, 0, 0, 0});  // NUL, compressed, method, language, translated keyword
  const Bytes text = codecs::testing::zlib(Bytes(17 * kMiB, ' '));
  itxt.insert(itxt.end(), text.begin(), text.end());
  Bytes png = codecs::testing::png_signature();
  for (const Bytes& chunk : {codecs::testing::png_ihdr(1, 1, 8, 0), codecs::testing::png_chunk("iCCP", iccp),
                             codecs::testing::png_chunk("iTXt", itxt),
                             codecs::testing::png_idat({{0}}),
                             codecs::testing::png_chunk("IEND", {})})
    png.insert(png.end(), chunk.begin(), chunk.end());
  return png;
}

// The table of every reader's small files that claim large pictures (the
// canvas fuzz target's seeds and committed inputs, and the GIF findings;
// camera raws developed as the media loader develops them):
// decoded at full size, at the probe's 64 x 64 and at the previews' 2560 x
// 2560 within the canvas budget (48 MiB, below which the fuzz runs allow
// one allocation), each decode held what it reserved (beside the
// libraries' slack) and never more than the budget; at full size it gives
// the picture or the refusal of the table.
TEST(ReaderPeaks, SmallFilesThatClaimLargePictures) {
  std::vector<std::pair<std::string, Bytes>> files = codecs::fuzz::seeds(codecs::fuzz::Kind::Canvas);
  for (const auto& f : std::filesystem::directory_iterator(base::testing::source_dir() / "testdata/fuzz/canvas"))
    files.emplace_back(f.path().filename().string(), codecs::testing::read(f.path()));
  files.emplace_back("screen-8000sq-700-one-pixel-frames.gif", gif_frames(8000, 700));
  files.emplace_back("screen-8960sq-one-pixel-frame.gif", gif_frames(8960, 1));
  files.emplace_back("icc-and-xmp-past-16mib.png", meta_png());
  const std::string large = "image too large: 8000\u00d78000";
  const std::map<std::string, Outcome> expected{
      {"screen-8000sq-one-pixel-frame.gif", picture(1, 1)},
      {"screen-8000sq-700-one-pixel-frames.gif", picture(1, 1)},
      {"screen-8960sq-one-pixel-frame.gif", picture(1, 1)},
      {"icc-and-xmp-past-16mib.png", picture(1, 1)},
      {"grey1-8000sq.png", refused(large)},
      {"idat-16mib-for-one-pixel.png", picture(1, 1)},
      {"frame-8000sq-data-16sq.jpg", refused(large)},
      {"lossless-8000sq-header.webp", refused(large)},
      {"rle8-8000sq.bmp", refused(large)},
      // A grid's tiles that cannot cover it, and a size property that
      // claims more than the coded picture (the picture it is).
      {"grid-8000sq-four-tiles.heic", refused("malformed Heif data: the grid's tiles don't fit together")},
      {"picture-8000sq-size-property.heic", picture(64, 64)},
      {"flat-512sq.jxl", picture(512, 512)},
      {"flat-2048sq.jxl", refused("image too large: 2048\u00d72048")},
      {"tile-1Mi-wide-4x4-spp4.tif", refused(kWide)},
      {"tile-8Mi-wide-1x1.tif", refused(kWide)},
      {"spp-300-rgb-tiled.tif", refused("malformed Tiff data: image data shorter than its strips and tiles")},
      {"dng-8000sq-cut-short.dng", refused("limit exceeded: image too large: 8000\u00d78000")},
      {"dng-256sq-cut-short.dng", picture(256, 256)},
      {"dng-8000sq-ljpeg-tile.dng", refused("corrupt raw data: 7 bytes of image data cannot hold 64000000 samples")},
      {"dng-8000sq-jxl-tile.dng", refused("limit exceeded: image too large: 8000\u00d78000")},
      // The crafted files of the fuzz findings: size properties over 64 x
      // 64 frames (the pictures they are), a BMP and a PNG of no data for
      // their size (refused before their pictures are made), a JPEG frame
      // over a few bytes of scan (decoded grey as djpeg does, at a cost
      // reserved first; the import's probe refuses it) and a DNG cut off
      // after its first rows (developed as far as it goes, reserved first;
      // the import refuses it).
      {"claims-avif-ispe-8000.avif", picture(64, 64)},
      {"claims-heic-ispe-8000.heic", picture(64, 64)},
      {"claims-bmp-16000.bmp", refused("malformed Bmp data: truncated image data")},
      {"claims-png-rgb-8000.png",
       refused("malformed Png data: 116 bytes of image data cannot hold 8000\u00d78000 pixels")},
      {"claims-jpeg-8000.jpg", refused(large)},
      {"claims-dng-cut-8000.dng", refused("limit exceeded: image too large: 8000\u00d78000")},
      // A lossy WebP frame and deflated TIFF strips of a few bytes, and a
      // JPEG XL header over no frame (its codestream ends before the
      // frame's sections), refused before their pictures are made.
      {"claims-webp-vp8-16383.webp",
       refused("malformed WebP data: 64 bytes of image data cannot hold 16383\u00d716383 pixels")},
      {"claims-tiff-deflate-8000.tif",
       refused("malformed Tiff data: 12 bytes of image data cannot hold 8000\u00d78000 pixels")},
      // LZW strips of a few hundred bytes (a float strip with its
      // predictor, and planar strips), refused by what LZW can give.
      {"claims-tiff-lzw-float-8000.tif",
       refused("malformed Tiff data: 105 bytes of image data cannot hold 8000\u00d78000 pixels")},
      {"claims-tiff-lzw-planar-8000.tif",
       refused("malformed Tiff data: 315 bytes of image data cannot hold 8000\u00d78000 pixels")},
      {"claims-jxl-8000.jxl", refused("malformed Jxl data: file ends inside the image data")},
  };
  std::size_t makers = 0;
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const bool maker = name.find("-64x48.") != std::string::npos;
    makers += maker;
    ASSERT_TRUE(maker || expected.contains(name));
    const Outcome want = maker ? developed() : expected.at(name);
    const std::vector<CanvasCost> costs = codecs::fuzz::canvas_costs(bytes.data(), bytes.size());
    for (const CanvasCost& c : costs) {
      EXPECT_LE(c.heap, c.reserved + codecs::fuzz::kCanvasSlack) << "took " << c.heap << ", reserved " << c.reserved;
      EXPECT_LE(c.heap, codecs::fuzz::kCanvasBudget);
      EXPECT_LE(c.reserved, codecs::fuzz::kCanvasBudget);
    }
    const CanvasCost& full = costs.front();
    EXPECT_EQ(full.error, want.error);
    if (want.any_size) {
      EXPECT_TRUE(full.decoded && full.width > 0 && full.height > 0);
    } else {
      EXPECT_EQ(full.width, want.width);
      EXPECT_EQ(full.height, want.height);
    }
  }
  EXPECT_EQ(files.size(), expected.size() + makers);
  EXPECT_EQ(makers, 10u);
  codecs::limits::set_memory_budget(0);
}

// A picture decoded whole and reduced to a small box (an interlaced,
// indexed, transparent or 16-bit PNG; 2000 x 2000) holds its samples and
// the reduction, not a float picture of the whole beside them, nor a copy
// of its samples.
TEST(ReaderPeaks, AReducedPictureHoldsItsSamplesNotAFloatPictureOfThem) {
  constexpr std::uint32_t kSide = 2000;
  constexpr std::uint64_t kPixels = std::uint64_t{kSide} * kSide;
  struct Case {
    const char* kind;
    std::uint8_t depth, type;
    bool interlaced;
    std::uint64_t sample_bytes;  // a pixel's, as the decoder hands them on
  } cases[] = {
      {"RGB interlaced", 8, 2, true, 3},
      {"palette interlaced", 8, 3, true, 3},
      {"RGB 16-bit interlaced", 16, 2, true, 6},
      {"grey and alpha", 8, 4, false, 2},
      {"grey and alpha 16-bit interlaced", 16, 4, true, 4},
      {"RGBA", 8, 6, false, 4},
      {"RGBA 16-bit", 16, 6, false, 8},
  };
  const BudgetScope budget(256 * kMiB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const Bytes file = codecs::testing::png_flat(kSide, kSide, c.depth, c.type, c.interlaced);
    codecs::DecodeOptions o;
    o.max_size = std::pair{256u, 256u};
    o.working = true;
    const CanvasCost cost = codecs::fuzz::cost(file, o);
    ASSERT_TRUE(cost.decoded) << cost.error;
    EXPECT_EQ(cost.width, 256u);
    EXPECT_LE(cost.heap, cost.reserved + codecs::fuzz::kCanvasSlack);
    // The samples and a byte a pixel for all else (the reduction, the
    // tables, the libraries' state); a float picture is 12 bytes a pixel.
    EXPECT_LE(cost.heap, kPixels * (c.sample_bytes + 1)) << "took " << cost.heap;
    EXPECT_LE(cost.reserved, kPixels * (c.sample_bytes + 1) + codecs::fuzz::kCanvasSlack) << "reserved " << cost.reserved;
  }
}

// A float picture reduced to a small box (a 32-bit float RGB TIFF of
// 2000 x 2000) holds its samples and the reduction, not a float picture of
// the whole beside them, and comes out as the whole decode reduced.
TEST(ReaderPeaks, AReducedFloatPictureHoldsItsSamplesNotAPictureOfThem) {
  constexpr std::uint32_t kSide = 2000;
  constexpr std::uint64_t kPixels = std::uint64_t{kSide} * kSide;
  std::vector<float> samples(kPixels * 3);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>((i * 2654435761u) % 1000) / 999.0f;
  codecs::encode::EncodeImage image;
  image.samples = std::span<const float>(samples);
  image.width = kSide;
  image.height = kSide;
  image.channels = 3;
  const auto file = codecs::encode::encode_tiff(image, codecs::encode::TiffCompression::None, {});
  ASSERT_TRUE(file);
  const BudgetScope budget(256 * kMiB);
  codecs::DecodeOptions o;
  o.max_size = std::pair{256u, 256u};
  o.working = true;
  const CanvasCost cost = codecs::fuzz::cost(*file, o);
  ASSERT_TRUE(cost.decoded) << cost.error;
  EXPECT_EQ(cost.width, 256u);
  EXPECT_LE(cost.heap, cost.reserved + codecs::fuzz::kCanvasSlack);
  EXPECT_LE(cost.heap, kPixels * 13) << "took " << cost.heap;
  EXPECT_LE(cost.reserved, kPixels * 13 + codecs::fuzz::kCanvasSlack) << "reserved " << cost.reserved;
  // The same pixels as the whole picture reduced.
  codecs::DecodeOptions boxed;
  boxed.max_size = std::pair{256u, 256u};
  auto reduced = codecs::decode(*file, boxed);
  auto whole = codecs::decode(*file, {});
  ASSERT_TRUE(reduced && whole);
  auto want = raster::resample::fit(whole->pixels, 256, 256, raster::resample::Kernel::Box);
  ASSERT_TRUE(want);
  EXPECT_EQ(reduced->pixels, *want);
}

// What these checks compare stands on the general allocator being counted
// (in every build, the sanitizers' too), not only the pixel buffers.
TEST(ReaderPeaks, TheGeneralAllocatorIsCounted) {
  base::heap_meter::reset_peak();
  const std::uint64_t before = base::heap_meter::now();
  std::vector<std::uint8_t> block(3 * kMiB, 1);
  asm volatile("" : : "r"(block.data()) : "memory");
  EXPECT_GE(base::heap_meter::peak() - before, 3 * kMiB);
}

// A GIF's header (the import's probe) is its first frame's size, read
// without composing the screen.
TEST(ReaderPeaks, GifHeaderIsTheFirstFrame) {
  for (const Bytes& gif : {hex(kOnePixelGif), gif_frames(8960, 1), gif_frames(8000, 700)}) {
    base::heap_meter::reset_peak();
    const std::uint64_t before = base::heap_meter::now();
    auto h = codecs::read_header(gif);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->width, 1u);
    EXPECT_EQ(h->height, 1u);
    EXPECT_LT(base::heap_meter::peak() - before, kMiB);
  }
}

// A 1 x 1 PNG whose data inflates to 64 MiB of zeros: the decoder reads no
// further than the rows its header allows need. The pages of the data past
// its first 32 KiB are made unreadable (the chunk headers before and after
// it stay readable): a decoder that went on would stop the test there.
TEST(ReaderPeaks, PngStopsReadingWhenTheRowsAreFilled) {
  const Bytes head = codecs::testing::concat(
      {codecs::testing::png_signature(), codecs::testing::png_ihdr(1, 1, 8, 2)});
  const Bytes idat = codecs::testing::png_chunk("IDAT", codecs::testing::zlib(Bytes(std::size_t{64} << 20, 0)));
  const Bytes file = codecs::testing::concat({head, idat, codecs::testing::png_chunk("IEND", {})});
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t readable = (head.size() + 8 + (std::size_t{32} << 10) + page - 1) / page * page;
  const std::size_t tail = (head.size() + idat.size() - 4) / page * page;  // the CRC and IEND
  ASSERT_GT(tail, readable + page);
  const std::size_t mapped = (file.size() + page - 1) / page * page;
  void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(at, MAP_FAILED);
  std::memcpy(at, file.data(), file.size());
  ASSERT_EQ(::mprotect(static_cast<std::uint8_t*>(at) + readable, tail - readable, PROT_NONE), 0);
  auto d = codecs::decode(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(at), file.size()), {});
  ::munmap(at, mapped);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->width, 1u);
  EXPECT_EQ(d->to_srgb8().pixels[0], (raster::Rgba8{0, 0, 0, 255}));
}

// Three decodes side by side, each of about 135 MiB, under a budget of
// 256 MiB: they take turns, and never hold more than the budget between
// them (a folder of three such files once took the three at once).
TEST(ReaderPeaks, DecodesSideBySideShareTheBudget) {
  const std::vector<std::vector<std::uint8_t>> rows(3000, std::vector<std::uint8_t>(9000, 7));
  const Bytes png = codecs::testing::concat({codecs::testing::png_signature(),
                                             codecs::testing::png_ihdr(3000, 3000, 8, 2),
                                             codecs::testing::png_idat(rows), codecs::testing::png_chunk("IEND", {})});
  const BudgetScope budget(256 * kMiB);
  base::heap_meter::reset_peak();
  const std::uint64_t before = base::heap_meter::now();
  std::vector<std::thread> threads;
  std::atomic<int> decoded{0};
  for (int k = 0; k < 3; ++k)
    threads.emplace_back([&] {
      auto d = codecs::decode(png, {});
      if (d && d->width == 3000) ++decoded;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(decoded.load(), 3);
  EXPECT_LE(base::heap_meter::peak() - before, 256 * kMiB + 4 * kMiB);
  EXPECT_EQ(codecs::limits::ledger().reserved, 0u);

  // While others hold the budget a decode waits for them, and goes on when
  // they give it back.
  auto held = codecs::limits::reserve(1, 1, 200 * kMiB);
  ASSERT_TRUE(held);
  const std::uint64_t waits = codecs::limits::ledger().waits;
  std::thread late([&] {
    auto d = codecs::decode(png, {});
    if (d && d->width == 3000) ++decoded;
  });
  while (codecs::limits::ledger().waits == waits) std::this_thread::yield();
  EXPECT_EQ(decoded.load(), 3);
  held->reset();
  late.join();
  EXPECT_EQ(decoded.load(), 4);
}

// A decode nested in another on the same thread (a thread that already
// holds, or a pool task) never waits for the budget it holds itself: it
// takes its bytes at once where the thread's work stays within the budget,
// and is refused with the size where the two together would pass it; a
// reservation larger than the budget is refused with the size.
TEST(ReaderPeaks, NestedReservationsNeverWaitForThemselves) {
  const BudgetScope budget(10 * kMiB);
  auto outer = codecs::limits::reserve(100, 100, 8 * kMiB);
  ASSERT_TRUE(outer);
  auto past = codecs::limits::reserve(10, 10, 8 * kMiB);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "image too large: 10\u00d710");
  auto inner = codecs::limits::reserve(10, 10, 2 * kMiB);
  ASSERT_TRUE(inner);
  EXPECT_EQ(codecs::limits::ledger().reserved, 10 * kMiB);
  EXPECT_EQ(codecs::limits::reserve(3, 4, 11 * kMiB).error().message(), "image too large: 3\u00d74");
  inner->reset();
  outer->reset();
  EXPECT_EQ(codecs::limits::ledger().reserved, 0u);
}

}  // namespace
