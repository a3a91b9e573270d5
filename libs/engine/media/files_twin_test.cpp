// AI-denoised twins: the loader develops a photo's denoised picture beside
// the raw, and renders mix it in by the photo's AI Denoise amount.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "denoise_core/product.hpp"
#include "engine/media/files.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "raw/dev_testing.hpp"
#include "raw/dngwrite.hpp"

namespace files_twin_test {
namespace {

namespace files = engine::files;
namespace product = denoise_core::product;
using engine::media::DenoiseSpec;
using Picture = raster::Image<raster::Rgb>;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kFull = std::numeric_limits<std::uint64_t>::max();

// A small RGGB raw turned a quarter (so the twin must be turned too) with a
// default crop inside its active area.
raw::RawImage twin_raw() {
  raw::RawImage r = raw::testing::noisy_dng_raw(96, 64, 11);
  r.orientation = 5;
  r.default_crop = {4, 2, 80, 56};
  r.color.as_shot_neutral = std::array<double, 3>{0.6, 1, 0.8};
  return r;
}

// uncropped: the camera-RGB development of the whole active area before
// opcode list 3 and the crop: what a denoiser that changed nothing makes.
Picture uncropped(raw::RawImage r) {
  r.default_crop = {0, 0, r.active_area.width, r.active_area.height};  // relative to the active area
  r.opcodes.list3.clear();
  auto d = r.develop(2);
  EXPECT_TRUE(d) << d.error().message();
  return std::move(*d);
}

Bytes dng_of(const raw::RawImage& r) {
  auto bytes = raw::dngwrite::write_dng(r, {});
  EXPECT_TRUE(bytes) << bytes.error().message();
  return std::move(*bytes);
}

void expect_close(const Picture& got, const Picture& want, const std::string& what) {
  ASSERT_EQ(got.width, want.width) << what;
  ASSERT_EQ(got.height, want.height) << what;
  // Half floats keep 11 significant bits; the colour matrix mixes the
  // channels, so the error scales with the pixel's largest channel.
  for (std::size_t i = 0; i < got.pixels.size(); ++i) {
    const auto& w = want.pixels[i];
    const float scale = std::max({std::abs(w[0]), std::abs(w[1]), std::abs(w[2])});
    for (int c = 0; c < 3; ++c)
      ASSERT_NEAR(got.pixels[i][c], w[c], 2e-3f * scale + 1e-5f) << what << " pixel " << i << " channel " << c;
  }
}

TEST(DenoisedTwins, LoadedBesideTheRaw) {
  base::testing::TempDir dir;
  const raw::RawImage r = twin_raw();
  const Bytes dng = dng_of(r);
  const Picture same = uncropped(r);
  ASSERT_EQ(same.width, 96u);
  const auto good = dir / "denoise" / "good.zvdn";
  ASSERT_TRUE(product::write(good, same, "k"));
  ASSERT_TRUE(product::write(dir / "narrow.zvdn", same.crop(0, 0, 95, 64), "k"));
  // A damaged copy: one byte of its last strip flipped.
  Bytes damaged = [&] {
    const std::string s = base::testing::read_file(good);
    return Bytes(s.begin(), s.end());
  }();
  damaged[damaged.size() - 3] ^= 0x40;
  base::testing::write_file(dir / "damaged.zvdn", damaged);

  auto plain = files::load_bytes(dng, kFull);
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(plain->image->width, 56u);  // 80 × 56, turned
  ASSERT_EQ(plain->image->height, 80u);

  const struct {
    std::string what;
    std::string path;
    std::string key;
    std::uint64_t size;
    bool twin;
  } cases[] = {
      {"the picture", good.string(), "k", kFull, true},
      {"another key", good.string(), "other", kFull, false},
      {"a missing file", (dir / "gone.zvdn").string(), "k", kFull, false},
      {"another size", (dir / "narrow.zvdn").string(), "k", kFull, false},
      {"a damaged file", (dir / "damaged.zvdn").string(), "k", kFull, false},
      {"not a picture", (dir / "denoise").string(), "k", kFull, false},
  };
  for (const auto& c : cases) {
    auto pair = files::load_vec_pair(dng, c.size, DenoiseSpec{c.path, c.key, nullptr});
    ASSERT_TRUE(pair) << c.what << ": " << pair.error();
    // The ordinary source is the same with or without a twin.
    if (c.size == kFull) {
      EXPECT_EQ(*pair->image, *plain->image) << c.what;
    }
    EXPECT_EQ(pair->info.wb_temperature, plain->info.wb_temperature) << c.what;
    EXPECT_TRUE(pair->info.raw) << c.what;
    EXPECT_EQ(pair->denoised != nullptr, c.twin) << c.what;
    // A picture that is the development itself gives the source back:
    // the twin went through the same stages, crop and turn included.
    if (pair->denoised) expect_close(*pair->denoised, *pair->image, c.what);
  }
  // Without a denoise spec no twin is looked for.
  auto none = files::load_bytes_now(dng, nullptr, kFull, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->twin);
}

TEST(DenoisedTwins, OpcodesAndActiveArea) {
  // An opcode of list 3 that the development keeps: the twin is read
  // whole and finished by the same opcodes. Lens opcodes, which the
  // development drops, leave the crop window. A raw with masked borders:
  // the picture covers its active area.
  base::testing::TempDir dir;
  raw::opcodes::MapPolynomial halve_red;
  halve_red.area = {0, 0, 64, 96, 0, 1, 1, 1};
  halve_red.coefficients = {0.0, 0.5};
  raw::opcodes::WarpRectilinear warp;
  warp.planes = {{1.0, 0.01, 0, 0, 0, 0}};
  warp.cx = warp.cy = 0.5;
  raw::opcodes::FixVignetteRadial vignette;
  vignette.k = {0.1, 0, 0, 0, 0};
  vignette.cx = vignette.cy = 0.5;
  raw::RawImage kept = twin_raw();
  kept.opcodes.list3 = {halve_red};
  raw::RawImage dropped = twin_raw();
  dropped.opcodes.list3 = {warp, vignette};
  raw::RawImage masked = twin_raw();
  masked.active_area = {4, 2, 88, 60};
  masked.default_crop = {1, 3, 80, 50};
  const struct {
    std::string what;
    raw::RawImage raw;
  } cases[] = {{"a kept opcode", kept}, {"dropped lens opcodes", dropped}, {"masked borders", masked}};
  for (const auto& c : cases) {
    const Bytes dng = dng_of(c.raw);
    const auto path = dir / "p.zvdn";
    const Picture picture = uncropped(c.raw);
    ASSERT_TRUE(product::write(path, picture, "k"));
    auto pair = files::load_vec_pair(dng, kFull, DenoiseSpec{path.string(), "k", nullptr});
    ASSERT_TRUE(pair) << c.what << ": " << pair.error();
    ASSERT_TRUE(pair->denoised) << c.what;
    expect_close(*pair->denoised, *pair->image, c.what);
  }
  // The opcode did act: without it the source differs.
  auto with = files::load_bytes(dng_of(kept), kFull);
  auto without = files::load_bytes(dng_of(twin_raw()), kFull);
  ASSERT_TRUE(with && without);
  EXPECT_NE(*without->image, *with->image);
  // A picture of the masked raw's whole sensor does not fit.
  ASSERT_TRUE(product::write(dir / "whole.zvdn", Picture::filled(96, 64, {0.1f, 0.1f, 0.1f}), "k"));
  auto whole = files::load_vec_pair(dng_of(masked), kFull, DenoiseSpec{(dir / "whole.zvdn").string(), "k", nullptr});
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->denoised);
}

TEST(DenoisedTwins, BinnedDevelopmentsReadThePictureReduced) {
  // A development binned by 2 reads the picture in 2 × 2 blocks of the
  // crop: its twin is the full-size twin reduced by 2 (the colour stage is
  // linear for these values, so averaging before or after it agrees).
  base::testing::TempDir dir;
  const raw::RawImage r = twin_raw();
  const Bytes dng = dng_of(r);
  const auto path = dir / "p.zvdn";
  const Picture picture = Picture::from_fn(96, 64, [](std::uint64_t x, std::uint64_t y) {
    return raster::Rgb{0.05f + 0.004f * static_cast<float>(x), 0.1f + 0.005f * static_cast<float>(y),
                       0.3f - 0.002f * static_cast<float>(x + y)};
  });
  ASSERT_TRUE(product::write(path, picture, "k"));
  const DenoiseSpec spec{path.string(), "k", nullptr};
  auto full = files::load_vec_pair(dng, kFull, spec);
  ASSERT_EQ(files::bin_factor(r, 40), 2u);
  auto binned = files::load_vec_pair(dng, 40, spec);  // 40 × 28, turned
  ASSERT_TRUE(full && full->denoised);
  ASSERT_TRUE(binned) << binned.error();
  ASSERT_EQ(binned->image->width, 28u);
  ASSERT_EQ(binned->image->height, 40u);
  ASSERT_TRUE(binned->denoised);
  const Picture& t = *full->denoised;
  const Picture reduced = Picture::from_fn(28, 40, [&](std::uint64_t x, std::uint64_t y) {
    raster::Rgb m{};
    for (int c = 0; c < 3; ++c)
      m[c] = (t.get(2 * x, 2 * y)[c] + t.get(2 * x + 1, 2 * y)[c] + t.get(2 * x, 2 * y + 1)[c] +
              t.get(2 * x + 1, 2 * y + 1)[c]) / 4;
    return m;
  });
  expect_close(*binned->denoised, reduced, "binned by 2");
}

// A renderer that keeps the source pixels it was given.
struct SourceCatcher {
  SourceCatcher() {
    engine::media::set_renderer(std::make_shared<const engine::media::Renderer>(
        [this](const Picture& src, const engine::media::SourceInfo&, const develop::settings::DevelopSettings&,
               const engine::media::RenderOptions& o, pipeline::StageCache*)
            -> std::expected<engine::media::Rendered, std::string> {
          sources.push_back(src);
          engine::media::Rendered out;
          out.image = raster::Image<raster::Rgba8>::filled(std::max<std::uint64_t>(o.width, 1),
                                                           std::max<std::uint64_t>(o.height, 1), {1, 2, 3, 255});
          out.histogram = raster::histogram::Histogram::of_srgb8(out.image);
          return out;
        }));
  }
  ~SourceCatcher() { engine::media::set_renderer(nullptr); }
  std::vector<Picture> sources;
};

TEST(DenoisedTwins, RendersBlendByTheAmount) {
  base::testing::TempDir dir;
  const raw::RawImage r = twin_raw();
  const auto dng_path = dir / "DSC_1.DNG";
  base::testing::write_file(dng_path, dng_of(r));
  // A flat grey denoised picture: far from the noisy development.
  const auto picture = dir / "denoise" / "k1.zvdn";
  ASSERT_TRUE(product::write(picture, Picture::filled(96, 64, {0.25f, 0.25f, 0.25f}), "k1"));

  engine::Session s = engine::testing::session_with(0);
  s.with_fs();
  const double amounts[] = {0, 50, 100};
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto p = catalog::testing::photo(10 + i, dng_path.string());
    p.kind = catalog::model::MediaKind::Raw;
    p.format = "DNG";
    p.width = 56, p.height = 80;
    auto settings = p.camera_defaults();
    settings.enhance.denoise = amounts[i];
    p.develop = catalog::model::make_settings(settings);
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  }
  // Photo 13: the same file and amount as photo 12, without a picture.
  {
    auto p = *s.catalog.photo(engine::testing::P(12));
    p.id = engine::testing::P(13);
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  }
  for (std::uint64_t id = 10; id <= 12; ++id)
    s.media.denoise_index().set(engine::testing::P(id), DenoiseSpec{picture.string(), "k1", nullptr});

  SourceCatcher catcher;
  for (std::uint64_t id = 10; id <= 13; ++id) {
    auto rendered = s.render_now(engine::testing::P(id), 2000, 2000);  // a preview-size source
    ASSERT_TRUE(rendered) << id << ": " << rendered.error();
  }
  ASSERT_EQ(catcher.sources.size(), 4u);

  const auto bytes = base::testing::read_file(dng_path);
  auto pair = files::load_vec_pair(Bytes(bytes.begin(), bytes.end()), 2560,
                                   DenoiseSpec{picture.string(), "k1", nullptr});
  ASSERT_TRUE(pair && pair->denoised);
  const Picture& developed = *pair->image;
  const Picture& twin = *pair->denoised;
  ASSERT_NE(developed, twin);
  // Amount 0: the development exactly, as for a photo without a picture.
  EXPECT_EQ(catcher.sources[0], developed);
  EXPECT_EQ(catcher.sources[3], developed);
  // Amount 0.5: halfway; amount 1: the twin.
  Picture half = developed;
  ASSERT_TRUE(product::blend(half, twin, 0.5f));
  EXPECT_EQ(catcher.sources[1], half);
  EXPECT_EQ(catcher.sources[2], twin);

  // Denoise on, with a picture, salts the render keys.
  const auto salt = [&](std::uint64_t id) {
    return s.media.denoise_salt(engine::testing::P(id), *s.catalog.photo(engine::testing::P(id))->develop);
  };
  EXPECT_EQ(salt(10), 0u);
  EXPECT_NE(salt(11), 0u);
  EXPECT_EQ(salt(11), salt(12));
  EXPECT_EQ(salt(13), 0u);
}

}  // namespace
}  // namespace files_twin_test
