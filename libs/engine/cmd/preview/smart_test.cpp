// Smart previews through Session::execute: builds, repairs, refreshes and
// discards, the background build, the folder and its changes, a photo's
// status, and the look refresh at opening.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "engine/cmd/preview/previews.hpp"
#include "engine/store/library.hpp"
#include "engine/session/session.hpp"
#include "engine/previews/smart.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace previews_smart_test {

namespace fs = std::filesystem;
namespace previews = engine::cmd::previews;
using engine::testing::j;
using engine::testing::P;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spill(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A library "on disk" in a temporary folder (its preferences in memory, so
// that a failing save can be staged), photos read by a stand-in loader that
// fails for paths naming "missing" and can be held.
struct Lib {
  base::testing::TempDir dir{"ov-smart"};
  Session s;
  engine::library::MemoryLibrary* lib = nullptr;
  std::atomic<bool> hold{false};
  std::atomic<int> loads{0};

  Lib() {
    auto l = std::make_unique<engine::library::MemoryLibrary>(dir / "Lib");
    lib = l.get();
    s.library = std::move(l);
    fs::create_directories(dir / "Lib");
    s.media.set_smart_dir(default_folder());
    s.media.file_loader = std::make_shared<const media::FileLoader>(
        [this](const std::string& path, std::uint64_t) -> std::expected<media::LoadedFile, std::string> {
          while (hold.load()) std::this_thread::yield();
          ++loads;
          if (path.find("missing") != std::string::npos) return std::unexpected("cannot open " + path);
          auto img = raster::Image<raster::Rgb>::from_fn(48, 32, [](std::uint64_t x, std::uint64_t y) {
            return raster::Rgb{static_cast<float>(x) / 48.0f, static_cast<float>(y) / 32.0f, 0.25f};
          });
          return media::LoadedFile{std::make_shared<const raster::Image<raster::Rgb>>(std::move(img)),
                                   media::SourceInfo{}};
        });
  }
  fs::path default_folder() const { return dir / "Lib" / "Smart Previews"; }

  // add: a photo file record (a raw of a fitted-look format when `raw`);
  // its file exists unless the name says "missing".
  void add(std::uint64_t id, const std::string& name, bool raw = false) {
    if (name.find("missing") == std::string::npos) spill(dir / "shoot" / name, "original");
    auto p = catalog::testing::photo(id, (dir / "shoot" / name).string());
    if (raw) {
      p.kind = catalog::model::MediaKind::Raw;
      p.format = "CR3";
    }
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  }
  void add_demo(std::uint64_t id) {
    auto p = catalog::testing::photo(id);
    p.source = catalog::model::DemoSource{1};
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  }
  fs::path file_of(std::uint64_t id) const {
    const auto& folder = *s.media.smart_dir();
    return smart::existing_file_path(folder, smart::sharded_file_path(folder, *s.catalog.photo(P(id))));
  }
  json::Value run(std::string_view id, std::string_view params) {
    auto r = s.execute(id, j(params));
    EXPECT_TRUE(r) << id << " " << params << ": " << r.error().message();
    return r ? *r : json::Value();
  }
  std::string error(std::string_view id, std::string_view params) {
    auto r = s.execute(id, j(params));
    EXPECT_FALSE(r) << id << " " << params;
    return r ? std::string() : r.error().message();
  }
};

// make_stale: the file rewritten as made with the previous camera look.
void make_stale(const fs::path& file) {
  std::string bytes = slurp(file);
  const auto at = bytes.find("\"look_version\":5");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 15] = '4';
  spill(file, bytes);
  ASSERT_TRUE(smart::is_stale(file.string()));
}

std::string counts(const json::Value& v) { return json::to_text(v); }

TEST(SmartPreviews, BuildRepairDiscardCounts) {
  Lib f;
  f.add(1, "a.jpg");
  f.add(2, "b.jpg");
  f.add(3, "missing.jpg");
  f.add_demo(4);
  EXPECT_EQ(counts(f.run("library.smartPreviews", "{}")),
            R"({"built":2,"failed":[[3,"cannot open )" + (f.dir / "shoot" / "missing.jpg").string() +
                R"("]],"refreshed":0,"removed":0,"repaired":0,"staleKept":0})");
  EXPECT_TRUE(smart::is_valid(f.file_of(1).string()));
  EXPECT_EQ(f.file_of(1).parent_path().parent_path(), f.default_folder());  // sharded
  // A second run writes nothing.
  const int loads = f.loads.load();
  EXPECT_EQ(counts(f.run("library.smartPreviews", R"({"ids":[1,2]})")),
            R"({"built":2,"failed":[],"refreshed":0,"removed":0,"repaired":0,"staleKept":0})");
  EXPECT_EQ(f.loads.load(), loads);
  // A file cut short is written again; `id` names the target like `ids`.
  const std::string whole = slurp(f.file_of(2));
  spill(f.file_of(2), whole.substr(0, whole.size() - 1));
  EXPECT_EQ(counts(f.run("library.smartPreviews", R"({"id":2})")),
            R"({"built":1,"failed":[],"refreshed":0,"removed":0,"repaired":1,"staleKept":0})");
  EXPECT_TRUE(smart::is_valid(f.file_of(2).string()));
  // Discarding counts only the files really removed; `id` with discard
  // discards that photo's alone.
  EXPECT_EQ(f.run("library.smartPreviews", R"({"id":2,"discard":true})").find("removed")->unsigned_integer(), 1u);
  EXPECT_TRUE(fs::exists(f.file_of(1)));
  EXPECT_EQ(f.run("library.smartPreviews", R"({"discard":true})").find("removed")->unsigned_integer(), 1u);
  EXPECT_EQ(f.run("library.smartPreviews", R"({"discard":true})").find("removed")->unsigned_integer(), 0u);
}

TEST(SmartPreviews, StaleFilesAreRefreshedOnlyFromTheOriginal) {
  Lib f;
  f.add(1, "raw.CR3", true);          // original reachable
  f.add(2, "missing.CR3", true);      // original offline
  f.add(3, "plain.jpg");              // not a fitted-look format
  ASSERT_EQ(f.run("library.smartPreviews", "{}").find("built")->unsigned_integer(), 2u);
  // The offline raw's file is made from another photo's pixels at its name.
  spill(f.file_of(2), slurp(f.file_of(1)));
  for (std::uint64_t id : {1, 2, 3}) make_stale(f.file_of(id));
  EXPECT_EQ(counts(f.run("library.smartPreviews", "{}")),
            R"({"built":3,"failed":[],"refreshed":1,"removed":0,"repaired":0,"staleKept":1})");
  EXPECT_FALSE(smart::is_stale(f.file_of(1).string()));
  EXPECT_TRUE(smart::is_stale(f.file_of(2).string()));  // kept, not rebuilt from itself
  EXPECT_TRUE(smart::is_stale(f.file_of(3).string()));  // left alone
}

TEST(SmartPreviews, RefusalsAndStatus) {
  Session none;
  EXPECT_EQ(none.execute("library.smartPreviews", j("{}")).error().message(),
            "invalid parameters for `library.smartPreviews`: smart previews need a library on disk");
  EXPECT_EQ(none.execute("library.smartPreviewsLocation", j("{}")).error().message(),
            "invalid parameters for `library.smartPreviewsLocation`: smart previews need a library on disk");

  Lib f;
  f.add(1, "a.jpg");
  f.add(2, "missing.jpg");
  f.add_demo(3);
  struct Case {
    const char* params;
    const char* result;
  } cases[] = {
      {R"({"id":3})", R"({"originalOnline":true,"smartPreview":false})"},
      {R"({"id":9})", R"({"originalOnline":true,"smartPreview":false})"},
      {R"({"id":2})", R"({"originalOnline":false,"smartPreview":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(counts(f.run("photo.smartPreview", c.params)), c.result) << c.params;
  EXPECT_EQ(f.error("photo.smartPreview", "{}"), "invalid parameters for `photo.smartPreview`: no photo");
  // A real original on disk, built.
  spill(f.dir / "real.jpg", "x");
  auto p = catalog::testing::photo(5, (f.dir / "real.jpg").string());
  catalog::testing::must(f.s.catalog, catalog::ops::AddPhoto{p});
  f.run("library.smartPreviews", R"({"ids":[5]})");
  EXPECT_EQ(counts(f.run("photo.smartPreview", R"({"id":5})")), R"({"originalOnline":true,"smartPreview":true})");
}

TEST(SmartPreviews, BackgroundBuildWithProgressRefusalAndCancel) {
  Lib f;
  for (std::uint64_t i = 1; i <= 4; ++i) f.add(i, "p" + std::to_string(i) + ".jpg");
  f.hold = true;
  auto started = f.run("library.smartPreviews", R"({"background":true})");
  EXPECT_EQ(started.find("what")->as_string(), "smart previews");
  EXPECT_TRUE(started.find("running")->as_bool());
  EXPECT_EQ(started.find("total")->unsigned_integer(), 4u);
  EXPECT_EQ(f.error("library.smartPreviews", R"({"background":true})"),
            "invalid parameters for `library.smartPreviews`: a preview build is already running");
  EXPECT_EQ(f.error("library.buildPreviews", "{}"),
            "invalid parameters for `library.buildPreviews`: a preview build is already running");
  auto tasks = f.s.activity.list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].kind, "smartPreviews");
  EXPECT_EQ(tasks[0].label, "Building smart previews");
  auto cancelled = f.run("library.cancelPreviews", "{}");
  EXPECT_TRUE(cancelled.find("cancelled")->as_bool());
  f.hold = false;
  json::Value end;
  do end = f.run("library.previewProgress", "{}");
  while (end.find("running")->as_bool());
  EXPECT_LT(end.find("done")->unsigned_integer(), 4u);
  EXPECT_TRUE(end.find("error")->is_null());
  while (!f.s.activity.list().empty()) std::this_thread::yield();

  // A synchronous run is not refused; a background run after the end
  // completes with the damaged file counted as repaired.
  f.run("library.smartPreviews", R"({"ids":[1]})");
  const std::string whole = slurp(f.file_of(1));
  spill(f.file_of(1), whole.substr(0, whole.size() - 2));
  f.run("library.smartPreviews", R"({"background":true})");
  do end = f.run("library.previewProgress", "{}");
  while (end.find("running")->as_bool());
  EXPECT_EQ(counts(end),
            R"({"cancelled":false,"done":4,"error":null,"failed":0,"repaired":1,"running":false,"total":4,"what":"smart previews"})");

  // Discarding in the background names itself so; a folder that cannot
  // be used ends the build with its error.
  f.run("library.smartPreviews", R"({"background":true,"discard":true})");
  EXPECT_EQ(f.s.preview_build->what, "discarding smart previews");
  while (!f.s.preview_build->finished.load()) std::this_thread::yield();
  EXPECT_EQ(f.s.preview_build->done.load(), 4u);
  f.s.smart_previews_dir = "/nowhere/at/all";
  f.s.media.set_smart_dir(fs::path("/nowhere/at/all"));
  f.run("library.smartPreviews", R"({"background":true})");
  while (!f.s.preview_build->finished.load()) std::this_thread::yield();
  EXPECT_EQ(f.s.preview_build->error(),
            "/nowhere/at/all is not available — reconnect the drive or choose another folder");
}

TEST(SmartPreviews, LocationChanges) {
  Lib f;
  f.add(1, "a.jpg");
  f.add(2, "b.jpg");
  const std::string def = f.default_folder().string();
  auto report = f.run("library.smartPreviewsLocation", "{}");
  EXPECT_EQ(counts(report), R"({"available":true,"bytes":0,"count":0,"custom":false,"default":")" + def +
                                R"(","path":")" + def + R"("})");
  f.run("library.smartPreviews", "{}");
  EXPECT_EQ(f.run("library.smartPreviewsLocation", "{}").find("count")->unsigned_integer(), 2u);

  const fs::path other = f.dir / "Other";
  const std::string o = other.string();
  struct Refusal {
    std::string params;
    std::string message;
  } refusals[] = {
      {R"({"path":"relative/folder"})", "path must be an absolute folder path"},
      {R"({"path":")" + o + R"("})", "2 smart preview(s) are in " + def + ": pass existing = move, leave or discard"},
      {R"({"path":")" + o + R"(","existing":"copy"})", "existing must be move, leave or discard"},
      {R"({"path":")" + (f.dir / "no" / "such").string() + R"(","existing":"move"})",
       (f.dir / "no" / "such").string() + " is not available — reconnect the drive or choose another folder"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(f.error("library.smartPreviewsLocation", r.params),
              "invalid parameters for `library.smartPreviewsLocation`: " + r.message)
        << r.params;
  // The same folder (spelled with a trailing slash) changes nothing.
  auto same = f.run("library.smartPreviewsLocation", R"({"path":"  )" + def + R"(/ "})");
  EXPECT_EQ(same.find("handled"), nullptr);

  // A failing save moves nothing and keeps the old folder.
  f.lib->fail_prefs = "disk full";
  EXPECT_FALSE(f.s.execute("library.smartPreviewsLocation", j(R"({"path":")" + o + R"(","existing":"move"})")));
  f.lib->fail_prefs.reset();
  EXPECT_EQ(*f.s.media.smart_dir(), f.default_folder());
  EXPECT_FALSE(f.s.smart_previews_dir);
  EXPECT_EQ(smart::files(f.default_folder()).size(), 2u);
  EXPECT_TRUE(fs::is_directory(other));  // check_writable made it (one level)

  // Move: the files go, the preferences name the new folder.
  const auto writes = f.lib->prefs_writes();
  auto moved = f.run("library.smartPreviewsLocation", R"({"path":")" + o + R"(","existing":"move"})");
  EXPECT_EQ(moved.find("handled")->unsigned_integer(), 2u);
  EXPECT_EQ(moved.find("custom")->as_bool(), true);
  EXPECT_EQ(moved.find("count")->unsigned_integer(), 2u);
  EXPECT_EQ(f.lib->prefs_writes(), writes + 1);
  EXPECT_EQ(f.s.smart_previews_dir, o);
  EXPECT_TRUE(smart::files(f.default_folder()).empty());
  EXPECT_TRUE(smart::is_valid(f.file_of(1).string()));

  // Back to the default with reset (which wins over a path), leaving the
  // files: nothing handled, the photos need a new build.
  auto back = f.run("library.smartPreviewsLocation", R"({"reset":true,"path":"/elsewhere","existing":"leave"})");
  EXPECT_EQ(back.find("handled")->unsigned_integer(), 0u);
  EXPECT_EQ(back.find("custom")->as_bool(), false);
  EXPECT_EQ(back.find("count")->unsigned_integer(), 0u);
  EXPECT_EQ(smart::files(other).size(), 2u);
  EXPECT_FALSE(f.s.smart_previews_dir);

  // Moving onto a folder that holds valid copies keeps them and removes
  // the old files; discard removes them.
  f.run("library.smartPreviews", "{}");
  auto onto = f.run("library.smartPreviewsLocation", R"({"path":")" + o + R"(","existing":"move"})");
  EXPECT_EQ(onto.find("handled")->unsigned_integer(), 2u);
  EXPECT_TRUE(onto.find("failed")->as_array().empty());
  EXPECT_TRUE(smart::files(f.default_folder()).empty());
  // The default folder given as a path clears the custom setting.
  auto discarded = f.run("library.smartPreviewsLocation", R"({"path":")" + def + R"(","existing":"discard"})");
  EXPECT_EQ(discarded.find("handled")->unsigned_integer(), 2u);
  EXPECT_FALSE(f.s.smart_previews_dir);
  EXPECT_TRUE(smart::files(other).empty());
}

TEST(SmartPreviews, LookRefreshOncePerLookVersion) {
  Lib f;
  f.add(1, "raw.CR3", true);
  f.add(2, "plain.jpg");
  // No folder yet: no refresh.
  EXPECT_FALSE(previews::refresh_stale_smart_previews(f.s));
  f.run("library.smartPreviews", "{}");
  make_stale(f.file_of(1));
  make_stale(f.file_of(2));
  auto t = previews::refresh_stale_smart_previews(f.s);
  ASSERT_TRUE(t);
  t->join();
  EXPECT_FALSE(smart::is_stale(f.file_of(1).string()));
  EXPECT_TRUE(smart::is_stale(f.file_of(2).string()));
  EXPECT_TRUE(smart::look_checked(f.default_folder()));
  EXPECT_FALSE(previews::refresh_stale_smart_previews(f.s));

  // A folder that cannot be written is tried again at every opening.
  fs::remove(f.default_folder() / "look-version");
  make_stale(f.file_of(1));
  fs::create_directory(f.default_folder() / (".ombrevalis-write-test-" + std::to_string(::getpid())));
  for (int round = 0; round < 2; ++round) {
    auto again = previews::refresh_stale_smart_previews(f.s);
    ASSERT_TRUE(again) << round;
    again->join();
    EXPECT_FALSE(smart::look_checked(f.default_folder()));
    EXPECT_TRUE(smart::is_stale(f.file_of(1).string()));
  }
}

TEST(SmartPreviews, OpeningALibraryStartsTheRefresh) {
  base::testing::TempDir dir{"ov-smart-open"};
  {
    Session s;
    ASSERT_TRUE(s.open_library(dir / "Lib", false));
    EXPECT_EQ(*s.media.smart_dir(), dir / "Lib" / "Smart Previews");
    ASSERT_TRUE(s.close_library());
  }
  fs::create_directory(dir / "Lib" / "Smart Previews");
  {
    // A session that reads no photo files leaves the refresh to one that can.
    Session blind;
    ASSERT_TRUE(blind.open_library(dir / "Lib", false));
    EXPECT_FALSE(previews::refresh_stale_smart_previews(blind));
    ASSERT_TRUE(blind.close_library());
  }
  EXPECT_FALSE(smart::look_checked(dir / "Lib" / "Smart Previews"));
  Session s;
  s.media.file_loader = std::make_shared<const media::FileLoader>(
      [](const std::string& path, std::uint64_t) -> std::expected<media::LoadedFile, std::string> {
        return std::unexpected("cannot open " + path);
      });
  ASSERT_TRUE(s.open_library(dir / "Lib", false));
  // The refresh runs on its own thread; with nothing stale it only marks
  // the folder.
  while (!smart::look_checked(dir / "Lib" / "Smart Previews")) std::this_thread::yield();
  EXPECT_FALSE(previews::refresh_stale_smart_previews(s));
}

}  // namespace previews_smart_test
}  // namespace engine
