#include "base/huge_pages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.hpp"

namespace {

// The KiB of huge pages in the mapping that holds `p`, as the kernel reports
// them (its AnonHugePages in /proc/self/smaps).
std::uint64_t huge_kib_of(void* p) {
  const auto kib = base::testing::smaps_field(p, "AnonHugePages");
  return kib ? std::stoull(*kib) : 0;
}

TEST(HugePages, AskedForOnlyAsDecidedAndOnlyForLargeSpans) {
  constexpr std::size_t kBytes = 16 * base::huge_pages::kHuge;
  struct Case {
    bool pay;
    std::size_t span;  // the bytes advised, from the mapping's first huge page
    bool huge;         // huge pages expected (where the system gives them)
  };
  const Case cases[] = {
      {false, kBytes, false},
      {true, kBytes, true},
      {true, 2 * base::huge_pages::kHuge, false},  // below the default 8 MiB
  };
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  const bool madvise_mode = std::getline(mode, line) && line.find("[madvise]") != std::string::npos;
  for (const Case& c : cases) {
    const auto before = base::huge_pages::force(c.pay);
    EXPECT_EQ(base::huge_pages::pay(), c.pay);
    void* at = ::mmap(nullptr, kBytes + base::huge_pages::kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    ASSERT_NE(at, MAP_FAILED);
    auto* p = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(at) + base::huge_pages::kHuge - 1) &
                                      ~(base::huge_pages::kHuge - 1));
    base::huge_pages::advise(p, c.span);
    for (std::size_t i = 0; i < kBytes; i += 4096) p[i] = 1;
    // Where the system gives huge pages on request, the advised span gets
    // some (the kernel may still refuse them for want of memory, so only
    // their absence is certain).
    if (!c.huge || !madvise_mode) {
      EXPECT_EQ(huge_kib_of(p), 0u) << "pay " << c.pay << ", span " << c.span;
    }
    ::munmap(at, kBytes + base::huge_pages::kHuge);
    EXPECT_EQ(base::huge_pages::force(before), std::optional<bool>(c.pay));
  }
}

// The decision over an injected trial and free memory: the trial runs once,
// at the first question, at two huge pages; a span is asked for in huge pages
// only when the trial found them faster and the free 2 MiB blocks, read at
// each question, are at least twice the pages the span needs.
TEST(HugePages, DecidedByTheTrialAndTheFreeBlocksAtEachSpan) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Ask {
    std::size_t bytes;
    std::optional<std::size_t> free;  // the free blocks at this question
    bool pay;
  };
  struct Case {
    const char* name;
    std::optional<double> huge, small;  // the trial's seconds
    std::vector<Ask> asks;
  };
  const Case cases[] = {
      {"huge faster, free blocks not known",
       0.0003,
       0.003,
       {{8 * kMiB, std::nullopt, true}, {256 * kMiB, std::nullopt, true}}},
      {"huge faster: the 4 MiB trial says yes, the 256 MiB fill finds too few free blocks",
       0.00033,
       0.0026,
       {{8 * kMiB, 40, true}, {256 * kMiB, 40, false}, {256 * kMiB, 300, true}, {600 * kMiB, 300, false}}},
      {"exactly half the free blocks",
       0.001,
       0.002,
       {{256 * kMiB, 256, true}, {256 * kMiB, 255, false}, {256 * kMiB + 1, 258, true}, {256 * kMiB + 1, 257, false}}},
      {"huge slower: never, whatever is free", 0.004, 0.003, {{8 * kMiB, 10000, false}, {256 * kMiB, std::nullopt, false}}},
      {"as fast: never", 0.003, 0.003, {{8 * kMiB, 10000, false}}},
      {"the huge trial could not map its memory", std::nullopt, 0.003, {{8 * kMiB, 10000, false}}},
      {"the small trial could not map its memory", 0.001, std::nullopt, {{8 * kMiB, 10000, false}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::size_t, bool>> trials;
    std::optional<std::size_t> free;
    base::huge_pages::Decision decision(
        [&](std::size_t bytes, bool huge) {
          trials.emplace_back(bytes, huge);
          return huge ? c.huge : c.small;
        },
        [&] { return free; });
    for (const Ask& a : c.asks) {
      free = a.free;
      EXPECT_EQ(decision.pay(a.bytes), a.pay) << c.name << ": " << a.bytes << " bytes, free " << a.free.value_or(0);
    }
    const std::vector<std::pair<std::size_t, bool>> once{{base::huge_pages::kTrial, true},
                                                         {base::huge_pages::kTrial, false}};
    EXPECT_EQ(trials, once) << c.name;
  }
}

TEST(HugePages, FreeBlocksAreReadFromTheSystem) {
  // Every system this runs on lists its zones; the count is a number of
  // 2 MiB blocks, below the memory there is.
  const auto free = base::huge_pages::free_blocks();
  ASSERT_TRUE(free.has_value());
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  meminfo >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_LE(*free * 2048, kib);
}

}  // namespace
