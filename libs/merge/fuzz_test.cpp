// load_frame_with over the raw and codec fuzz seeds, damaged copies of them
// and the corpus of real files: every input loads or fails with a read
// error, and a loaded frame fits the working size.
#include <gtest/gtest.h>

#include <fstream>

#include "codecs/fuzz/seeds.hpp"
#include "codecs/testing.hpp"
#include "merge/frame.hpp"
#include "raw/fuzz/seeds.hpp"

namespace {

// Either outcome passes: a loaded frame must meet the size and orientation checks, a failure must
// be a Read error with the fixed prefix. Only a broken promise, or a crash, fails the test.
void check_load(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  auto f = merge::frame::load_frame_with(bytes, 256, true, {});
  if (f) {
    EXPECT_GT(f->image.pixels.size(), 0u) << name;
    EXPECT_LE(std::max(f->image.width, f->image.height), 256u) << name;
    EXPECT_EQ(f->orientation, 0) << name;
    // Together with the non-empty check above, this rules out a zero width or height.
    EXPECT_EQ(f->image.pixels.size(), f->image.width * f->image.height) << name;
  } else {
    EXPECT_EQ(f.error().kind(), merge::MergeError::Kind::Read) << name;
    EXPECT_TRUE(f.error().message().starts_with("could not read a photo: ")) << name;
  }
}

void check_damaged(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  check_load(name, bytes);
  // Integer division rounds down: 100 bytes are cut to 50 and 87, and an empty input stays empty.
  for (std::size_t cut : {bytes.size() / 2, bytes.size() * 7 / 8}) {
    check_load(name + " cut", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
  }
  // Seeded from the length alone, so a failure repeats on every run; the state carries over
  // between rounds, so each copy is damaged differently.
  std::uint64_t s = 0x2545F4914F6CDD1DULL ^ bytes.size();
  for (int round = 0; round < 4; ++round) {
    std::vector<std::uint8_t> copy = bytes;
    // The empty check keeps the modulo below from dividing by zero.
    for (int k = 0; k < 8 && !copy.empty(); ++k) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      // Low bits pick the place and the top byte the flip; places may repeat, so at most eight
      // bytes change.
      copy[s % copy.size()] ^= static_cast<std::uint8_t>(s >> 56);
    }
    check_load(name + " flipped", copy);
  }
}

TEST(MergeFuzz, RawSeeds) {
  for (const auto& [name, bytes] : raw::fuzz::seeds()) check_damaged(name, bytes);
}

TEST(MergeFuzz, CodecSeeds) {
  using codecs::fuzz::Kind;
  for (Kind k : {Kind::Jpeg, Kind::Png, Kind::Tiff, Kind::WebP, Kind::GifBmp, Kind::Psd, Kind::Heif, Kind::Jxl,
                 Kind::Avif}) {
    for (const auto& [name, bytes] : codecs::fuzz::seeds(k)) check_damaged(name, bytes);
  }
}

TEST(MergeFuzz, Corpus) {
  std::size_t seen = 0;
  for (const char* folder : {"jpeg", "png", "tiff", "webp", "avif", "heif", "jxl", "psd"}) {
    for (const auto& path : codecs::testing::corpus_files(folder)) {
      std::ifstream in(path, std::ios::binary);
      // The extra parentheses keep this from being parsed as a function declaration.
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      check_load(path.string(), bytes);
      ++seen;
    }
  }
  // Without corpus files the test reports a skip, not a pass that checked nothing.
  if (seen == 0) GTEST_SKIP() << "no corpus";
}

}  // namespace
