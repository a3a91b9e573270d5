// A Lightroom catalog of 200,000 images, 1,000 of their files there,
// imported into a library folder: the import's peak stays within a few
// hundred MB of what the library itself comes to hold (it was 3.2 GB, every
// row's records held at once), and what stays afterwards is the library's.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "engine/importing/testing.hpp"
#include "engine/lightroom/apply.hpp"
#include "engine/lightroom/testing.hpp"
#include "engine/session/memory.hpp"
#include "engine/session/testing.hpp"

namespace lightroom_peak_test {
namespace {

namespace fs = std::filesystem;

// status_mib: a line of /proc (VmRSS, VmHWM, MemAvailable), in MiB.
long status_mib(const char* file, std::string_view field) {
  const std::string text = base::testing::read_file(file);
  const std::size_t at = text.find(std::string(field) + ":");
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + field.size() + 1) / 1024;
}

TEST(LightroomPeak, TwoHundredThousandImagesFiledInBatches) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under the sanitizers the peak is their allocator's";
#endif
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  constexpr int kImages = 200000;
  if (status_mib("/proc/meminfo", "MemAvailable") < 3072) {
    GTEST_SKIP() << "needs 3 GB of free memory: " << status_mib("/proc/meminfo", "MemAvailable") << " MiB free";
  }
  base::testing::TempDir dir("ov-lr-peak");
  const fs::path cat = dir / "Sparse.lrcat", photos = dir / "photos";
  base::testing::write_file(dir / "make.py", engine::lightroom_catalog::testing::sparse_catalog());
  base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' '" + photos.string() + "/' " +
                     std::to_string(kImages));
  for (int i = 1; i <= 1000; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "%04d/IMG_%06d.JPG", 1 + i % 200, i);
    fs::create_directories((photos / name).parent_path());
    base::testing::write_file(photos / name, engine::testing::photo_text("2024-05-31T10:00:00", std::to_string(i)));
  }
  // As the program does: what is let go of goes back to the system.
  engine::memory::set_release_hook([] { (void)malloc_trim(0); });
  engine::Session s;
  s.prober = engine::testing::FakeProber().hook();
  ASSERT_TRUE(s.open_library((dir / "Lib").string(), false));
  base::testing::write_file("/proc/self/clear_refs", "5");
  const long base = status_mib("/proc/self/status", "VmRSS");
  auto r = s.execute("library.importLightroom", engine::testing::j(R"({"path":")" + cat.string() + "\"}"));
  ASSERT_TRUE(r) << r.error().message();
  const long peak = status_mib("/proc/self/status", "VmHWM") - base;
  engine::lightroom_catalog::wait_for_releases();
  const long after = status_mib("/proc/self/status", "VmRSS") - base;
  std::printf("200,000 images: the peak %ld MiB above the start, %ld MiB held after\n", peak, after);
  EXPECT_EQ(s.catalog.photos().size(), static_cast<std::size_t>(kImages));
  EXPECT_EQ(json::to_text(*r->find("added")), "200000");
  EXPECT_EQ(r->find("missing")->as_array().size(), static_cast<std::size_t>(kImages - 1000));
  EXPECT_EQ(s.undo.back().label, "Import Lightroom Catalog");
  // The archive of so many rows passes its bound: the summary says what
  // is not kept.
  std::vector<std::string> warnings;
  for (const auto& w : r->find("warnings")->as_array()) warnings.push_back(w.as_string());
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "Lightroom source archive exceeded 32 MiB; archive skipped: the develop history, snapshots "
                          "and smart collection rules the import does not bring in stay only in the catalog"});
  // Measured at about +550 MiB and +430 MiB held (the library's records).
  EXPECT_LT(peak, 900);
  EXPECT_LT(after, 700);
}

}  // namespace
}  // namespace lightroom_peak_test
