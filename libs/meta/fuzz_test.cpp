// The metadata fuzz targets as a randomised mutation test (label "slow"):
// mutated packets, GPX files, EXIF blocks, containers, IIM blocks and CR3
// boxes must never crash a reader or break the targets' own checks (what
// the XMP reader accepts survives the writer and the merge; what the EXIF
// reader gives is in range and writes a readable block). libFuzzer runs of
// the same targets: scripts/fuzz.sh xmp exif.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/testing.hpp"
#include "meta/fuzz/target.hpp"
#include "meta/testing.hpp"

namespace {

using namespace meta::testing;

int rounds() {
  const char* budget = std::getenv("OMBREVALIS_SLOW_BUDGET");
  if (budget && std::string(budget) == "long") return 200000;
  return 20000;
}

// mutate changes a few bytes, inserts or deletes a run, or cuts the input.
Buf mutate(const Buf& seed, std::mt19937_64& rng) {
  Buf b = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t n = b.size();
    switch (rng() % 6) {
      case 0:
        if (n) b[rng() % n] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        if (n) b[rng() % n] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2: {
        const std::size_t at = n ? rng() % (n + 1) : 0;
        const std::size_t len = 1 + rng() % 16;
        Buf ins(len);
        // Every byte of the literal, its final NUL included.
        static constexpr char kBytes[] = "<>&;/=\"'\0\xFF:rdf";
        for (auto& c : ins) c = static_cast<std::uint8_t>(kBytes[rng() % sizeof kBytes]);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
        break;
      }
      case 3:
        if (n > 1) {
          const std::size_t at = rng() % n;
          const std::size_t len = std::min<std::size_t>(1 + rng() % 32, n - at);
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
        break;
      case 4:
        if (n) b.resize(rng() % n);
        break;
      default:
        if (n >= 4) {  // a lying 16- or 32-bit number
          const std::size_t at = rng() % (n - 3);
          for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(k == 0 ? 0xFF : rng());
        }
        break;
    }
  }
  return b;
}

std::vector<Buf> corpus_seeds(const std::vector<std::string>& subs, std::size_t max_size) {
  std::vector<Buf> out;
  for (const auto& sub : subs) {
    const auto dir = base::testing::corpus_dir() / sub;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.file_size() <= max_size) out.push_back(read_file(e.path()));
      if (out.size() >= 40) return out;
    }
  }
  return out;
}

std::vector<Buf> with_corpus(const std::vector<meta::fuzz::Seed>& own, const std::vector<std::string>& subs) {
  std::vector<Buf> out;
  for (const auto& s : own) out.push_back(s.second);
  for (Buf& b : corpus_seeds(subs, 64 * 1024)) out.push_back(std::move(b));
  return out;
}

TEST(MetaFuzz, XmpTarget) {
  std::mt19937_64 rng(20240315);
  const auto seeds = with_corpus(meta::fuzz::xmp_seeds(), {"xmp", "gpx"});
  for (const Buf& s : seeds) meta::fuzz::run_xmp(s.data(), s.size());
  for (int k = 0; k < rounds(); ++k) {
    const Buf b = mutate(seeds[static_cast<std::size_t>(k) % seeds.size()], rng);
    meta::fuzz::run_xmp(b.data(), b.size());
  }
}

TEST(MetaFuzz, ExifTarget) {
  std::mt19937_64 rng(1710513005);
  const auto seeds = with_corpus(meta::fuzz::exif_seeds(), {"jpeg", "png", "webp", "tiff"});
  for (const Buf& s : seeds) meta::fuzz::run_exif(s.data(), s.size());
  for (int k = 0; k < rounds(); ++k) {
    const Buf b = mutate(seeds[static_cast<std::size_t>(k) % seeds.size()], rng);
    meta::fuzz::run_exif(b.data(), b.size());
  }
}

}  // namespace
