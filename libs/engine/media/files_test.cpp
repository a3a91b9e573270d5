#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <tuple>

#include "base/buffers.hpp"
#include "base/ledger.hpp"
#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/encode.hpp"
#include "engine/media/files.hpp"
#include "engine/session/memory.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "raw/dev_testing.hpp"
#include "raw/dngwrite.hpp"
#include "raw/testing.hpp"
#include "tiff/writer.hpp"
#include "preview/jpeg.hpp"
#include "catalog/testing.hpp"
#include "raster/resample.hpp"

namespace {

namespace files = engine::files;
using Rgb = std::array<float, 3>;

color::Mat3 diag(double a, double b, double c) {
  color::Mat3 m;
  m[0][0] = a, m[1][1] = b, m[2][2] = c;
  return m;
}

TEST(CameraColour, ApplyOrderAndLookFade) {
  files::CameraColourModel model;
  model.matrix = diag(1, 1, 1);
  model.exposure_scale = 2;
  EXPECT_EQ(model.apply_pixel({1, 1, 1}), (Rgb{2, 2, 2}));
  EXPECT_EQ(model.apply_pixel({-1, 0.5f, 0.25f}), (Rgb{0, 1, 0.5f}));
  EXPECT_EQ(model.apply_pixel({std::nanf(""), 0.5f, 0.25f}), (Rgb{0, 0, 0}));  // NaN spreads through the matrix
  // White balance, then the matrix.
  model.wb_scale = {2, 1, 0.5f};
  model.matrix = diag(1, 3, 1);
  model.exposure_scale = 1;
  EXPECT_EQ(model.apply_pixel({1, 1, 4}), (Rgb{2, 3, 2}));

  // A look scaling luminance by q fades in between q = 0.15 and 0.25 and
  // never changes the pixel's luminance.
  model.wb_scale = {1, 1, 1};
  model.matrix = diag(1, 1, 1);
  auto look = std::make_shared<files::Look>();
  for (int i = 0; i < 3; ++i) look->into[i][i] = look->back[i][i] = 1;
  // The table turns grey into another colour of the same luminance, scaled
  // by q.
  float q = 0.2f;
  const Rgb other{1.0f, (0.5f - 0.2627f - 0.0593f * 0.5f) / 0.678f, 0.5f};
  look->table = [&](const Rgb&) { return Rgb{other[0] * q, other[1] * q, other[2] * q}; };
  model.look = look;
  const Rgb x{0.5f, 0.5f, 0.5f};
  q = 0.1f;
  EXPECT_EQ(model.apply_pixel(x), x);
  q = 0.3f;
  const Rgb full = model.apply_pixel(x);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(full[c], other[c], 1e-5) << c;
  q = 0.2f;  // halfway in smooth-step terms
  const Rgb half = model.apply_pixel(x);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(half[c], x[c] + 0.5f * (other[c] - x[c]), 1e-4) << c;
}

// The whole-image pass gives what the one-pixel form gives, bit for bit,
// with and without a look, on ordinary, negative, huge, infinite, NaN and
// signed-zero values, in rows long enough for groups of eight.
TEST(CameraColour, ImagePassMatchesThePixelForm) {
  files::CameraColourModel plain;
  plain.matrix = color::Mat3{};
  const double rows[3][3] = {{1.71, -0.52, -0.19}, {-0.13, 1.38, -0.25}, {0.02, -0.41, 1.39}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) plain.matrix[r][c] = rows[r][c];
  plain.wb_scale = {2.1f, 1.0f, 1.57f};
  plain.exposure_scale = 1.41f;
  files::CameraColourModel looked = plain;
  auto look = std::make_shared<files::Look>();
  for (int i = 0; i < 3; ++i) look->into[i][i] = look->back[i][i] = 1;
  look->table = [](const Rgb& c) { return Rgb{c[0] * 0.9f, c[1] * 1.1f, c[2]}; };
  looked.look = look;
  const auto img = raster::Image<raster::Rgb>::from_fn(37, 5, [](std::uint64_t x, std::uint64_t y) {
    if (x == 3) return Rgb{std::nanf(""), 0.5f, 0.25f};
    if (x == 4) return Rgb{-0.5f, 2.0f, 1e30f};
    if (x == 12) return Rgb{-0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    if (x == 21) return Rgb{0.0f, -0.0f, 0.0f};
    const float u = static_cast<float>(x) * 0.031f, v = static_cast<float>(y) * 0.17f;
    return Rgb{u, v * u + 0.01f, 1.0f - u};
  });
  for (const auto* model : {&plain, &looked}) {
    auto out = img;
    model->apply(out);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
      const Rgb want = model->apply_pixel(img.pixels[i]);
      ASSERT_EQ(std::memcmp(out.pixels[i].data(), want.data(), sizeof(Rgb)), 0) << i;
    }
  }
}

TEST(CameraColour, ClipWhite) {
  files::CameraColourModel model;
  model.matrix = diag(1, 1, 1);
  EXPECT_EQ(files::clipped_white(model), (Rgb{1, 1, 1}));
  model.matrix = diag(1, 1, 0);
  EXPECT_EQ(files::clipped_white(model), (Rgb{1, 1, 1}));  // singular
  model.matrix = diag(2000, 1, 1);
  EXPECT_EQ(files::clipped_white(model), (Rgb{1, 1, 1}));  // condition above 1000
  model.matrix = diag(20, 1, 1);
  EXPECT_EQ(files::clipped_white(model), (Rgb{1, 1, 1}));  // a component outside [0.25, 4]
  model.matrix = diag(2, 1, 0.5);
  const Rgb w = files::clipped_white(model);
  const double a = 0.2627 * 2 + 0.678 + 0.0593 * 0.5;
  EXPECT_NEAR(w[0], 0.5 * a, 1e-6);
  EXPECT_NEAR(w[1], a, 1e-6);
  EXPECT_NEAR(w[2], 2 * a, 1e-6);
}

raw::RawImage mosaic(std::size_t w, std::size_t h) { return raw::testing::noisy_dng_raw(w, h, 3); }

TEST(CameraColour, BinFactorsAndWhiteSources) {
  auto r = mosaic(6000, 4000);
  r.data = raw::Samples<std::uint16_t>{};
  EXPECT_EQ(files::bin_factor(r, 1000), 6u);  // 750 < 900, 1000 ≥ 900
  EXPECT_EQ(files::bin_factor(r, 0), 8u);
  EXPECT_EQ(files::bin_factor(r, 3000), 2u);
  EXPECT_EQ(files::bin_factor(r, 3400), std::nullopt);
  r.default_crop = {0, 0, 2500, 1};  // too thin: the full size counts
  EXPECT_EQ(files::bin_factor(r, 1000), 6u);
  r.default_crop = {0, 0, 2500, 1600};
  EXPECT_EQ(files::bin_factor(r, 1000), 2u);

  raw::ColorData none;
  const auto unknown = files::WbScaleOf::make(raw::RawFormat::Cr2, none, std::nullopt, "Nobody", "Camera 0");
  EXPECT_TRUE(unknown.no_estimate);
  EXPECT_FALSE(unknown.estimated);
  raw::ColorData with;
  with.color_matrix1 = diag(1, 1, 1);
  const auto matrix = files::WbScaleOf::make(raw::RawFormat::Cr2, with, std::nullopt, "Nobody", "Camera 0");
  EXPECT_TRUE(matrix.has_matrix);
  EXPECT_FALSE(matrix.no_estimate || matrix.estimated);
  const auto dng = files::WbScaleOf::make(raw::RawFormat::Dng, none, std::nullopt, "Nobody", "Camera 0");
  EXPECT_FALSE(dng.no_estimate || dng.estimated);

  EXPECT_EQ(files::fit_size(4000, 3000, 1000), std::make_pair(std::uint64_t{1000}, std::uint64_t{750}));
  EXPECT_EQ(files::fit_size(4000, 3000, 0), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
  EXPECT_EQ(files::fit_size(40, 30, 1000), std::make_pair(std::uint64_t{40}, std::uint64_t{30}));
}

TEST(FileLoading, RawsDevelopedBySize) {
  auto r = mosaic(240, 160);
  r.orientation = 5;  // Rotate90
  r.color.as_shot_neutral = std::array<double, 3>{0.5, 1, 0.7};
  r.metadata.make = "Test";
  r.metadata.model = "Camera";
  auto bytes = raw::dngwrite::write_dng(r, {});
  ASSERT_TRUE(bytes) << bytes.error().message();
  for (std::uint64_t size : {std::uint64_t{60}, std::uint64_t{1000}}) {
    auto l = files::load_bytes(*bytes, size);
    ASSERT_TRUE(l) << l.error();
    // Turned: 160 wide, 240 high, fitted into the size.
    const std::uint64_t w = size == 60 ? 40 : 160, h = size == 60 ? 60 : 240;
    EXPECT_EQ(l->image->width, w) << size;
    EXPECT_EQ(l->image->height, h) << size;
    EXPECT_TRUE(l->info.raw);
    EXPECT_FALSE(l->info.relative_wb);
    EXPECT_EQ(l->info.wb_temperature, std::round(l->info.wb_temperature));
    for (const auto& px : l->image->pixels)
      for (float v : px) ASSERT_TRUE(std::isfinite(v) && v >= 0);
  }
  // Damaged raws fail with the raw reader's text.
  bytes->resize(bytes->size() / 3);
  EXPECT_FALSE(files::load_bytes(*bytes, 100));
}

// A raw's decode and development reserve what they hold within the memory
// budget, shared with every other decode, and give it back with the
// picture: under a budget that holds the mosaic but not its development at
// full size, the full-size load is refused with the size before it
// allocates, the previews' binned load fits, and nothing stays reserved;
// with some highlights clipped the loader's highlight stage reserves too.
TEST(FileLoading, ARawsDevelopmentIsReservedWithinTheBudget) {
  auto r = mosaic(1200, 800);
  for (std::size_t i = 0; i < 2000; ++i) std::get<0>(r.data)[(i * 7919) % (1200 * 800)] = 16383;
  auto bytes = raw::dngwrite::write_dng(r, {});
  ASSERT_TRUE(bytes) << bytes.error().message();
  struct Budget {
    explicit Budget(std::uint64_t b) { base::ledger::set_budget(b); }
    ~Budget() { base::ledger::set_budget(0); }
  };
  {
    const Budget budget(std::uint64_t{8} << 20);
    auto full = files::load_bytes(*bytes, 4000);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "limit exceeded: image too large: 1200\u00d7800");
    EXPECT_EQ(base::ledger::ledger().reserved, 0u);
    base::ledger::reset_peak();
    auto small = files::load_bytes(*bytes, 300);
    ASSERT_TRUE(small) << small.error();
    EXPECT_EQ(small->image->width, 300u);
    EXPECT_LE(base::ledger::ledger().peak, std::uint64_t{8} << 20);
    EXPECT_EQ(base::ledger::ledger().reserved, 0u);
  }
  base::ledger::reset_peak();
  auto full = files::load_bytes(*bytes, 4000);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->image->width, 1200u);
  // The development's picture and the highlights' pyramids beside it.
  EXPECT_GE(base::ledger::ledger().peak, std::uint64_t{1200} * 800 * (12 + 6));
  EXPECT_EQ(base::ledger::ledger().reserved, 0u);
}

TEST(FileLoading, HooksReadFilesAndChargeTheWorkGate) {
  base::testing::TempDir dir;
  auto loader = files::fs_file_loader();
  const std::string missing = (dir.path() / "gone.jpg").string();
  auto err = (*loader)(missing, 100);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().starts_with(missing + ": ")) << err.error();
  EXPECT_EQ(engine::memory::work_gate().usage().first, 0u);
  EXPECT_FALSE((*files::fs_pair_loader())(missing, 100, {}));

  // A session without hooks reads no file; with_fs installs them.
  engine::Session s = engine::testing::session_with(1);
  EXPECT_FALSE(s.media.file_loader);
  s.with_fs();
  EXPECT_TRUE(s.media.file_loader && s.media.pair_loader && s.media.preview_loader);
  EXPECT_FALSE((*s.media.preview_loader)(missing, 100));
}

// A load hands memory back to the system but keeps the large pixel buffers
// kept for reuse: the next picture takes them instead of mapping and
// zeroing new ones.
TEST(FileLoading, LoadsKeepThePixelBuffersKeptForReuse) {
  base::testing::TempDir dir;
  const std::string path = (dir.path() / "small.jpg").string();
  {
    const std::vector<std::uint8_t> px(32 * 32 * 3, 90);
    auto jpg = codecs::encode::encode_jpeg({std::span<const std::uint8_t>(px), 32, 32, 3}, 90, 2, {});
    ASSERT_TRUE(jpg);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpg->data()),
                                                static_cast<std::streamsize>(jpg->size()));
  }
  const std::uint64_t old_limit = base::buffers::limit();
  base::buffers::set_limit(std::uint64_t{64} << 20);
  base::buffers::deallocate(base::buffers::allocate(std::size_t{4} << 20), std::size_t{4} << 20);
  const std::uint64_t kept = base::buffers::stats().kept_bytes;
  ASSERT_GT(kept, 0u);
  ASSERT_TRUE((*files::fs_file_loader())(path, 100));
  EXPECT_GE(base::buffers::stats().kept_bytes, kept);
  base::buffers::release();
  base::buffers::set_limit(old_limit);
}

TEST(FileLoading, AJpegCutShortSaysItIsPartial) {
  std::vector<std::uint8_t> px(64 * 64 * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7);
  auto jpg = codecs::encode::encode_jpeg({std::span<const std::uint8_t>(px), 64, 64, 3}, 90, 2, {});
  ASSERT_TRUE(jpg);
  auto whole = files::load_bytes(*jpg, 64);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->info.partial);
  std::vector<std::uint8_t> cut(jpg->begin(), jpg->begin() + static_cast<std::ptrdiff_t>(jpg->size() / 2));
  auto half = files::load_bytes(cut, 64);
  ASSERT_TRUE(half) << half.error();
  EXPECT_TRUE(half->info.partial);
}

// A file damaged after it was read: once a reload has found it
// unreadable, nothing decoded from it before counts. A render that was
// under way at the reload hands back what it decoded, and that must not be
// kept for the next render; and the next render is a new job, so that what
// the display holds of the photo is drawn again.
TEST(FileLoading, AReloadThatFindsAFileUnreadableDropsWhatWasDecodedBefore) {
  base::testing::TempDir dir;
  const auto path = dir.path() / "photo.jpg";
  const std::vector<std::uint8_t> px(48 * 32 * 3, 120);
  auto jpg = codecs::encode::encode_jpeg({std::span<const std::uint8_t>(px), 48, 32, 3}, 90, 2, {});
  ASSERT_TRUE(jpg);
  base::testing::write_file(path, *jpg);
  engine::Session s = engine::testing::session_with(0);
  s.with_fs();
  auto p = catalog::testing::photo(1, path.string());
  p.width = 48, p.height = 32;
  p.file_size = jpg->size();
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  const auto id = engine::testing::P(1);
  s.selection.active = id;

  auto before = s.render_job(id, 48, 48, false, true);
  ASSERT_TRUE(before);
  const std::uint64_t key_before = before->job_key;
  // Under way while the file is damaged and the reload runs.
  auto under_way = engine::media::RenderJob::run(std::move(*before));
  ASSERT_TRUE(under_way.rendered) << under_way.rendered.error();
  ASSERT_TRUE(under_way.decoded_source);
  base::testing::write_file(path, std::string("\xff\xd8\xff") + std::string(4000, '\0'));
  auto reloaded = s.execute("photo.reload", engine::testing::j(R"({"ids":[1]})"));
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  s.accept(under_way);

  auto after = s.render_job(id, 48, 48, false, true);
  ASSERT_TRUE(after);
  EXPECT_NE(after->job_key, key_before) << "the display would keep the picture it has";
  auto again = engine::media::RenderJob::run(std::move(*after));
  EXPECT_FALSE(again.rendered) << "rendered from what the file held before";
}

TEST(FileLoading, PreviewReasons) {
  const std::vector<std::uint8_t> junk(64, 7);
  auto r = files::preview_reason(junk, raw::RawError::unsupported("Nikon High Efficiency NEF"));
  EXPECT_EQ(r.reason, "Nikon High Efficiency NEF");
  r = files::preview_reason(junk, raw::RawError::not_raw());
  EXPECT_EQ(r.refusal, "not a recognised raw file");
  r = files::preview_reason(junk, raw::RawError::corrupt("bad strip"));
  EXPECT_EQ(r.reason, raw::RawError::corrupt("bad strip").message());
  // A file that is no raw and no image: the codecs' refusal.
  EXPECT_FALSE(files::load_bytes(junk, 100));
  EXPECT_FALSE(files::embedded_preview_srgb(junk, 100));
}

TEST(FileProbing, LabelsShutterAndRefusals) {
  const std::pair<const char*, const char*> labels[] = {
      {"/a/IMG_1.jpg", "JPG"}, {"/a/IMG_1.JPEG", "JPEG"}, {"/a/scan.tif", "TIF"}, {"/a/noext", ""}, {"/a.b/c", ""}};
  for (auto [path, want] : labels) EXPECT_EQ(files::ext_upper(path), want) << path;
  EXPECT_EQ(files::shutter_text(0.5), "1/2");
  EXPECT_EQ(files::shutter_text(2.0), "2");
  EXPECT_EQ(files::shutter_text(0.004), "1/250");
  EXPECT_EQ(files::shutter_text(std::nullopt), "");

  const std::string text = "just some words\n";
  EXPECT_EQ(files::probe_bytes("/a/notes.txt", std::vector<std::uint8_t>(text.begin(), text.end())).error(),
            "unrecognized file format");

  // A PNG without an extension is labelled by its format; a JPEG named .jpg
  // is "JPEG".
  raster::Image<raster::Rgba8> img = raster::Image<raster::Rgba8>::filled(4, 3, {1, 2, 3, 255});
  auto jpeg = preview::jpeg::encode(img);
  ASSERT_TRUE(jpeg);
  const std::vector<std::uint8_t> jb(jpeg->begin(), jpeg->end());
  auto probe = files::probe_bytes("/a/IMG_1.jpg", jb);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->format, "JPEG");
  EXPECT_EQ(probe->width, 4u);
  EXPECT_EQ(probe->height, 3u);
  EXPECT_FALSE(probe->is_raw);
  EXPECT_EQ(probe->file_size, jb.size());
  EXPECT_EQ(probe->content_hash->size(), 32u);
  EXPECT_FALSE(probe->file_time);

  // A raw (a DNG): facts from its headers, white balance from its data.
  auto r = mosaic(64, 48);
  r.orientation = 5;
  auto dng = raw::dngwrite::write_dng(r, {});
  ASSERT_TRUE(dng);
  auto rp = files::probe_bytes("/a/x.dng", *dng);
  ASSERT_TRUE(rp) << rp.error();
  EXPECT_TRUE(rp->is_raw);
  EXPECT_EQ(rp->format, "DNG");
  EXPECT_EQ(rp->width, 48u);  // turned
  EXPECT_EQ(rp->height, 64u);
  ASSERT_TRUE(rp->as_shot_wb);
  EXPECT_EQ(rp->as_shot_wb->first, std::round(rp->as_shot_wb->first));

  // The catalog keeps Make and Model as the file has them; the camera's
  // display name names the maker once.
  const std::tuple<const char*, const char*, const char*> cameras[] = {
      {"Google", "Pixel", "Google Pixel"}, {"Canon", "Canon EOS R5", "Canon EOS R5"}, {"", "X100V", "X100V"}};
  for (auto [make, model, name] : cameras) {
    auto with = mosaic(16, 16);
    if (*make) with.metadata.make = make;
    with.metadata.model = model;
    auto file = raw::dngwrite::write_dng(with, {});
    ASSERT_TRUE(file);
    auto probed = files::probe_bytes("/a/x.dng", *file);
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_EQ(probed->meta.make, make);
    EXPECT_EQ(probed->meta.model, model);
    EXPECT_EQ(probed->meta.camera, name);
  }
}

// A DNG whose file ends inside its raw data: uncompressed, it develops with
// a warning (the rows past the end black); compressed, only its preview
// could be shown, and without one the file is refused with the reason.
// A lossy DNG whose file ends inside its raw data: the probe marks it
// preview-only, and loading it (for the window, for an export) gives its
// embedded preview, not what the decoder makes of the cut data.
TEST(FileLoading, APreviewOnlyDngShowsItsEmbeddedPreview) {
  auto jpeg = [](std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 3);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = rgb[i % 3];
    return *codecs::encode::encode_jpeg({std::span<const std::uint8_t>(px), w, h, 3}, 95, 0, {});
  };
  // The camera's picture, and the raw: linear RGB in two lossy tiles.
  const auto preview = jpeg(96, 64, {40, 120, 200});
  tiff::writer::IfdBuilder ifd0;
  ifd0.set(254, tiff::Value::longs({1}))
      .set(256, tiff::Value::longs({96}))
      .set(257, tiff::Value::longs({64}))
      .set(259, tiff::Value::shorts({7}))
      .set(262, tiff::Value::shorts({6}))
      .set(50706, tiff::Value::byte({1, 4, 0, 0}));
  ifd0.set_image(tiff::writer::StripData{64, {preview}});
  raw::testing::Layout l;
  l.w = 256;
  l.h = 128;
  l.spp = 3;
  l.bits = 8;
  l.compression = 34892;
  l.photometric = 34892;
  l.tiles = true;
  l.tw = 128;
  l.th = 128;
  l.chunks = {jpeg(128, 128, {200, 60, 90}), jpeg(128, 128, {200, 60, 90})};
  auto raw_ifd = l.builder();
  raw_ifd.set(254, tiff::Value::longs({0}));
  ifd0.sub_ifds.push_back(std::move(raw_ifd));
  const auto whole = *tiff::writer::TiffWriter{tiff::ByteOrder::Little, false}.write({ifd0});
  // The file ends inside the raw's last tile: its byte count says more
  // than the file holds.
  const auto parsed = tiff::Tiff::parse(whole);
  ASSERT_TRUE(parsed);
  const tiff::Ifd& raw_at = parsed->ifds[0].sub_ifds.at(0);
  const auto counts = std::find_if(raw_at.entries.begin(), raw_at.entries.end(), [](const tiff::Entry& e) { return e.tag == 325; });
  ASSERT_NE(counts, raw_at.entries.end());
  ASSERT_EQ(counts->count(), 2u);
  std::vector<std::uint8_t> cut = whole;
  const std::uint32_t more = static_cast<std::uint32_t>(whole.size());
  std::memcpy(cut.data() + counts->offset + 4, &more, 4);

  auto probed = files::probe_bytes("/a/cut.dng", cut);
  ASSERT_TRUE(probed) << probed.error();
  ASSERT_TRUE(probed->preview_only_reason);
  EXPECT_EQ(probed->width, 96u);
  auto loaded = files::load_bytes(cut, 4096);
  ASSERT_TRUE(loaded) << loaded.error();
  auto shown = files::load_embedded_preview(cut, 4096);
  ASSERT_TRUE(shown);
  ASSERT_EQ(loaded->image->width, 96u);
  ASSERT_EQ(loaded->image->height, 64u);
  EXPECT_EQ(loaded->image->pixels, shown->image.pixels);
  EXPECT_FALSE(loaded->info.raw);
  // The whole file is a raw again.
  auto developed = files::load_bytes(whole, 4096);
  ASSERT_TRUE(developed) << developed.error();
  EXPECT_EQ(developed->image->width, 256u);
}

TEST(FileProbe, RawDataCutShort) {
  // A 64 x 48 mosaic of 16-bit samples in one strip: 6,144 bytes.
  auto dng = [](std::uint16_t compression, std::size_t bytes, std::uint32_t held = 100) {
    raw::testing::Layout l;
    l.w = 64;
    l.h = 48;
    l.compression = compression;
    l.chunks = {std::vector<std::uint8_t>(bytes, 9)};
    auto b = l.builder();
    b.set(50706, tiff::Value::byte({1, 4, 0, 0}))
        .set(33421, tiff::Value::shorts({2, 2}))
        .set(33422, tiff::Value::byte({0, 1, 1, 2}))
        .set(50717, tiff::Value::longs({65535}));
    auto file = *tiff::writer::TiffWriter{tiff::ByteOrder::Little, false}.write({b});
    return raw::testing::moved_first_chunk(file, static_cast<std::uint32_t>(file.size()) - held);
  };
  auto plain = files::probe_bytes("/a/cut.dng", dng(1, 6144));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->is_raw);
  EXPECT_FALSE(plain->preview_only_reason);
  EXPECT_EQ(plain->raw_warning, "raw data cut short: 100 of 6144 bytes");

  auto deflated = files::probe_bytes("/a/cut.dng", dng(8, 3000));
  ASSERT_FALSE(deflated);
  EXPECT_EQ(deflated.error(), "unsupported raw (raw data cut short: 100 of 3000 bytes) without an embedded preview");

  // Less than a hundredth of the data is no picture: the raw is not
  // developed, by the probe nor by the loader.
  const std::string sliver = "unsupported raw (raw data cut short: 60 of 6144 bytes) without an embedded preview";
  const auto few = dng(1, 6144, 60);
  auto probed = files::probe_bytes("/a/cut.dng", few);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error(), sliver);
  auto loaded = files::load_bytes(few, 4000);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), sliver);
}

// Every ordinary image in the corpus loads as the codecs read it: fitted
// into the size, turned upright; a file the codecs refuse fails with their
// text.
TEST(FileLoading, CorpusImages) {
  const auto root = base::testing::corpus_dir();
  if (root.empty() || !std::filesystem::is_directory(root / "jpeg")) GTEST_SKIP() << "corpus not available";
  std::size_t loaded = 0, refused = 0;
  for (const char* folder : {"jpeg", "png", "tiff", "webp", "psd", "heif", "jxl", "avif", "gainmap"}) {
    if (!std::filesystem::is_directory(root / folder)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root / folder)) {
      if (!e.is_regular_file()) continue;
      const std::string text = base::testing::read_file(e.path());
      const std::vector<std::uint8_t> bytes(text.begin(), text.end());
      auto l = files::load_bytes(bytes, 200);
      auto header = codecs::read_header(bytes);
      if (!l) {
        codecs::DecodeOptions o;
        o.max_size = std::make_pair(200u, 200u);
        auto direct = codecs::decode(bytes, o);
        ASSERT_FALSE(direct) << e.path();
        EXPECT_EQ(l.error(), direct.error().message()) << e.path();
        ++refused;
        continue;
      }
      ++loaded;
      EXPECT_LE(std::max(l->image->width, l->image->height), 200u) << e.path();
      EXPECT_GE(std::min(l->image->width, l->image->height), 1u) << e.path();
      EXPECT_FALSE(l->info.raw);
      EXPECT_EQ(l->info.wb_temperature, 6500);
      if (header && header->width > 0 && header->height > 0 && std::max(header->width, header->height) <= 200) {
        const bool turned = header->orientation >= 5 && header->orientation <= 8;
        EXPECT_EQ(l->image->width, turned ? header->height : header->width) << e.path();
        EXPECT_EQ(l->image->height, turned ? header->width : header->height) << e.path();
      } else if (header && header->width > 0 && header->height > 0) {
        const bool turned = header->orientation >= 5 && header->orientation <= 8;
        const bool wide = (turned ? header->height : header->width) >= (turned ? header->width : header->height);
        EXPECT_EQ(wide ? l->image->width : l->image->height, 200u) << e.path();
      }
    }
  }
  EXPECT_GT(loaded, 300u);
  std::cout << loaded << " loaded, " << refused << " refused\n";
}

// Exports of the corpus JPEGs at display sizes decode straight to the
// output size (at a reduced JPEG scale where the file is twice that size
// or more). Against a render of the fully decoded file resized once to the
// output size (the same filter): at most 1 code apart without a reduced
// decode; with one, within 1 code on average and 80 at a hard edge (the
// corpus: 0.65 and 73, on a camera's text overlay).
TEST(FileLoading, ExportsAtDisplaySizesStayCloseToTheFullDecode) {
  const auto root = base::testing::corpus_dir();
  if (root.empty() || !std::filesystem::is_directory(root / "jpeg")) GTEST_SKIP() << "corpus not available";
  engine::Session s;
  s.with_fs();
  std::uint64_t id = 0;
  std::size_t compared = 0, reduced = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root / "jpeg")) {
    if (!e.is_regular_file() || e.path().extension() != ".jpg") continue;
    const std::string text = base::testing::read_file(e.path());
    auto header = codecs::read_header(std::vector<std::uint8_t>(text.begin(), text.end()));
    if (!header) continue;
    const bool turned = header->orientation >= 5 && header->orientation <= 8;
    auto p = catalog::testing::photo(++id, e.path().string());
    p.width = turned ? header->height : header->width;
    p.height = turned ? header->width : header->height;
    p.file_size = text.size();
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    const std::uint64_t longer = std::max(p.width, p.height);
    for (const std::uint64_t edge : {std::uint64_t{2048}, std::uint64_t{1024}}) {
      if (longer * 4 < edge * 5 || (edge == 1024 && longer > 2600)) continue;
      const std::uint64_t w = p.width >= p.height ? edge : std::max<std::uint64_t>(1, (edge * p.width + p.height / 2) / p.height);
      const std::uint64_t h = p.width >= p.height ? std::max<std::uint64_t>(1, (edge * p.height + p.width / 2) / p.width) : edge;
      auto job = s.export_job(catalog::model::PhotoId{id}, w, h, 0, 0);
      ASSERT_TRUE(job) << e.path();
      auto full = *job;
      auto decoded = s.media.source_ref_with(*s.catalog.photo(catalog::model::PhotoId{id}), engine::media::SourceLevel::Full, false)
                         .load_source();
      const auto a = engine::media::RenderJob::run(std::move(*job));
      if (!a.rendered || !decoded) continue;  // files the codecs refuse
      const auto& x = a.rendered->image;
      const auto kernel = longer >= 2 * edge ? raster::resample::Kernel::Box : raster::resample::Kernel::Mitchell;
      auto once = raster::resample::resize(*decoded->image, x.width, x.height, kernel);
      ASSERT_TRUE(once);
      decoded->image = std::make_shared<const raster::Image<raster::Rgb>>(std::move(*once));
      full.source_ref = engine::media::SourceRef{engine::media::ref::Cached{*decoded}};
      const auto b = engine::media::RenderJob::run(std::move(full));
      ASSERT_TRUE(b.rendered) << e.path();
      const auto& y = b.rendered->image;
      ASSERT_EQ(x.width, y.width) << e.path();
      ASSERT_EQ(x.height, y.height) << e.path();
      int most = 0;
      double sum = 0;
      for (std::size_t i = 0; i < x.pixels.size(); ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
          const int d = std::abs(int{x.pixels[i][c]} - int{y.pixels[i][c]});
          most = std::max(most, d);
          sum += d;
        }
      }
      const double mean = sum / static_cast<double>(3 * x.pixels.size());
      ++compared;
      if (longer >= 2 * edge) {
        ++reduced;
        EXPECT_LE(mean, 1.0) << e.path() << " at " << edge;
        EXPECT_LE(most, 80) << e.path() << " at " << edge;
      } else {
        EXPECT_LE(most, 1) << e.path() << " at " << edge;
      }
    }
  }
  EXPECT_GT(compared, 0u);
  EXPECT_GT(reduced, 0u);
}

// End to end: a folder of corpus JPEGs fills the preview cache on disk
// through thumbnail jobs.
TEST(FileLoading, ThumbnailsOfAFolderOfJpegs) {
  const auto root = base::testing::corpus_dir();
  if (root.empty() || !std::filesystem::is_directory(root / "jpeg/exiftool")) GTEST_SKIP() << "corpus not available";
  base::testing::TempDir dir;
  engine::Session s;
  s.with_fs();
  s.media.attach_disk_cache(dir.path() / "thumbs", 1 << 26);
  std::uint64_t id = 1;
  for (const auto& e : std::filesystem::directory_iterator(root / "jpeg/exiftool")) {
    if (e.path().extension() != ".jpg" || id > 12) continue;
    auto p = catalog::testing::photo(id, e.path().string());
    p.file_size = std::filesystem::file_size(e.path());
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    ++id;
  }
  // Two demo photos beside the files.
  const std::uint64_t first_demo = id;
  for (std::uint32_t scene : {1u, 2u}) {
    auto p = catalog::testing::photo(id++);
    p.source = catalog::model::DemoSource{scene};
    p.width = 1200, p.height = 800;
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  }
  std::size_t ok = 0, previews = 0;
  for (std::uint64_t i = 1; i < id; ++i) {
    auto r = engine::media::RenderJob::run(*s.thumb_job(engine::testing::P(i), 256));
    if (!r.rendered) {
      EXPECT_LT(i, first_demo) << r.rendered.error();
      continue;
    }
    ++ok;
    EXPECT_LE(std::max(r.rendered->image.width, r.rendered->image.height), 256u);
    s.accept(r);
    // And the single-photo view of each, kept in the cache as well.
    auto view = engine::media::RenderJob::run(*s.loupe_job(engine::testing::P(i), 1024, 1024, true));
    ASSERT_TRUE(view.rendered) << i << ": " << view.rendered.error();
    EXPECT_LE(std::max(view.rendered->image.width, view.rendered->image.height), 1024u);
    s.accept(view);
    ++previews;
  }
  EXPECT_GT(ok, 7u);
  EXPECT_EQ(previews, ok);
  std::size_t files_on_disk = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "thumbs"))
    files_on_disk += e.is_regular_file();
  EXPECT_GE(files_on_disk, ok);
}

}  // namespace
