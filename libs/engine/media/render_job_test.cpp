#include <gtest/gtest.h>

#include <bit>
#include <stdexcept>

#include "catalog/testing.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "codecs/icc.hpp"

namespace {

using namespace engine::media;
using engine::Session;
using engine::testing::P;

// Multiplies the photo's id in the job key. It has to equal the factor in the key builder, because
// KeyOfTheCommonBuilder recomputes the key bit for bit.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// Photos 1 and 2 are ordinary pictures and 3 is a raw. The raw's settings are its own camera
// defaults, taken after kind and format are set, so it counts as unedited until a test changes it.
Session raw_session() {
  Session s = engine::testing::session_with(2);
  auto raw = catalog::testing::photo(3, "/p/DSC_3.DNG");
  raw.kind = catalog::model::MediaKind::Raw;
  raw.format = "DNG";
  raw.develop = catalog::model::make_settings(raw.camera_defaults());
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{raw});
  return s;
}

SceneImage image(std::uint64_t w, std::uint64_t h) {
  return std::make_shared<const raster::Image<raster::Rgb>>(raster::Image<raster::Rgb>::filled(w, h, {0.2f, 0.2f, 0.2f}));
}

// A renderer for the tests: a grey image of the box, or a failure.
struct FakeRenderer {
  // The installed function captures this object, so the object has to outlive the jobs that run. A
  // call that throws is counted too, since the count comes first.
  FakeRenderer() {
    set_renderer(std::make_shared<const Renderer>(
        [this](const raster::Image<raster::Rgb>& src, const SourceInfo&, const develop::settings::DevelopSettings&,
               const RenderOptions& o, pipeline::StageCache*) -> std::expected<Rendered, std::string> {
          ++calls;
          if (throws) throw std::runtime_error("boom");
          last_source_width = src.width;
          Rendered r;
          // Fills the box exactly and ignores the source's shape, so a test can read the requested
          // box straight from the picture's size.
          r.image = raster::Image<raster::Rgba8>::filled(o.width, o.height, {100, 100, 100, 255});
          r.histogram = raster::histogram::Histogram::of_srgb8(r.image);
          return r;
        }));
  }
  // Hands rendering back to the real pipeline; otherwise later tests would call into a destroyed
  // object.
  ~FakeRenderer() { set_renderer(nullptr); }
  int calls = 0;
  bool throws = false;
  std::uint64_t last_source_width = 0;
};

// The path steers the answer: one containing "missing" fails, and one ending in ".DNG" is reported
// as raw. The counter is held by pointer and has to live as long as the loader.
void install_loader(Session& s, int* loads = nullptr) {
  s.media.file_loader = std::make_shared<const FileLoader>(
      [loads](const std::string& path, std::uint64_t size) -> std::expected<LoadedFile, std::string> {
        if (loads) ++*loads;
        if (path.find("missing") != std::string::npos) return std::unexpected("cannot open " + path);
        SourceInfo info;
        info.raw = path.ends_with(".DNG");
        info.wb_temperature = 4321;
        info.wb_tint = 5;
        // Pictures stop at 600 pixels: a request for 2560 gives 600 × 400, one for 512 gives 512 ×
        // 341.
        const std::uint64_t edge = std::min<std::uint64_t>(size, 600);
        return LoadedFile{image(edge, edge * 2 / 3), info};
      });
}

TEST(RenderJobs, BucketsLevelsAndIdentity) {
  Session s = engine::testing::session_with(1);
  // Values on both sides of the bucket limits: 0 still gets the smallest box, 129 moves up to 256,
  // 385 passes the 384 bucket, and 4000 stays at the largest.
  for (auto [edge, box] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 128}, {128, 128}, {129, 256},
                                                                               {385, 512}, {4000, 512}}) {
    auto job = s.thumb_job(P(1), edge);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->max_width, box) << edge;
    EXPECT_EQ(job->max_height, box) << edge;
    EXPECT_TRUE(job->thumb_cache);
  }
  // Sizes in one bucket share a key, so one stored thumbnail serves them both; 129 falls in the
  // next bucket and needs its own.
  EXPECT_EQ(s.thumb_job(P(1), 0)->thumb_key, s.thumb_job(P(1), 128)->thumb_key);
  EXPECT_NE(s.thumb_job(P(1), 128)->thumb_key, s.thumb_job(P(1), 129)->thumb_key);

  // The source level from the needed edge (6000 × 4000 photos).
  for (auto [box, level] : std::vector<std::pair<std::uint64_t, SourceLevel>>{
           {520, SourceLevel::Thumb}, {521, SourceLevel::Preview}, {2560, SourceLevel::Preview},
           {2561, SourceLevel::Full}}) {
    EXPECT_EQ(s.render_job(P(1), box, box, false, true)->source_level, level) << box;
  }
  // A crop of a quarter of the width: 6000 × 1000 / 4000 = 1500.
  auto settings = *s.catalog.photo(P(1))->develop;
  // Leaves 1500 × 4000 pixels of the photo. The height now fills the box, so the whole photo must
  // be decoded larger than the box to keep the detail.
  settings.crop.geometry.rect.x1 = 0.25;
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(1), catalog::model::make_settings(settings), "", std::nullopt});
  EXPECT_EQ(s.render_job(P(1), 1000, 1000, false, true)->source_level, SourceLevel::Preview);
  EXPECT_EQ(s.render_job(P(1), 2000, 2000, false, true)->source_level, SourceLevel::Full);  // 3000
  // With the last argument false the same box settles for the preview level, although it would
  // need an edge of 3000 and the preview has 2560.
  EXPECT_EQ(s.render_job(P(1), 2000, 2000, false, false)->source_level, SourceLevel::Preview);

  // Absent photos.
  EXPECT_FALSE(s.thumb_job(P(9), 128));
  EXPECT_FALSE(s.loupe_job(P(9), 10, 10, true));
  EXPECT_FALSE(s.variant_job(P(9), settings, 64));
  EXPECT_FALSE(s.face_job(P(9), {0, 0, 1, 1}, 64));
  EXPECT_FALSE(s.quick_view_job(P(9), 100, true));
  // These three return an error text for an absent photo, where the builders above return an empty
  // job.
  EXPECT_EQ(s.export_job(P(9), 10, 10, 0, 0).error(), "no such photo");
  EXPECT_EQ(s.render_now(P(9), 10, 10).error(), "no such photo");
  EXPECT_EQ(s.source_now(P(9), SourceLevel::Thumb).error(), "no such photo");

  // Source identities.
  auto demo = catalog::model::Photo::create(P(5), catalog::model::DemoSource{3}, "d.jpg", "JPEG", 1, 1, "t");
  EXPECT_EQ(source_identity(demo), "demo:3");
  auto file = catalog::testing::photo(6, "/a/b.jpg");
  // The size is part of a file's identity, so a file replaced under the same path by one of
  // another size is taken as a new source.
  file.file_size = 1234;
  EXPECT_EQ(source_identity(file), "file:/a/b.jpg:1234");
  // A known content hash replaces path and size altogether, so the identity no longer depends on
  // where the file lies.
  file.content_hash = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(source_identity(file), "00112233445566778899aabbccddeeff");
}

// A thumbnail's key can be asked for without building its job, and it has to agree with the job's
// own key or look-ups would miss. Photo 1 is cropped and photo 3 has a denoise entry, so the short
// way is also tried on records where those could change the key.
TEST(RenderJobs, AThumbnailsKeyWithoutItsJob) {
  Session s = raw_session();
  s.media.denoise_index().set(P(3), DenoiseSpec{"/d/3", "key-3", nullptr});
  auto settings = *s.catalog.photo(P(1))->develop;
  settings.crop.geometry.rect.x1 = 0.5;
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(1), catalog::model::make_settings(settings), "", std::nullopt});
  for (std::uint64_t id : {1, 2, 3}) {
    const auto record = s.catalog.shared_photo(P(id));
    // One edge from each of four buckets: 128, 256, 384 and 512.
    for (std::uint64_t edge : {0, 200, 300, 1000}) {
      const auto job = s.thumb_job(P(id), edge);
      ASSERT_TRUE(job);
      EXPECT_EQ(s.thumb_job_key(record, edge), job->job_key) << id << " " << edge;
      EXPECT_EQ(s.thumb_job(record, edge)->job_key, job->job_key) << id << " " << edge;
      EXPECT_EQ(s.thumb_job(record, edge)->thumb_key, job->thumb_key) << id << " " << edge;
    }
  }
  // A null record gives no key and no job rather than a failure.
  EXPECT_EQ(s.thumb_job_key(nullptr, 256), std::nullopt);
  EXPECT_FALSE(s.thumb_job(std::shared_ptr<const catalog::model::Photo>(), 256));
}

TEST(RenderJobs, KeyOfTheCommonBuilder) {
  Session s = engine::testing::session_with(1);
  const auto* p = s.catalog.photo(P(1));
  auto job = s.render_job(P(1), 800, 600, false, true);
  ASSERT_TRUE(job);
  const auto source = source_key(*p);
  EXPECT_EQ(job->source_key, source);
  // Written out by hand so that a change to the builder's formula shows up here. Width sits from
  // bit 40 and height from bit 20, clear of the lowest bit; the photo's id, the rotated source
  // key, the settings' hash and bit 60 are then mixed in by XOR.
  const std::uint64_t want = (1 | ((std::uint64_t{800} << 40) ^ (std::uint64_t{600} << 20))) ^ (1 * kGolden) ^
                             std::rotl(source.lo, 17) ^ p->develop->hash64() ^ (std::uint64_t{1} << 60);
  EXPECT_EQ(job->job_key, want);
  EXPECT_FALSE(job->thumb_cache);
  EXPECT_EQ(job->path, "/Photos/2024/IMG_1.JPG");
  // The thumbnail key moves with the camera profiles.
  const auto before = s.thumb_job(P(1), 256)->thumb_key;
  // The profiles' key is shared by the process, so it is put back at the end; left changed, it
  // would move the thumbnail keys of later tests.
  const auto old = engine::camera_profiles::cache_key();
  engine::camera_profiles::set_cache_key(old + 1);
  EXPECT_NE(s.thumb_job(P(1), 256)->thumb_key, before);
  engine::camera_profiles::set_cache_key(old);
}

// monitor: a Display P3 monitor with a 2.2 gamma.
std::shared_ptr<const engine::display::Display> monitor() {
  // The profile is written to bytes and parsed back in memory, so no screen or profile file is
  // needed.
  auto d = engine::display::Display::from_bytes(
      "screen", codecs::icc::write_matrix_trc(color::RgbSpace::DISPLAY_P3, codecs::space::Trc::gamma(2.2f)));
  return std::make_shared<const engine::display::Display>(std::move(*d));
}

// A modifier mixes its part into the key by XOR, so taking the modifier away gives the first key
// again. The cache flags do not come back in the same way: once a proof or an overlay has cleared
// them they stay cleared.
TEST(RenderJobs, ModifiersTakeBackTheirKeys) {
  Session s = engine::testing::session_with(1);
  auto loupe = *s.loupe_job(P(1), 1000, 800, true);
  const auto base = loupe.job_key;
  ASSERT_TRUE(loupe.view_cache);

  // The modifiers are called on a temporary, so each step works on a copy and leaves the loupe job
  // as it was.
  auto same = std::move(RenderJob(loupe)).with_proof(std::nullopt);
  EXPECT_EQ(same.job_key, base);
  EXPECT_TRUE(same.view_cache);
  pipeline::output::Proof proof;
  proof.space = pipeline::output::OutputSpace::AdobeRgb;
  proof.profile = 12;
  auto proofed = std::move(RenderJob(loupe)).with_proof(proof);
  EXPECT_NE(proofed.job_key, base);
  // A proofed picture must not be stored as the photo's ordinary view, or it would later be shown
  // with the proof off.
  EXPECT_FALSE(proofed.view_cache);
  auto back = std::move(proofed).with_proof(std::nullopt);
  EXPECT_EQ(back.job_key, base);
  // The key is back at its first value, yet the job still does not use the view cache.
  EXPECT_FALSE(back.view_cache);

  auto shown = std::move(RenderJob(loupe)).with_overlay(pipeline::visualize::SpotsOverlay{3});
  EXPECT_NE(shown.job_key, base);
  EXPECT_FALSE(shown.view_cache);
  EXPECT_EQ(std::move(shown).with_overlay(std::monostate{}).job_key, base);

  auto display = monitor();
  auto on_monitor = std::move(RenderJob(loupe)).with_display(display);
  // XOR with the profile's hash times a constant: with_display(nullptr) below takes the same term
  // out again.
  EXPECT_EQ(on_monitor.job_key, base ^ (display->profile().hash() * 0xD6E8FEB86659FD93ull));
  EXPECT_TRUE(on_monitor.display_space);
  EXPECT_EQ(std::move(on_monitor).with_display(nullptr).job_key, base);
  // Thumbnails and exports stay in sRGB.
  auto thumb = *s.thumb_job(P(1), 256);
  // Asking for a monitor on a thumbnail changes nothing, so one stored thumbnail serves whatever
  // screen is in use.
  EXPECT_EQ(std::move(RenderJob(thumb)).with_display(display).job_key, thumb.job_key);
  auto exported = *s.export_job(P(1), 100, 100, 1, 2);
  EXPECT_FALSE(std::move(exported).with_display(display).display);

  // Hiding no grading leaves the thumbnail job whole, with its key and its place in the cache.
  auto none = std::move(RenderJob(thumb)).with_hidden_grading(false, false, false);
  EXPECT_EQ(none.job_key, thumb.job_key);
  EXPECT_TRUE(none.thumb_cache);
  auto hidden = std::move(RenderJob(thumb)).with_hidden_grading(true, false, true);
  EXPECT_FALSE(hidden.thumb_cache);
  // The cache key itself is dropped, so a picture with grading hidden cannot be found or stored as
  // the photo's thumbnail.
  EXPECT_FALSE(hidden.thumb_key);
  EXPECT_NE(hidden.job_key, thumb.job_key);
}

TEST(RenderJobs, SpecialBuilders) {
  Session s = engine::testing::session_with(1);
  const auto settings = *s.catalog.photo(P(1))->develop;
  // Variant boxes are held between 16 and 512 pixels: 8 is raised to 16 and 1000 is cut to 512.
  EXPECT_EQ(s.variant_job(P(1), settings, 8)->max_width, 16u);
  EXPECT_EQ(s.variant_job(P(1), settings, 1000)->max_height, 512u);
  auto variant = *s.variant_job(P(1), settings, 64);
  // The 128-bit cache key folded into 64 bits by XOR of its halves, so two variants with different
  // settings get different job keys as well.
  EXPECT_EQ(variant.job_key, variant.thumb_key->lo ^ variant.thumb_key->hi);
  EXPECT_EQ(variant.source_level, SourceLevel::Thumb);

  // 100 becomes 112, the next multiple of 16, so nearby sizes can share a tile; 8 and 600 meet the
  // limits of 16 and 512.
  for (auto [size, tile] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{100, 112}, {8, 16}, {600, 512}})
    EXPECT_EQ(s.face_job(P(1), {0.4, 0.4, 0.5, 0.5}, size)->max_width, tile) << size;
  // The whole photo: a square of the shorter side in the middle.
  auto whole = *s.face_job(P(1), {0, 0, 1, 1}, 128);
  const auto r = whole.settings->crop.geometry.rect;
  // On a 6000 × 4000 photo the square is 4000 wide and leaves (6000 − 4000) / 2 = 1000 pixels on
  // each side, so it runs from 1000 to 5000 while the height is used in full.
  EXPECT_DOUBLE_EQ(r.x0, 1000.0 / 6000);
  EXPECT_DOUBLE_EQ(r.x1, 5000.0 / 6000);
  EXPECT_DOUBLE_EQ(r.y0, 0.0);
  EXPECT_DOUBLE_EQ(r.y1, 1.0);
  // A corner: pushed inside the frame.
  auto corner = *s.face_job(P(1), {0.95, 0.95, 1.0, 1.0}, 128);
  // The small allowance is for floating-point rounding when the square is moved back inside the
  // frame.
  EXPECT_LE(corner.settings->crop.geometry.rect.x1, 1.0 + 1e-12);
  EXPECT_LE(corner.settings->crop.geometry.rect.y1, 1.0 + 1e-12);
  EXPECT_GE(corner.settings->crop.geometry.rect.x0, 0.0);

  // Exports: the spaces and kinds enter the key.
  const auto a = s.export_job(P(1), 100, 100, 0, 0)->job_key, b = s.export_job(P(1), 100, 100, 1, 0)->job_key;
  EXPECT_NE(a, b);
  const auto base = s.render_job(P(1), 100, 100, false, true)->job_key;
  EXPECT_EQ(s.export_job(P(1), 100, 100, 255, 0)->job_key, base ^ (1 * 0xE7037ED1A0B428DBull));

  // Region windows.
  auto region = s.region_job(P(1), 1000, 800, {10, 20, 100, 50}, true);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->region, (pipeline::PixelWindow{10, 20, 100, 50}));
  // The window enters the key, so a region cannot be taken for the whole picture at the same size.
  EXPECT_NE(region->job_key, s.render_job(P(1), 1000, 800, false, true)->job_key);
  // A spot in the window that copies from the far corner of a large
  // output: the window cannot be rendered on its own.
  auto spotted = settings;
  develop::settings::Spot spot;
  spot.points = {{0.01, 0.01}};
  spot.source_offset = geom::Point{0.95, 0.95};
  spotted.spots.push_back(spot);
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(1), catalog::model::make_settings(spotted), "", std::nullopt});
  EXPECT_TRUE(s.region_job(P(1), 1000, 800, {0, 0, 100, 50}, true));
  // Places are fractions of the output: 0.95 of the width is 950 pixels in the first call and
  // 19000 in this one, too far from a 100-pixel window. The builder then returns no job.
  EXPECT_FALSE(s.region_job(P(1), 20000, 16000, {0, 0, 100, 50}, true));
}

TEST(RenderJobs, RunningStoresAndAccepting) {
  FakeRenderer renderer;
  Session s = raw_session();
  int loads = 0;
  install_loader(s, &loads);

  // A thumbnail: rendered, stored, then found without the file.
  auto result = RenderJob::run(*s.thumb_job(P(1), 256));
  ASSERT_TRUE(result.rendered) << result.rendered.error();
  EXPECT_EQ(result.rendered->image.width, 256u);
  EXPECT_EQ(result.quick_origin, QuickOrigin::None);
  // The decoded source travels back with the result, because run has no session to keep it in;
  // accept does that.
  ASSERT_TRUE(result.decoded_source);
  s.accept(result);
  EXPECT_TRUE(s.media.has_source(P(1), SourceLevel::Thumb));
  s.media.file_loader = nullptr;
  // With the loader gone and the sources forgotten, the preview cache is the one place left that
  // can answer the next run.
  s.media.forget(P(1));
  auto again = RenderJob::run(*s.thumb_job(P(1), 256));
  ASSERT_TRUE(again.rendered);
  EXPECT_FALSE(again.decoded_source);
  // The second run took the stored thumbnail, so the renderer was not called again.
  EXPECT_EQ(renderer.calls, 1);

  // A job built before the cache was cleared neither finds nor stores.
  install_loader(s, &loads);
  auto stale = *s.thumb_job(P(2), 128);
  s.media.preview_cache()->clear();
  ASSERT_TRUE(RenderJob::run(stale).rendered);
  // The render itself succeeds, but its picture is not written, so work begun before a clear
  // cannot refill the cache.
  EXPECT_FALSE(s.media.preview_cache()->get(*stale.thumb_key));

  // The single-photo view is kept in the background; a draft is not.
  auto loupe = *s.loupe_job(P(2), 300, 200, true);
  auto draft = loupe;
  draft.final_quality = false;
  // The draft gets another photo's view key, so a picture stored by the draft could not be
  // mistaken for the loupe's.
  draft.view_key = s.view_key(*s.catalog.photo(P(1)), true);
  ASSERT_TRUE(RenderJob::run(draft).rendered);
  ASSERT_TRUE(RenderJob::run(loupe).rendered);
  // View pictures are written in the background; without this wait the look-ups below could come
  // too early.
  preview::flush_deferred_writes();
  EXPECT_TRUE(s.media.preview_cache()->get(*loupe.view_key));
  EXPECT_FALSE(s.media.preview_cache()->get(*draft.view_key));

  // On a monitor profile only the sRGB copy is kept.
  auto display = monitor();
  auto on_monitor = std::move(*s.loupe_job(P(2), 301, 200, true)).with_display(display);
  auto shown = RenderJob::run(on_monitor);
  ASSERT_TRUE(shown.rendered);
  EXPECT_EQ(shown.display_key, display->profile().hash());
  preview::flush_deferred_writes();
  // 100 is the renderer's own grey, so the stored copy is the one from before the conversion to
  // the monitor.
  EXPECT_EQ(s.media.preview_cache()->get(*on_monitor.view_key)->pixels[0][0], 100);

  // Load errors, a missing renderer and a panic keep the job's keys.
  auto missing = *s.render_job(P(2), 64, 64, false, true);
  missing.source_ref = SourceRef{ref::File{"/x/missing.jpg", std::nullopt, std::nullopt, 64, s.media.file_loader}};
  auto failed = RenderJob::run(missing);
  EXPECT_EQ(failed.rendered.error(), "cannot open /x/missing.jpg");
  EXPECT_EQ(failed.job_key, missing.job_key);
  renderer.throws = true;
  auto panicked = RenderJob::run(*s.render_job(P(2), 64, 64, false, true));
  // An exception from the renderer is caught in run and turned into an error text, so it does not
  // leave the worker.
  EXPECT_EQ(panicked.rendered.error(), "the render failed unexpectedly: boom");
  EXPECT_EQ(panicked.photo, P(2));
  EXPECT_FALSE(panicked.decoded_source);
  // Without a stand-in the render pipeline develops the source.
  set_renderer(nullptr);
  auto real = RenderJob::run(*s.render_job(P(2), 64, 64, false, true));
  ASSERT_TRUE(real.rendered) << real.rendered.error();
  EXPECT_EQ(std::max(real.rendered->image.width, real.rendered->image.height), 64u);
}

TEST(RenderJobs, AcceptAndAsShotWhiteBalance) {
  FakeRenderer renderer;
  Session s = raw_session();
  install_loader(s);
  // A raw's decoded facts record its as-shot white balance once.
  auto r = RenderJob::run(*s.render_job(P(3), 100, 100, false, true));
  ASSERT_TRUE(r.rendered);
  // Taken before the first accept, so the check at the end covers both: recording the white
  // balance is not counted as a commit.
  const auto commits = s.commit_count;
  s.accept(r);
  EXPECT_EQ(s.catalog.photo(P(3))->as_shot_wb, std::make_pair(4321.0, 5.0));
  EXPECT_TRUE(s.media.has_source(P(3), SourceLevel::Thumb));
  const auto record = s.catalog.shared_photo(P(3));
  auto again = RenderJob::run(*s.render_job(P(3), 100, 100, false, true));
  s.accept(again);
  // Compares pointers, not contents: a second accept of the same facts must leave the very same
  // record in place. Holding the old record also keeps its address from being reused.
  EXPECT_EQ(s.catalog.shared_photo(P(3)), record);
  EXPECT_EQ(s.commit_count, commits);

  // A result of an older file, or of a photo since removed, is not kept.
  auto old = RenderJob::run(*s.render_job(P(1), 100, 100, false, true));
  // One flipped bit makes the result look as if it came from an earlier state of the file. The
  // source is forgotten next, so that finding one could only be the work of accept.
  old.source_key->lo ^= 1;
  s.media.forget(P(1));
  s.accept(old);
  EXPECT_FALSE(s.media.has_source(P(1), SourceLevel::Thumb));

  // Synchronous decodes keep their source.
  auto src = s.source_now(P(2), SourceLevel::Preview);
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)->width, 600u);
  EXPECT_TRUE(s.media.has_source(P(2), SourceLevel::Preview));
  EXPECT_EQ(s.source_info(P(3)).wb_temperature, 4321);
  auto now = s.render_now(P(2), 50, 40);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->image.width, 50u);
}

// A loader answering the thumbnail level with a bigger picture: the level
// is kept reduced to its own size, decoded once for later calls, its facts
// kept; the preview level keeps what the loader gives.
TEST(RenderJobs, ThumbnailSourceNowReducedOnce) {
  Session s = raw_session();
  int loads = 0;
  // Ignores the requested size and gives 2000 × 1000 each time, as a loader may that cannot decode
  // smaller.
  s.media.file_loader = std::make_shared<const FileLoader>(
      [&loads](const std::string&, std::uint64_t) -> std::expected<LoadedFile, std::string> {
        ++loads;
        SourceInfo info;
        info.wb_temperature = 4321;
        return LoadedFile{image(2000, 1000), info};
      });
  struct Case {
    SourceLevel level;
    std::uint64_t width, height;
  };
  // For the thumbnail the scale is 512 / 2000 = 0.256, which gives 512 × 256; the preview's limit
  // is above 2000, so that picture stays as loaded.
  for (const Case& k : {Case{SourceLevel::Thumb, 512, 256}, Case{SourceLevel::Preview, 2000, 1000}}) {
    loads = 0;
    for (int call = 0; call < 3; ++call) {
      auto src = s.source_now(P(2), k.level);
      ASSERT_TRUE(src);
      EXPECT_EQ((*src)->width, k.width);
      EXPECT_EQ((*src)->height, k.height);
    }
    // The second and third calls were answered from the kept source.
    EXPECT_EQ(loads, 1);
    // The reduced copy has to carry the loader's facts along with its pixels.
    EXPECT_EQ(s.media.get_source(P(2), k.level)->info->wb_temperature, 4321);
  }
}

TEST(RenderJobs, QuickJobs) {
  FakeRenderer renderer;
  Session s = raw_session();
  install_loader(s);
  // No cache, no embedded preview and no fallback: run has nothing to try, and reports that as an
  // error.
  QuickJob empty;
  empty.job_key = 5;
  auto nothing = QuickJob::run(empty);
  EXPECT_EQ(nothing.rendered.error(), "no quick preview");
  EXPECT_EQ(nothing.quick_origin, QuickOrigin::None);

  // Without the preview hook no photo offers its embedded preview.
  const auto* raw = s.catalog.photo(P(3));
  EXPECT_FALSE(s.embedded_thumb_is_final(*raw));
  EXPECT_FALSE(s.quick_thumb_job(*s.thumb_job(P(3), 256)));
  std::uint64_t asked = 0;
  s.media.preview_loader = std::make_shared<const PreviewLoader>(
      [&](const std::string&, std::uint64_t edge) -> std::optional<raster::Image<raster::Rgba8>> {
        asked = edge;
        // A value of 9 can be told from the renderer's 100, so the pixel shows that the embedded
        // preview was used.
        return raster::Image<raster::Rgba8>::filled(edge, edge, {9, 9, 9, 255});
      });
  EXPECT_TRUE(s.embedded_thumb_is_final(*raw));
  EXPECT_FALSE(s.embedded_thumb_is_final(*s.catalog.photo(P(1))));  // a JPEG
  EXPECT_FALSE(s.quick_thumb_job(*s.thumb_job(P(1), 256)));

  auto thumb = *s.thumb_job(P(3), 256);
  auto quick = *s.quick_thumb_job(thumb);
  // The quick picture carries the key of the thumbnail job it was made from, so both results
  // answer the same request.
  EXPECT_EQ(quick.job_key, thumb.job_key);
  EXPECT_EQ(quick.max_edge, 256u);
  auto embedded = QuickJob::run(quick);
  EXPECT_EQ(embedded.quick_origin, QuickOrigin::Embedded);
  EXPECT_EQ(embedded.rendered->image.pixels[0][0], 9);
  EXPECT_EQ(asked, 256u);

  // An edited raw shows its render.
  auto edited = *raw->develop;
  // One changed setting is enough: the camera's embedded picture no longer shows what the settings
  // would give.
  edited.light.exposure = 1;
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(3), catalog::model::make_settings(edited), "", std::nullopt});
  EXPECT_FALSE(s.embedded_thumb_is_final(*s.catalog.photo(P(3))));

  // The edge is held between 1 and 2560: 0 becomes 1 here, and 5000 becomes 2560 below.
  auto view = *s.quick_view_job(P(1), 0, true);
  EXPECT_EQ(view.max_edge, 1u);
  ASSERT_TRUE(view.fallback);
  // A fallback is attached just when the last argument asks for it.
  EXPECT_FALSE(s.quick_view_job(P(1), 5000, false)->fallback);
  EXPECT_EQ(s.quick_view_job(P(1), 5000, false)->max_edge, 2560u);
  // Set by hand to show that run copies it to the result, also when the fallback did the work.
  view.tick = 11;
  auto fell = QuickJob::run(view);
  ASSERT_TRUE(fell.rendered);
  EXPECT_EQ(fell.quick_origin, QuickOrigin::Fallback);
  EXPECT_EQ(fell.job_key, view.job_key);
  EXPECT_EQ(fell.tick, 11u);
  // The thumbnail is now cached: the cache answers.
  QuickJob cached;
  // The fallback's run stored its thumbnail under this key. This job has no other way to a
  // picture, so a success can come from the cache alone.
  cached.caches.emplace_back(s.media.preview_cache(), *view.fallback->thumb_key);
  EXPECT_EQ(QuickJob::run(cached).quick_origin, QuickOrigin::Cache);
}

}  // namespace

namespace {

TEST(FaceTiles, CutsFromThePreview) {
  engine::face_tiles::PreviewCut cut;
  cut.min_edge = 1000;
  // On a 1620 × 1080 preview this is 0.25 × 1620 = 405 by 0.375 × 1080 = 405 pixels, a true
  // square, so the tile is not stretched.
  cut.rect = {0.25, 0.25, 0.5, 0.625};
  cut.aspect = 1.5;
  cut.tile = 64;
  const auto grey = [](std::uint64_t w, std::uint64_t h) {
    return raster::Image<raster::Rgba8>::filled(w, h, {120, 130, 140, 255});
  };
  auto ok = cut.cut_from(grey(1620, 1080));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->width, 64u);
  EXPECT_EQ(ok->height, 64u);
  EXPECT_NEAR(ok->pixels[0][0], 120, 1);
  // 1620 / 1200 is 1.35 where the photo has 1.5, so the preview does not show the same frame and
  // the rectangle would cut the wrong place.
  EXPECT_FALSE(cut.cut_from(grey(1620, 1200)));  // 10 % off the photo's shape
  EXPECT_FALSE(cut.cut_from(grey(810, 540)));    // below the smallest edge
  cut.rect = {0.9, 0.1, 1.2, 0.3};               // clamped to the edge
  EXPECT_TRUE(cut.cut_from(grey(1620, 1080)));
  // 0.0001 of 1620 pixels is about 0.16, which rounds to an empty cut and gives no tile.
  cut.rect = {0.5, 0.1, 0.5001, 0.3};  // no width after rounding
  EXPECT_FALSE(cut.cut_from(grey(1620, 1080)));
  cut.rect = {0.25, 0.25, 0.5, 0.625};
  cut.tile = 0;
  // The tile size is held between 1 and 512, so neither 0 nor 2000 is taken as given.
  EXPECT_EQ(cut.cut_from(grey(1620, 1080))->width, 1u);
  cut.tile = 2000;
  EXPECT_EQ(cut.cut_from(grey(1620, 1080))->width, 512u);
  EXPECT_FALSE(cut.cut());  // no loader
}

// An export of an ordinary picture below full size with its whole frame
// asks the loader for the output's long edge, never for the shared
// preview-size source; a crop, a straightened frame or a raw keep it.
TEST(RenderJobs, WholeOrdinaryExportsLoadAtTheOutputSize) {
  Session s = raw_session();  // 6000 x 4000 pictures 1 and 2, raw 3
  // The loader notes each size it is asked for. The vector is captured by reference and has to
  // outlive the jobs below.
  std::vector<std::uint64_t> sizes;
  s.media.file_loader = std::make_shared<const FileLoader>(
      [&sizes](const std::string&, std::uint64_t size) -> std::expected<LoadedFile, std::string> {
        sizes.push_back(size);
        const std::uint64_t edge = std::min<std::uint64_t>(size, 600);
        return LoadedFile{image(edge, edge * 2 / 3), SourceInfo{}};
      });
  auto cropped = *s.catalog.photo(P(2))->develop;
  // The left half, 3000 × 4000 pixels, which at a height of 1365 is about 1024 wide: the output
  // used for photo 2 below.
  cropped.crop.geometry.rect = {0.0, 0.0, 0.5, 1.0};
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(2), catalog::model::make_settings(cropped), "", std::nullopt});
  struct Case {
    std::uint64_t photo, w, h, asked;
  };
  const Case cases[] = {
      {1, 2048, 1365, 2048},  // whole picture: the output's size
      {1, 300, 200, 300},     // below the thumbnail level too
      {2, 1024, 1365, 2560},  // cropped: the preview-size source
      {3, 2048, 1365, 2560},  // raw: the preview-size development
  };
  for (const Case& c : cases) {
    sizes.clear();
    auto job = s.export_job(P(c.photo), c.w, c.h, 0, 0);
    ASSERT_TRUE(job) << c.photo;
    // The results are not given to accept, so no source is kept and each job has to ask the loader
    // itself.
    RenderJob::run(std::move(*job));
    ASSERT_EQ(sizes.size(), 1u) << c.photo;
    EXPECT_EQ(sizes[0], c.asked) << c.photo << " at " << c.w;
  }
  // Straightened: the preview-size source again.
  auto straight = *s.catalog.photo(P(1))->develop;
  // Even with the full rectangle, a turned frame no longer counts as the whole picture.
  straight.crop.geometry.angle = 2.0;
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(1), catalog::model::make_settings(straight), "", std::nullopt});
  sizes.clear();
  RenderJob::run(std::move(*s.export_job(P(1), 2048, 1365, 0, 0)));
  EXPECT_EQ(sizes, std::vector<std::uint64_t>{2560});
}

}  // namespace
