/*
 * Builds small HEIF files in memory with heif::testing, runs them through probing and decoding,
 * and compares the sizes, samples, signalling, metadata and error texts that come back. Colour
 * checks go through at, which brings 16-bit samples down to 8 bits, and near, which allows for
 * coding loss. Grid files share one builder, and the expected tile colours depend on how it
 * numbers its items. The whole-mosaic comparison demands exact samples instead, with heif::Coded
 * and heif::ycc used directly as the reference. Thread limits, cancels and time allowances are
 * scoped objects, so where they are declared decides which decodes they govern.
 */
#include "heif/heif.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/decode_bound.hpp"
#include "base/ledger.hpp"
#include "base/parallel.hpp"
#include "heif/testing.hpp"

namespace {

namespace t = heif::testing;
using t::Buffer;
using Rgb = std::array<int, 3>;

// This text and the next are checked against both decode and probe, so the two entry points have
// to refuse such a file in the same words.
constexpr const char* kNotHevc = "the image is an overlay, an identity derivation or not HEVC-coded";
constexpr const char* kSequence = "this file holds an image sequence; only HEIF still images can be opened";

// The quadrant colours of testing::quad, and the tile colours.
constexpr Rgb kTopLeft{200, 50, 20}, kTopRight{30, 180, 60}, kBottomLeft{40, 70, 210}, kBottomRight{240, 240, 240};
// Items 2 to 5 of grid_file hold these colours in this order, so the tile list {5, 4, 3, 2} puts
// white first and red last.
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

Rgb at(const heif::Decoded& d, std::uint32_t x, std::uint32_t y) {
  // Alpha adds a fourth sample to each pixel; a fixed stride of three would land on the wrong
  // pixel in RGBA output.
  const std::size_t n = d.has_alpha ? 4 : 3;
  const std::uint16_t* p = d.pixels.data() + (std::size_t{y} * d.width + x) * n;
  // 65535 is 255 * 257, so dividing by 257 maps 16 bits to 8, and adding 128 first rounds to the
  // nearest step: 51400 and 51528 give 200, 51529 gives 201.
  return {(p[0] + 128) / 257, (p[1] + 128) / 257, (p[2] + 128) / 257};
}

// near: within the coding error of the small test pictures.
::testing::AssertionResult near(Rgb got, Rgb want) {
  // The bound is inclusive and applies to each channel by itself: against 200, a value of 208
  // passes and 209 fails.
  for (int k = 0; k < 3; ++k)
    if (std::abs(got[k] - want[k]) > 8)
      return ::testing::AssertionFailure() << "(" << got[0] << ", " << got[1] << ", " << got[2] << ") is not near ("
                                           << want[0] << ", " << want[1] << ", " << want[2] << ")";
  return ::testing::AssertionSuccess();
}

// Transforms are switched on here, so crops, rotations and mirrors show in the result.
std::expected<heif::Decoded, heif::Error> decode(const Buffer& f, std::uint64_t max_pixels = 1u << 30) {
  return heif::decode(f, heif::Options{max_pixels, true});
}

// grid_file: a 2 x 2 grid of the coded 64 x 64 flat tiles, the grid item
// carrying `grid_props`; `first_ispe`, when given, is the size the first
// tile's properties state.
Buffer grid_file(std::uint32_t w, std::uint32_t h, std::vector<std::uint32_t> tiles, std::vector<Buffer> grid_props = {},
                 std::optional<Buffer> first_ispe = std::nullopt) {
  t::FileSpec spec;
  t::ItemSpec grid;
  grid.id = 1;
  grid.type = "grid";
  grid.data = t::grid_description(2, 2, w, h);
  grid.properties = std::move(grid_props);
  spec.items.push_back(grid);
  for (std::uint32_t k = 0; k < 4; ++k) spec.items.push_back(t::image(2 + k, t::tile(static_cast<int>(k))));
  // Slot 1 of an image's properties holds its ispe; other tests restate a size through the same
  // slot. tiles.front() has to be read before the vector is moved into the reference below.
  if (first_ispe && !tiles.empty()) {
    for (auto& item : spec.items)
      if (item.id == tiles.front()) item.properties[1] = *first_ispe;
  }
  // The order of ids in dimg is the row-by-row order of the tiles in the mosaic. An empty list
  // writes no reference at all, which is how a grid without tiles is made.
  if (!tiles.empty()) spec.references = {{"dimg", 1, std::move(tiles)}};
  return t::file(spec);
}

TEST(Heif, DecodesOnePicture) {
  auto d = decode(t::single(t::quad()));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->width, 32u);
  EXPECT_EQ(d->height, 32u);
  EXPECT_EQ(d->bit_depth, 8);
  EXPECT_FALSE(d->has_alpha);
  EXPECT_EQ(d->pixels.size(), 32u * 32 * 3);
  // No colour property: the VUI's full-range BT.601 signal.
  EXPECT_EQ(d->primaries, 2);
  EXPECT_EQ(d->transfer, 2);
  EXPECT_EQ(d->matrix, 6);
  EXPECT_TRUE(d->full_range);
  // The quadrants are 16 x 16, so 8 and 24 hit their centres, away from the edges where coding and
  // subsampled chroma mix neighbouring colours.
  EXPECT_TRUE(near(at(*d, 8, 8), kTopLeft));
  EXPECT_TRUE(near(at(*d, 24, 8), kTopRight));
  EXPECT_TRUE(near(at(*d, 8, 24), kBottomLeft));
  EXPECT_TRUE(near(at(*d, 24, 24), kBottomRight));
  EXPECT_FALSE(d->icc || d->exif || d->xmp);
  // 4:2:2 decodes to the same picture.
  auto d422 = decode(t::single(t::quad422()));
  ASSERT_TRUE(d422) << d422.error().message();
  EXPECT_TRUE(near(at(*d422, 24, 8), kTopRight));
  EXPECT_TRUE(near(at(*d422, 8, 24), kBottomLeft));
}

TEST(Heif, TransformativeProperties) {
  struct Case {
    const char* name;
    std::vector<Buffer> props;
    std::uint32_t w, h;
    Rgb top_left, bottom_right;
  };
  // clap takes width, height, horizontal and vertical offset, each as numerator and denominator,
  // with offsets measured from the picture's centre. For the right half, a width of 16 at offset 8
  // is centred on 16 + 8 = 24 and keeps columns 16 to 31. The 15 x 9 crop comes out as 9 x 15
  // because the quarter turn follows the crop.
  const Case cases[] = {
      {"rotation 90 degrees counter-clockwise", {t::irot(1)}, 32, 32, kTopRight, kBottomLeft},
      {"rotation 270 degrees", {t::irot(3)}, 32, 32, kBottomLeft, kTopRight},
      {"mirror top and bottom", {t::imir(0)}, 32, 32, kBottomLeft, kTopRight},
      {"mirror left and right", {t::imir(1)}, 32, 32, kTopRight, kBottomLeft},
      {"clean aperture of the right half", {t::clap({16, 1, 32, 1, 8, 1, 0, 1})}, 16, 32, kTopRight, kBottomRight},
      {"odd clean aperture, then rotation", {t::clap({15, 1, 9, 1, 0, 1, 0, 1}), t::irot(1)}, 9, 15, kTopRight,
       kBottomLeft},
  };
  for (const Case& c : cases) {
    auto d = decode(t::single(t::quad(), c.props));
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    EXPECT_EQ(d->width, c.w) << c.name;
    EXPECT_EQ(d->height, c.h) << c.name;
    // Sampling one pixel in from two opposite corners stays inside the expected quadrants even in
    // the 9 x 15 result.
    EXPECT_TRUE(near(at(*d, 1, 1), c.top_left)) << c.name;
    EXPECT_TRUE(near(at(*d, d->width - 2, d->height - 2), c.bottom_right)) << c.name;
    // probe must report the size after the transforms, so that it agrees with what decode returns.
    auto info = heif::probe(t::single(t::quad(), c.props));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, c.w) << c.name;
    EXPECT_EQ(info->height, c.h) << c.name;
  }
  // 40 columns can't be cut from a picture 32 wide; the rectangle is refused, not clamped.
  auto bad = decode(t::single(t::quad(), {t::clap({40, 1, 8, 1, 0, 1, 0, 1})}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "clap selects an impossible rectangle");
}

TEST(Heif, Grids) {
  auto d = decode(grid_file(128, 128, {2, 3, 4, 5}));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->width, 128u);
  EXPECT_TRUE(near(at(*d, 8, 8), kRed));
  // Tiles are 64 pixels on a side, so 72 lies 8 pixels into the second column or row.
  EXPECT_TRUE(near(at(*d, 72, 8), kGreen));
  EXPECT_TRUE(near(at(*d, 8, 72), kBlue));
  EXPECT_TRUE(near(at(*d, 72, 72), kWhite));
  // The output size crops the mosaic; tile order follows the references.
  auto cropped = decode(grid_file(120, 100, {5, 4, 3, 2}));
  ASSERT_TRUE(cropped) << cropped.error().message();
  EXPECT_EQ(cropped->width, 120u);
  EXPECT_EQ(cropped->height, 100u);
  EXPECT_TRUE(near(at(*cropped, 4, 4), kWhite));
  // The last pixel, (119, 99), is (55, 35) within the fourth tile, which the reversed list makes
  // item 2.
  EXPECT_TRUE(near(at(*cropped, 119, 99), kRed));
  // An empty grid passes the probe and fails to decode.
  EXPECT_TRUE(heif::probe(grid_file(128, 128, {})));
  EXPECT_EQ(decode(grid_file(128, 128, {})).error().message(), "grid lists no tiles");
  // Three tiles for a 2 x 2 grid, and a grid larger than its tiles.
  EXPECT_FALSE(decode(grid_file(128, 128, {2, 3, 4})));
  EXPECT_FALSE(decode(grid_file(130, 128, {2, 3, 4, 5})));
}

// A grid is converted tile by tile straight from the decoder (a bounded
// number at once), or a band of tiles at a time when its first tile's
// stated size is not its coded one: with one thread and with many, whole
// or cropped by its output size, turned by a lone rotation, the samples are
// those of the whole mosaic converted at once.
TEST(Heif, GridsEqualTheWholeMosaic) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t turns;
    std::optional<Buffer> first_ispe;
  };
  // Stating 66 x 64 or 64 x 66 for a tile coded as 64 x 64 selects the banded path; the other
  // cases go tile by tile. A height of 70 leaves just 6 rows of the second tile row, which tests a
  // crop close to a seam.
  const Case cases[] = {
      {128, 128, 0, std::nullopt}, {120, 100, 0, std::nullopt}, {128, 70, 0, std::nullopt},
      {120, 100, 1, std::nullopt}, {128, 70, 2, std::nullopt},  {120, 100, 3, std::nullopt},
      {120, 100, 0, t::ispe(66, 64)}, {128, 70, 1, t::ispe(64, 66)},
  };
  for (const Case& c : cases) {
    std::vector<Buffer> props;
    if (c.turns) props.push_back(t::irot(c.turns));
    const Buffer file = grid_file(c.w, c.h, {2, 3, 4, 5}, props, c.first_ispe);
    auto container = heif::Container::open(file);
    ASSERT_TRUE(container);
    auto item = container->properties(container->primary());
    ASSERT_TRUE(item);
    // This is the reference: every tile is decoded and joined into one set of planes before any
    // conversion. It is built outside the thread loop, so both thread counts are held to the same
    // planes.
    auto coded = heif::Coded::decode(*container, container->primary(), *item, 1u << 30);
    ASSERT_TRUE(coded);
    auto planes = coded->planes();
    ASSERT_TRUE(planes);
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " turned " + std::to_string(c.turns) +
                             (c.first_ispe ? ", first tile's size misstated" : "");
    for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
      // The limit lives for one pass of the loop, so the limit of 1 has ended before the pass with
      // 8 begins.
      base::ThreadLimit limit(threads);
      auto d = decode(file);
      ASSERT_TRUE(d) << name << ": " << d.error().message();
      // Matrix and range come from the decoded result, so this compares conversion and tile
      // placement, not the choice of signalling. The rotation is applied within the conversion,
      // through turns.
      const auto whole = heif::ycc::to_rgb16(*planes, d->matrix, d->full_range, false, false, c.turns);
      ASSERT_TRUE(whole);
      EXPECT_EQ(d->width, c.turns % 2 ? c.h : c.w) << name;
      // Equality is exact because both sides start from the same coded tiles; a difference of one
      // at a seam is a failure.
      EXPECT_EQ(d->pixels, *whole) << name << " on " << threads << " thread(s)";
    }
  }
}

TEST(Heif, Refusals) {
  struct Case {
    const char* name;
    Buffer file;
    heif::Error::Kind kind;
    std::string text;
  };
  t::FileSpec sequence;
  sequence.items.push_back(t::image(1, t::quad()));
  sequence.with_meta = false;
  t::FileSpec overlay;
  t::ItemSpec iovl;
  iovl.id = 1;
  iovl.type = "iovl";
  iovl.data = {0, 0, 0, 0};
  iovl.properties = {t::ispe(32, 32)};
  // The overlay refers to an ordinary HEVC picture, so the refusal rests on the type of item 1,
  // not on its input.
  overlay.items = {iovl, t::image(2, t::quad())};
  overlay.references = {{"dimg", 1, {2}}};
  t::Stream no_sets = t::quad();
  no_sets.sets.clear();
  t::Stream broken422 = t::quad422();
  // The length 0, 0, 0, 2 matches the two bytes after it, so the failure lies in the unit's
  // content. The 4:2:0 stream below gets the same bytes but expects another error: the chroma
  // format picks the message once decoding fails, while an intact 4:2:2 picture decodes.
  broken422.data = {0, 0, 0, 2, 0x26, 0x01};  // a slice header cut off
  t::Stream broken420 = t::quad();
  broken420.data = {0, 0, 0, 2, 0x26, 0x01};
  t::ItemSpec zero = t::image(1, t::quad());
  zero.properties[1] = t::ispe(0, 32);
  t::FileSpec zero_file;
  zero_file.items = {zero};
  t::FileSpec small_alpha;
  t::add_picture(small_alpha, 1, t::quad());
  // A 64 x 64 grid tile serves as alpha for the 32 x 32 picture; the mismatch is refused, not
  // scaled.
  small_alpha.items.push_back(t::image(2, t::tile(3), {t::auxc("urn:mpeg:hevc:2015:auxid:1")}));
  small_alpha.references.push_back({"auxl", 2, {1}});
  const Case cases[] = {
      {"image sequence", t::file(sequence), heif::Error::Kind::Unsupported, kSequence},
      {"overlay", t::file(overlay), heif::Error::Kind::Unsupported, kNotHevc},
      {"no parameter sets", t::single(no_sets), heif::Error::Kind::Malformed, "hvcC carries no parameter sets"},
      {"broken 4:2:2", t::single(broken422), heif::Error::Kind::Unsupported,
       "4:2:2 and 4:4:4 HEIF images (as some Canon and Sony cameras write) can't be decoded yet"},
      {"broken 4:2:0", t::single(broken420), heif::Error::Kind::Malformed, "the HEVC stream holds no picture"},
      {"zero width", t::file(zero_file), heif::Error::Kind::Malformed, "malformed file: image has a zero dimension"},
      {"alpha of another size", t::file(small_alpha), heif::Error::Kind::Unsupported,
       "an alpha image of a different size than the picture"},
  };
  for (const Case& c : cases) {
    auto d = decode(c.file);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().kind(), c.kind) << c.name;
    EXPECT_EQ(d.error().message(), c.text) << c.name;
  }
  EXPECT_EQ(heif::probe(t::file(sequence)).error().message(), kSequence);
  EXPECT_EQ(heif::probe(t::file(overlay)).error().message(), kNotHevc);
  auto limited = decode(t::single(t::quad()), 1000);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), heif::Error::Kind::Limit);
  EXPECT_EQ(limited.error().message(), "image would be 1024 pixels, above the 1000 pixel limit");
}

TEST(Heif, AlphaColourAndMetadata) {
  t::FileSpec spec;
  const Buffer icc{1, 2, 3};
  // The item carries two colour properties, and both must survive: the profile as icc, the nclx as
  // primaries and transfer.
  t::add_picture(spec, 1, t::quad(), {t::colr_icc(icc), t::nclx(1, 13, 6, true)});
  t::add_picture(spec, 2, t::alpha(), {t::auxc("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha")});
  t::ItemSpec xmp;
  xmp.id = 3;
  xmp.type = "mime";
  xmp.content_type = "application/rdf+xml";
  xmp.data = {'<', 'x', '/', '>', 0, 0};
  // The XMP item has to stay last in the list, because the checks further down rewrite its data
  // through items.back().
  spec.items.push_back(xmp);
  // Both references run from the helper item to picture 1: auxl ties the alpha image to it, cdsc
  // the XMP.
  spec.references.push_back({"auxl", 2, {1}});
  spec.references.push_back({"cdsc", 3, {1}});
  auto d = decode(t::file(spec));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->has_alpha);
  EXPECT_EQ(d->pixels.size(), 32u * 32 * 4);
  EXPECT_EQ(d->icc, icc);
  EXPECT_EQ(d->primaries, 1);
  EXPECT_EQ(d->transfer, 13);
  EXPECT_EQ(d->xmp, "<x/>");
  // The alpha ramp rises from left to right; the colours stay.
  const auto alpha = [&](std::uint32_t x) { return d->pixels[(16 * 32 + x) * 4 + 3]; };
  EXPECT_LT(alpha(1), 4000);
  EXPECT_LT(alpha(1), alpha(16));
  EXPECT_LT(alpha(16), alpha(30));
  EXPECT_GT(alpha(30), 58000);
  EXPECT_TRUE(near(at(*d, 24, 8), kTopRight));
  // XMP: only NULs gives an empty text, invalid UTF-8 none.
  spec.items.back().data = {0, 0};
  EXPECT_EQ(decode(t::file(spec))->xmp, "");
  // 0xC3 opens a two-byte UTF-8 sequence, and '>' is no continuation byte, so the text is invalid.
  spec.items.back().data = {'<', 0xC3, '>'};
  EXPECT_EQ(decode(t::file(spec))->xmp, std::nullopt);
}

TEST(Heif, ColourChoice) {
  // Each step adds a source that outranks those already set, without clearing them: first the
  // default, then the VUI in the tile's parameter sets, the tile's nclx, and last the item's own
  // nclx. The order of the steps is therefore part of the test.
  heif::Properties item, tile;
  EXPECT_EQ(heif::colour(item, tile), std::make_tuple(std::uint16_t{2}, std::uint16_t{2}, std::uint16_t{2}, false));
  tile.hvcc = heif::HvcC{t::quad().sets, 4, 1, 8};
  EXPECT_EQ(heif::colour(item, tile), std::make_tuple(std::uint16_t{2}, std::uint16_t{2}, std::uint16_t{6}, true));
  tile.nclx = heif::Cicp{12, 13, 1, false};
  EXPECT_EQ(heif::colour(item, tile), std::make_tuple(std::uint16_t{12}, std::uint16_t{13}, std::uint16_t{1}, false));
  item.nclx = heif::Cicp{9, 16, 9, true};
  EXPECT_EQ(heif::colour(item, tile), std::make_tuple(std::uint16_t{9}, std::uint16_t{16}, std::uint16_t{9}, true));
  // Parameter sets without an SPS: the default.
  heif::Properties plain;
  plain.hvcc = heif::HvcC{{t::quad().sets[0]}, 4, 1, 8};
  EXPECT_EQ(heif::colour(heif::Properties{}, plain),
            std::make_tuple(std::uint16_t{2}, std::uint16_t{2}, std::uint16_t{2}, false));
}

TEST(Heif, TenBitPicture) {
  auto d = decode(t::single(t::pq10(), {t::nclx(9, 16, 6, true)}));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->bit_depth, 10);
  EXPECT_EQ(d->transfer, 16);
  EXPECT_GT(d->pixels[(16 * 32 + 4) * 3], 65000);
  // Row 16, column 28, red, with blue two samples on. The tolerance of 700 is about 11 steps of a
  // 10-bit sample, since one step is roughly 64 in 16 bits.
  EXPECT_NEAR(d->pixels[(16 * 32 + 28) * 3], 40000, 700);
  EXPECT_NEAR(d->pixels[(16 * 32 + 28) * 3 + 2], 20000, 700);
}

TEST(Heif, Thumbnails) {
  // A primary of 4032 x 3024 (never decoded here) and thumbnails of 16 and
  // 32 pixels; the smallest at least the target wins.
  t::FileSpec spec;
  spec.items = {t::image(1, t::quad(), {t::colr_icc({7, 7})})};
  // Only the stated size changes; the coded data is still the small quad picture.
  spec.items[0].properties[1] = t::ispe(4032, 3024);
  t::add_picture(spec, 2, t::tile(1));
  t::add_picture(spec, 3, t::quad());
  spec.references.push_back({"thmb", 2, {1}});
  spec.references.push_back({"thmb", 3, {1}});
  const Buffer f = t::file(spec);
  struct Case {
    std::uint32_t target;
    std::optional<std::uint32_t> width;
  };
  for (const Case& c : {Case{10, 16}, Case{16, 16}, Case{20, 32}, Case{40, std::nullopt}}) {
    auto d = heif::decode_thumbnail(f, c.target, heif::Options{});
    ASSERT_TRUE(d) << d.error().message();
    // Finding no thumbnail is a success holding an empty optional, not an error, so the outer
    // result is checked first and the inner one compared with the expectation.
    ASSERT_EQ(d->has_value(), c.width.has_value()) << c.target;
    if (!*d) continue;
    EXPECT_EQ((*d)->width, *c.width) << c.target;
    // Without a profile of its own, a thumbnail carries the primary's.
    EXPECT_EQ((*d)->icc, (Buffer{7, 7}));
  }
  EXPECT_TRUE(near(at(**heif::decode_thumbnail(f, 10, {}), 8, 8), kGreen));
  // No thumbnails at all.
  EXPECT_FALSE(*heif::decode_thumbnail(t::single(t::quad()), 10, {}));
}

}  // namespace

namespace {

// A decode is bounded, a lone picture and a grid's tiles (decoded on the
// pool) alike: its work's cancel stops it, told as cancelled, and so does
// the processor time it is allowed (here none), told as refused.
TEST(Heif, ACancelAndTheProcessorTimeStopTheDecode) {
  for (const Buffer& file : {t::single(t::quad()), grid_file(128, 128, {2, 3, 4, 5})}) {
    // The file must decode without restraint first, so the failures below can be put down to the
    // cancel and the allowance.
    ASSERT_TRUE(decode(file));
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    {
      // The flag is already set when the decode starts. The inner block ends this scope before the
      // next check, which would otherwise see Cancelled in place of Refused.
      const base::ledger::CancelScope scope(cancel);
      auto d = decode(file);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().kind(), heif::Error::Kind::Cancelled);
    }
    // The allowance lasts to the end of the loop body, so the next file's first decode runs
    // without it.
    const base::decode_bound::ScopedAllowance none(1);
    auto d = decode(file);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), heif::Error::Kind::Refused);
    EXPECT_EQ(d.error().message(), "decoding it took more than 1 s of a processor");
  }
}

}  // namespace
