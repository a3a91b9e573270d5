#include "base/huge_pages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The KiB of huge pages in the mapping that holds `p`, as the kernel reports
// them (its AnonHugePages in /proc/self/smaps).
std::uint64_t huge_kib_of(void* p) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2 && line.find(' ') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      inside = from <= at && at < to;
      continue;
    }
    if (inside && line.rfind("AnonHugePages:", 0) == 0) return std::stoull(line.substr(14));
  }
  return 0;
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

}  // namespace
