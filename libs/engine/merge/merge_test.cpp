// Photo merges in the engine: the option parser, bracket detection, the
// names a result is written under, the preview's ghost tint and crop
// frame, the job's refusals, and the merge commands on small painted
// brackets written to a temporary folder.
#include "engine/merge/merge.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing.hpp"
#include "base/testing_modes.hpp"
#include "catalog/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/encode.hpp"
#include "engine/media/render_job.hpp"
#include "engine/merge/filing.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"
#include "merge/testing.hpp"
#include "meta/exif.hpp"
#include "pipeline/automatic.hpp"
#include "raster/resample.hpp"
#include "raw/binned.hpp"
#include "raw/develop.hpp"
#include "raw/probe.hpp"

namespace engine::merge {
namespace {

namespace fs = std::filesystem;
using engine::testing::j;
using engine::testing::P;
using engine::testing::result_text;

TEST(MergeOptions, ParseReadsEveryKeyWithItsFallback) {
  struct Case {
    std::string command;
    std::string params;
    double warp;
    double megapixels;
    std::uint64_t bracket;
  };
  for (const Case& c : std::vector<Case>{
           {"merge.panorama", R"({"boundaryWarp":250})", 100, 40, 0},
           {"merge.panorama", R"({"boundaryWarp":-5})", 0, 40, 0},
           {"merge.panorama", R"({"boundaryWarp":42.5})", 42.5, 40, 0},
           {"merge.panorama", R"({"boundaryWarp":"x","maxMegapixels":"x"})", 0, 40, 0},
           {"merge.panorama", R"({"maxMegapixels":0.5})", 0, 0.5, 0},
           {"merge.hdrPanorama", R"({"bracket":3})", 0, 40, 3},
           {"merge.hdrPanorama", R"({"bracket":3.0})", 0, 40, 0},
           {"merge.hdrPanorama", R"({"bracket":-3})", 0, 40, 0},
           {"merge.hdrPanorama", R"({"bracket":"3"})", 0, 40, 0},
       }) {
    SCOPED_TRACE(c.params);
    auto o = parse(c.command, j(c.params));
    ASSERT_TRUE(o) << o.error().message();
    const ::merge::pano::PanoOptions* pano = nullptr;
    if (const auto* p = std::get_if<Panorama>(&o->kind)) pano = &p->pano;
    if (const auto* p = std::get_if<HdrPanorama>(&o->kind)) {
      pano = &p->pano;
      EXPECT_EQ(p->bracket, c.bracket);
    }
    ASSERT_NE(pano, nullptr);
    EXPECT_EQ(pano->boundary_warp, c.warp);
    EXPECT_EQ(pano->max_megapixels, c.megapixels);
    EXPECT_FALSE(pano->auto_crop);
  }

  auto defaults = parse("merge.hdr", j("{}"));
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(std::holds_alternative<Hdr>(defaults->kind));
  EXPECT_TRUE(defaults->hdr.align);
  EXPECT_EQ(defaults->hdr.deghost, ::merge::hdr::Deghost::none);
  EXPECT_TRUE(defaults->auto_settings);
  EXPECT_FALSE(defaults->stack);
  EXPECT_FALSE(defaults->show_overlay);

  auto set = parse("merge.hdr", j(R"({"deghost":{"high":null},"align":false,"autoSettings":false,"stack":true,
                                      "showOverlay":true})"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->hdr.deghost, ::merge::hdr::Deghost::high);
  EXPECT_FALSE(set->hdr.align);
  EXPECT_FALSE(set->auto_settings);
  EXPECT_TRUE(set->stack);
  EXPECT_TRUE(set->show_overlay);
  auto spherical = parse("merge.panorama", j(R"({"projection":"spherical","autoCrop":true})"));
  ASSERT_TRUE(spherical);
  EXPECT_EQ(std::get<Panorama>(spherical->kind).pano.projection, ::merge::pano::project::Projection::Spherical);
  EXPECT_TRUE(std::get<Panorama>(spherical->kind).pano.auto_crop);
}

TEST(MergeOptions, BadDeghostOrProjectionFailsForEveryCommand) {
  struct Case {
    std::string command;
    std::string params;
    std::string start;
  };
  for (const Case& c : std::vector<Case>{
           {"merge.panorama", R"({"deghost":"extreme"})",
            "invalid parameters for `merge.panorama`: deghost: unknown variant `extreme`"},
           {"merge.hdr", R"({"deghost":2})", "invalid parameters for `merge.hdr`: deghost: "},
           {"merge.hdr", R"({"projection":"fisheye"})", "invalid parameters for `merge.hdr`: projection: "},
       }) {
    auto o = parse(c.command, j(c.params));
    ASSERT_FALSE(o) << c.params;
    EXPECT_EQ(o.error().message().rfind(c.start, 0), 0u) << o.error().message();
  }
}

TEST(MergeJob, DetectBracketTakesTheSmallestRepeatingSize) {
  using E = std::vector<std::optional<double>>;
  struct Case {
    E ev;
    std::optional<std::uint64_t> bracket;
  };
  for (const Case& c : std::vector<Case>{
           {{-2, 0, 2, -2, 0, 2}, 3},
           {{0, 2, 0, 2, 0, 2}, 2},
           {{0, 0.1, 0, 0.1}, std::nullopt},
           {{-2, 0, 2, -2, 0}, std::nullopt},
           {{-2, 0, std::nullopt, -2, 0, 2}, std::nullopt},
           {{0, 2, 0}, std::nullopt},
       }) {
    EXPECT_EQ(detect_bracket(c.ev), c.bracket);
  }
}

TEST(MergeJob, OutputNamesCountUpBesideTheFirstSource) {
  auto hdr = output_names("/photos/IMG_0100.CR2", "HDR");
  EXPECT_EQ(hdr.next(), fs::path("/photos/IMG_0100-HDR.dng"));
  EXPECT_EQ(hdr.next(), fs::path("/photos/IMG_0100-HDR-2.dng"));
  EXPECT_EQ(hdr.next(), fs::path("/photos/IMG_0100-HDR-3.dng"));
  EXPECT_EQ(output_names("", "Pano").next(), fs::path("Merge-Pano.dng"));
  EXPECT_EQ(suffix(HdrPanorama{}), "HDR-Pano");
}

TEST(MergePreview, GhostTintAndCropFrame) {
  auto grey = raster::Image<raster::Rgba8>::filled(10, 10, raster::Rgba8{100, 100, 100, 7});
  auto overlay = raster::Image<float>::filled(5, 5, 0.0f);
  overlay.get_mut(0, 0) = 1.0f;    // a = 0.6; 100 × 0.4 truncates to 39 in f32
  overlay.get_mut(4, 4) = 0.015f;  // a = 0.009: below the threshold
  auto tinted = grey;
  tint_ghosts(tinted, overlay);
  EXPECT_EQ(tinted.get(0, 0), (raster::Rgba8{193, 39, 39, 7}));
  EXPECT_EQ(tinted.get(1, 1), (raster::Rgba8{193, 39, 39, 7}));
  EXPECT_EQ(tinted.get(2, 2), grey.get(2, 2));
  EXPECT_EQ(tinted.get(9, 9), grey.get(9, 9));

  auto framed = grey;
  frame_crop(framed, {0.2, 0.3, 0.5, 0.4});  // x 2..7, y 3..7
  const raster::Rgba8 white{255, 255, 255, 255};
  for (std::uint64_t y = 0; y < 10; ++y) {
    for (std::uint64_t x = 0; x < 10; ++x) {
      const bool in = x >= 2 && x < 7 && y >= 3 && y < 7;
      const bool edge = in && (x == 2 || x == 6 || y == 3 || y == 6);
      EXPECT_EQ(framed.get(x, y), edge ? white : grey.get(x, y)) << x << "," << y;
    }
  }
}

// A painted scene of soft blobs on a gradient, as linear light, 640
// pixels wide; no two stretches of it alike.
float scene(double x, double y) {
  double v = 0.05 + 0.15 * x / 640.0;
  for (std::uint32_t k = 0; k < 90; ++k) {
    const std::uint32_t h = (k + 1) * 2654435761u;
    const double cx = static_cast<double>(h % 640), cy = static_cast<double>((h >> 10) % 144);
    const double d2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (12.0 + static_cast<double>((h >> 20) % 40));
    v += (0.2 + 0.1 * static_cast<double>((h >> 8) % 7)) * std::exp(-d2);
    // and a hard-edged patch beside every blob
    const double px = static_cast<double>((h >> 3) % 640), py = static_cast<double>((h >> 13) % 144);
    if (x >= px && x < px + 6.0 + static_cast<double>(k % 9) && y >= py && y < py + 5.0 + static_cast<double>(k % 7)) {
      v += 0.15 * static_cast<double>(1 + k % 4);
    }
  }
  return static_cast<float>(v);
}

std::uint8_t srgb8(float linear) {
  const float c = std::min(1.0f, std::max(0.0f, linear));
  const float e = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
  return static_cast<std::uint8_t>(std::lround(e * 255.0f));
}

// write_png: with `camera`, an EXIF block naming the camera that took it
// (and `seconds`, its exposure time).
void write_png(const fs::path& path, float gain, double shift_x = 0.0, bool camera = false,
               std::optional<double> seconds = std::nullopt) {
  auto img = raster::Image<raster::Rgba8>::from_fn(192, 144, [&](std::uint64_t x, std::uint64_t y) {
    const float v = scene(static_cast<double>(x) + shift_x, static_cast<double>(y)) * gain;
    return raster::Rgba8{srgb8(v), srgb8(v * 0.9f), srgb8(v * 0.8f), 255};
  });
  meta::Metadata taken;
  taken.make = "Canon";
  taken.model = "Canon EOS 5D Mark III";
  if (seconds) {
    taken.exposure_time = *seconds;
    taken.iso = 100;
    taken.f_number = 8.0;
  }
  const std::vector<std::uint8_t> exif = meta::exif::write_exif(taken);
  codecs::encode::EncodeMeta with;
  if (camera) with.exif = exif;
  auto bytes = codecs::encode::encode_png(codecs::encode::EncodeImage::rgba8(img), with);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// A bracket of three painted photos (×¼, ×1, ×4), ids 1–3, in a
// temporary folder; with `demo` a demo photo 4 too; with `camera` the
// photos name the camera that took them.
struct Bracket {
  base::testing::TempDir t;
  Session s;
  explicit Bracket(std::size_t copies = 1, bool demo = false, std::vector<float> gains = {0.25f, 1.0f, 4.0f},
                   bool camera = false) {
    s.with_fs();
    std::uint64_t id = 1;
    for (std::size_t c = 0; c < copies; ++c) {
      for (float gain : gains) {
        const auto path = t / ("IMG_" + std::to_string(id) + ".png");
        write_png(path, gain, static_cast<double>(c) * 60.0, camera);
        auto p = catalog::testing::photo(id, path.string());
        p.width = 192;
        p.height = 144;
        catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
        ++id;
      }
    }
    if (demo) {
      auto d = catalog::testing::photo(id);
      d.source = catalog::model::DemoSource{1};
      d.file_name = "demo.jpg";
      catalog::testing::must(s.catalog, catalog::ops::AddPhoto{d});
    }
  }
  MergeJob job(std::string_view command, std::vector<std::uint64_t> ids, const std::string& params = "{}") {
    MergeJob job;
    job.options = *parse(command, j(params));
    for (auto id : ids) job.sources.push_back({P(id), *catalog::model::file_path(s.catalog.photo(P(id))->source)});
    job.read_file = plain_read();
    job.preview = true;
    return job;
  }
};

const Progress kGoOn = [](float, std::string_view) { return true; };

TEST(MergeJob, RefusalsBeforeAndAfterLoading) {
  Bracket b(3);
  auto one = b.job("merge.hdr", {1});
  EXPECT_EQ(MergeJob::run(one, kGoOn).error(), "select at least 2 photos");
  auto three = b.job("merge.hdrPanorama", {1, 2, 3});
  EXPECT_EQ(MergeJob::run(three, kGoOn).error(), "select at least 4 photos");

  auto counted = b.job("merge.hdr", {1, 2, 3});
  auto reads = std::make_shared<std::atomic<int>>(0);
  counted.read_file = std::make_shared<const ReadFile>([reads](const std::string& path) {
    ++*reads;
    return (*plain_read())(path);
  });
  EXPECT_EQ(MergeJob::run(counted, [](float, std::string_view) { return false; }).error(), "cancelled");
  EXPECT_EQ(reads->load(), 0);
  auto stop_while_reading = [](float f, std::string_view stage) { return !(f > 0.0f && stage == "Reading photos"); };
  EXPECT_EQ(MergeJob::run(counted, stop_while_reading).error(), "cancelled");

  auto eight = b.job("merge.hdrPanorama", {1, 2, 3, 4, 5, 6, 7, 8}, R"({"bracket":3})");
  EXPECT_EQ(MergeJob::run(eight, kGoOn).error(), "8 photos don't form brackets of 3 for at least two positions");
  // Four copies of one photo: nothing tells their brackets apart.
  auto undetected = b.job("merge.hdrPanorama", {2, 2, 2, 2});
  EXPECT_EQ(MergeJob::run(undetected, kGoOn).error(), "could not detect the bracket size from EXIF; set it");

  auto missing = b.job("merge.hdr", {1, 2});
  missing.sources[1].path = (b.t / "gone.png").string();
  EXPECT_EQ(MergeJob::run(missing, kGoOn).error().rfind((b.t / "gone.png").string() + ": ", 0), 0u);
}

// A preview reads its raws at the preview's size: the frames handed to the
// merge are binned from the mosaics, at most the preview size on their
// long side, and still know their photos' size; the full merge reads them
// whole.
TEST(MergeJob, APreviewReadsItsRawsAtThePreviewSize) {
  base::testing::TempDir t;
  MergeJob job;
  job.options = *parse("merge.hdr", j("{}"));
  job.read_file = plain_read();
  job.preview = true;
  job.preview_size = 128;
  std::uint64_t id = 1;
  for (const auto& [gain, seconds] : std::vector<std::pair<float, double>>{{0.25f, 0.0025}, {1.0f, 0.01}, {4.0f, 0.04}}) {
    const auto path = t / ("IMG_" + std::to_string(id) + ".dng");
    const auto bytes = ::merge::testing::bayer_dng(512, 384, gain, seconds);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    job.sources.push_back({P(id++), path.string()});
  }
  auto frames = MergeJob::load(job, false, 0.0f, 1.0f, kGoOn);
  ASSERT_TRUE(frames) << frames.error();
  ASSERT_EQ(frames->size(), 3u);
  for (const auto& f : *frames) {
    EXPECT_EQ(f.image.width, 128u);
    EXPECT_EQ(f.image.height, 96u);
    EXPECT_EQ(f.full_size(), (std::pair<std::uint64_t, std::uint64_t>{512, 384}));
    EXPECT_TRUE(f.from_raw);
  }
  // The binned mosaic itself, not a whole development reduced.
  auto raw = raw::decode(::merge::testing::bayer_dng(512, 384, 0.25f, 0.0025));
  ASSERT_TRUE(raw);
  auto binned = raw->develop_binned(4, 0.99f);
  ASSERT_TRUE(binned && *binned);
  EXPECT_EQ((*frames)[0].image, **binned);

  auto out = MergeJob::run(job, kGoOn);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->info.find("width")->unsigned_integer(), 128u);
  EXPECT_NEAR(*out->info.find("ev")->as_array()[0].number(), -2.0, 0.1);
  ASSERT_TRUE(out->preview);
  EXPECT_LE(std::max(out->preview->width, out->preview->height), 128u);

  job.preview = false;
  auto whole = MergeJob::load(job, false, 0.0f, 1.0f, kGoOn);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ((*whole)[0].image.width, 512u);
  EXPECT_EQ((*whole)[0].image.height, 384u);
}

TEST(MergeCommands, AvailabilityAndPlanningRefusals) {
  Session one = engine::testing::session_with(1);
  for (const char* id : {"merge.hdr", "merge.panorama", "merge.hdrPanorama"}) {
    EXPECT_EQ(result_text(one.execute(id, j(R"({"ids":[1,1]})"))),
              "error: command `" + std::string(id) + "` is not available right now: the library has fewer than 2 photos");
  }
  Bracket b(1, true);
  EXPECT_EQ(result_text(b.s.execute("merge.hdr", j(R"({"ids":[1,4]})"))),
            "error: demo.jpg is a demo photo; Photo Merge needs photo files");
  EXPECT_EQ(result_text(b.s.execute("merge.hdrPanorama", j(R"({"ids":[1,2,3]})"))),
            "error: select at least 4 photos to merge");
  EXPECT_EQ(result_text(b.s.execute("merge.hdr", j(R"({"ids":[1]})"))), "error: select at least 2 photos to merge");
}

TEST(MergeCommands, HdrPreviewDescribesTheMergeAndWritesAPlainPng) {
  Bracket b;
  const auto png = b.t / "out" / "preview.png";
  const std::size_t photos = b.s.catalog.photos().size();
  auto r = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3],"preview":true,"previewPath":")" + png.string() + R"("})"));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> keys;
  for (const auto& m : r->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"alignment", "ev", "evExif", "height", "previewPath", "previewSize",
                                            "reference", "width"}));
  EXPECT_EQ(r->find("reference")->unsigned_integer(), 2u);
  const auto& ev = r->find("ev")->as_array();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_NEAR(*ev[0].number(), -2.0, 0.3);
  EXPECT_NEAR(*ev[1].number(), 0.0, 1e-9);
  EXPECT_NEAR(*ev[2].number(), 2.0, 0.3);
  EXPECT_TRUE(r->find("evExif")->is_null());
  EXPECT_EQ(r->find("width")->unsigned_integer(), 192u);
  const auto& size = r->find("previewSize")->as_array();
  EXPECT_LE(*size[0].unsigned_integer(), 1024u);
  EXPECT_GT(*size[0].unsigned_integer(), 0u);
  std::ifstream in(png, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.rfind("\x89PNG", 0), 0u);
  for (const char* chunk : {"iCCP", "eXIf", "iTXt"}) EXPECT_EQ(bytes.find(chunk), std::string::npos) << chunk;
  EXPECT_EQ(b.s.catalog.photos().size(), photos);

  for (const std::string& bad : {std::string("relative.png"), (b.t / "IMG_1.png").string()}) {
    auto refused = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3],"preview":true,"previewPath":")" + bad + R"("})"));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message().rfind("invalid parameters for `merge.hdr`: ", 0), 0u);
  }
}

TEST(MergeCommands, HdrFilingWritesBesideTheFirstSourceStacksAndUndoes) {
  Bracket b;
  auto r = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3],"stack":true,"autoSettings":false})"));
  ASSERT_TRUE(r) << r.error().message();
  const auto path = b.t / "IMG_1-HDR.dng";
  EXPECT_EQ(r->find("path")->as_string(), path.string());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(*r->find("bytes")->unsigned_integer(), fs::file_size(path));
  const PhotoId made{*r->find("id")->unsigned_integer()};
  ASSERT_NE(b.s.catalog.photo(made), nullptr);
  EXPECT_EQ(b.s.active(), made);
  EXPECT_EQ(b.s.selection.ids, std::vector<PhotoId>{made});
  EXPECT_NE(b.s.catalog.stack_of(made), nullptr);
  if (!base::testing::run("command -v exiftool").empty()) {
    const auto tags = base::testing::run("exiftool -s -s -s -Software -ImageDescription " + path.string());
    EXPECT_EQ(tags, "Kessimbra Veloro Photo Merge\nMerged from IMG_1.png, IMG_2.png, IMG_3.png\n");
    EXPECT_EQ(base::testing::run("exiftool -s -s -s -BitsPerSample -SampleFormat " + path.string()),
              "16 16 16\nFloat; Float; Float\n");
  }
  if (!base::testing::run("command -v raw-identify").empty()) {
    const auto said = base::testing::run("raw-identify " + path.string() + " 2>&1");
    EXPECT_EQ(said.find("annot"), std::string::npos) << said;
    EXPECT_NE(said.find("is a"), std::string::npos) << said;
  }

  ASSERT_TRUE(b.s.execute("edit.undo", j("{}")));
  EXPECT_EQ(b.s.catalog.stack_of(made), nullptr);
  ASSERT_TRUE(b.s.execute("edit.undo", j("{}")));
  EXPECT_EQ(b.s.catalog.photo(made), nullptr);

  // A killed writer's temporary file beside the sources goes when a merge
  // writes there again, however soon after the last.
  const auto stray = b.t / ".ombrevalis-2147483647-1-0.tmp";
  base::testing::write_file(stray, std::string("cut short"));
  auto again = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3],"autoSettings":false})"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->find("path")->as_string(), (b.t / "IMG_1-HDR-2.dng").string());
  EXPECT_FALSE(fs::exists(stray));
}

// A merged DNG shows the pixels of every photo it holds, beside them: it is
// never readable by more people than the most private of them, whatever
// the umask (an HDR and a panorama, each photo private in turn).
TEST(MergeCommands, AMergeIsNoMoreReadableThanItsPhotos) {
  const base::testing::ScopedUmask mask{022};
  const struct Case {
    const char* what;
    std::vector<mode_t> bits;  // the photos', in order
    mode_t merged;
  } cases[] = {
      {"every photo readable", {0644, 0644, 0644}, 0644},
      {"the first photo private", {0600, 0644, 0644}, 0600},
      {"the last photo private", {0644, 0644, 0600}, 0600},
      {"one photo for the group", {0644, 0640, 0644}, 0640},
  };
  for (const Case& c : cases) {
    for (const bool pano : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (pano ? ", panorama" : ", HDR"));
      Bracket b(pano ? 3 : 1, false, pano ? std::vector<float>{1.0f} : std::vector<float>{0.25f, 1.0f, 4.0f});
      for (std::size_t i = 0; i < c.bits.size(); ++i) {
        const fs::path photo = b.t / ("IMG_" + std::to_string(i + 1) + ".png");
        ASSERT_EQ(::chmod(photo.c_str(), c.bits[i]), 0);
      }
      auto r = b.s.execute(pano ? "merge.panorama" : "merge.hdr", j(R"({"ids":[1,2,3],"autoSettings":false})"));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(base::testing::mode_bits(r->find("path")->as_string()), c.merged);
    }
  }
}

TEST(MergeCommands, PanoramaWithAutoCropFilesTheCropAsItsOwnStep) {
  Bracket b(5, false, {1.0f});  // windows 60 pixels apart
  auto r = b.s.execute("merge.panorama", j(R"({"ids":[1,2,3,4,5],"autoCrop":true,"autoSettings":false})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_text(*r->find("used")), "[1,2,3,4,5]");
  EXPECT_NE(r->find("projection")->as_string(), "auto");
  EXPECT_GT(*r->find("width")->unsigned_integer(), 400u);
  const auto& crop = r->find("crop")->as_array();
  ASSERT_EQ(crop.size(), 4u);
  const PhotoId made{*r->find("id")->unsigned_integer()};
  const auto rect = b.s.catalog.photo(made)->develop->crop.geometry.rect;
  EXPECT_DOUBLE_EQ(rect.x0, *crop[0].number());
  EXPECT_DOUBLE_EQ(rect.y1, *crop[1].number() + *crop[3].number());
  EXPECT_EQ(r->find("path")->as_string(), (b.t / "IMG_1-Pano.dng").string());
  ASSERT_TRUE(b.s.execute("edit.undo", j("{}")));
  EXPECT_EQ(b.s.catalog.photo(made)->develop->crop.geometry.rect, (geom::Rect{0, 0, 1, 1}));
}

// darktable develops the panorama the program writes with its own raw
// loader (the photos name their camera, so the loader takes the file).
TEST(MergeCommands, DarktableDevelopsAWrittenPanorama) {
  if (base::testing::run("command -v darktable-cli").empty()) GTEST_SKIP() << "darktable-cli not installed (bash scripts/peers.sh installs it)";
  Bracket b(5, false, {1.0f}, true);
  auto r = b.s.execute("merge.panorama", j(R"({"ids":[1,2,3,4,5],"autoSettings":false})"));
  ASSERT_TRUE(r) << r.error().message();
  const std::string path = r->find("path")->as_string();
  if (!base::testing::run("command -v exiftool").empty()) {
    EXPECT_EQ(base::testing::run("exiftool -s -s -s -Make -Compression " + path), "Canon\nAdobe Deflate\n");
  }
  const auto developed = b.t / "developed.jpg";
  const std::string dt = (b.t / "darktable").string();
  const std::string log = base::testing::run("darktable-cli '" + path + "' '" + developed.string() + "' --core --configdir '" +
                                             dt + "' --cachedir '" + dt + "' --tmpdir '" + dt +
                                             "' --library :memory: --disable-opencl 2>&1");
  EXPECT_EQ(log.find("[rawspeed]"), std::string::npos) << log;
  ASSERT_TRUE(fs::exists(developed)) << log;
  const std::string jpeg = base::testing::read_file(developed);
  auto header = codecs::read_header(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()));
  ASSERT_TRUE(header) << log;
  EXPECT_EQ(header->width, *r->find("width")->unsigned_integer()) << log;
}

// A merge run again gives the file it gave before: the photo made then is
// the answer, with this run's filing options as one undo step, and no
// copy of its file stays behind.
TEST(MergeCommands, ARepeatMergeAnswersThePhotoItMadeBefore) {
  auto dngs_in = [](const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".dng";
    return n;
  };
  {
    Bracket b;
    auto first = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3],"stack":true,"autoSettings":false})"));
    ASSERT_TRUE(first) << first.error().message();
    const PhotoId made{*first->find("id")->unsigned_integer()};
    ASSERT_TRUE(b.s.execute("edit.undo", j("{}")));  // the stack
    ASSERT_EQ(b.s.catalog.stack_of(made), nullptr);
    b.s.selection = view::Selection::single(P(1));
    const std::size_t photos = b.s.catalog.photos().size();
    const std::size_t steps = b.s.undo.size();
    auto again = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3],"stack":true,"autoSettings":true})"));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again->find("id")->unsigned_integer(), made.value);
    ASSERT_NE(again->find("existing"), nullptr);
    EXPECT_EQ(json::to_text(*again->find("existing")), "true");
    EXPECT_EQ(again->find("path")->as_string(), (b.t / "IMG_1-HDR.dng").string());
    EXPECT_EQ(dngs_in(b.t.path()), 1u);
    EXPECT_EQ(b.s.catalog.photos().size(), photos);
    EXPECT_EQ(b.s.selection.ids, std::vector<PhotoId>{made});
    EXPECT_NE(b.s.catalog.stack_of(made), nullptr);
    ASSERT_EQ(b.s.undo.size(), steps + 1);
    EXPECT_EQ(b.s.undo.back().label, "Photo Merge");
    ASSERT_TRUE(b.s.execute("edit.undo", j("{}")));
    EXPECT_EQ(b.s.catalog.stack_of(made), nullptr);
    EXPECT_NE(b.s.catalog.photo(made), nullptr);
  }
  {
    Bracket b(5, false, {1.0f});
    const std::string params = R"({"ids":[1,2,3,4,5],"autoCrop":true,"autoSettings":false)";
    auto first = b.s.execute("merge.panorama", j(params + "}"));
    ASSERT_TRUE(first) << first.error().message();
    const PhotoId made{*first->find("id")->unsigned_integer()};
    const auto cropped = b.s.catalog.photo(made)->develop->crop.geometry.rect;
    ASSERT_TRUE(b.s.execute("edit.undo", j("{}")));  // the crop
    // Auto Crop again, and then with the projection Auto chose forced.
    for (const std::string& run : {params + "}", params + R"(,"projection":")" +
                                                     first->find("projection")->as_string() + R"("})"}) {
      SCOPED_TRACE(run);
      auto again = b.s.execute("merge.panorama", j(run));
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(*again->find("id")->unsigned_integer(), made.value);
      ASSERT_NE(again->find("existing"), nullptr);
      EXPECT_EQ(json::to_text(*again->find("existing")), "true");
      EXPECT_EQ(b.s.catalog.photo(made)->develop->crop.geometry.rect, cropped);
      EXPECT_EQ(dngs_in(b.t.path()), 1u);
    }
  }
}

// A repeat is the photo made before only when the file at its name holds
// the bytes its record was made from: a result moved away and merged again
// otherwise makes a new photo beside it; merged again alike it is written
// back where its photo expects it. An undone merge's file is taken in by
// the next run instead of a second copy being written.
TEST(MergeCommands, ARepeatIsThePhotoMadeBeforeOnlyWhenItsFileHoldsTheBytes) {
  auto dngs_in = [](const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".dng";
    return n;
  };
  auto id_of = [](const json::Value& r) { return PhotoId{*r.find("id")->unsigned_integer()}; };
  {
    Bracket b;
    const std::string plain = R"({"ids":[1,2,3],"autoSettings":false})";
    auto first = b.s.execute("merge.hdr", j(plain));
    ASSERT_TRUE(first) << first.error().message();
    const PhotoId made = id_of(*first);
    const fs::path kept = b.t / "IMG_1-HDR.dng";
    const std::string bytes = base::testing::read_file(kept);
    fs::create_directory(b.t / "away");
    fs::rename(kept, b.t / "away/IMG_1-HDR.dng");

    // Other settings (a description naming the sources): a new photo.
    auto other = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3],"autoSettings":false,"stack":true})"));
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(other->find("existing"), nullptr) << json::to_text(*other);
    EXPECT_NE(id_of(*other), made);
    EXPECT_EQ(other->find("path")->as_string(), (b.t / "IMG_1-HDR-2.dng").string());
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(*catalog::model::file_path(b.s.catalog.photo(made)->source), kept.string());

    // The first settings again: the photo made then, its file back.
    auto again = b.s.execute("merge.hdr", j(plain));
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_NE(again->find("existing"), nullptr) << json::to_text(*again);
    EXPECT_EQ(id_of(*again), made);
    EXPECT_EQ(again->find("path")->as_string(), kept.string());
    EXPECT_EQ(base::testing::read_file(kept), bytes);
    EXPECT_EQ(dngs_in(b.t.path()), 2u);
  }
  {
    Bracket b;
    const std::string plain = R"({"ids":[1,2,3],"autoSettings":false})";
    auto first = b.s.execute("merge.hdr", j(plain));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(b.s.execute("edit.undo", j("{}")));  // the import: the file stays
    ASSERT_EQ(b.s.catalog.photo(id_of(*first)), nullptr);
    auto again = b.s.execute("merge.hdr", j(plain));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->find("existing"), nullptr);
    EXPECT_EQ(again->find("path")->as_string(), (b.t / "IMG_1-HDR.dng").string());
    EXPECT_NE(b.s.catalog.photo(id_of(*again)), nullptr);
    EXPECT_EQ(dngs_in(b.t.path()), 1u);
  }
}

TEST(MergeCommands, HdrPanoramaNamesTheSourcesOfTheUsedBrackets) {
  Bracket b(3);
  auto r = b.s.execute("merge.hdrPanorama",
                       j(R"({"ids":[1,2,3,4,5,6,7,8,9],"bracket":3,"autoSettings":false,"preview":true})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->find("bracket")->unsigned_integer(), 3u);
  EXPECT_EQ(json::to_text(*r->find("used")), "[1,2,3,4,5,6,7,8,9]");
  auto filed = b.s.execute("merge.hdrPanorama", j(R"({"ids":[1,2,3,4,5,6,7,8,9],"bracket":3,"autoSettings":false})"));
  ASSERT_TRUE(filed) << filed.error().message();
  EXPECT_EQ(json::to_text(*filed->find("used")), "[1,2,3,4,5,6,7,8,9]");
  EXPECT_EQ(filed->find("projection")->as_string(), r->find("projection")->as_string());
}

// An HDR panorama's brackets are its photos' pictures, however they are
// selected: sorted by exposure or shuffled, with its bracket size given or
// not, it is the panorama of the photos selected view by view.
TEST(MergeCommands, HdrPanoramaBracketsAreGroupedByTheirPictures) {
  Bracket b(3);
  auto in_order = b.s.execute("merge.hdrPanorama", j(R"({"ids":[1,2,3,4,5,6,7,8,9],"autoSettings":false,"preview":true})"));
  ASSERT_TRUE(in_order) << in_order.error().message();
  for (const char* ids : {"[1,4,7,2,5,8,3,6,9]", "[5,1,9,3,7,2,6,8,4]", "[9,8,7,6,5,4,3,2,1]"}) {
    for (const char* size : {"", R"(,"bracket":3)"}) {
      SCOPED_TRACE(std::string(ids) + size);
      auto r = b.s.execute("merge.hdrPanorama",
                           j(std::string(R"({"ids":)") + ids + size + R"(,"autoSettings":false,"preview":true})"));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->find("bracket")->unsigned_integer(), 3u);
      EXPECT_EQ(r->find("warning"), nullptr) << json::to_text(*r);
      EXPECT_EQ(r->find("used")->as_array().size(), 9u);
      EXPECT_EQ(json::to_text(*r->find("fov")), json::to_text(*in_order->find("fov")));
      EXPECT_EQ(r->find("width"), in_order->find("width") ? r->find("width") : nullptr);
    }
  }
  auto filed = b.s.execute("merge.hdrPanorama", j(R"({"ids":[5,1,9,3,7,2,6,8,4],"autoSettings":false})"));
  ASSERT_TRUE(filed) << filed.error().message();
  EXPECT_EQ(filed->find("used")->as_array().size(), 9u);
  EXPECT_EQ(filed->find("warning"), nullptr) << json::to_text(*filed);
}

// An HDR panorama of a real photo (three views 300 pixels apart, each a
// bracket of three 1 EV apart), with and without exposure times: its
// photos handed over shuffled make the panorama they make in order, the
// same brackets and the same field of view. Views of a smooth scene agree
// by their pixels on a few of them as well as one view's frames do; the
// brackets were cut otherwise in some orders and filed as panoramas of
// 10.5° or 107° for 18°.
TEST(MergeCommands, AnHdrPanoramaOfARealPhotoIsTheSameInAnyOrder) {
  namespace mt = ::merge::testing;
  const auto scene = mt::corpus_photo("exifr/IMG_20180725_163423.jpg", 1400);
  if (!scene) GTEST_SKIP() << "no corpus";
  for (const bool exif : {true, false}) {
    SCOPED_TRACE(exif ? "with exposure times, JPEGs" : "without exposure times, 16-bit TIFFs");
    base::testing::TempDir t;
    Session s;
    s.with_fs();
    const std::uint64_t w = 560, h = 420;
    std::uint64_t id = 1;
    for (int v = 0; v < 3; ++v) {
      const auto seen = mt::moved(*scene, mt::shift(40 + 300.0 * v, 60));
      const auto view = raster::Image<raster::Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) { return seen.get(x, y); });
      for (int e = 0; e < 3; ++e) {
        const auto lit = mt::scaled(view, static_cast<float>(std::exp2(e - 1)), 1.0f);
        meta::Metadata m;
        if (exif) {
          m.exposure_time = 0.01 * std::exp2(e - 1);
          m.iso = 100;
          m.f_number = 4.0;
        }
        const auto path = t / ("IMG_" + std::to_string(id) + (exif ? ".jpg" : ".tif"));
        const auto bytes = exif ? mt::jpeg8(lit, m) : mt::tiff16(lit, m);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        auto p = catalog::testing::photo(id, path.string());
        p.width = w;
        p.height = h;
        catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
        ++id;
      }
    }
    auto merged = [&](const char* ids) {
      return s.execute("merge.hdrPanorama",
                       j(std::string(R"({"ids":)") + ids + R"(,"bracket":3,"autoSettings":false,"preview":true})"));
    };
    auto used = [](const json::Value& r) {
      std::vector<std::uint64_t> out;
      for (const auto& v : r.find("used")->as_array()) out.push_back(*v.if_u64());
      std::sort(out.begin(), out.end());
      return out;
    };
    auto in_order = merged("[1,2,3,4,5,6,7,8,9]");
    ASSERT_TRUE(in_order) << in_order.error().message();
    for (const char* ids : {"[8,3,4,9,2,6,1,5,7]", "[5,1,9,3,7,2,6,8,4]"}) {
      SCOPED_TRACE(ids);
      auto r = merged(ids);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(used(*r), used(*in_order));
      EXPECT_EQ(json::to_text(*r->find("fov")), json::to_text(*in_order->find("fov")));
    }
  }
}

// An HDR panorama of views of a painted sphere 22° apart (360 × 240 at
// f = 330, about 57° wide), each bracketed 2 EV apart, of 3, 5, 3, 5 and
// 3, 2, 5, 3 photos per view and of 4 × 3, 5 × 3 and 3 × 5, with exposure
// times and without, handed over in order, darkest first and shuffled:
// its brackets are the views, whatever their counts, and the panorama
// spans the views' width (within 1°), every photo used, nothing said to
// be left out (without exposure times, a view's darkest photo its pixels
// cannot measure named so). One photo of a view black: it is named black
// in the answer and its view is placed without it.
TEST(MergeCommands, AnHdrPanoramaOfAnyBracketsPerViewSpansItsViews) {
  namespace mt = ::merge::testing;
  const mt::Sphere sphere;
  const std::vector<std::vector<int>> layouts{{3, 5, 3, 5}, {3, 2, 5, 3}, {3, 3, 3, 3}, {3, 3, 3, 3, 3}, {5, 5, 5}};
  const std::uint64_t W = 360, H = 240;
  const double f = 330.0, step = 22.0;
  for (const auto& layout : layouts) {
    for (const bool exif : {true, false}) {
      for (const bool black : {false, true}) {
        if (black && (!exif || layout.size() != 4)) continue;
        std::string what;
        for (int c : layout) what += std::to_string(c) + " ";
        what += exif ? "with exposure times" : "without exposure times";
        if (black) what += ", the middle photo of view 2 black";
        SCOPED_TRACE(what);
        base::testing::TempDir t;
        Session s;
        s.with_fs();
        std::uint64_t id = 1;
        std::vector<std::pair<double, std::uint64_t>> by_exposure;
        std::uint64_t black_id = 0;
        for (std::size_t v = 0; v < layout.size(); ++v) {
          const auto view = mt::sphere_view(sphere, mt::turned(step * static_cast<double>(v)), W, H, f);
          for (int e = 0; e < layout[v]; ++e) {
            const double stops = 2.0 * (e - layout[v] / 2);
            const bool dark = black && v == 1 && e == layout[v] / 2;
            const auto lit = dark ? raster::Image<raster::Rgb>::filled(W, H, raster::Rgb{0, 0, 0})
                                  : mt::scaled(view, static_cast<float>(0.6 * std::exp2(stops)), 1.0f);
            meta::Metadata m;
            if (exif) {
              m.exposure_time = 0.01 * std::exp2(stops);
              m.iso = 100;
              m.f_number = 4.0;
            }
            const auto path = t / ("IMG_" + std::to_string(id) + ".jpg");
            base::testing::write_file(path, mt::jpeg8(lit, m));
            auto p = catalog::testing::photo(id, path.string());
            p.width = W;
            p.height = H;
            catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
            if (dark) black_id = id;
            by_exposure.emplace_back(stops, id);
            ++id;
          }
        }
        const std::uint64_t n = id - 1;
        std::vector<std::uint64_t> in_order(n);
        for (std::uint64_t k = 0; k < n; ++k) in_order[k] = k + 1;
        std::stable_sort(by_exposure.begin(), by_exposure.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::uint64_t> darkest_first;
        for (const auto& [stops, photo] : by_exposure) darkest_first.push_back(photo);
        std::vector<std::uint64_t> shuffled = in_order;
        for (std::uint64_t k = 0; k < n; ++k) std::swap(shuffled[k], shuffled[(k * 7 + 3) % n]);
        // The panorama's width: the views' span and one view's width.
        const double want = step * static_cast<double>(layout.size() - 1) + 2.0 * std::atan(static_cast<double>(W) / 2.0 / f) * 180.0 / 3.14159265358979;
        for (const auto& ids : {in_order, darkest_first, shuffled}) {
          std::string list;
          for (std::uint64_t k : ids) list += (list.empty() ? "" : ",") + std::to_string(k);
          SCOPED_TRACE(list);
          auto r = s.execute("merge.hdrPanorama", j(R"({"ids":[)" + list + R"(],"autoSettings":false,"preview":true})"));
          EXPECT_TRUE(r) << r.error().message();
          if (!r) continue;
          EXPECT_NEAR(*r->find("fov")->as_array()[0].number(), want, 1.0) << json::to_text(*r);
          const bool equal = !black && std::ranges::all_of(layout, [&](int c) { return c == layout[0]; });
          EXPECT_EQ(*r->find("bracket")->unsigned_integer(), equal ? static_cast<std::uint64_t>(layout[0]) : 0u);
          if (!black && !exif) {
            // Without exposure times a view's darkest photo 4 EV under,
            // black but for a few code values, may not be measured: then
            // it is named so.
            const json::Value* out = r->find("leftOut");
            const std::size_t left = out ? out->as_array().size() : 0;
            EXPECT_EQ(r->find("used")->as_array().size() + left, n) << json::to_text(*r);
            if (out) {
              EXPECT_EQ(json::to_text(*out), json::to_text(*r->find("unmeasured"))) << json::to_text(*r);
            }
            continue;
          }
          if (!black) {
            EXPECT_EQ(r->find("used")->as_array().size(), n) << json::to_text(*r);
            EXPECT_EQ(r->find("warning"), nullptr) << json::to_text(*r);
            continue;
          }
          EXPECT_EQ(r->find("used")->as_array().size(), n - 1) << json::to_text(*r);
          ASSERT_NE(r->find("black"), nullptr) << json::to_text(*r);
          EXPECT_EQ(json::to_text(*r->find("black")), "[" + std::to_string(black_id) + "]");
          EXPECT_EQ(r->find("warning")->as_string(), std::to_string(n - 1) + " of " + std::to_string(n) + " photos: IMG_" +
                                                         std::to_string(black_id) + ".jpg is black");
        }
      }
    }
  }
}

// An HDR panorama of four views bracketed three times, the exposure times
// of the last view's two darkest photos swapped (as another program
// exports them): the panorama names the two whose EXIF its bracket's merge
// set aside, as an HDR merge of that bracket does, every photo used.
TEST(MergeCommands, AnHdrPanoramaNamesTheExifItsBracketsSetAside) {
  namespace mt = ::merge::testing;
  const mt::Sphere sphere;
  base::testing::TempDir t;
  Session s;
  s.with_fs();
  std::uint64_t id = 1;
  std::string ids;
  for (int v = 0; v < 4; ++v) {
    const auto view = mt::sphere_view(sphere, mt::turned(22.0 * v), 360, 240, 330.0);
    for (int e = 0; e < 3; ++e) {
      const int stops = 2 * (e - 1);
      // The last view's first two photos carry each other's time.
      const int told = v == 3 && e < 2 ? 2 * ((1 - e) - 1) : stops;
      meta::Metadata m;
      m.exposure_time = 0.01 * std::exp2(told);
      m.iso = 100;
      m.f_number = 4.0;
      const auto path = t / ("IMG_" + std::to_string(id) + ".jpg");
      base::testing::write_file(path, mt::jpeg8(mt::scaled(view, static_cast<float>(0.6 * std::exp2(stops)), 1.0f), m));
      auto p = catalog::testing::photo(id, path.string());
      p.width = 360;
      p.height = 240;
      catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
      ids += (ids.empty() ? "" : ",") + std::to_string(id);
      ++id;
    }
  }
  auto r = s.execute("merge.hdrPanorama", j(R"({"ids":[)" + ids + R"(],"autoSettings":false,"preview":true})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->find("used")->as_array().size(), 12u) << json::to_text(*r);
  ASSERT_NE(r->find("exifSetAside"), nullptr) << json::to_text(*r);
  EXPECT_EQ(json::to_text(*r->find("exifSetAside")), "[10,11]");
  EXPECT_EQ(r->find("warning")->as_string(),
            "the EXIF exposures of IMG_10.jpg, IMG_11.jpg were set aside: their pixels say otherwise");
}

// add_jpeg: the picture written as a JPEG at `path` and added as photo `id`.
void add_jpeg(Session& s, const fs::path& path, std::uint64_t id, const raster::Image<raster::Rgb>& img) {
  base::testing::write_file(path, ::merge::testing::jpeg8(img, {}));
  auto p = catalog::testing::photo(id, path.string());
  p.width = static_cast<std::uint32_t>(img.width);
  p.height = static_cast<std::uint32_t>(img.height);
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
}

// Four views of a painted sphere (1200 × 800, f = 1100, small pitches and
// rolls, gains 0.8 to 1.25), the last 47.5° beyond the third: at the
// preview's size the last overlaps enough, at full size its matches fall
// short. The full-size merge places what the preview placed.
TEST(MergeCommands, AFullSizePanoramaPlacesThePhotosItsPreviewPlaced) {
  base::testing::TempDir t;
  Session s;
  s.with_fs();
  const ::merge::testing::Sphere sphere;
  const double yaws[] = {0, 22, 44, 91.5}, pitches[] = {1.5, -1.0, 2.0, -0.5}, rolls[] = {0.8, -1.2, 0.5, 1.0};
  const float gains[] = {1.0f, 0.8f, 1.25f, 0.9f};
  for (std::uint64_t k = 0; k < 4; ++k) {
    add_jpeg(s, t / ("IMG_" + std::to_string(k + 1) + ".jpg"), k + 1,
             ::merge::testing::sphere_view(sphere, ::merge::testing::turned(yaws[k], pitches[k], rolls[k]), 1200, 800,
                                           1100, gains[k]));
  }
  const std::string ids = R"({"ids":[1,2,3,4],"autoSettings":false)";
  auto preview = s.execute("merge.panorama", j(ids + R"(,"preview":true})"));
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(json::to_text(*preview->find("used")), "[1,2,3,4]");
  auto filed = s.execute("merge.panorama", j(ids + "}"));
  ASSERT_TRUE(filed) << filed.error().message();
  EXPECT_EQ(json::to_text(*filed->find("used")), "[1,2,3,4]");
  EXPECT_EQ(filed->find("projection")->as_string(), preview->find("projection")->as_string());
  EXPECT_EQ(filed->find("leftOut"), nullptr);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_NEAR(*filed->find("fov")->as_array()[k].number(), *preview->find("fov")->as_array()[k].number(), 1e-6);
  }
  EXPECT_GT(*filed->find("width")->unsigned_integer(), *preview->find("width")->unsigned_integer());
}

// A photo the panorama cannot place is named in the answer, never dropped
// without a word.
TEST(MergeCommands, APhotoLeftOutOfAPanoramaIsNamed) {
  Bracket b(3, false, {1.0f});  // windows 60 pixels apart
  const auto flat = b.t / "IMG_4.png";
  write_png(flat, 1.0f, 3000.0);  // far from every blob: nothing to match
  auto p = catalog::testing::photo(4, flat.string());
  p.width = 192;
  p.height = 144;
  catalog::testing::must(b.s.catalog, catalog::ops::AddPhoto{p});
  for (const std::string& mode : {std::string(R"(,"preview":true})"), std::string("}")}) {
    SCOPED_TRACE(mode);
    auto r = b.s.execute("merge.panorama", j(R"({"ids":[1,2,3,4],"autoSettings":false)" + mode));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::to_text(*r->find("used")), "[1,2,3]");
    ASSERT_NE(r->find("leftOut"), nullptr) << json::to_text(*r);
    EXPECT_EQ(json::to_text(*r->find("leftOut")), "[4]");
    // A plain photo is left out for what it is: nothing in it to place.
    EXPECT_EQ(json::to_text(*r->find("featureless")), "[4]");
    EXPECT_EQ(r->find("warning")->as_string(), "3 of 4 photos: IMG_4.png has too few features to be placed");
  }
}

// A first photo that overlaps nothing (another scene) is left out with
// the true reason, and the panorama is named after, and written beside,
// the first photo it holds.
TEST(MergeCommands, APanoramaIsNamedAfterTheFirstPhotoItUses) {
  base::testing::TempDir t;
  Session s;
  s.with_fs();
  const ::merge::testing::Sphere sphere;
  for (std::uint64_t k = 0; k < 4; ++k) {
    // 480 × 320 at f = 440: the views of 1200 × 800 at f = 1100, smaller.
    add_jpeg(s, t / ("IMG_" + std::to_string(k + 1) + ".jpg"), k + 1,
             k == 0 ? ::merge::testing::scene(480, 320, 99)
                    : ::merge::testing::sphere_view(sphere, ::merge::testing::turned(22.0 * static_cast<double>(k)), 480,
                                                    320, 440));
  }
  auto filed = s.execute("merge.panorama", j(R"({"ids":[1,2,3,4],"autoSettings":false})"));
  ASSERT_TRUE(filed) << filed.error().message();
  EXPECT_EQ(json::to_text(*filed->find("used")), "[2,3,4]");
  EXPECT_EQ(json::to_text(*filed->find("leftOut")), "[1]");
  EXPECT_EQ(filed->find("warning")->as_string(), "3 of 4 photos: IMG_1.jpg does not overlap enough");
  EXPECT_EQ(filed->find("path")->as_string(), (t / "IMG_2-Pano.dng").string());
  EXPECT_FALSE(fs::exists(t / "IMG_1-Pano.dng"));
}

// A bracket whose photos carry no exposure times is merged at the
// exposures its pixels measure, at 3 EV apart too; a photo clipped all
// over is left out of the merge of the others and named white, one black
// named black, in the preview and in the merge; two photos 7 EV apart,
// or a white or black one beside a single other, are refused with their
// names, and nothing is written or filed.
TEST(MergeCommands, AnHdrBracketIsMergedAtItsMeasuredExposuresOrRefused) {
  {
    Bracket b(1, false, {0.125f, 1.0f, 8.0f});
    auto r = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3],"autoSettings":false,"preview":true})"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->find("reference")->unsigned_integer(), 2u);
    const auto& ev = r->find("ev")->as_array();
    EXPECT_NEAR(*ev[0].number(), -3.0, 0.1) << json::to_text(*r);
    EXPECT_NEAR(*ev[2].number(), 3.0, 0.1) << json::to_text(*r);
  }
  {
    Bracket b(1, false, {0.25f, 1.0f, 100.0f});
    for (const std::string& mode : {std::string(R"(,"preview":true})"), std::string("}")}) {
      SCOPED_TRACE(mode);
      auto r = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3],"autoSettings":false)" + mode));
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_NE(r->find("leftOut"), nullptr) << json::to_text(*r);
      EXPECT_EQ(json::to_text(*r->find("leftOut")), "[3]");
      EXPECT_EQ(json::to_text(*r->find("white")), "[3]");
      EXPECT_EQ(r->find("unmeasured"), nullptr);
      EXPECT_EQ(json::to_text(*r->find("used")), "[1,2]");
      EXPECT_EQ(r->find("warning")->as_string(), "2 of 3 photos: IMG_3.png is white");
      EXPECT_TRUE(r->find("ev")->as_array()[2].is_null());
    }
  }
  {
    Bracket b(1, false, {0.25f, 0.0f, 1.0f, 4.0f});
    auto r = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3,4],"autoSettings":false,"preview":true})"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::to_text(*r->find("black")), "[2]");
    EXPECT_EQ(r->find("warning")->as_string(), "3 of 4 photos: IMG_2.png is black");
  }
  const std::pair<std::vector<float>, std::string> refused[] = {
      {{0.05f, 8.0f}, "the exposures of these photos could not be measured: IMG_1.png, IMG_2.png"},
      {{0.02f, 20.0f}, "too few photos left to merge: IMG_2.png is white"},
      {{0.0f, 1.0f}, "too few photos left to merge: IMG_1.png is black"}};
  for (const auto& [gains, why] : refused) {
    Bracket b(1, false, gains);
    const std::size_t photos = b.s.catalog.photos().size();
    for (const std::string& mode : {std::string(R"(,"preview":true})"), std::string("}")}) {
      SCOPED_TRACE(mode);
      auto r = b.s.execute("merge.hdr", j(R"({"ids":[1,2],"autoSettings":false)" + mode));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(why), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(b.s.catalog.photos().size(), photos);
    for (const auto& e : fs::directory_iterator(b.t.path())) EXPECT_NE(e.path().extension(), ".dng") << e.path();
  }
}

// corpus_scene: a real photo decoded to linear light, every value
// squared (a scene of twice its range, as a backlit one is), fitted in
// size × size; none without the corpus.
std::optional<raster::Image<raster::Rgb>> corpus_scene(const char* name, std::uint32_t size) {
  auto photo = ::merge::testing::corpus_photo(name, size);
  if (!photo) return std::nullopt;
  return photo->map([](const raster::Rgb& p) { return raster::Rgb{p[0] * p[0], p[1] * p[1], p[2] * p[2]}; });
}

// What an HDR merge's preview shows is what the merge files, for photos
// twice the preview's size: the same photos left out (and why), the same
// reference and the exposures within 0.15 EV of each other (and the filed
// ones within 0.1 EV of the truth): 9 JPEGs 1 EV apart held in the hand
// (the preview put the brightest 0.34 EV off, the merge 0.11), 7 with two
// photos of another scene, and 5 16-bit TIFFs 3 EV apart.
TEST(MergeCommands, AnHdrMergeFilesWhatItsPreviewShowed) {
  const auto landscape = corpus_scene("exifr/IMG_20180725_163423.jpg", 2200);
  const auto leaf = corpus_scene("exif-samples/mobile_jolla.jpg", 2200);
  if (!landscape || !leaf) GTEST_SKIP() << "no corpus";
  namespace mt = ::merge::testing;
  struct Case {
    const char* what;
    int n, spacing;
    float middle;  // the gain of the middle photo
    bool tiff, hand_held;
    std::vector<int> strangers;
    std::uint64_t w, h;
  };
  const std::vector<Case> cases{{"9 JPEGs 1 EV apart, hand-held", 9, 1, 4.0f, false, true, {}, 2000, 1500},
                                {"7 JPEGs 1 EV apart, two of another scene", 7, 1, 4.0f, false, false, {5, 6}, 1280, 960},
                                {"5 16-bit TIFFs 3 EV apart", 5, 3, 2.0f, true, false, {}, 1280, 960}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t w = c.w, h = c.h;
    auto view = [&](const raster::Image<raster::Rgb>& photo, double dx, double dy, double turn) {
      const auto seen = mt::moved(photo, mt::shift(40 + dx, 30 + dy).mul(mt::rotation(turn, w / 2.0, h / 2.0)));
      return raster::Image<raster::Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) { return seen.get(x, y); });
    };
    base::testing::TempDir t;
    Session s;
    s.with_fs();
    std::string ids;
    for (int k = 0; k < c.n; ++k) {
      const bool stranger = std::ranges::find(c.strangers, k) != c.strangers.end();
      const double dx = c.hand_held ? 9.0 * std::sin(1.7 * k) : 0.0;
      const double dy = c.hand_held ? 7.0 * std::cos(2.3 * k) : 0.0;
      const auto seen = view(stranger ? *leaf : *landscape, dx, dy, c.hand_held ? 0.3 * std::sin(k) : 0.0);
      const auto lit = mt::scaled(seen, c.middle * static_cast<float>(std::exp2(c.spacing * (k - c.n / 2))), 1.0f);
      const auto path = t / ("IMG_" + std::to_string(k + 1) + (c.tiff ? ".tif" : ".jpg"));
      const auto bytes = c.tiff ? mt::tiff16(lit, {}) : mt::jpeg8(lit, {});
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      auto p = catalog::testing::photo(static_cast<std::uint64_t>(k + 1), path.string());
      p.width = w;
      p.height = h;
      catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
      ids += (k ? "," : "") + std::to_string(k + 1);
    }
    auto preview = s.execute("merge.hdr", j(R"({"ids":[)" + ids + R"(],"autoSettings":false,"preview":true})"));
    auto filed = s.execute("merge.hdr", j(R"({"ids":[)" + ids + R"(],"autoSettings":false})"));
    ASSERT_TRUE(preview) << preview.error().message();
    ASSERT_TRUE(filed) << filed.error().message();
    for (const char* key : {"leftOut", "unmeasured", "exifSetAside", "reference", "warning"}) {
      const json::Value* a = preview->find(key);
      const json::Value* b = filed->find(key);
      EXPECT_EQ(a ? json::to_text(*a) : "-", b ? json::to_text(*b) : "-") << key;
    }
    const auto& ev_preview = preview->find("ev")->as_array();
    const auto& ev_filed = filed->find("ev")->as_array();
    ASSERT_EQ(ev_filed.size(), static_cast<std::size_t>(c.n));
    const auto ref = static_cast<int>(*filed->find("reference")->unsigned_integer()) - 1;
    for (int k = 0; k < c.n; ++k) {
      EXPECT_EQ(ev_preview[k].is_null(), ev_filed[k].is_null()) << "photo " << k + 1;
      if (ev_filed[k].is_null()) continue;
      EXPECT_NEAR(*ev_filed[k].number(), *ev_preview[k].number(), 0.15) << "photo " << k + 1;
      EXPECT_NEAR(*ev_filed[k].number(), c.spacing * (k - ref), 0.1) << "photo " << k + 1;
    }
    if (!c.strangers.empty()) {
      EXPECT_EQ(json::to_text(*filed->find("leftOut")), "[6,7]");
    }
  }
}

// A bracket whose photos carry exposure times, the two darkest swapped (as
// another program exports them): the merge follows the pixels, in the
// preview and filed, names the photos whose EXIF it set aside, and its
// EXIF offsets are still the files'.
TEST(MergeCommands, AnHdrMergeSetsAsideExifItsPixelsContradict) {
  Bracket b;
  write_png(b.t / "IMG_1.png", 0.25f, 0.0, true, 1.0 / 100);
  write_png(b.t / "IMG_2.png", 1.0f, 0.0, true, 1.0 / 400);
  write_png(b.t / "IMG_3.png", 4.0f, 0.0, true, 1.0 / 25);
  for (const std::string& mode : {std::string(R"(,"preview":true})"), std::string("}")}) {
    SCOPED_TRACE(mode);
    auto r = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3],"autoSettings":false)" + mode));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(json::to_text(*r->find("exifSetAside")), "[1,2]") << json::to_text(*r);
    EXPECT_EQ(r->find("warning")->as_string(),
              "the EXIF exposures of IMG_1.png, IMG_2.png were set aside: their pixels say otherwise");
    EXPECT_EQ(r->find("reference")->unsigned_integer(), 2u);
    const auto& ev = r->find("ev")->as_array();
    EXPECT_NEAR(*ev[0].number(), -2.0, 0.1);
    EXPECT_NEAR(*ev[2].number(), 2.0, 0.1);
    const auto& exif = r->find("evExif")->as_array();
    EXPECT_NEAR(*exif[0].number(), 2.0, 1e-6);
    EXPECT_NEAR(*exif[2].number(), 4.0, 1e-6);
    EXPECT_EQ(r->find("leftOut"), nullptr);
  }
}

// A frame of another scene among an HDR bracket is left out and named as
// a panorama's unplaced photo is, in the preview and in the filed merge.
TEST(MergeCommands, AnHdrFrameOfAnotherSceneIsNamed) {
  Bracket b(1, false, {0.25f, 0.5f, 1.0f, 2.0f, 4.0f});
  write_png(b.t / "IMG_2.png", 0.5f, 320.0);  // another part of the painting
  for (const std::string& mode : {std::string(R"(,"preview":true})"), std::string("}")}) {
    SCOPED_TRACE(mode);
    auto r = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3,4,5],"autoSettings":false)" + mode));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_NE(r->find("leftOut"), nullptr) << json::to_text(*r);
    EXPECT_EQ(json::to_text(*r->find("leftOut")), "[2]");
    EXPECT_EQ(json::to_text(*r->find("used")), "[1,3,4,5]");
    EXPECT_EQ(r->find("warning")->as_string(), "4 of 5 photos: IMG_2.png does not match the others");
    EXPECT_NE(r->find("reference")->unsigned_integer(), std::optional<std::uint64_t>(2));
    EXPECT_TRUE(r->find("ev")->as_array()[1].is_null()) << json::to_text(*r->find("ev"));
  }
  // A bracket of one scene says nothing of the kind.
  Bracket clean(1, false, {0.25f, 0.5f, 1.0f, 2.0f, 4.0f});
  auto r = clean.s.execute("merge.hdr", j(R"({"ids":[1,2,3,4,5],"autoSettings":false,"preview":true})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->find("leftOut"), nullptr) << json::to_text(*r);
  EXPECT_EQ(r->find("used"), nullptr);
  EXPECT_EQ(r->find("warning"), nullptr);
}

// Automatic tone of a merged photo is measured with the merge's job (on
// the thread that places its file), so that the commit on the session's
// thread only reads the measure: cells of a picture four times as bright,
// handed to the commit, give the filed photo that picture's exposure.
TEST(MergeFiling, AutomaticToneIsMeasuredWithTheJob) {
  Bracket b;
  const auto options = parse("merge.hdr", j("{}"));
  ASSERT_TRUE(options && options->auto_settings);
  auto job = plan_merge(b.s, *options, {P(1), P(2), P(3)}, false);
  ASSERT_TRUE(job);
  auto out = MergeJob::run(*job, kGoOn);
  ASSERT_TRUE(out) << out.error();
  auto filing = start_filing(b.s, *job);
  ASSERT_TRUE(filing);
  std::optional<std::expected<PlacedMerge, EngineError>> placed;
  std::thread([&] { placed = filing->place(std::move(*out)); }).join();
  ASSERT_TRUE(placed && *placed) << (*placed).error().message();
  PlacedMerge p = std::move(**placed);
  ASSERT_TRUE(p.preview && p.preview->image && p.preview->tone);
  EXPECT_EQ(p.preview->tone->means, pipeline::automatic::tone_cells(*p.preview->image).means);
  pipeline::automatic::ToneCells brighter = *p.preview->tone;
  ASSERT_TRUE(brighter.means);
  for (auto& c : *brighter.means) {
    for (float& v : c) v *= 4.0f;
  }
  p.preview->tone = std::make_shared<const pipeline::automatic::ToneCells>(brighter);
  auto filed = commit_filing(b.s, std::move(p));
  ASSERT_TRUE(filed) << filed.error().message();
  const auto id = P(*filed->find("id")->unsigned_integer());
  const auto* photo = b.s.catalog.photo(id);
  ASSERT_NE(photo, nullptr);
  const auto facts = media::pipeline_info(b.s.source_info(id));
  auto image = b.s.source_now(id, media::SourceLevel::Preview);
  ASSERT_TRUE(image);
  const double handed = pipeline::automatic::auto_tone(brighter, facts, *photo->develop).exposure;
  const double own = pipeline::automatic::auto_tone(**image, facts, *photo->develop).exposure;
  EXPECT_GT(std::fabs(handed - own), 0.5);
  EXPECT_EQ(photo->develop->light.exposure, handed);
  EXPECT_EQ(photo->develop->light.contrast, 68);

  // Filed in one call, the photo gets the tone Auto Settings gives it.
  Bracket again;
  auto made = again.s.execute("merge.hdr", j(R"({"ids":[1,2,3]})"));
  ASSERT_TRUE(made) << made.error().message();
  const auto mid = P(*made->find("id")->unsigned_integer());
  const double filed_exposure = again.s.catalog.photo(mid)->develop->light.exposure;
  auto redone = again.s.execute("develop.auto", j("{}"));
  ASSERT_TRUE(redone) << redone.error().message();
  EXPECT_EQ(*redone->find("exposure")->number(), filed_exposure);
}

// A merge whose automatic settings step cannot read the merged photo (here
// the loader refuses the DNG as the memory budget refuses an 8000 x 8000
// one): the photo is filed without automatic tone, in one undo step, and
// the answer says so in the loader's words, never as invalid parameters of
// a command the user did not call; by command and through the dialog's
// road alike.
TEST(MergeFiling, AnAutomaticStepThatCannotReadThePhotoLeavesItFiledAndSaysSo) {
  const std::string refusal = "limit exceeded: image too large: 8000\u00d78000";
  for (const bool dialog : {false, true}) {
    SCOPED_TRACE(dialog ? "the dialog's road" : "by command");
    Bracket b;
    const media::SharedFileLoader files = b.s.media.file_loader;
    b.s.media.file_loader = std::make_shared<const media::FileLoader>(
        [files, refusal](const std::string& path, std::uint64_t size) -> std::expected<media::LoadedFile, std::string> {
          if (path.ends_with(".dng")) return std::unexpected(refusal);
          return (*files)(path, size);
        });
    const std::size_t photos = b.s.catalog.photos().size();
    std::expected<json::Value, EngineError> r = std::unexpected(EngineError::message_text(""));
    if (dialog) {
      auto job = plan_merge(b.s, *parse("merge.hdr", j("{}")), {P(1), P(2), P(3)}, false);
      ASSERT_TRUE(job);
      auto out = MergeJob::run(*job, kGoOn);
      ASSERT_TRUE(out) << out.error();
      auto filing = start_filing(b.s, *job);
      ASSERT_TRUE(filing);
      auto placed = filing->place(std::move(*out));
      ASSERT_TRUE(placed) << placed.error().message();
      r = commit_filing(b.s, std::move(*placed));
    } else {
      r = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3]})"));
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->find("autoSettingsError")->as_string(), refusal);
    const PhotoId made{*r->find("id")->unsigned_integer()};
    ASSERT_NE(b.s.catalog.photo(made), nullptr);
    EXPECT_TRUE(fs::exists(b.t / "IMG_1-HDR.dng"));
    EXPECT_EQ(b.s.catalog.photos().size(), photos + 1);
    EXPECT_EQ(b.s.undo.size(), 1u);
    EXPECT_EQ(b.s.active(), made);
  }
}

TEST(MergeCommands, ReadOnlyFolderLeavesTheCatalogAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  Bracket b;
  const std::size_t photos = b.s.catalog.photos().size();
  ::chmod(b.t.path().c_str(), 0555);
  auto r = b.s.execute("merge.hdr", j(R"({"ids":[1,2,3]})"));
  ::chmod(b.t.path().c_str(), 0755);
  ASSERT_FALSE(r);
  const std::string start = "could not write the merged DNG next to " + (b.t / "IMG_1.png").string() + ": ";
  EXPECT_EQ(r.error().message().rfind(start, 0), 0u) << r.error().message();
  EXPECT_EQ(b.s.catalog.photos().size(), photos);
}

}  // namespace
}  // namespace engine::merge
