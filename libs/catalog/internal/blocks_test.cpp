// Record blocks: allocations are aligned and apart, outlive the Blocks that
// made them, may be freed on any thread, and a block goes back to the
// system once nothing in it is left.
#include "catalog/internal/blocks.hpp"

#include "base/huge_pages.hpp"
#include "base/testing.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace catalog::internal {
namespace {

// mapped: whether the page holding `p` is still mapped.
bool mapped(const void* p) {
  const auto page = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{4095};
  return ::msync(reinterpret_cast<void*>(page), 4096, MS_ASYNC) == 0 || errno != ENOMEM;
}

struct alignas(32) Record {
  std::uint64_t value[40];
};

// asks_huge: whether the mapping holding `p` was asked for huge pages (its
// "hg" flag in /proc/self/smaps).
bool asks_huge(const void* p) {
  const auto flags = base::testing::smaps_field(p, "VmFlags");
  return flags && (*flags + " ").find(" hg ") != std::string::npos;
}

// The records of an opening are never asked for in huge pages, even where
// this process measured that they pay (a few pages' trial does not tell the
// hosts where a whole snapshot's records in huge pages open slower), unless
// a benchmark asks.
TEST(Blocks, RecordsAreNeverAskedForInHugePages) {
  const auto before = base::huge_pages::force(true);
  {
    Blocks blocks;
    const BlockAllocator<Record> allocator(blocks);
    std::vector<std::shared_ptr<Record>> records;
    for (int k = 0; k < 20000; ++k) records.push_back(std::allocate_shared<Record>(allocator));
    for (const auto& r : {records.front(), records.back()}) EXPECT_FALSE(asks_huge(r.get()));
  }
  EXPECT_FALSE(Blocks::ask_huge_pages(true));
  {
    Blocks blocks;
    const auto r = std::allocate_shared<Record>(BlockAllocator<Record>(blocks));
    EXPECT_TRUE(asks_huge(r.get()));
  }
  EXPECT_TRUE(Blocks::ask_huge_pages(false));
  base::huge_pages::force(before);
}

TEST(Blocks, RecordsOutliveTheirBlocksAndBlocksGoWhenEmpty) {
  std::vector<std::shared_ptr<Record>> records;
  {
    Blocks blocks;
    const BlockAllocator<Record> allocator(blocks);
    // Enough records to fill several blocks.
    for (std::uint64_t k = 0; k < 20000; ++k) {
      auto r = std::allocate_shared<Record>(allocator);
      std::memset(r->value, static_cast<int>(k & 0xff), sizeof r->value);
      records.push_back(std::move(r));
    }
  }
  std::set<std::uintptr_t> blocks;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const auto at = reinterpret_cast<std::uintptr_t>(records[k].get());
    EXPECT_EQ(at % alignof(Record), 0u);
    EXPECT_EQ(records[k]->value[39], (k & 0xff) * 0x0101010101010101ull) << k;
    blocks.insert(at & ~(Blocks::kBlock - 1));
  }
  EXPECT_GT(blocks.size(), 2u);
  // Freed on other threads, half each; the blocks go with the last record.
  const void* first = records.front().get();
  const void* last = records.back().get();
  std::vector<std::shared_ptr<Record>> odd, even;
  for (std::size_t k = 0; k < records.size(); ++k) (k % 2 ? odd : even).push_back(std::move(records[k]));
  records.clear();
  std::thread a([&] { odd.clear(); });
  std::thread b([&] { even.resize(1); });
  a.join();
  b.join();
  EXPECT_TRUE(mapped(first));  // the one record left holds its block
  EXPECT_FALSE(mapped(last));
  even.clear();
  EXPECT_FALSE(mapped(first));
}

TEST(Blocks, BlocksMappedAheadGoWithTheBlocks) {
  const void* at = nullptr;
  std::shared_ptr<Record> kept;
  {
    Blocks blocks;
    kept = std::allocate_shared<Record>(BlockAllocator<Record>(blocks));
    at = kept.get();
  }
  const auto block = reinterpret_cast<std::uintptr_t>(at) & ~(Blocks::kBlock - 1);
  EXPECT_TRUE(mapped(at));
  for (std::size_t k = 1; k < Blocks::kRun; ++k)
    EXPECT_FALSE(mapped(reinterpret_cast<const void*>(block + k * Blocks::kBlock))) << k;
  kept.reset();
  EXPECT_FALSE(mapped(at));
}

TEST(Blocks, ABlockBeingFilledStaysWhileItsRecordsGo) {
  Blocks blocks;
  const BlockAllocator<Record> allocator(blocks);
  auto one = std::allocate_shared<Record>(allocator);
  const void* at = one.get();
  one.reset();
  EXPECT_TRUE(mapped(at));
  auto two = std::allocate_shared<Record>(allocator);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(two.get()) & ~(Blocks::kBlock - 1),
            reinterpret_cast<std::uintptr_t>(at) & ~(Blocks::kBlock - 1));
}

}  // namespace
}  // namespace catalog::internal
