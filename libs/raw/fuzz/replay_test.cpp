// The fuzz targets as a deterministic mutation test: every seed, then a
// fixed number of mutations of each (bit flips, boundary values written over
// offsets and counts, truncations, duplicated and zeroed blocks). A crash,
// a hang or an abort of a target's own checks fails the suite. The number
// of mutations follows OMBREVALIS_SLOW_BUDGET ("short" in CI, "long" on
// demand); libFuzzer runs of the same targets are in scripts/fuzz.sh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "raw/fuzz/seeds.hpp"
#include "raw/probe.hpp"
#include "raw/fuzz/target.hpp"
#include "raw/probe.hpp"
#include "raw/vendor/fuzz/target.hpp"
#include "tiff/fuzz/target.hpp"

namespace {

// Xorshift generator with 64 bits of state, so the same start gives the same sequence on each run.
// The state must not start at zero, which the shifts map to itself; a nonzero state stays nonzero.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Gives 0 to n - 1. The test for zero keeps the modulo from dividing by zero.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

// Applies one to three edits in place, each on the result of the one before. The length may grow,
// shrink or reach zero.
void mutate(std::vector<std::uint8_t>& b, Rng& rng) {
  static const std::uint32_t values[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
                                         0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  const int steps = 1 + static_cast<int>(rng.below(3));
  for (int i = 0; i < steps; ++i) {
    // An empty buffer comes from an empty seed or from a truncation at 0 one step earlier. No
    // index would be valid below, so this step adds one byte instead.
    if (b.empty()) {
      b.push_back(static_cast<std::uint8_t>(rng.next()));
      continue;
    }
    // From here b[at] exists and b.size() - at is at least 1, which the cases rely on.
    std::size_t at = rng.below(b.size());
    switch (rng.below(7)) {
      case 0:
        b[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 1:
        // The cast keeps just the low byte, so 0x100 and 0x8000 both write 0, while 0x7FFF writes
        // 0xFF.
        b[at] = static_cast<std::uint8_t>(values[rng.below(std::size(values))]);
        break;
      case 2: {  // a boundary value or a size-related one over 2 or 4 bytes
        // About one time in three the value lies next to the buffer's own length: for 100 bytes it
        // is 99, 100 or 101.
        std::uint32_t v = rng.below(3) == 0 ? static_cast<std::uint32_t>(b.size() + rng.below(3) - 1)
                                            : values[rng.below(std::size(values))];
        std::size_t n = rng.below(2) ? 2 : 4;
        // The second condition clips a write at the end: with at on the last byte, one byte
        // changes whatever n is.
        for (std::size_t k = 0; k < n && at + k < b.size(); ++k)
          b[at + k] = static_cast<std::uint8_t>(rng.below(2) ? v >> (8 * k) : v >> (8 * (n - 1 - k)));
        break;
      }
      case 3:
        b.resize(at);
        break;
      case 4: {
        std::size_t len = std::min<std::size_t>(rng.below(64) + 1, b.size() - at);
        // The block is copied out first because the insert may reallocate b and would invalidate
        // iterators into it.
        std::vector<std::uint8_t> block(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
        b.insert(b.begin() + static_cast<long>(rng.below(b.size())), block.begin(), block.end());
        break;
      }
      case 5: {
        std::size_t len = std::min<std::size_t>(rng.below(32) + 1, b.size() - at);
        std::memset(b.data() + at, rng.below(2) ? 0 : 0xFF, len);
        break;
      }
      default:
        b[at] = static_cast<std::uint8_t>(rng.next());
    }
  }
}

std::size_t mutations_per_seed() {
  const char* budget = std::getenv("OMBREVALIS_SLOW_BUDGET");
  // Just the exact word "long" selects 50000; an unset variable or another value gives 1500.
  return budget && std::strcmp(budget, "long") == 0 ? 50000 : 1500;
}

template <class Target>
void replay(Target target, std::uint64_t seed_of_rng,
            std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds = raw::fuzz::seeds(),
            bool with_corpus = true) {
  auto dir = base::testing::corpus_dir() / "tiff";
  // directory_iterator throws on a missing directory, so without a corpus the run goes on with the
  // seeds alone.
  if (with_corpus && std::filesystem::exists(dir))
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
      // Every file kept here is run n + 1 times, 1501 on the default budget, so large ones would
      // dominate the run time.
      if (std::filesystem::file_size(f.path()) > 64 * 1024) continue;
      std::ifstream in(f.path(), std::ios::binary);
      seeds.emplace_back(f.path().filename().string(),
                         std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    }
  const std::size_t n = mutations_per_seed();
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    target(bytes.data(), bytes.size());
    // Mixing in the name gives each seed its own stream, so adding or reordering other seeds
    // leaves its mutations as they were.
    Rng rng{seed_of_rng ^ std::hash<std::string>{}(name)};
    for (std::size_t i = 0; i < n; ++i) {
      // Starts from the unchanged seed each time, so edits do not pile up from one mutation to the
      // next.
      std::vector<std::uint8_t> m = bytes;
      mutate(m, rng);
      target(m.data(), m.size());
    }
  }
}

TEST(FuzzReplay, TiffReader) { replay(tiff::fuzz::run_one, 0x9E3779B97F4A7C15ull); }

TEST(FuzzReplay, RawFrontEnd) {
  // The JPEG XL decoder reports every broken stream on stderr; keep the log
  // readable while thousands of them go by.
  std::fflush(stderr);
  // Keeps a second descriptor on the real stderr, since dup2 below makes descriptor 2 point at
  // /dev/null.
  int saved = ::dup(2);
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, 2);
  replay(raw::fuzz::run_one, 0xD1B54A32D192ED03ull);
  // Flushed while 2 still points at /dev/null; after the restore, leftover buffered text would
  // reach the real log.
  std::fflush(stderr);
  if (saved >= 0) ::dup2(saved, 2);
  if (null >= 0) ::close(null);
  if (saved >= 0) ::close(saved);
}

TEST(FuzzReplay, CameraDecoders) {
  using namespace raw::vendor::fuzz;
  // The false leaves the TIFF corpus out, so each decoder starts from its own maker's seeds.
  replay(run_arw, 0x243F6A8885A308D3ull, seeds("arw"), false);
  replay(run_orf, 0x13198A2E03707344ull, seeds("orf"), false);
  replay(run_raf, 0xA4093822299F31D0ull, seeds("raf"), false);
  replay(run_rw2, 0x082EFA98EC4E6C89ull, seeds("rw2"), false);
  replay(run_cr2, 0x452821E638D01377ull, seeds("cr2"), false);
  replay(run_cr3, 0xBE5466CF34E90C6Cull, seeds("cr3"), false);
  replay(run_nef, 0xC0AC29B7C97C50DDull, seeds("nef"), false);
  replay(run_pef, 0x3F84D5B5B5470917ull, seeds("pef"), false);
  replay(run_srw, 0x9216D5D98979FB1Bull, seeds("srw"), false);
  replay(run_kodak, 0xD1310BA698DFB5ACull, seeds("kodak"), false);
}

TEST(FuzzReplay, SeedsDecode) {
  // The seeds themselves are good files of their kinds.
  for (const auto& [name, bytes] : raw::fuzz::seeds()) {
    EXPECT_FALSE(bytes.empty()) << name;
    EXPECT_LE(bytes.size(), 16384u) << name;
    // The prefix matches both "dng-deflate" and "dng-deflate16"; the other seeds of this list are
    // checked for size only.
    if (name.starts_with("dng-deflate")) {
      auto img = raw::decode(bytes);
      EXPECT_TRUE(img) << name << ": " << img.error().message();
    }
  }
  const std::pair<const char*, raw::RawFormat> makers[] = {
      {"arw", raw::RawFormat::Arw}, {"orf", raw::RawFormat::Orf}, {"raf", raw::RawFormat::Raf},
      {"rw2", raw::RawFormat::Rw2}, {"cr2", raw::RawFormat::Cr2}, {"cr3", raw::RawFormat::Cr3},
      {"nef", raw::RawFormat::Nef}, {"pef", raw::RawFormat::Pef}, {"srw", raw::RawFormat::Srw},
      {"kodak", raw::RawFormat::KodakDcs}};
  for (const auto& [maker, format] : makers)
    for (const auto& [name, bytes] : raw::vendor::fuzz::seeds(maker)) {
      EXPECT_FALSE(bytes.empty()) << maker << " " << name;
      EXPECT_LE(bytes.size(), 16384u) << maker << " " << name;
      // Bare coded blocks feed the block decoders on their own.
      if (name.ends_with("-block") || name.ends_with("-strip")) continue;
      EXPECT_EQ(raw::probe(bytes), format) << maker << " " << name;
      auto img = raw::decode(bytes);
      EXPECT_TRUE(img) << maker << " " << name << ": " << img.error().message();
    }
}

}  // namespace
