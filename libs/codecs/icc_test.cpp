/*
 * Checks the ICC writer byte by byte, reads its profiles back through parse, and compares colour
 * conversion with known values and with lcms2's transicc tool. Many cases start from a written
 * sRGB profile and patch single bytes at offsets that the layout test pins down, so a change of
 * layout in the writer breaks those cases too. The corpus test at the end needs both the tool and
 * sample JPEG files, and skips itself without them.
 */
#include "codecs/icc.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <set>
#include <sstream>

#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/jpeg.hpp"
#include "codecs/testing.hpp"

namespace {

using codecs::icc::DataSpace;
using codecs::icc::GrayKind;
using codecs::icc::MatrixKind;
using codecs::icc::OtherKind;
using codecs::space::NamedSpace;
using codecs::space::Trc;

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

struct TagEntry {
  std::string sig;
  std::uint32_t offset, size;
};
// Reads the tag count at byte 128 and the 12-byte entries from byte 132: signature, offset, size.
// Ten tags end at 132 + 120 = 252, which is where the first tag body begins.
std::vector<TagEntry> tag_table(const std::vector<std::uint8_t>& b) {
  std::vector<TagEntry> out;
  for (std::uint32_t k = 0; k < be32(b, 128); ++k) {
    const std::size_t e = 132 + 12 * k;
    out.push_back({std::string(b.begin() + e, b.begin() + e + 4), be32(b, e + 4), be32(b, e + 8)});
  }
  return out;
}

// Serialises the profile and closes it, so the caller must not use p afterwards. The first save
// has no buffer and only reports the size needed.
std::vector<std::uint8_t> saved(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<std::uint8_t> out(n);
  cmsSaveProfileToMem(p, out.data(), &n);
  cmsCloseProfile(p);
  return out;
}

TEST(IccWrite, SrgbProfileLayout) {
  const auto b = codecs::icc::write_named(NamedSpace::Srgb);
  ASSERT_EQ(b.size(), 584u);
  EXPECT_EQ(be32(b, 0), 584u);
  // The version field holds 4.4 as major byte 04 and minor digit 4.
  EXPECT_EQ(be32(b, 8), 0x04400000u);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "acsp");
  // The header illuminant is D50 in 16.16 fixed point: 0xF6D6 / 65536 is 0.9642, then 1.0, and
  // 0xD32D / 65536 is 0.8249.
  EXPECT_EQ(be32(b, 68), 0x0000F6D6u);
  EXPECT_EQ(be32(b, 72), 0x00010000u);
  EXPECT_EQ(be32(b, 76), 0x0000D32Du);
  // Bytes 24 to 35 are the creation date and 84 to 99 the profile ID. Both stay zero; a real date
  // would make the bytes differ between calls.
  for (std::size_t i = 24; i < 36; ++i) EXPECT_EQ(b[i], 0) << i;
  for (std::size_t i = 84; i < 100; ++i) EXPECT_EQ(b[i], 0) << i;
  // Each offset is the previous one plus its size, as every size here is a multiple of four. The
  // description takes 28 bytes of header and record plus 2 for each of the 4 characters of "sRGB",
  // 36 in all.
  const std::vector<TagEntry> want{{"rXYZ", 252, 20}, {"gXYZ", 272, 20}, {"bXYZ", 292, 20}, {"chad", 312, 44},
                                   {"rTRC", 356, 32}, {"gTRC", 388, 32}, {"bTRC", 420, 32}, {"wtpt", 452, 20},
                                   {"desc", 472, 36}, {"cprt", 508, 76}};
  const auto got = tag_table(b);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(got[k].sig, want[k].sig);
    EXPECT_EQ(got[k].offset, want[k].offset) << want[k].sig;
    EXPECT_EQ(got[k].size, want[k].size) << want[k].sig;
  }
  EXPECT_EQ(b, codecs::icc::write_named(NamedSpace::Srgb));
}

TEST(IccWrite, AdobeRgbAlignsAfterTheOddDescription) {
  const auto b = codecs::icc::write_named(NamedSpace::AdobeRgb);
  ASSERT_EQ(b.size(), 584u);
  const auto t = tag_table(b);
  // A curve of one parameter takes 12 + 4 = 16 bytes, against 32 for the five-parameter sRGB
  // curve.
  EXPECT_EQ(t[4].size, 16u);
  EXPECT_EQ(t[8].size, 82u);
  // The description ends at 506, which is not a multiple of four, so two zero bytes follow and the
  // next tag starts at 508. The total equals that of sRGB because the curves shrink by 48 bytes
  // while description and padding grow by 48.
  EXPECT_EQ(t[8].offset + 82, 506u);
  EXPECT_EQ(b[506], 0);
  EXPECT_EQ(b[507], 0);
  EXPECT_EQ(t[9].offset, 508u);
}

TEST(IccWrite, ColourantsCurvesAndDescriptions) {
  // sRGB and Display P3 share everything but the colorants and the text.
  const auto srgb = codecs::icc::write_named(NamedSpace::Srgb);
  const auto p3 = codecs::icc::write_named(NamedSpace::DisplayP3);
  // Starts at byte 4 because the size field in front differs: the P3 description is 12 bytes
  // longer.
  EXPECT_TRUE(std::equal(srgb.begin() + 4, srgb.begin() + 128, p3.begin() + 4));
  EXPECT_TRUE(std::equal(srgb.begin() + 312, srgb.begin() + 472, p3.begin() + 312));  // chad, curves, wtpt
  EXPECT_FALSE(std::equal(srgb.begin() + 252, srgb.begin() + 312, p3.begin() + 252));
  EXPECT_EQ(tag_table(p3)[8].size, 48u);
  // ProPhoto is a D50 space: "chad" is the identity.
  const auto pro = codecs::icc::write_named(NamedSpace::ProPhoto);
  const auto chad = tag_table(pro)[3];
  // The nine matrix values follow an 8-byte type header row by row, and 0x10000 is 1.0 in 16.16
  // fixed point.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(be32(pro, chad.offset + 8 + 4 * (3 * r + c)), r == c ? 0x10000u : 0u);

  // Pairs a curve with the description that parse should return. An exponent as close to 1 as
  // 1.00005 is still labelled linear.
  struct Case {
    Trc curve;
    std::string description;
  } cases[] = {
      {Trc::linear(), "Rec.2020 (linear)"},
      {Trc::gamma(1.00005f), "Rec.2020 (linear)"},
      {Trc::rec709(), "Rec.2020"},
      {Trc::table({0, 100, 65535}), "Rec.2020"},
      {Trc::parametric({1.8f, 1.0f, 0.0f}), "Rec.2020"},
  };
  for (const auto& c : cases) {
    const auto b = codecs::icc::write_matrix_trc(color::RgbSpace::REC2020, c.curve);
    ASSERT_FALSE(b.empty());
    const auto info = codecs::icc::parse(b);
    ASSERT_TRUE(info) << c.description;
    EXPECT_EQ(info->description, c.description);
    const auto* m = std::get_if<MatrixKind>(&info->kind);
    ASSERT_TRUE(m);
    EXPECT_EQ(info->named, NamedSpace::Rec2020);
    // Compares curve values, not Trc objects, because the form read back can differ from the one
    // written and parameters are rounded to fixed point.
    for (float x : {0.1f, 0.5f, 0.9f}) EXPECT_NEAR(m->trc[0].to_linear(x), c.curve.to_linear(x), 2e-4f);
  }
  // The gamma 1.00005 profile keeps its exponent.
  const auto near_linear = codecs::icc::parse(codecs::icc::write_matrix_trc(color::RgbSpace::REC2020, Trc::gamma(1.00005f)));
  // 1.00005 * 65536 is about 65539.3, so the stored value is distinguishable from 65536, the exact
  // 1.0.
  EXPECT_NE(std::get<MatrixKind>(near_linear->kind).trc[0], Trc::parametric({1.0f}));
  // Curves of 2 or 6 parameters cannot be written.
  EXPECT_TRUE(codecs::icc::write_matrix_trc(color::RgbSpace::SRGB, Trc::parametric({1, 2})).empty());
  EXPECT_TRUE(codecs::icc::write_matrix_trc(color::RgbSpace::SRGB, Trc::parametric({1, 2, 3, 4, 5, 6})).empty());
}

TEST(IccWrite, EveryNamedProfileReadsBack) {
  // Recognition by colorants has to tell all five spaces apart after their matrices have been
  // rounded to fixed point.
  for (NamedSpace n : {NamedSpace::Srgb, NamedSpace::DisplayP3, NamedSpace::AdobeRgb, NamedSpace::ProPhoto,
                       NamedSpace::Rec2020}) {
    const auto info = codecs::icc::parse(codecs::icc::write_named(n));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->named, n);
    EXPECT_EQ(info->description, std::string(codecs::space::record(n).name));
    // Parameters are stored as 16.16 fixed point.
    EXPECT_NEAR(std::get<MatrixKind>(info->kind).trc[1].to_linear(0.5f), codecs::space::curve(n).to_linear(0.5f), 2e-5f);
  }
}

TEST(IccParse, Descriptions) {
  color::RgbSpace padded = color::RgbSpace::SRGB;
  // The explicit length keeps the two trailing NULs: 2 spaces, 10 characters and 2 NULs make 14.
  // Without it the view would stop at the first NUL.
  padded.name = std::string_view("  My Display\0\0", 14);
  EXPECT_EQ(codecs::icc::parse(codecs::icc::write_matrix_trc(padded, Trc::srgb()))->description, "My Display");
  padded.name = std::string_view("   \0\0", 5);
  // Nothing is left after trimming, so the description is absent and not an empty string.
  EXPECT_EQ(codecs::icc::parse(codecs::icc::write_matrix_trc(padded, Trc::srgb()))->description, std::nullopt);
}

TEST(IccParse, KindsAndRefusals) {
  // A Lab connection space is not a matrix profile.
  auto lab = codecs::icc::write_named(NamedSpace::Srgb);
  // Bytes 20 to 23 of the header name the connection space. The tags stay as they were, so this
  // field alone changes the kind.
  lab[20] = 'L';
  lab[21] = 'a';
  lab[22] = 'b';
  lab[23] = ' ';
  auto info = codecs::icc::parse(lab);
  ASSERT_TRUE(info);
  EXPECT_TRUE(std::holds_alternative<OtherKind>(info->kind));
  EXPECT_EQ(info->data_space, DataSpace::Rgb);
  EXPECT_EQ(info->named, std::nullopt);

  // A blue colorant of (0, 0, 0.00005) counts as missing.
  auto faint = codecs::icc::write_named(NamedSpace::Srgb);
  // The blue colorant tag sits at 292 and its three values follow an 8-byte type header, so this
  // loop clears X, Y and Z.
  for (std::size_t i = 292 + 8; i < 292 + 20; ++i) faint[i] = 0;
  // The last byte of Z is set: 3 / 65536 is about 0.000046, below the 1e-4 threshold that parse
  // applies to colorants.
  faint[292 + 8 + 8 + 3] = 3;  // Z = 3 / 65536
  EXPECT_TRUE(std::holds_alternative<OtherKind>(codecs::icc::parse(faint)->kind));

  // Grey profiles: a sampled curve, and one whose single entry says exponent 0.
  const cmsUInt16Number ends[2] = {0, 65535};
  cmsToneCurve* curve = cmsBuildTabulatedToneCurve16(nullptr, 2, ends);
  auto bytes = saved(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  cmsFreeToneCurve(curve);
  auto g = codecs::icc::parse(bytes);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->data_space, DataSpace::Gray);
  ASSERT_TRUE(std::holds_alternative<GrayKind>(g->kind));
  // The two samples must come back as a table, even though such a curve is the same as a linear
  // one.
  EXPECT_EQ(std::get<GrayKind>(g->kind).trc, Trc::table({0, 65535}));
  // Finds the curve body by its signature, starting after the 128-byte header. Byte i + 11 is the
  // low byte of the entry count, which goes from 2 to 1, and the first entry then reads as
  // exponent 0 / 256 = 0, which parse refuses.
  for (std::size_t i = 128; i + 16 <= bytes.size(); ++i) {
    if (std::string(bytes.begin() + i, bytes.begin() + i + 4) != "curv") continue;
    bytes[i + 11] = 1;  // one entry
    bytes[i + 12] = 0;
    bytes[i + 13] = 0;  // of value 0
  }
  g = codecs::icc::parse(bytes);
  ASSERT_TRUE(g);
  EXPECT_TRUE(std::holds_alternative<OtherKind>(g->kind));
  EXPECT_FALSE(codecs::icc::parse(codecs::testing::bytes("not a profile at all")));
}

TEST(IccParse, SizeLimit) {
  auto base = codecs::icc::write_named(NamedSpace::Srgb);
  // One byte below the limit is read, the limit itself is not.
  for (std::size_t size : {codecs::icc::kMaxProfileBytes - 1, codecs::icc::kMaxProfileBytes}) {
    auto b = base;
    b.resize(size, 0);
    // Writes the new length big-endian into the size field, so that header and data agree and only
    // the limit decides the outcome.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    EXPECT_EQ(codecs::icc::parse(b).has_value(), size < codecs::icc::kMaxProfileBytes) << size;
  }
}

TEST(IccConvert, ManagedConversion) {
  const auto srgb = codecs::icc::write_named(NamedSpace::Srgb);
  // Eight samples would make two whole four-channel pixels, but the profile is RGB, so the call is
  // refused.
  EXPECT_FALSE(codecs::icc::cms_to_linear_rec2020(srgb, std::vector<float>(8, 0.5f), 4));
  // White, black and red, then one stray sample that must be ignored: the result has three pixels.
  const std::vector<float> ten{1, 1, 1, 0, 0, 0, 1, 0, 0, 0.5f};
  auto out = codecs::icc::cms_to_linear_rec2020(srgb, ten, 3);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  for (float v : (*out)[0]) EXPECT_NEAR(v, 1.0f, 1e-3f);
  for (float v : (*out)[1]) EXPECT_NEAR(v, 0.0f, 1e-4f);
  // sRGB red in Rec.2020 is the first column of the sRGB-to-Rec.2020 matrix.
  const color::Mat3 m = color::RgbSpace::SRGB.to_space(color::RgbSpace::REC2020);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR((*out)[2][c], m.m[c][0], 2e-3) << c;

}

}  // namespace

namespace {

// Decoding through embedded profiles agrees with lcms2's own calculator
// (transicc: relative colorimetric, floating point, into a linear Rec.2020
// profile) within 0.006 on values scaled 0..1. (The program works from the
// named primaries when a profile's colorants match them within 0.004.)
TEST(IccCorpus, ManagedDecodeAgreesWithTransicc) {
  if (!base::testing::has_tool("transicc")) GTEST_SKIP() << "no transicc";
  const auto files = codecs::testing::corpus_files("jpeg");
  if (files.empty()) GTEST_SKIP() << "no corpus";
  base::testing::TempDir dir;
  base::testing::write_file(dir / "linear2020.icc", codecs::icc::write_matrix_trc(color::RgbSpace::REC2020, Trc::linear()));
  std::size_t checked = 0;
  std::set<int> origins;
  for (const auto& path : files) {
    const auto data = codecs::testing::read(path);
    auto m = codecs::jpeg::parse_markers(data);
    // Keeps JPEG files with an embedded profile, a frame type up to progressive (0xC2) and at most
    // 6 million pixels. The product is widened to 64 bits before the comparison.
    if (!m || !m->icc || m->sof_marker > 0xC2 || std::uint64_t{m->width} * m->height > 6'000'000) continue;
    auto d = codecs::decode(data, {});
    if (!d || d->space.origin < 2 || d->space.origin > 3) continue;
    // Fetches the device samples before any colour conversion; they feed transicc, while the
    // result of codecs::decode is what gets compared.
    auto buf = codecs::jpeg::decode_general(data, m->width, m->height, std::nullopt);
    ASSERT_TRUE(buf);
    SCOPED_TRACE(path.string());
    const auto& samples = std::get<raster::Pixels<std::uint8_t>>(buf->samples);
    const std::size_t channels = samples.size() / (buf->width * buf->height);
    base::testing::write_file(dir / "in.icc", *d->icc);
    std::ostringstream input;
    std::vector<std::size_t> picked;
    for (std::size_t k = 0; k < 24; ++k) {
      // Spreads 24 picks over the picture in a repeatable way. In a picture of 1000 pixels, k = 0
      // picks pixel 0 and k = 1 picks 829348951 % 1000 = 951.
      const std::size_t i = (k * 7919 * 104729) % (buf->width * buf->height);
      picked.push_back(i);
      for (std::size_t c = 0; c < channels; ++c) {
        // transicc takes CMYK as ink percentages, RGB and grey as 0..255.
        const double v = samples[i * channels + c];
        // For CMYK a byte of 51 becomes 51 * 100 / 255 = 20 percent; other samples are passed on
        // as they are.
        input << (channels == 4 ? v * 100.0 / 255.0 : v) << ' ';
      }
      input << '\n';
    }
    base::testing::write_file(dir / "in.txt", input.str());
    const std::string out = base::testing::run("transicc -t1 -n -c0 -i '" + (dir / "in.icc").string() + "' -o '" +
                                               (dir / "linear2020.icc").string() + "' < '" +
                                               (dir / "in.txt").string() + "' 2>/dev/null");
    std::istringstream values(out);
    const auto working = d->to_working();
    // The tool's output is read in the order the pixels were written, three values each, so picked
    // must keep the input order. Its RGB results run to 255 and are divided down to match the
    // working pixels.
    for (std::size_t i : picked)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        ASSERT_TRUE(values >> v);
        EXPECT_NEAR(working.pixels[i][c], v / 255.0, 0.006) << i << "/" << c;
      }
    ++checked;
    origins.insert(d->space.origin);
  }
  // Without these two counts the test would pass even if the filters above had rejected every
  // file, or had let through only one of the two origins.
  EXPECT_GT(checked, 5u);
  EXPECT_EQ(origins.size(), 2u);  // matrix profiles and managed conversions
}

}  // namespace
