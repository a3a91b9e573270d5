// The codec fuzz targets as a deterministic mutation test: each target's
// seeds and a few small corpus files, then a fixed number of mutations of
// each (bit flips, boundary values over offsets and counts, truncations,
// duplicated and zeroed blocks). A crash, a hang or a failed consistency
// check of a decoded picture fails the suite. The number of mutations
// follows OMBREVALIS_SLOW_BUDGET ("short" in CI, "long" on demand).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/testing.hpp"
#include "codecs/codecs.hpp"
#include "codecs/fuzz/seeds.hpp"
#include "codecs/fuzz/target.hpp"
#include "codecs/testing.hpp"

namespace {

using codecs::fuzz::Kind;

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

void mutate(std::vector<std::uint8_t>& b, Rng& rng) {
  static const std::uint32_t values[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
                                         0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  const int steps = 1 + static_cast<int>(rng.below(3));
  for (int i = 0; i < steps; ++i) {
    if (b.empty()) {
      b.push_back(static_cast<std::uint8_t>(rng.next()));
      continue;
    }
    const std::size_t at = rng.below(b.size());
    switch (rng.below(7)) {
      case 0:
        b[at] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 1:
        b[at] = static_cast<std::uint8_t>(values[rng.below(std::size(values))]);
        break;
      case 2: {
        const std::uint32_t v = rng.below(3) == 0 ? static_cast<std::uint32_t>(b.size() + rng.below(3) - 1)
                                                  : values[rng.below(std::size(values))];
        const std::size_t n = rng.below(2) ? 2 : 4;
        for (std::size_t k = 0; k < n && at + k < b.size(); ++k)
          b[at + k] = static_cast<std::uint8_t>(rng.below(2) ? v >> (8 * k) : v >> (8 * (n - 1 - k)));
        break;
      }
      case 3:
        b.resize(at);
        break;
      case 4: {
        const std::size_t len = std::min<std::size_t>(rng.below(64) + 1, b.size() - at);
        std::vector<std::uint8_t> block(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
        b.insert(b.begin() + static_cast<long>(rng.below(b.size())), block.begin(), block.end());
        break;
      }
      case 5: {
        const std::size_t len = std::min<std::size_t>(rng.below(32) + 1, b.size() - at);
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
  return budget && std::strcmp(budget, "long") == 0 ? 20000 : 300;
}

// replay runs the kind's seeds and up to `files` small corpus files, each
// with mutations_per_seed() / `thin` mutations.
void replay(Kind kind, const char* folder, std::uint64_t rng_seed, std::size_t files = 8, std::size_t thin = 1) {
  auto seeds = codecs::fuzz::seeds(kind);
  // The target's committed inputs.
  if (kind == Kind::Canvas)
    for (const auto& f : std::filesystem::directory_iterator(base::testing::source_dir() / "testdata/fuzz/canvas"))
      seeds.emplace_back(f.path().filename().string(), codecs::testing::read(f.path()));
  std::size_t taken = 0;
  if (folder != nullptr)
    for (const auto& f : codecs::testing::corpus_files(folder)) {
      if (std::filesystem::file_size(f) > 32 * 1024 || taken == files) continue;
      seeds.emplace_back(f.filename().string(), codecs::testing::read(f));
      ++taken;
    }
  // The decoders' own libraries may report broken streams on stderr; keep
  // the log readable while thousands go by.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, 2);
  const std::size_t n = mutations_per_seed() / thin;
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    codecs::fuzz::run_one(kind, bytes.data(), bytes.size());
    Rng rng{rng_seed ^ std::hash<std::string>{}(name)};
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::uint8_t> m = bytes;
      mutate(m, rng);
      codecs::fuzz::run_one(kind, m.data(), m.size());
    }
  }
  std::fflush(stderr);
  if (saved >= 0) ::dup2(saved, 2);
  if (null >= 0) ::close(null);
  if (saved >= 0) ::close(saved);
}

TEST(CodecFuzzReplay, Jpeg) { replay(Kind::Jpeg, "jpeg/exiftool", 0x9E3779B97F4A7C15ull); }
TEST(CodecFuzzReplay, Png) { replay(Kind::Png, "png", 0xD1B54A32D192ED03ull); }
TEST(CodecFuzzReplay, Tiff) { replay(Kind::Tiff, "tiff", 0x94D049BB133111EBull); }
TEST(CodecFuzzReplay, WebP) { replay(Kind::WebP, "webp", 0xBF58476D1CE4E5B9ull); }
TEST(CodecFuzzReplay, GifBmp) { replay(Kind::GifBmp, nullptr, 0x2545F4914F6CDD1Dull); }
TEST(CodecFuzzReplay, Psd) { replay(Kind::Psd, "psd", 0x9E3779B97F4A7C16ull); }
// Profiles that parse build proof tables, which take a while: fewer runs.
TEST(CodecFuzzReplay, Icc) { replay(Kind::Icc, "icc/icc-profiles-free", 0xD6E8FEB86659FD93ull, 2, 6); }

TEST(CodecFuzzReplay, Heif) { replay(Kind::Heif, "heif", 0x853C49E6748FEA9Bull, 2, 3); }
TEST(CodecFuzzReplay, Jxl) { replay(Kind::Jxl, "jxl", 0xDA3E39CB94B95BDBull, 4, 2); }
TEST(CodecFuzzReplay, Avif) { replay(Kind::Avif, "avif", 0x9FB21C651E98DF25ull, 4, 2); }

// Every reader at the program's pixel limit, what each decode takes
// measured against its reservation and the budget; fewer mutations, as
// each input is decoded three times.
TEST(CodecFuzzReplay, Canvas) { replay(Kind::Canvas, nullptr, 0x5851F42D4C957F2Dull, 0, 4); }

TEST(CodecFuzzReplay, SeedsDecode) {
  // Every seed is a good file of its kind.
  for (Kind k : {Kind::Jpeg, Kind::Png, Kind::Tiff, Kind::WebP, Kind::GifBmp, Kind::Psd, Kind::Heif, Kind::Jxl, Kind::Avif})
    for (const auto& [name, bytes] : codecs::fuzz::seeds(k)) {
      EXPECT_FALSE(bytes.empty()) << name;
      EXPECT_LE(bytes.size(), 16384u) << name;
      EXPECT_TRUE(codecs::decode(bytes, {})) << name << ": " << codecs::decode(bytes, {}).error().message();
    }
}

}  // namespace
