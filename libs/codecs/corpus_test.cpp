// HEIF, AVIF and JPEG XL files from cameras, phones and other programs,
// decoded in full and compared with the pictures of the formats' own tools
// (heif-convert, avifdec and djxl). The referees are slow on the large camera files, so they run
// all at once before the comparisons, and what they write is kept in the
// build folder for the next run (base/referee_outputs.hpp) once a test has
// passed with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <regex>
#include <span>
#include <sstream>

#include <png.h>

#include "base/referee_outputs.hpp"
#include "base/testing.hpp"
#include "codecs/avif.hpp"
#include "codecs/codecs.hpp"
#include "codecs/convert.hpp"
#include "codecs/internal/hdr.hpp"
#include "codecs/testing.hpp"
#include "heif/heif.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::run;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Png: the samples of a PNG the referee wrote, as 16-bit RGB (alpha
// dropped, 8-bit samples widened by 257), and the file's bit depth.
struct Png {
  std::uint32_t width = 0, height = 0, depth = 0;
  std::vector<std::uint16_t> rgb;
};

std::optional<Png> read_png(const fs::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Png out;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_init_io(png, file.get());
  png_read_png(png, info, PNG_TRANSFORM_STRIP_ALPHA | PNG_TRANSFORM_GRAY_TO_RGB | PNG_TRANSFORM_EXPAND, nullptr);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.depth = png_get_bit_depth(png, info);
  png_bytepp rows = png_get_rows(png, info);
  out.rgb.resize(std::size_t{out.width} * out.height * 3);
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::size_t i = 0; i < std::size_t{out.width} * 3; ++i)
      out.rgb[y * std::size_t{out.width} * 3 + i] =
          out.depth == 16 ? static_cast<std::uint16_t>(rows[y][2 * i] << 8 | rows[y][2 * i + 1])
                          : static_cast<std::uint16_t>(rows[y][i] * 257);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

// Difference: how far two pictures are apart, in 8-bit steps.
struct Difference {
  double mean = 0;       // mean absolute difference
  double above_4 = 0;    // share of samples more than 4 steps apart
};

Difference compare(std::span<const std::uint16_t> ours, std::size_t ours_step, const std::vector<std::uint16_t>& ref,
                   std::size_t pixels) {
  double sum = 0;
  std::size_t far = 0;
  for (std::size_t i = 0; i < pixels; ++i)
    for (std::size_t k = 0; k < 3; ++k) {
      const double d = std::abs(static_cast<double>(ours[i * ours_step + k]) - ref[i * 3 + k]) / 257.0;
      sum += d;
      far += d > 4.0;
    }
  return {sum / static_cast<double>(pixels * 3), static_cast<double>(far) / static_cast<double>(pixels * 3)};
}

// referee runs one command per file, all at once, and waits for them.
void referee(const std::vector<std::string>& commands, const fs::path& dir) {
  if (commands.empty()) return;
  std::string script;
  for (const auto& c : commands) script += "(" + c + ") >/dev/null 2>&1 &\n";
  script += "wait\n";
  base::testing::write_file(dir / "run.sh", script);
  run("sh " + quoted(dir / "run.sh"));
}

TEST(HeifCorpus, DecodesLikeHeifConvert) {
  const auto files = codecs::testing::corpus_files("heif");
  if (files.empty()) GTEST_SKIP() << "no corpus";
  if (!base::testing::has_tool("heif-convert")) GTEST_SKIP() << "no heif-convert";
  base::testing::TempDir dir("ov-heif-corpus");
  base::testing::RefereeOutputs kept(
      "heif-convert", run("heif-convert --help 2>&1 | head -n 2; heif-convert --list-decoders 2>&1") + "\nFILE.png");
  std::map<fs::path, fs::path> out;  // each file's referee folder
  std::vector<std::string> commands;
  for (const auto& f : files) {
    const auto slot = kept.slot(codecs::testing::read(f));
    out[f] = slot.folder;
    if (!slot.kept)
      commands.push_back("heif-convert " + quoted(f) + " " + quoted(slot.folder / (f.filename().string() + ".png")));
  }
  referee(commands, dir.path());

  std::size_t compared = 0;
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    SCOPED_TRACE(name);
    const auto bytes = codecs::testing::read(f);
    // heif-convert names the pictures of a file with several top-level
    // images -1, -2, ...; the first is the primary here.
    fs::path png = out[f] / (name + ".png");
    if (!fs::exists(png)) png = out[f] / (name + "-1.png");
    auto decoded = codecs::decode(bytes, {});
    if (!fs::exists(png)) {
      // Not HEVC-coded (JPEG or uncompressed items): refused as unsupported.
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().kind(), codecs::Error::Kind::Unsupported) << decoded.error().message();
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().message();
    auto ours = heif::decode(bytes, heif::Options{});
    ASSERT_TRUE(ours) << ours.error().message();
    auto ref = read_png(png);
    ASSERT_TRUE(ref);
    // Size after clean aperture, rotation and mirror; bit depth.
    EXPECT_EQ(ours->width, ref->width);
    EXPECT_EQ(ours->height, ref->height);
    EXPECT_EQ(decoded->width, ref->width);
    EXPECT_EQ(decoded->height, ref->height);
    EXPECT_EQ(decoded->orientation, 1);
    EXPECT_EQ(ours->bit_depth > 8 ? 16u : 8u, ref->depth);
    if (ours->width != ref->width || ours->height != ref->height) continue;
    // The pixels: both convert the same coded pictures with the same
    // matrix; chroma upsampling and rounding differ a little.
    const Difference d = compare(ours->pixels, ours->has_alpha ? 4 : 3, ref->rgb, std::size_t{ref->width} * ref->height);
    std::printf("%-42s %5ux%-5u %2u bits  mean %.3f  >4: %.5f\n", name.c_str(), ref->width, ref->height,
                ours->bit_depth, d.mean, d.above_4);
    EXPECT_LT(d.mean, 0.75);
    EXPECT_LT(d.above_4, 0.001);
    ++compared;
  }
  EXPECT_GE(compared, 18u);
  if (!HasFailure()) kept.keep();
}

TEST(HeifCorpus, CameraPqFileArrivesLinear) {
  const auto path = base::testing::corpus_dir() / "heif/exiv2-Canon.HIF";
  if (!fs::exists(path)) GTEST_SKIP() << "no corpus";
  const auto bytes = codecs::testing::read(path);
  auto signal = heif::decode(bytes, heif::Options{});
  auto d = codecs::decode(bytes, {});
  ASSERT_TRUE(signal && d);
  EXPECT_EQ(signal->transfer, 16);
  EXPECT_EQ(d->bit_depth, 10);
  EXPECT_EQ(d->space.named, codecs::space::NamedSpace::Rec2020);
  EXPECT_EQ(d->space.origin, codecs::convert::kSignalled);
  // Every sample is the PQ curve of the signal (1.0 = 203 cd/m^2).
  const auto working = d->to_working();
  for (std::size_t i = 0; i < working.pixels.size(); i += 9973)
    for (int k = 0; k < 3; ++k) {
      const float want = codecs::internal::pq_linear(signal->pixels[i * 3 + k] / 65535.0f);
      ASSERT_NEAR(working.pixels[i][k], want, 1e-3f * want + 1e-6f) << i;
    }
}

// srgb8_difference: two decoded pictures as 8-bit sRGB, colour weighted by
// alpha (what shows of a transparent pixel is nothing), and alpha.
Difference srgb8_difference(const codecs::Decoded& a, const codecs::Decoded& b) {
  const auto x = a.to_srgb8(), y = b.to_srgb8();
  double sum = 0;
  std::size_t far = 0;
  for (std::size_t i = 0; i < x.pixels.size(); ++i)
    for (int k = 0; k < 4; ++k) {
      const auto shown = [k](const raster::Rgba8& p) { return k == 3 ? p[3] : p[k] * p[3] / 255.0; };
      const double d = std::abs(shown(x.pixels[i]) - shown(y.pixels[i]));
      sum += d;
      far += d > 4.0;
    }
  const double n = static_cast<double>(x.pixels.size() * 4);
  return {sum / n, static_cast<double>(far) / n};
}

// avifdec_shown: where avifdec's picture (as coded: it applies no
// transforms) lands when shown, by the rotation and mirror its listing
// reports.
codecs::testing::Shown avifdec_shown(const std::string& info, std::uint32_t width, std::uint32_t height) {
  auto shown = codecs::testing::Shown::coded(width, height);
  std::smatch m;
  if (std::regex_search(info, m, std::regex(R"(irot \(Rotation\) *: (\d))"))) shown = shown.turned(std::stoi(m[1]));
  if (std::regex_search(info, m, std::regex(R"(imir \(Mirror\) *: Mode (\d))"))) shown = shown.mirrored(std::stoi(m[1]));
  return shown;
}

TEST(AvifCorpus, DecodesLikeAvifdec) {
  const auto files = codecs::testing::corpus_files("avif");
  if (files.empty()) GTEST_SKIP() << "no corpus";
  if (!base::testing::has_tool("avifdec")) GTEST_SKIP() << "no avifdec";
  // What avifdec cannot convert, which the program converts itself (see
  // AvifRead.ReversibleYcgco).
  const std::set<std::string> own{"kimg-ycgco-re.avif"};
  base::testing::TempDir dir("ov-avif-corpus");
  const std::string options = "--no-strict -d 16 --png-compress 1";
  base::testing::RefereeOutputs kept("avifdec", run("avifdec --version 2>&1") + "\n" + options + ", --ignore-icc, --info");
  std::map<fs::path, fs::path> folder;  // each file's referee folder
  std::vector<std::string> commands;
  for (const auto& f : files) {
    const auto slot = kept.slot(codecs::testing::read(f));
    const fs::path out = folder[f] = slot.folder;
    if (slot.kept) continue;
    // 16-bit samples without the strict checks (as the program reads them);
    // a grey profile cannot go into an RGB PNG, so such files come without.
    const std::string png = quoted(out / (f.filename().string() + ".png"));
    const std::string plain = "avifdec " + options + " " + quoted(f) + " " + png;
    commands.push_back(plain + " || (touch " + quoted(out / (f.filename().string() + ".bare")) + "; " + plain +
                       " --ignore-icc)");
    commands.push_back("avifdec --no-strict --info " + quoted(f) + " > " + quoted(out / (f.filename().string() + ".info")));
  }
  referee(commands, dir.path());

  std::size_t compared = 0;
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    SCOPED_TRACE(name);
    const auto bytes = codecs::testing::read(f);
    auto decoded = codecs::decode(bytes, {});
    const fs::path& out = folder[f];
    const fs::path png = out / (name + ".png");
    if (own.contains(name)) {
      EXPECT_FALSE(fs::exists(png) && fs::file_size(png) > 0);
      EXPECT_TRUE(decoded) << decoded.error().message();
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().message();
    auto ours = codecs::avif::signal(bytes, {});
    ASSERT_TRUE(ours) << ours.error().message();
    auto ref = read_png(png);
    ASSERT_TRUE(ref);
    const auto shown = avifdec_shown(base::testing::read_file(out / (name + ".info")), ref->width, ref->height);
    ASSERT_EQ(ours->width, shown.width);
    ASSERT_EQ(ours->height, shown.height);
    EXPECT_EQ(decoded->width, shown.width);
    EXPECT_EQ(decoded->height, shown.height);
    EXPECT_EQ(decoded->orientation, 1);
    // The samples, within one 8-bit level of avifdec's.
    const std::size_t spp = (ours->gray ? 1 : 3) + (ours->alpha ? 1 : 0);
    double worst = 0;
    for (std::uint32_t y = 0; y < shown.height; ++y)
      for (std::uint32_t x = 0; x < shown.width; ++x) {
        const auto [sx, sy] = shown.at(x, y);
        for (std::size_t k = 0; k < 3; ++k) {
          const double a = ours->samples[(std::size_t{y} * shown.width + x) * spp + (ours->gray ? 0 : k)];
          const double b = ref->rgb[(std::size_t{sy} * ref->width + sx) * 3 + k];
          worst = std::max(worst, std::abs(a - b) / 257.0);
        }
      }
    EXPECT_LE(worst, 1.0);
    // The colours: avifdec's picture read with the profile it carries (or
    // none: sRGB, as every file here without one signals or leaves open).
    double colour = 0;
    if (!fs::exists(out / (name + ".bare"))) {
      auto theirs = codecs::decode(codecs::testing::read(png), {});
      ASSERT_TRUE(theirs) << theirs.error().message();
      const auto x = decoded->to_srgb8(), y = theirs->to_srgb8();
      for (std::uint32_t row = 0; row < shown.height; ++row)
        for (std::uint32_t col = 0; col < shown.width; ++col) {
          const auto [sx, sy] = shown.at(col, row);
          for (int k = 0; k < 3; ++k)
            colour = std::max(colour, std::abs(static_cast<double>(x.pixels[std::size_t{row} * shown.width + col][k]) -
                                               y.pixels[std::size_t{sy} * ref->width + sx][k]));
        }
      EXPECT_LE(colour, 1.0);
    }
    std::printf("%-40s %5ux%-5u %2u bits%s%s  samples %.2f  colours %.0f\n", name.c_str(), shown.width, shown.height,
                ours->bit_depth, ours->gray ? " grey" : "", ours->alpha ? " alpha" : "", worst, colour);
    ++compared;
  }
  EXPECT_GE(compared, 16u);

  // The turned and mirrored copies of one picture all show it as it is.
  const auto corpus = base::testing::corpus_dir() / "avif";
  auto upright = codecs::decode(codecs::testing::read(corpus / "kimg-unrotated.avif"), {});
  ASSERT_TRUE(upright);
  for (const char* name : {"kimg-rotated090.avif", "kimg-rotated090_left-to-right.avif", "kimg-rotated180.avif",
                           "kimg-rotated270.avif"}) {
    auto d = codecs::decode(codecs::testing::read(corpus / name), {});
    ASSERT_TRUE(d) << name;
    ASSERT_EQ(d->width, upright->width);
    ASSERT_EQ(d->height, upright->height);
    const Difference diff = srgb8_difference(*d, *upright);
    std::printf("%-40s against the upright copy: mean %.3f  >4: %.5f\n", name, diff.mean, diff.above_4);
    EXPECT_LT(diff.mean, 1.0) << name;
  }
  if (!HasFailure()) kept.keep();
}

TEST(JxlCorpus, DecodesLikeDjxl) {
  const auto files = codecs::testing::corpus_files("jxl");
  if (files.empty()) GTEST_SKIP() << "no corpus";
  if (!base::testing::has_tool("djxl")) GTEST_SKIP() << "no djxl";
  base::testing::TempDir dir("ov-jxl-corpus");
  base::testing::RefereeOutputs kept("djxl", run("djxl --version 2>&1 | head -n 1") +
                                                 "\n--num_threads=1 --bits_per_sample=16, --bits_per_sample=8");
  std::map<fs::path, fs::path> folder;  // each file's referee folder
  std::vector<std::string> commands;
  for (const auto& f : files) {
    const auto slot = kept.slot(codecs::testing::read(f));
    folder[f] = slot.folder;
    if (slot.kept) continue;
    // 16-bit samples, or 8-bit ones for 8-bit files with an alpha channel
    // of another depth. Otherwise djxl 0.7 writes no PNG, or (9-bit RGBA)
    // one whose alpha is wrong, so none is asked for.
    const std::string plain =
        "djxl " + quoted(f) + " " + quoted(slot.folder / (f.filename().string() + ".png")) + " --num_threads=1";
    commands.push_back(plain + " --bits_per_sample=16 || " + plain + " --bits_per_sample=8");
  }
  referee(commands, dir.path());

  std::size_t compared = 0;
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    SCOPED_TRACE(name);
    const auto bytes = codecs::testing::read(f);
    const fs::path png = folder[f] / (name + ".png");
    auto decoded = codecs::decode(bytes, {});
    if (!fs::exists(png)) {
      if (run("jxlinfo " + quoted(f) + " 2>&1").find("rror") != std::string::npos) {
        // Cut short: refused as malformed, as libjxl's own tools refuse it.
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind(), codecs::Error::Kind::Malformed) << decoded.error().message();
      } else {
        // Readable, but djxl writes no faithful PNG of it (above).
        EXPECT_TRUE(decoded) << decoded.error().message();
      }
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().message();
    // The referee's picture goes through the program's PNG reader, which
    // takes its embedded profile into account.
    auto ref = codecs::decode(codecs::testing::read(png), {});
    ASSERT_TRUE(ref) << ref.error().message();
    EXPECT_EQ(decoded->width, ref->width);
    EXPECT_EQ(decoded->height, ref->height);
    EXPECT_EQ(decoded->orientation, 1);
    EXPECT_EQ(decoded->has_alpha, ref->has_alpha);
    if (decoded->width != ref->width || decoded->height != ref->height) continue;
    const Difference d = srgb8_difference(*decoded, *ref);
    std::printf("%-34s %4ux%-4u %2u bits%s  mean %.3f  >4: %.5f\n", name.c_str(), ref->width, ref->height,
                decoded->bit_depth, decoded->float_samples ? " float" : "", d.mean, d.above_4);
    EXPECT_LT(d.mean, 0.75);
    EXPECT_LT(d.above_4, 0.001);
    ++compared;
  }
  EXPECT_GE(compared, 26u);
  if (!HasFailure()) kept.keep();
}

}  // namespace
