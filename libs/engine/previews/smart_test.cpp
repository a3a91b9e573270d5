/*
 * Checks naming, scale selection, the file format, validity rules and folder handling of smart
 * previews, using small images and temporary folders. Files with freely chosen headers are put
 * together around a JPEG taken from encode, so a test can vary the header alone. Scales, names and
 * headers are compared exactly, while pixels that went through the JPEG are compared within a
 * tolerance derived from the sRGB curve. Each test builds its own data, so the tests can run in
 * any order.
 */
#include "engine/previews/smart.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "engine/media/media.hpp"

namespace {

namespace fs = std::filesystem;
namespace smart = engine::smart;
using Image = raster::Image<raster::Rgb>;
using Bytes = std::vector<std::uint8_t>;

// Pixels are given row by row, and px must hold w * h of them; the helper does not check this.
Image image_of(std::uint64_t w, std::uint64_t h, const std::vector<raster::Rgb>& px) {
  return Image{{px.begin(), px.end()}, w, h};
}

// smart_file: the magic, a header line and a one-pixel JPEG (or `payload`).
std::string smart_file(std::string_view header, std::optional<std::string> payload = std::nullopt) {
  // Encoded once and reused by later calls. A value of 0.5 keeps the scale at 1, so the JPEG alone
  // decodes to about 0.5 and a header's own scale shows up directly.
  static const std::string pixel = [] {
    auto f = smart::encode(image_of(1, 1, {{0.5f, 0.5f, 0.5f}}), std::nullopt);
    const std::string all(f->begin(), f->end());
    // Searching from offset 6 skips the magic's line feed and finds the one that ends the header;
    // the JPEG starts after it.
    return all.substr(all.find('\n', 6) + 1);
  }();
  return "ZVSP1\n" + std::string(header) + "\n" + payload.value_or(pixel);
}

float srgb_step(float v) {
  // One 8-bit code step of sRGB around v, in linear units (generous at 0).
  const float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1 / 2.4f) - 0.055f;
  auto lin = [](float x) { return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f); };
  // Measures from one code below v to one code above, about 0.012 at v = 0.5. The clamps keep both
  // ends in 0…1, so at 0 and 1 only one side contributes.
  return lin(std::min(1.0f, e + 1 / 255.0f)) - lin(std::max(0.0f, e - 1 / 255.0f));
}

TEST(SmartFile, NamesAndKeys) {
  auto a = catalog::testing::photo(1, "/p/a.jpg");
  a.file_size = 100;
  EXPECT_EQ(smart::key_text(a), "file:/p/a.jpg:100");
  const std::string name = smart::file_name(a);
  EXPECT_EQ(name.size(), 37u);
  EXPECT_TRUE(name.ends_with(".zvsp"));
  EXPECT_EQ(smart::sharded_file_path("/lib/Smart Previews", a), fs::path("/lib/Smart Previews") / name.substr(0, 2) / name);
  auto bigger = a;
  // Same path with another size: the size is part of the key, so the name must change.
  bigger.file_size = 101;
  EXPECT_NE(smart::file_name(bigger), name);
  // A content hash names the file whatever the path.
  auto h1 = a, h2 = catalog::testing::photo(2, "/elsewhere/b.jpg");
  // Path and id differ, yet both photos must share one preview, because the hash replaces the
  // whole key.
  h1.content_hash = h2.content_hash = "h:1234";
  EXPECT_EQ(smart::key_text(h1), "h:1234");
  EXPECT_EQ(smart::file_name(h1), smart::file_name(h2));
  catalog::model::Photo demo = a;
  // The copy has no content hash, which would win over the scene. Its size of 100 must not appear
  // in the key.
  demo.source = catalog::model::DemoSource{7};
  EXPECT_EQ(smart::key_text(demo), "demo:7");

  struct Case {
    std::string_view text;
    std::optional<smart::Existing> want;
  } cases[] = {{"move", smart::Existing::Move}, {"leave", smart::Existing::Leave},
               {"discard", smart::Existing::Discard}, {"Move", std::nullopt}, {"", std::nullopt}};
  // Matching is exact, so a capital letter or an empty text gives none rather than a default.
  for (const auto& c : cases) EXPECT_EQ(smart::parse_existing(c.text), c.want) << c.text;
}

TEST(SmartFile, ScaleSelection) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<raster::Rgb> ramp;
  // The maxima are 1 to 10000 in order. The zero-based rank 10000 * 0.9995 = 9995 holds the value
  // 9996, and four pixels lie above it.
  for (int i = 1; i <= 10000; ++i) ramp.push_back({0.0f, static_cast<float>(i), 0.0f});
  std::vector<raster::Rgb> few;
  // With 1999 values the rank is 1998, the last one, so the scale is the maximum of 19.99 and
  // nothing is clipped. The first 100 values are not above 1 and stay out of the buckets.
  for (int i = 1; i <= 1999; ++i) few.push_back({static_cast<float>(i) / 100, 0.0f, 0.0f});
  struct Case {
    const char* what;
    Image image;
    float scale;
  } cases[] = {
      {"no pixels", image_of(0, 0, {}), 1.0f},
      {"all NaN or infinite", image_of(2, 1, {{nan, nan, nan}, {inf, 0, 0}}), 1.0f},
      {"all at most 1", image_of(2, 1, {{0.2f, 1.0f, 0.5f}, {0, 0, 0}}), 1.0f},
      {"NaN channels are ignored", image_of(1, 1, {{nan, 3.0f, 1.0f}}), 3.0f},
      {"maxima 1 to 10,000", image_of(10000, 1, ramp), 9996.0f},
      {"fewer than 2,000 values", image_of(1999, 1, few), 19.99f},
  };
  // Exact equality is right here, because the scale is either 1 or one of the input values, not an
  // interpolation.
  for (const auto& c : cases) EXPECT_EQ(smart::scale_for(c.image), c.scale) << c.what;
}

// Large images: the percentile equals that of a full sort of the finite
// maxima, whether the values above 1 are few, most, spread over many octaves
// or crowded into one narrow range (many pixels share a counting bucket).
TEST(SmartFile, ScaleSelectionOfLargeImagesMatchesASort) {
  // The plain reference: sort all finite maxima and take the same rank. It must use the same rank
  // formula as scale_for, so that only the way of selecting differs.
  auto sorted_percentile = [](const Image& img) {
    std::vector<float> m;
    for (const auto& p : img.pixels) {
      // std::fmax ignores a NaN operand, as scale_for does; a pixel with three NaN channels stays
      // NaN and is filtered out below.
      const float v = std::fmax(std::fmax(p[0], p[1]), p[2]);
      if (std::isfinite(v)) m.push_back(v);
    }
    std::sort(m.begin(), m.end());
    const auto k = std::min(static_cast<std::size_t>(static_cast<double>(m.size()) * 0.9995), m.size() - 1);
    return std::max(m[k], 1.0f);
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    // Takes the row-major pixel index. In the first case 999 of 1,500,000 pixels exceed 1, just
    // over the 0.05 percent above the percentile, so the rank falls among them. In the narrow case
    // all values lie between 2.0 and about 2.001, inside one bucket, so the second pass has to
    // collect every pixel.
    std::function<raster::Rgb(std::uint64_t)> pixel;
  } cases[] = {
      {"a few above 1", [](std::uint64_t i) { return raster::Rgb{i % 1500 == 0 ? 1.0f + i * 1e-6f : 0.5f, 0, 0}; }},
      {"most above 1", [](std::uint64_t i) { return raster::Rgb{0, 1.0f + (i * 7919 % 100003) * 0.01f, 0}; }},
      {"many octaves", [](std::uint64_t i) { return raster::Rgb{0, 0, std::ldexp(1.0f + (i % 97) / 97.0f, static_cast<int>(i % 40))}; }},
      {"one narrow range", [](std::uint64_t i) { return raster::Rgb{2.0f + (i * 31 % 1009) * 1e-6f, 0, 0}; }},
      {"NaN and infinite mixed in", [nan, inf](std::uint64_t i) {
         // Every seventh pixel has an infinite maximum and drops out. Of the rest, those with a
         // NaN channel have a maximum of 0, and the negative infinity never wins.
         return raster::Rgb{i % 3 == 0 ? nan : 1.5f + (i % 1013) * 1e-3f, i % 7 == 0 ? inf : 0.0f, -inf};
       }},
  };
  for (const auto& c : cases) {
    // 1,500,000 pixels are enough to split the work into the full 16 pieces, so the merging of
    // counts across pieces is tested too.
    const Image img = Image::from_fn(1500, 1000, [&](std::uint64_t x, std::uint64_t y) { return c.pixel(y * 1500 + x); });
    EXPECT_EQ(smart::scale_for(img), sorted_percentile(img)) << c.what;
  }
}

TEST(SmartFile, HeaderAndRoundTrip) {
  // The header of a 2560 x 1707 image, byte for byte.
  const Image big = image_of(2560, 1707, std::vector<raster::Rgb>(2560 * 1707, {0.25f, 0.5f, 0.75f}));
  auto f = smart::encode(big, std::nullopt);
  ASSERT_TRUE(f) << f.error();
  // No maximum exceeds 1, so the scale is 1.0. The text ends with the two JPEG start bytes, which
  // shows that nothing lies between header and payload.
  const std::string head = "ZVSP1\n{\"enc\":2,\"h\":1707,\"look_version\":5,\"scale\":1.0,\"w\":2560}\n\xFF\xD8";
  EXPECT_EQ(std::string(f->begin(), f->begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  EXPECT_EQ(f->back(), 0xD9);

  // Values within 8-bit sRGB precision; brighter scenes come back scaled,
  // with the four pixels above the 99.95th percentile clipped to it.
  std::vector<raster::Rgb> px;
  // The red maxima run from 1 to 10000, giving the scale 9996; the pixels with 9997 to 10000 are
  // the four that clip.
  for (int i = 1; i <= 10000; ++i) px.push_back({static_cast<float>(i), static_cast<float>(i) / 2, 0.0f});
  const Image bright = image_of(100, 100, px);
  auto bf = smart::encode(bright, std::nullopt);
  ASSERT_TRUE(bf);
  auto back = smart::decode(*bf);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->image.width, 100u);
  EXPECT_FALSE(back->tone);
  // Pixel i holds i + 1, so index 9995 is the value 9996, exactly the scale and the brightest one
  // that is not clipped.
  for (std::size_t i : {0u, 4999u, 9000u, 9995u}) {
    const float want = px[i][0] / 9996.0f;
    // Both sides are divided by the scale, since the codes were taken of that quotient. Four steps
    // leave room for the loss in the JPEG.
    EXPECT_NEAR(back->image.pixels[i][0] / 9996.0f, want, srgb_step(want) * 4) << i;
  }
  // The source value is 10000, but clipping brings it back as about 9996.
  EXPECT_NEAR(back->image.pixels[9999][0], 9996.0f, 9996.0f * srgb_step(1.0f) * 4);

  // A camera tone curve travels in the header.
  pipeline::tone::CameraTone::Knots k{};
  // The knots rise from 0.1 to 3.2 in x and from 0 to 0.62 in y, so a swapped pair or a changed
  // order would be noticed.
  for (std::size_t i = 0; i < 32; ++i) k[i] = {0.1f * static_cast<float>(i + 1), 0.02f * static_cast<float>(i)};
  auto tone = pipeline::tone::CameraTone::make(k)->with_chroma({1, 1.5f, 1, 1, 1, 1, 1, 0.5f});
  ASSERT_TRUE(tone);
  auto tf = smart::encode(image_of(1, 1, {{0.5f, 0.5f, 0.5f}}), tone);
  ASSERT_TRUE(tf);
  const std::string text(tf->begin(), tf->end());
  // Chroma comes before the knots, and 0.1f appears with the digits of its double value.
  EXPECT_NE(text.find(",\"scale\":1.0,\"tone\":{\"chroma\":[1.0,1.5,1.0,1.0,1.0,1.0,1.0,0.5],\"knots\":[[0.10000000149011612,0.0],"),
            std::string::npos);
  auto tb = smart::decode(*tf);
  ASSERT_TRUE(tb);
  // Equality is exact: the floats must survive being written as decimal text and parsed again.
  EXPECT_EQ(tb->tone, tone);
}

TEST(SmartFile, DecodeErrorsAndTolerance) {
  // Gives the error text, or "ok" on success, so that each case is a plain string comparison.
  auto message = [](std::string_view text) {
    auto r = smart::decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(message("ZVSP"), "not a smart preview");
  EXPECT_EQ(message("ZVSP2\n{}\n"), "not a smart preview");
  // The header is fine but no line feed follows it, so the payload's start cannot be found.
  EXPECT_EQ(message("ZVSP1\n{\"w\":1}"), "bad smart preview");
  // The wording comes from the JSON reader, so the test asks only for a failure, not for a certain
  // text.
  EXPECT_NE(message("ZVSP1\n{w}\n\xFF\xD8"), "ok");
  EXPECT_NE(message(smart_file("{}", "not a jpeg")), "ok");
  // Without "scale" nothing is multiplied; a 31-knot curve is dropped.
  std::string knots31;
  // The x values rise from 0.01 to 0.31, so the curve is unusual only in having 31 knots instead
  // of 32.
  for (int i = 0; i < 31; ++i) knots31 += std::string(i ? "," : "") + "[" + std::to_string(0.01 * (i + 1)) + ",0.1]";
  const std::string f = smart_file("{\"tone\":{\"knots\":[" + knots31 + "]}}");
  auto d = smart::decode(std::span(reinterpret_cast<const std::uint8_t*>(f.data()), f.size()));
  ASSERT_TRUE(d) << d.error();
  EXPECT_FALSE(d->tone);
  EXPECT_NEAR(d->image.pixels[0][0], 0.5f, srgb_step(0.5f));
  // The scale is written as an integer, which decode must accept as well as 2.0.
  const std::string doubled = smart_file("{\"scale\":2}");
  auto d2 = smart::decode(std::span(reinterpret_cast<const std::uint8_t*>(doubled.data()), doubled.size()));
  ASSERT_TRUE(d2);
  // Multiplying by 2 doubles the JPEG's error along with the value, hence twice the tolerance.
  EXPECT_NEAR(d2->image.pixels[0][0], 1.0f, 2 * srgb_step(0.5f));

  base::testing::TempDir dir;
  base::testing::write_file(dir / "a.zvsp", f);
  auto loaded = smart::load((dir / "a.zvsp").string());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->image->width, 1u);
  // The path stands in front of the system's message, so a caller can show the text as it is.
  EXPECT_EQ(smart::load((dir / "none.zvsp").string()).error(), (dir / "none.zvsp").string() + ": No such file or directory");
}

TEST(SmartFile, ValidityAndStaleness) {
  base::testing::TempDir dir;
  const std::string ok = "{\"enc\":2,\"h\":1,\"look_version\":5,\"scale\":1.0,\"w\":1}";
  // A header padded with blanks inside the object to exactly n bytes.
  auto padded = [](std::size_t n) {
    // The header ends in an empty string and a brace, so position size - 2 lies between the two
    // quotes and the filler becomes the value of "pad".
    std::string h = "{\"enc\":2,\"h\":1,\"look_version\":5,\"w\":1,\"pad\":\"\"}";
    h.insert(h.size() - 2, n - h.size(), 'x');
    return h;
  };
  const std::string whole = smart_file(ok);
  struct Case {
    const char* what;
    std::string bytes;
    // The padded cases sit at the edge of the 4096-byte read: 6 + 4087 + 1 + 2 is exactly 4096,
    // and one byte more pushes the second JPEG byte out of reach. The payload "\xFF\xD9" has a
    // proper end but no start. An invalid file is expected to be not stale.
    bool valid, stale;
  } cases[] = {
      {"current", whole, true, false},
      {"look version 4", smart_file("{\"enc\":2,\"h\":1,\"look_version\":4,\"w\":1}"), true, true},
      {"no look version", smart_file("{\"enc\":2,\"h\":1,\"w\":1}"), true, true},
      {"enc 1", smart_file("{\"enc\":1,\"h\":1,\"look_version\":5,\"w\":1}"), true, true},
      {"newer", smart_file("{\"enc\":2,\"h\":1,\"look_version\":6,\"w\":1}"), true, false},
      {"w 0", smart_file("{\"enc\":2,\"h\":1,\"look_version\":5,\"w\":0}"), false, false},
      {"w 12.0", smart_file("{\"enc\":2,\"h\":1,\"look_version\":5,\"w\":12.0}"), false, false},
      {"no h", smart_file("{\"enc\":2,\"look_version\":5,\"w\":1}"), false, false},
      {"header of 4,087 bytes", smart_file(padded(4087)), true, false},
      {"header of 4,088 bytes", smart_file(padded(4088)), false, false},
      {"missing its last byte", whole.substr(0, whole.size() - 1), false, false},
      {"no JPEG start", smart_file(ok, "\xFF\xD9"), false, false},
      {"short", "ZVSP1", false, false},
      {"not JSON", smart_file("{w:1}"), false, false},
  };
  for (const auto& c : cases) {
    // The same file is overwritten for each case, so no result may be remembered between calls.
    base::testing::write_file(dir / "f.zvsp", c.bytes);
    EXPECT_EQ(smart::is_valid((dir / "f.zvsp").string()), c.valid) << c.what;
    EXPECT_EQ(smart::is_stale((dir / "f.zvsp").string()), c.stale) << c.what;
  }
  EXPECT_FALSE(smart::is_valid((dir / "missing.zvsp").string()));
  // decode still reads what is_valid refuses.
  const std::string w12 = smart_file("{\"w\":12.0}");
  // decode takes the size from the JPEG, so a width written as 12.0 does not disturb it.
  EXPECT_TRUE(smart::decode(std::span(reinterpret_cast<const std::uint8_t*>(w12.data()), w12.size())));
}

TEST(SmartFile, LayoutsListingAndStats) {
  base::testing::TempDir dir;
  // `name` belongs in shard "aa" and `other` in "ab"; putting `other` into "aa" tests that digits
  // and shard must agree.
  const std::string name = std::string(32, 'a') + ".zvsp";
  const std::string other = "ab" + std::string(30, '0') + ".zvsp";
  fs::create_directories(dir / "aa");
  fs::create_directories(dir / "ab");
  fs::create_directories(dir / "AB");
  base::testing::write_file(dir / "aa" / name, "12345");
  base::testing::write_file(dir / "aa" / other, "x");         // wrong shard
  base::testing::write_file(dir / "ab" / other, "123");
  base::testing::write_file(dir / "ab" / "abc.zvsp", "x");    // not 32 digits
  base::testing::write_file(dir / "AB" / other, "x");         // upper-case shard
  base::testing::write_file(dir / "old-name.zvsp", "1234567");  // flat, any stem
  base::testing::write_file(dir / "photo.ZVSP", "x");
  base::testing::write_file(dir / "look-version", "5 2\n");
  fs::create_symlink(dir / "aa", dir / "cc");
  // The link's own name would pass as a flat preview, so only its type keeps it out of the list.
  fs::create_symlink(dir / "old-name.zvsp", dir / "link.zvsp");
  auto listed = smart::files(dir.path());
  // Directory order is not fixed, so both sides are compared sorted.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<fs::path>{dir / "aa" / name, dir / "ab" / other, dir / "old-name.zvsp"}));
  const auto s = smart::stats(dir.path());
  EXPECT_EQ(s.count, 3u);
  // 5 bytes in "aa", 3 in "ab" and 7 in the flat file; the ignored files add nothing.
  EXPECT_EQ(s.bytes, 15u);
  EXPECT_TRUE(smart::files(dir / "nowhere").empty());

  // The sharded place wins over the flat one; a new file goes sharded.
  const fs::path sharded = dir / "aa" / name;
  EXPECT_EQ(smart::existing_file_path(dir.path(), sharded), sharded);
  base::testing::write_file(dir / name, "flat");
  fs::remove(sharded);
  EXPECT_EQ(smart::existing_file_path(dir.path(), sharded), dir / name);
  fs::remove(dir / name);
  // With neither file present the sharded path comes back, although nothing exists there.
  EXPECT_EQ(smart::existing_file_path(dir.path(), sharded), sharded);
}

TEST(SmartFile, LookMarker) {
  base::testing::TempDir dir;
  EXPECT_FALSE(smart::look_checked(dir.path()));
  struct Case {
    std::string text;
    bool checked;
  } cases[] = {{"5", false},        {"4 2", false}, {"5 1", false},     {"five two", false}, {"5 2", true},
               {"6 3\n", true},     {"+5 2", true}, {"5 +2 7\n", true}, {"\xFF 5 2", false}, {"5 -2", false}};
  // Both numbers must be present and high enough: "5 1" fails on the encoding, "6 3" passes as
  // newer. A plus sign and a third number are tolerated, a minus sign and invalid UTF-8 are not.
  for (const auto& c : cases) {
    base::testing::write_file(dir / "look-version", c.text);
    EXPECT_EQ(smart::look_checked(dir.path()), c.checked) << c.text;
  }
  ASSERT_TRUE(smart::mark_look_checked(dir.path()));
  EXPECT_EQ(base::testing::read_file(dir / "look-version"), "5 2\n");
  EXPECT_TRUE(smart::look_checked(dir.path()));
  // rfind from position 0 tests the beginning of the text only, since the rest is the system's own
  // message.
  EXPECT_EQ(smart::mark_look_checked(dir / "no" / "where").error().rfind((dir / "no" / "where" / "look-version").string() + ": ", 0), 0u);
}

TEST(SmartFile, WritableFolders) {
  base::testing::TempDir dir;
  EXPECT_TRUE(smart::check_writable(dir.path()));
  EXPECT_TRUE(smart::check_writable(dir / "new"));
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  EXPECT_TRUE(fs::is_empty(dir / "new"));  // the probe is gone
  EXPECT_EQ(smart::check_writable(dir / "a" / "b").error(),
            (dir / "a" / "b").string() + " is not available \u2014 reconnect the drive or choose another folder");
  // The refused call must leave nothing behind, not even the first missing level.
  EXPECT_FALSE(fs::exists(dir / "a"));
  base::testing::write_file(dir / "file", "x");
  // The parent exists but is a plain file, which is treated like a missing one.
  EXPECT_EQ(smart::check_writable(dir / "file" / "sub").error(),
            (dir / "file" / "sub").string() + " is not available \u2014 reconnect the drive or choose another folder");
  // A folder that refuses new files, whoever runs the test.
  if (fs::is_directory("/proc/self")) {
    // Permission bits would not stop a test run by root, but /proc takes no new files from anyone.
    // The ending varies, so only the beginning is compared.
    EXPECT_EQ(smart::check_writable("/proc/self").error().rfind(
                  "/proc/self is not writable (is the drive full or read-only?): ", 0),
              0u);
  }
}

TEST(SmartFile, Migrate) {
  // 30 letters and "12" make 32 hex digits, so the name is canonical and belongs in shard "bb".
  const std::string name = std::string(30, 'b') + "12.zvsp";
  // One file for each layout: a valid one in its shard, a flat one with a free name, and a flat
  // one with a canonical name. The last two are not valid previews, which must not stop them from
  // being moved or discarded.
  auto fill = [&](const base::testing::TempDir& old) {
    fs::create_directories(old / "bb");
    base::testing::write_file(old / "bb" / name, smart_file("{\"h\":1,\"w\":1}"));
    base::testing::write_file(old / "legacy.zvsp", "old");
    base::testing::write_file(old / (std::string(32, 'c') + ".zvsp"), "flat");
  };
  {
    base::testing::TempDir old, to;
    fill(old);
    auto m = smart::migrate(old.path(), to.path(), smart::Existing::Leave);
    EXPECT_EQ(m.handled, 0u);
    EXPECT_TRUE(m.errors.empty());
    // Leave must report nothing handled and keep all three files.
    EXPECT_EQ(smart::files(old.path()).size(), 3u);
  }
  {
    base::testing::TempDir old, to;
    fill(old);
    auto m = smart::migrate(old.path(), to.path(), smart::Existing::Discard);
    EXPECT_EQ(m.handled, 3u);
    EXPECT_TRUE(smart::files(old.path()).empty());
    EXPECT_TRUE(fs::is_directory(old / "bb"));  // empty shards stay
  }
  {
    base::testing::TempDir old, to;
    fill(old);
    // The target already holds a valid copy of the sharded file.
    fs::create_directories(to / "bb");
    // The height of 2 marks the target's copy, so the check below can tell which of the two files
    // survived.
    base::testing::write_file(to / "bb" / name, smart_file("{\"h\":2,\"w\":2}"));
    auto m = smart::migrate(old.path(), to.path(), smart::Existing::Move);
    // The duplicate that is deleted in favour of the target's copy counts as handled as well.
    EXPECT_EQ(m.handled, 3u);
    EXPECT_TRUE(m.errors.empty());
    EXPECT_TRUE(smart::files(old.path()).empty());
    EXPECT_NE(base::testing::read_file(to / "bb" / name).find("\"h\":2"), std::string::npos);
    EXPECT_EQ(base::testing::read_file(to / "legacy.zvsp"), "old");
    // A canonical name that lay flat in the old folder is put into its shard by the move.
    EXPECT_EQ(base::testing::read_file(to / "cc" / (std::string(32, 'c') + ".zvsp")), "flat");
  }
  {
    base::testing::TempDir old;
    fill(old);
    // Two levels are missing and migrate creates one at most, so each file fails by itself and
    // stays where it was.
    auto m = smart::migrate(old.path(), old / "missing" / "deeper", smart::Existing::Move);
    EXPECT_EQ(m.handled, 0u);
    ASSERT_EQ(m.errors.size(), 3u);
    EXPECT_EQ(smart::files(old.path()).size(), 3u);
  }
}

TEST(SmartFile, OtherProgramsReadThePayload) {
  // Both tools come from outside the project, so the test is skipped where either is missing.
  if (!base::testing::has_tool("djpeg") || !base::testing::has_tool("identify")) GTEST_SKIP() << "no djpeg/identify";
  std::vector<raster::Rgb> px(64 * 48);
  // Red reaches 63 / 16 = 3.9375, so the payload is made with a scale above 1.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = {static_cast<float>(i % 64) / 16, 0.3f, 0.1f};
  auto f = smart::encode(image_of(64, 48, px), std::nullopt);
  ASSERT_TRUE(f);
  const std::string all(f->begin(), f->end());
  base::testing::TempDir dir;
  // Dropping the magic and the header line must leave an ordinary JPEG file.
  base::testing::write_file(dir / "p.jpg", all.substr(all.find('\n', 6) + 1));
  const std::string jpg = (dir / "p.jpg").string();
  EXPECT_EQ(std::system(("djpeg -outfile /dev/null '" + jpg + "'").c_str()), 0);
  // identify estimates the quality from the payload, which should be 97; the empty brackets show
  // that no ICC profile is embedded.
  EXPECT_EQ(base::testing::run("identify -format '%w %h %Q [%[profile:icc]]' '" + jpg + "' 2>/dev/null"), "64 48 97 []");
}

}  // namespace
