// AVIF and JPEG XL writing.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/encode.hpp"
#include "codecs/icc.hpp"
#include "codecs/jxl.hpp"
#include "codecs/jxl_encode.hpp"
#include "raw/jxl_extent.hpp"
#include "codecs/limits.hpp"
#include "codecs/sniff.hpp"
#include "codecs/testing.hpp"

namespace {

using codecs::encode::EncodeImage;
using codecs::encode::EncodeMeta;
using Bytes = std::vector<std::uint8_t>;

// Gives "ok" for a success, so a test that expects an error text fails with a readable difference.
// error() may be called only when no value is held, which is why r is tested first.
std::string codec_message(const std::expected<Bytes, codecs::Error>& r) { return r ? "ok" : r.error().message(); }

// Looks for the raw bytes of s anywhere in the file, without parsing boxes, so a match shows that
// the text is present but not which box holds it.
bool contains(const Bytes& b, std::string_view s) {
  return std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end();
}

// Writes the file under the given name in a temporary directory and returns what the command
// printed. 2>&1 adds the error stream, so a tool's complaint ends up in the text the tests print
// on failure. The quotes keep a path with spaces in one argument, so name must not hold a single
// quote itself.
std::string tool(const std::string& command, const Bytes& file, const std::string& name) {
  base::testing::TempDir dir;
  base::testing::write_file(dir / name, file);
  return base::testing::run(command + " '" + (dir / name).string() + "' 2>&1");
}

TEST(Avif, QuantizerAndPlanes) {
  // The quantizer falls as quality rises. Qualities outside 1 to 100 give the result of the
  // nearest bound: 0 gives 252 as 1 does, and 250 gives 0 as 100 does.
  struct Case {
    std::uint8_t quality, q;
  } cases[] = {{80, 121}, {90, 66}, {100, 0}, {1, 252}, {0, 252}, {250, 0}};
  // int{} makes a failure print the quality as a number, since a std::uint8_t would be streamed as
  // a character.
  for (const auto& c : cases) EXPECT_EQ(codecs::encode::avif_quantizer(c.quality), c.q) << int{c.quality};
  // White gives Y' 1023 and neutral chroma; grey input gives neutral chroma.
  const std::vector<std::uint16_t> white{65535, 65535, 65535};
  auto p = codecs::encode::avif_10bit(white, 1, 3);
  // In 10 bits full scale is 1023 and neutral chroma sits at the midpoint, 512.
  EXPECT_EQ(p.ycbcr[0], (std::array<std::uint16_t, 3>{1023, 512, 512}));
  EXPECT_FALSE(p.alpha);
  // Two pixels of grey and alpha. With 65535 as the alpha of both, no alpha plane is made.
  const std::vector<std::uint16_t> opaque{100, 65535, 200, 65535};
  EXPECT_FALSE(codecs::encode::avif_10bit(opaque, 2, 2).alpha);
  // One alpha sample a single step below full is enough to keep the plane. The choice has to rest
  // on the 16-bit values: 65534 * 1023 / 65535 is about 1022.98, which rounds to 1023, so in 10
  // bits both pixels look opaque.
  const std::vector<std::uint16_t> one_off{100, 65535, 200, 65534};
  auto a = codecs::encode::avif_10bit(one_off, 2, 2);
  ASSERT_TRUE(a.alpha);
  EXPECT_EQ((*a.alpha)[0], 1023);
  EXPECT_EQ((*a.alpha)[1], 1023);
  EXPECT_EQ(a.ycbcr[1][1], 512);
  // HLG: black gives 0; the signal follows the BT.2100 curve.
  EXPECT_EQ(codecs::encode::hlg_signal({0, 0, 0}, 0.0f), (std::array<float, 3>{0, 0, 0}));
  // 1/12 is where the two pieces of the HLG curve meet: the square root piece gives sqrt(3 * 1/12)
  // = 0.5. The logarithmic piece reaches 1 at full scale, up to rounding, hence the tolerance.
  EXPECT_NEAR(codecs::encode::hlg_signal({1.0f / 12.0f, 1, 0.5f}, 1.0f)[0], 0.5f, 1e-6f);
  EXPECT_NEAR(codecs::encode::hlg_signal({1.0f / 12.0f, 1, 0.5f}, 1.0f)[1], 1.0f, 1e-6f);
}

TEST(Avif, WritesFilesOthersRead) {
  Bytes rgb(32 * 16 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 5);
  const Bytes exif = codecs::testing::exif_block(6);
  const Bytes xmp = codecs::testing::bytes("<x:xmpmeta/>");
  const Bytes icc = codecs::icc::write_named(codecs::space::NamedSpace::Srgb);
  EncodeMeta m;
  // EncodeMeta is given spans, which own nothing, so exif, xmp and icc must outlive every encode
  // that uses m.
  m.exif = std::span<const std::uint8_t>(exif);
  m.xmp = std::span<const std::uint8_t>(xmp);
  m.icc = std::span<const std::uint8_t>(icc);
  auto f = codecs::encode::encode_avif(EncodeImage{std::span<const std::uint8_t>(rgb), 32, 16, 3}, 80, 8, m);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(codecs::sniff::sniff(*f), codecs::sniff::Format::Avif);
  EXPECT_TRUE(contains(*f, "Exif"));
  EXPECT_TRUE(contains(*f, "<x:xmpmeta/>"));
  EXPECT_TRUE(contains(*f, "prof"));  // the ICC colour box
  // Alpha is 30000 throughout, so this picture is not opaque and goes in as true four-channel
  // 16-bit input.
  const std::vector<std::uint16_t> rgba16(8 * 8 * 4, 30000);
  auto f16 = codecs::encode::encode_avif(EncodeImage{std::span<const std::uint16_t>(rgba16), 8, 8, 4}, 90, 10, {});
  ASSERT_TRUE(f16) << f16.error().message();
  // The temporary vector lives until the end of the full expression, so the span into it is still
  // valid while the encoder runs.
  EXPECT_EQ(codec_message(codecs::encode::encode_avif(EncodeImage{std::span<const float>(std::vector<float>(3)), 1, 1, 3}, 90, 8, {})),
            "encode error: AVIF encoder needs 8- or 16-bit samples");
  // The checks on the bytes above run everywhere; an independent reader confirms them only where
  // avifdec is installed.
  if (base::testing::has_tool("avifdec")) {
    const std::string info = tool("avifdec --info", *f, "a.avif");
    EXPECT_NE(info.find("Resolution"), std::string::npos) << info;
    EXPECT_NE(info.find("32x16"), std::string::npos) << info;
    EXPECT_NE(info.find("Exif"), std::string::npos) << info;
    EXPECT_NE(info.find("ICC"), std::string::npos) << info;
    const std::string info16 = tool("avifdec --info", *f16, "b.avif");
    EXPECT_NE(info16.find("Bit Depth      : 10"), std::string::npos) << info16;
  }
}

TEST(Avif, HdrWithLightLevels) {
  // Every sample is 1.0, so the brightest pixel and the average are the same, and both light
  // levels come out as 203.
  std::vector<float> px(16 * 8 * 3, 1.0f);
  auto pq = codecs::encode::encode_avif_hdr(16, 8, px, 80, 8, {}, 0);
  ASSERT_TRUE(pq) << pq.error().message();
  // MaxCLL 203, MaxFALL 203 in a clli property.
  const Bytes clli{0, 0, 0, 12, 'c', 'l', 'l', 'i', 0, 203, 0, 203};
  EXPECT_NE(std::search(pq->begin(), pq->end(), clli.begin(), clli.end()), pq->end());
  auto hlg = codecs::encode::encode_avif_hdr(16, 8, px, 80, 8, {}, 1);
  ASSERT_TRUE(hlg);
  // The last argument selects the transfer: 0 gave the PQ file with light levels, 1 gives the HLG
  // file, which carries none.
  EXPECT_FALSE(contains(*hlg, "clli"));
  // 16 x 8 pixels of three channels need 384 samples; 10 must give an error, not a read past the
  // end.
  EXPECT_EQ(codec_message(codecs::encode::encode_avif_hdr(16, 8, std::vector<float>(10), 80, 8, {}, 0)),
            "encode error: HDR AVIF: sample buffer too short");
  if (base::testing::has_tool("avifdec")) {
    for (const auto* file : {&*pq, &*hlg}) {
      const std::string info = tool("avifdec --info", *file, "hdr.avif");
      EXPECT_NE(info.find("16x8"), std::string::npos) << info;
      // Code 9 stands for the BT.2020 primaries here, and for the BT.2020 non-constant luminance
      // matrix in the next check.
      EXPECT_NE(info.find("Color Primaries: 9"), std::string::npos) << info;
      EXPECT_NE(info.find("Matrix Coeffs. : 9"), std::string::npos) << info;
    }
    // The container still decodes after the property was added.
    base::testing::TempDir dir;
    base::testing::write_file(dir / "pq.avif", *pq);
    // The tool's output is thrown away, so the exit status alone decides: 0 means avifdec decoded
    // the picture and wrote the PNG.
    EXPECT_EQ(std::system(("avifdec '" + (dir / "pq.avif").string() + "' '" + (dir / "pq.png").string() +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);
  }
}

TEST(Jxl, EffortAndDistance) {
  using codecs::jxl_encode::JxlEffort;
  // Case is ignored, but the text must otherwise match exactly: a trailing space or an empty
  // string gives no value, not a default.
  EXPECT_EQ(codecs::jxl_encode::parse_effort("Fast"), JxlEffort::Fast);
  EXPECT_EQ(codecs::jxl_encode::parse_effort("NORMAL"), JxlEffort::Normal);
  EXPECT_EQ(codecs::jxl_encode::parse_effort("normal "), std::nullopt);
  EXPECT_EQ(codecs::jxl_encode::parse_effort(""), std::nullopt);
  // Both values fit 0.1 + 0.09 * (100 - quality): 90 gives 1.0 and 100 gives 0.1. Quality 100 is
  // therefore still lossy; lossless coding is asked for through its own option.
  EXPECT_FLOAT_EQ(codecs::jxl_encode::distance(90), 1.0f);
  EXPECT_FLOAT_EQ(codecs::jxl_encode::distance(100), 0.1f);
}

TEST(Jxl, WritesFilesJxlinfoReads) {
  Bytes rgba(16 * 8 * 4);
  // Every fourth byte is alpha and set to 255, so the picture is fully opaque; the colour bytes
  // wrap at 256.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 255 : i * 3);
  const Bytes icc = codecs::icc::write_named(codecs::space::NamedSpace::AdobeRgb);
  const Bytes exif = codecs::testing::exif_block(6);
  const Bytes xmp = codecs::testing::bytes("<x:xmpmeta/>");
  EncodeMeta m;
  m.icc = std::span<const std::uint8_t>(icc);
  m.exif = std::span<const std::uint8_t>(exif);
  m.xmp = std::span<const std::uint8_t>(xmp);
  codecs::jxl_encode::JxlOptions lossy;
  auto a = codecs::jxl_encode::encode_jxl(EncodeImage{std::span<const std::uint8_t>(rgba), 16, 8, 4}, lossy, m);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(codecs::sniff::sniff(*a), codecs::sniff::Format::Jxl);
  EXPECT_TRUE(contains(*a, "Exif"));
  EXPECT_TRUE(contains(*a, "<x:xmpmeta/>"));
  codecs::jxl_encode::JxlOptions lossless;
  lossless.lossless = true;
  auto b = codecs::jxl_encode::encode_jxl(EncodeImage{std::span<const std::uint8_t>(rgba), 16, 8, 4}, lossless, m);
  ASSERT_TRUE(b) << b.error().message();
  // Our own decoder reads the lossless file back with its profile and
  // metadata.
  auto back = codecs::decode(*b, {});
  ASSERT_TRUE(back) << back.error().message();
  // Profile and XMP must come back byte for byte, while Exif is only checked for being there.
  EXPECT_EQ(back->icc, icc);
  EXPECT_EQ(back->xmp, xmp);
  EXPECT_TRUE(back->exif);
  EXPECT_EQ(back->width, 16u);
  EXPECT_EQ(back->height, 8u);
  // Byte 7 is the alpha of the second pixel (1 * 4 + 3). At 254 the picture is no longer opaque,
  // so the encoder must keep the alpha channel, which jxlinfo confirms at the end of the test.
  rgba[7] = 254;
  auto c = codecs::jxl_encode::encode_jxl(EncodeImage{std::span<const std::uint8_t>(rgba), 16, 8, 4}, lossless, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(codec_message(codecs::jxl_encode::encode_jxl(EncodeImage{std::span<const float>(std::vector<float>(3)), 1, 1, 3},
                                                   {.colour = 2}, {})),
            "encode error: JPEG XL float samples are written as HDR (Rec. 2020 PQ) only");
  // The same call with colour 3 takes float samples, including one far above 1.0.
  const std::vector<float> hdr{1.0f, 100.0f, 0.0f};
  codecs::jxl_encode::JxlOptions pq;
  pq.colour = 3;
  EXPECT_TRUE(codecs::jxl_encode::encode_jxl(EncodeImage{std::span<const float>(hdr), 1, 1, 3}, pq, {}));
  // This leaves the test early, so a check that does not need jxlinfo belongs above this line.
  if (!base::testing::has_tool("jxlinfo")) return;
  const std::string ia = tool("jxlinfo", *a, "a.jxl");
  EXPECT_NE(ia.find("16x8"), std::string::npos) << ia;
  // The newline matters: without it the search would also match "8-bit RGBA".
  EXPECT_NE(ia.find("8-bit RGB\n"), std::string::npos) << ia;  // opaque alpha is dropped
  // The lossy file reports sRGB although an Adobe RGB profile was passed with it; the lossless one
  // below reports an ICC profile.
  EXPECT_NE(ia.find("Color space: RGB, D65, sRGB primaries, sRGB transfer function"), std::string::npos) << ia;
  const std::string ib = tool("jxlinfo", *b, "b.jxl");
  EXPECT_NE(ib.find("ICC profile"), std::string::npos) << ib;
  const std::string ic = tool("jxlinfo", *c, "c.jxl");
  EXPECT_NE(ic.find("8-bit RGBA"), std::string::npos) << ic;
}

// A grey lossy picture (a black-and-white photo, coded in XYB) reads as
// djxl renders it: the same grey in every pixel, within a level or two.
TEST(Jxl, AGreyLossyPictureReadsAsDjxlRendersIt) {
  if (!base::testing::has_tool("cjxl") || !base::testing::has_tool("djxl")) GTEST_SKIP() << "cjxl or djxl missing";
  constexpr std::size_t w = 64, h = 48;
  // The size in this header must agree with w and h, which the loops and all later arithmetic use.
  std::string pgm = "P5\n64 48\n255\n";
  // A ramp of 4 levels per column and 1 per row. It wraps once past 255: the last pixel is 63 * 4
  // + 47 = 299, stored as 43.
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) pgm.push_back(static_cast<char>((x * 4 + y) & 0xFF));
  base::testing::TempDir dir;
  base::testing::write_file(dir / "grey.pgm", pgm);
  base::testing::run("cjxl -d 1 -e 3 '" + (dir / "grey.pgm").string() + "' '" + (dir / "grey.jxl").string() + "' 2>&1");
  base::testing::run("djxl '" + (dir / "grey.jxl").string() + "' '" + (dir / "back.pgm").string() + "' 2>&1");
  const std::string back = base::testing::read_file(dir / "back.pgm");
  // The pixels are the last 64 * 48 = 3072 bytes, whatever the length of the header djxl writes,
  // so they are taken from the end. This check keeps the unsigned subtraction below from wrapping
  // when the output is too short.
  ASSERT_GE(back.size(), w * h);
  const std::string_view rendered = std::string_view(back).substr(back.size() - w * h);
  const Bytes file = codecs::testing::read(dir / "grey.jxl");
  auto d = codecs::decode(file, {});
  ASSERT_TRUE(d) << d.error().message();
  const auto srgb = d->to_srgb8();
  ASSERT_EQ(srgb.pixels.size(), w * h);
  int worst = 0;
  for (std::size_t i = 0; i < w * h; ++i) {
    const auto& p = srgb.pixels[i];
    // char may be signed, in which case a level of 200 would read as -56 without the cast.
    const int want = static_cast<unsigned char>(rendered[i]);
    // All three channels are held against the one grey level, so a colour tint counts as an error
    // just as a wrong brightness does.
    worst = std::max({worst, std::abs(p[0] - want), std::abs(p[1] - want), std::abs(p[2] - want)});
  }
  EXPECT_LE(worst, 2);
}

// A JPEG XL file cut short anywhere in its frame (a half-downloaded file)
// is refused as such; its header alone passes. The fuzz findings' real
// file cut at 5 % too, where it is.
TEST(Jxl, AFileCutShortInsideItsFrameIsRefused) {
  // Noise compresses badly, so image data makes up nearly all of the file and even the 5 % cut
  // falls behind the headers.
  std::vector<std::uint8_t> noise(std::size_t{640} * 480 * 3);
  std::uint32_t x = 7;
  // A linear congruential generator with a fixed start gives the same picture on every run.
  // Unsigned arithmetic wraps by definition, and the top byte is used because the low bits repeat
  // after short periods.
  for (auto& v : noise) v = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  auto whole = codecs::jxl_encode::encode_jxl(EncodeImage{std::span<const std::uint8_t>(noise), 640, 480, 3}, {}, {});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(codecs::jxl::frame_complete(*whole));
  const std::string cut = "malformed Jxl data: file ends inside the image data";
  for (const std::size_t percent : {5u, 50u, 90u, 95u, 99u}) {
    SCOPED_TRACE(percent);
    // Multiplying before dividing keeps the integer percentage exact to a byte.
    const Bytes part(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(whole->size() * percent / 100));
    auto done = codecs::jxl::frame_complete(part);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), cut);
  }
  const auto finding = std::filesystem::path("/work/shared/fuzz-findings/claims-jxl-rgb-cut5.jxl");
  if (!std::filesystem::exists(finding)) return;
  const Bytes file = codecs::testing::read(finding);
  EXPECT_TRUE(codecs::read_header(file)) << "the header alone passes";
  auto done = codecs::jxl::frame_complete(file);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), cut);
}

// A cut JPEG XL file is told from its headers and the tables of contents of
// its frames, before anything is reserved for its picture, with the text a
// decode gives it: files made in several forms (grey and colour, lossy and
// lossless, bare and boxed, with an ICC profile of their own, progressive,
// with a frame of the LF, centre first), and every JPEG XL file of the
// corpus (animations among them: a cut past their first picture leaves it
// whole, and is not refused). Whole ones are never refused and, where the
// headers are followed, end where their frames end; cut inside their first
// picture shown, they are refused without a byte reserved. The reader
// stops on garbage within the bytes it is given.
TEST(Jxl, ACutFileIsToldFromItsFramesTableOfContentsBeforeAnythingIsReserved) {
  using codecs::jxl::extent;
  struct Case {
    std::string name;
    Bytes file;
    // When true, extent must give a result for the whole file; when false, no result is accepted
    // and the case is skipped.
    bool followed;  // false: the reader may leave it to the decode
  };
  std::vector<Case> cases;
  constexpr std::size_t w = 300, h = 220;
  std::vector<std::uint8_t> rgb(w * h * 3);
  std::uint32_t x = 11;
  // i / 3 is the pixel index, giving column and row. Their product over 16 makes a smooth texture,
  // and the top three bits of the generator add noise of 0 to 7. Pixel 700 is column 100, row 2:
  // 200 >> 4 = 12, and the noise moves it within 8 to 15.
  for (std::size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<std::uint8_t>(((i / 3 % w) * (i / 3 / w) >> 4) ^ ((x = x * 1103515245u + 12345u) >> 29));
  const Bytes exif = codecs::testing::exif_block(6);
  const Bytes xmp = codecs::testing::bytes("<x:xmpmeta/>");
  EncodeMeta boxed;
  boxed.exif = std::span<const std::uint8_t>(exif);
  boxed.xmp = std::span<const std::uint8_t>(xmp);
  const Bytes icc = codecs::icc::write_named(codecs::space::NamedSpace::Srgb);
  EncodeMeta profiled;
  profiled.icc = std::span<const std::uint8_t>(icc);
  struct Made {
    const char* name;
    codecs::jxl_encode::JxlOptions options;
    // Points to none, boxed or profiled, which must all outlive the loop below.
    const EncodeMeta* meta;
  };
  const EncodeMeta none;
  for (const Made& m : {Made{"lossy", {}, &none}, Made{"lossless, Exif and XMP boxes", {.lossless = true}, &boxed},
                        Made{"lossless, its own ICC profile", {.lossless = true}, &profiled},
                        Made{"progressive PQ", {.progressive = true, .colour = 3}, &none}}) {
    auto f = codecs::jxl_encode::encode_jxl(EncodeImage{std::span<const std::uint8_t>(rgb), w, h, 3}, m.options, *m.meta);
    ASSERT_TRUE(f) << f.error().message();
    cases.push_back({std::string("encoder: ") + m.name, std::move(*f), true});
  }
  if (base::testing::has_tool("cjxl")) {
    base::testing::TempDir dir;
    std::string ppm = "P6\n300 220\n255\n", pgm = "P5\n300 220\n255\n";
    ppm.append(rgb.begin(), rgb.end());
    // The grey picture is the red sample of each pixel.
    for (std::size_t i = 0; i < rgb.size(); i += 3) pgm.push_back(static_cast<char>(rgb[i]));
    base::testing::write_file(dir / "c.ppm", ppm);
    base::testing::write_file(dir / "g.pgm", pgm);
    struct Form {
      const char* input;
      const char* args;
      bool followed;
    };
    // Only the centre-first order is marked as not followed, because it permutes the table of
    // contents.
    for (const Form& form : {Form{"g.pgm", "-d 1", true}, Form{"g.pgm", "-d 0", true}, Form{"c.ppm", "-d 2 -e 3", true},
                             Form{"c.ppm", "-d 0 -e 1", true}, Form{"c.ppm", "-d 1 --container=1", true},
                             Form{"g.pgm", "-d 0 --container=1", true}, Form{"c.ppm", "-d 1 -p", true},
                             Form{"c.ppm", "-d 1 --progressive_dc=1", true}, Form{"c.ppm", "-m 1 -d 1", true},
                             Form{"g.pgm", "-d 0 -p -g 0", true}, Form{"c.ppm", "-d 1 --group_order=1", false}}) {
      const auto out = dir / "made.jxl";
      // All forms write to the same name. Removing the last result first makes the existence check
      // below prove that this run of cjxl wrote a file.
      std::filesystem::remove(out);
      base::testing::run("cjxl '" + (dir / form.input).string() + "' '" + out.string() + "' " + form.args + " 2>&1");
      ASSERT_TRUE(std::filesystem::exists(out)) << form.args;
      cases.push_back({std::string("cjxl ") + form.input + " " + form.args, codecs::testing::read(out), form.followed});
    }
  }
  const auto corpus = base::testing::corpus_dir() / "jxl";
  if (std::filesystem::is_directory(corpus))
    for (const auto& entry : std::filesystem::directory_iterator(corpus))
      if (entry.path().extension() == ".jxl")
        cases.push_back({entry.path().string(), codecs::testing::read(entry.path()), false});

  const std::string cut = "malformed Jxl data: file ends inside the image data";
  // The seed is fixed, but one generator serves all cases in turn, so the cuts a file gets depend
  // on the cases before it. Directory order is unspecified and can change them between machines.
  std::mt19937 random(5);
  // Counts the cases not marked as followed that extent could read all the same.
  std::size_t followed_corpus = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = extent(c.file);
    if (c.followed) {
      ASSERT_TRUE(whole);
    }
    // Not followed (its own colour profile, a permuted table): left to the
    // decode, whose verdict on its cuts stands as before.
    if (!whole) continue;
    if (!c.followed) ++followed_corpus;
    EXPECT_FALSE(whole->ends_short());
    ASSERT_TRUE(whole->end);
    EXPECT_EQ(*whole->end, whole->held) << "the frames end where the codestream does";
    EXPECT_TRUE(codecs::jxl::frame_complete(c.file));
    // A cut before the picture's end in the codestream is one before it in
    // the file; one past it plus every byte outside the codestream leaves
    // the picture whole.
    const std::size_t outside = c.file.size() - whole->held;
    for (const std::size_t size : {c.file.size() / 2, c.file.size() * 9 / 10, c.file.size() * 99 / 100, c.file.size() - 1}) {
      SCOPED_TRACE(size);
      const Bytes part(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(size));
      if (size >= whole->shown + outside) {
        EXPECT_TRUE(codecs::jxl::frame_complete(part));
        continue;
      }
      // Between the two bounds the answer depends on whether the outside bytes lie before or after
      // the cut, so nothing is checked.
      if (size >= whole->shown) continue;
      const auto told = extent(part);
      ASSERT_TRUE(told);
      EXPECT_TRUE(told->ends_short());
      // Must come before both calls below, so that the peak read after them covers the check and
      // the decode together.
      codecs::limits::reset_peak();
      auto done = codecs::jxl::frame_complete(part);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), cut);
      auto decoded = codecs::jxl::decode(part, {});
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), cut);
      EXPECT_EQ(codecs::limits::ledger().peak, 0u) << "nothing reserved";
    }
    // Garbage in the headers, and random cuts: the reader ends within the
    // bytes it is given.
    for (int round = 0; round < 200; ++round) {
      // The + 1 lets the length run from 0 to the whole file, so empty and uncut inputs occur too.
      Bytes bad(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(random() % (c.file.size() + 1)));
      // Up to four single-bit flips within the first 96 bytes, where the headers start. The empty
      // test also prevents a modulo by zero. Two flips can hit the same bit and cancel out.
      for (int k = 0; k < 4 && !bad.empty(); ++k) bad[random() % std::min<std::size_t>(bad.size(), 96)] ^= 1u << (random() % 8);
      // No result is a fine answer to garbage. If there is one, it may not claim more codestream
      // than there are bytes.
      if (const auto e = raw::jxl_extent::extent(bad)) {
        EXPECT_LE(e->held, bad.size());
      }
    }
  }
  if (std::filesystem::is_directory(corpus)) {
    // The loop skips files that extent does not follow, so without this a reader that gave up on
    // the whole corpus would pass unnoticed.
    EXPECT_GT(followed_corpus, 0u) << "corpus files followed";
  }
  const auto findings = base::testing::corpus_dir().parent_path() / "fuzz-findings";
  if (std::filesystem::is_directory(findings))
    for (const auto& entry : std::filesystem::directory_iterator(findings)) {
      const Bytes file = codecs::testing::read(entry.path());
      if (codecs::sniff::sniff(file) != codecs::sniff::Format::Jxl) continue;
      SCOPED_TRACE(entry.path().string());
      // Tries prefixes at even steps, fewer than a hundred per file: 970 bytes give a step of 11
      // and 89 prefixes. Below 97 bytes every length is tried, and the 1 + keeps the step from
      // being zero, which would never end.
      for (std::size_t size = 0; size <= file.size(); size += 1 + file.size() / 97)
        if (const auto e = extent(std::span<const std::uint8_t>(file).first(size))) {
          EXPECT_LE(e->held, size);
        }
    }
}

}  // namespace
