// Helpers of the tests that look at files' permission bits.
//
//   const base::testing::ScopedUmask mask(022);
//   EXPECT_EQ(base::testing::mode_bits(path), 0600u);
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace base::testing {

// ScopedUmask: the process's umask for a test, the earlier one back after it.
struct ScopedUmask {
  mode_t before;
  explicit ScopedUmask(mode_t mask) : before(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(before); }
};

// mode_bits: the permission bits of the file at `p` (links followed), 0
// when it cannot be read.
inline mode_t mode_bits(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace base::testing
