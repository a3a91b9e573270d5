// Building previews ahead: worker counts, job lists, the build through
// Session::execute with its progress, refusal and cancel.
#include "engine/cmd/preview/previews.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "catalog/testing.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace previews_test {

using engine::testing::j;
using engine::testing::P;
namespace previews = engine::cmd::previews;

// A stand-in renderer (a grey image of the box) that can be held until
// released, and a loader that counts the files it reads.
struct Fakes {
  std::atomic<int> renders{0};
  std::atomic<int> loads{0};
  std::atomic<bool> hold{false};

  explicit Fakes(Session& s) {
    media::set_renderer(std::make_shared<const media::Renderer>(
        [this](const raster::Image<raster::Rgb>&, const media::SourceInfo&, const develop::settings::DevelopSettings&,
               const media::RenderOptions& o, pipeline::StageCache*) -> std::expected<media::Rendered, std::string> {
          while (hold.load()) std::this_thread::yield();
          ++renders;
          media::Rendered r;
          r.image = raster::Image<raster::Rgba8>::filled(o.width, o.height, {100, 100, 100, 255});
          r.histogram = raster::histogram::Histogram::of_srgb8(r.image);
          return r;
        }));
    s.media.file_loader = std::make_shared<const media::FileLoader>(
        [this](const std::string& path, std::uint64_t size) -> std::expected<media::LoadedFile, std::string> {
          ++loads;
          if (path.find("missing") != std::string::npos) return std::unexpected("cannot open " + path);
          const std::uint64_t edge = std::min<std::uint64_t>(size, 600);
          return media::LoadedFile{std::make_shared<const raster::Image<raster::Rgb>>(
                                       raster::Image<raster::Rgb>::filled(edge, edge * 2 / 3, {0.2f, 0.2f, 0.2f})),
                                   media::SourceInfo{}};
        });
  }
  ~Fakes() { media::set_renderer(nullptr); }
};

void add_photo(Session& s, std::uint64_t id, std::string path, std::uint32_t w, std::uint32_t h) {
  auto p = catalog::testing::photo(id, std::move(path));
  p.width = w;
  p.height = h;
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
}

// until_finished: polls the progress until the build says it has ended.
json::Value until_finished(Session& s) {
  for (;;) {
    auto r = s.execute("library.previewProgress", j("{}"));
    if (r && r->is_object() && !r->find("running")->as_bool()) return *r;
    std::this_thread::yield();
  }
}

TEST(PreviewBuild, WorkerCounts) {
  struct Case {
    std::uint64_t processors, photos;
    bool full;
    std::uint64_t workers;
  } cases[] = {{16, 10, false, 4}, {16, 10, true, 2}, {3, 10, false, 1}, {1, 10, false, 1}, {8, 10, false, 2},
               {64, 10, false, 4}, {16, 1, false, 1}, {16, 0, false, 1}, {4, 10, true, 1},  {12, 2, false, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(previews::worker_count(c.processors, c.photos, c.full), c.workers)
        << c.processors << " " << c.photos << " " << c.full;
}

TEST(PreviewBuild, JobListsBySizeAndEdge) {
  Session s;
  add_photo(s, 1, "/p/big.jpg", 6000, 4000);
  add_photo(s, 2, "/p/mid.jpg", 800, 1000);
  add_photo(s, 3, "/p/small.jpg", 300, 200);
  struct Case {
    std::uint64_t photo;
    previews::Size size;
    std::vector<std::uint64_t> boxes;  // max_width of each job, in order
  } cases[] = {
      {1, {false, 2048}, {2048, 512}}, {1, {true, 2048}, {6000, 512}}, {1, {false, 8192}, {6000, 512}},
      {2, {false, 2048}, {1000, 512}}, {3, {false, 2048}, {512, 300}}, {9, {false, 2048}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> boxes;
    for (const auto& job : previews::jobs_for(s, P(c.photo), c.size)) boxes.push_back(job.max_width);
    EXPECT_EQ(boxes, c.boxes) << c.photo << " " << c.size.full << " " << c.size.edge;
  }
  // The loupe job is keyed for the loupe view, the thumbnail for the grid.
  auto jobs = previews::jobs_for(s, P(1), {});
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_TRUE(jobs[0].view_key);
  EXPECT_TRUE(jobs[1].thumb_key);
}

TEST(PreviewBuild, ParametersAndRefusals) {
  Session s = engine::testing::session_with(2);
  Fakes fakes(s);
  EXPECT_TRUE(s.execute("library.previewProgress", j("{}"))->is_null());
  EXPECT_TRUE(s.execute("library.cancelPreviews", j("{}"))->is_null());
  struct Case {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"size":"large"})", "invalid parameters for `library.buildPreviews`: unknown size `large` (standard|full)"},
      {R"({"size":"1:1","wait":true})", nullptr},
      {R"({"size":5,"edge":100,"wait":true})", "invalid parameters for `library.buildPreviews`: `size` must be text"},
      {R"({"size":"standard","edge":100,"wait":true})", nullptr},
      {R"({"edge":2.5,"wait":true})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = s.execute("library.buildPreviews", j(c.params));
    if (c.error) {
      ASSERT_FALSE(r) << c.params;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << c.params << ": " << r.error().message();
      EXPECT_EQ(json::to_text(*r),
                R"({"cancelled":false,"done":2,"error":null,"failed":0,"repaired":0,"running":false,"total":2,"what":"previews"})");
    }
  }

  // A build in the background is refused a second time, listed as an
  // activity, and stops when cancelled.
  fakes.hold = true;
  auto first = s.execute("library.buildPreviews", j("{}"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->find("running")->as_bool());
  EXPECT_EQ(s.execute("library.buildPreviews", j(R"({"size":"full"})")).error().message(),
            "invalid parameters for `library.buildPreviews`: a preview build is already running");
  EXPECT_EQ(s.execute("library.buildPreviews", j(R"({"size":"large"})")).error().message(),
            "invalid parameters for `library.buildPreviews`: unknown size `large` (standard|full)");
  auto tasks = s.activity.list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].kind, "previews");
  EXPECT_EQ(tasks[0].label, "Building previews");
  EXPECT_TRUE(tasks[0].cancellable);
  auto cancelled = s.execute("library.cancelPreviews", j("{}"));
  EXPECT_TRUE(cancelled->find("cancelled")->as_bool());
  EXPECT_TRUE(cancelled->find("running")->as_bool());
  fakes.hold = false;
  auto end = until_finished(s);
  EXPECT_TRUE(end.find("cancelled")->as_bool());
  EXPECT_LE(end.find("done")->unsigned_integer(), 2u);
  // The thread drops its activity entry after marking the build finished.
  while (!s.activity.list().empty()) std::this_thread::yield();
  // A finished build does not block the next one, which replaces it.
  auto next = s.execute("library.buildPreviews", j(R"({"wait":true})"));
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->find("cancelled")->as_bool());
  EXPECT_EQ(next->find("done")->unsigned_integer(), 2u);
}

TEST(PreviewBuild, RendersLandInTheCacheWithOneDecodePerPhoto) {
  Session s;
  add_photo(s, 1, "/p/a.jpg", 3000, 2000);
  add_photo(s, 2, "/p/missing.jpg", 3000, 2000);
  add_photo(s, 3, "/p/c.jpg", 3000, 2000);
  Fakes fakes(s);
  auto jobs = previews::jobs_for(s, P(1), {});
  const auto view_key = *jobs[0].view_key;
  const auto thumb_key = *jobs[1].thumb_key;
  previews::set_processor_count(16);
  auto r = s.execute("library.buildPreviews", j(R"({"ids":[1,2,3,7],"wait":true})"));
  previews::set_processor_count(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("total")->unsigned_integer(), 3u);  // 7 is no photo
  EXPECT_EQ(r->find("done")->unsigned_integer(), 3u);
  EXPECT_EQ(r->find("failed")->unsigned_integer(), 1u);  // the missing file
  // One read per photo; the missing file is tried by both of its jobs.
  EXPECT_EQ(fakes.loads.load(), 4);
  EXPECT_EQ(fakes.renders.load(), 4);
  EXPECT_TRUE(s.media.preview_cache()->get(view_key));
  EXPECT_TRUE(s.media.preview_cache()->get(thumb_key));
  EXPECT_TRUE(s.activity.list().empty());

  // With nothing selected (an active photo alone) the whole view is built;
  // an empty view gives an empty build that finishes at once.
  s.selection.active = P(3);
  auto all = s.execute("library.buildPreviews", j(R"({"wait":true})"));
  EXPECT_EQ(all->find("total")->unsigned_integer(), 3u);
  Session empty;
  auto none = empty.execute("library.buildPreviews", j("{}"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->find("total")->unsigned_integer(), 0u);
  EXPECT_EQ(until_finished(empty).find("done")->unsigned_integer(), 0u);
}

}  // namespace previews_test
}  // namespace engine
