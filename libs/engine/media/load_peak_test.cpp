// What loading a photo file really holds on the heap (this program counts
// every allocation: base_heap_meter): the file read whole and its decode,
// against the memory budget, also when several loads run at once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "base/heap_meter.hpp"
#include "base/ledger.hpp"
#include "base/testing.hpp"
#include "codecs/testing.hpp"
#include "engine/media/files.hpp"

namespace {

namespace files = engine::files;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// noisy_interlaced_png: an Adam7-interlaced 8-bit RGB PNG of random samples
// (it does not compress: the file is about as large as its samples, and is
// decoded whole at every size).
std::vector<std::uint8_t> noisy_interlaced_png(std::uint32_t side) {
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  constexpr std::array<Pass, 7> kPasses{{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}};
  std::mt19937 random(7);
  std::vector<std::vector<std::uint8_t>> rows;
  for (const Pass& p : kPasses) {
    const std::uint32_t w = side > p.x0 ? (side - p.x0 + p.dx - 1) / p.dx : 0;
    const std::uint32_t h = side > p.y0 ? (side - p.y0 + p.dy - 1) / p.dy : 0;
    if (w == 0) continue;
    for (std::uint32_t y = 0; y < h; ++y) {
      std::vector<std::uint8_t> row(std::size_t{w} * 3);
      for (auto& v : row) v = static_cast<std::uint8_t>(random());
      rows.push_back(std::move(row));
    }
  }
  return codecs::testing::concat({codecs::testing::png_signature(), codecs::testing::png_ihdr(side, side, 8, 2, 1),
                                  codecs::testing::png_idat(rows), codecs::testing::png_chunk("IEND", {})});
}

struct BudgetScope {
  explicit BudgetScope(std::uint64_t bytes) { base::ledger::set_budget(bytes); }
  ~BudgetScope() { base::ledger::set_budget(0); }
};

// The file's bytes are reserved beside its decode: loads of one large photo
// at once (the window's render jobs and the preview build) wait for room
// instead of each holding its copy of the file beside the others' decodes;
// a load alone whose file and decode pass the budget together still goes on,
// and a file larger than the budget is refused.
TEST(LoadPeaks, FilesReadWholeShareTheBudgetWithTheirDecodes) {
  ASSERT_TRUE(base::heap_meter::counts_malloc());
  base::testing::TempDir dir;
  const std::string path = (dir.path() / "noise.png").string();
  const auto png = noisy_interlaced_png(2000);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  const auto loader = files::fs_file_loader();

  // One load alone: what it holds and what it reserves.
  base::ledger::reset_peak();
  base::heap_meter::reset_peak();
  std::uint64_t before = base::heap_meter::now();
  {
    auto l = (*loader)(path, 512);
    ASSERT_TRUE(l) << l.error();
  }
  const std::uint64_t alone = base::heap_meter::peak() - before;
  const std::uint64_t reserved = base::ledger::ledger().peak;
  ASSERT_EQ(base::ledger::ledger().reserved, 0u);
  EXPECT_GE(reserved, png.size() + std::uint64_t{2000} * 2000 * 3);
  EXPECT_LE(alone, reserved + 4 * kMiB);

  // Four at once in a budget that holds one of them and a half.
  {
    const std::uint64_t budget = reserved + reserved / 2;
    const BudgetScope scope(budget);
    base::heap_meter::reset_peak();
    before = base::heap_meter::now();
    std::atomic<int> loaded{0};
    std::array<std::string, 4> errors;
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
      threads.emplace_back([&, k] {
        auto l = (*loader)(path, 512);
        if (l && l->image->width == 512) ++loaded;
        else errors[k] = l ? "a picture of another size" : l.error();
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(loaded.load(), 4) << errors[0] << errors[1] << errors[2] << errors[3];
    EXPECT_LE(base::heap_meter::peak() - before, budget + 4 * kMiB) << "alone " << alone << " reserved " << reserved << " ledger peak " << base::ledger::ledger().peak << " waits " << base::ledger::ledger().waits;
    EXPECT_EQ(base::ledger::ledger().reserved, 0u);
  }
  // Alone, a file and its decode larger than the budget together, each
  // within it: the decode does not wait for the file's bytes.
  {
    const BudgetScope scope(reserved - 1);
    EXPECT_TRUE((*loader)(path, 512));
  }
  // A file larger than the whole budget is refused unread.
  {
    const BudgetScope scope(png.size() - 1);
    auto refused = (*loader)(path, 512);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), path + ": image too large");
  }
}

}  // namespace
