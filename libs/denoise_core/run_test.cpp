/*
 * Checks the tiled denoiser from its parts up to whole runs: error texts, tile starts, mirrored
 * packing, then denoise_bayer with fake TileRunner classes in place of a model. The data goes from
 * a mosaic through packed tiles of four planes to a runner, whose three-channel tiles are finished
 * and blended into one picture. Since the fakes have known outputs, a test can predict the
 * picture, the error text or the progress calls. Mosaics come from a fixed generator, so exact
 * comparisons and recorded hashes hold from run to run.
 */
#include "denoise_core/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "denoise_core/bayer.hpp"
#include "denoise_core/tiles.hpp"

namespace {

using denoise_core::run::Error;

// Each factory sets its own prefix around the detail text, while plain adds nothing and cancelled
// takes no detail.
TEST(DenoiseRunError, Texts) {
  const std::pair<Error, const char*> cases[] = {
      {Error::plain("the tile has the wrong size"), "the tile has the wrong size"},
      {Error::model_output("no pixels"), "the model gave no pixels"},
      {Error::could_not_run("out of memory"), "the model could not run: out of memory"},
      {Error::could_not_be_loaded("no file"), "the model could not be loaded: no file"},
      {Error::cancelled(), "cancelled"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.text(), want);
  EXPECT_EQ(Error::plain("x").kind(), Error::Kind::Plain);
  // The same detail under another kind must compare unequal, so equality cannot rest on the detail
  // text alone.
  EXPECT_NE(Error::plain("x"), Error::could_not_run("x"));
}

}  // namespace

namespace run_test {

using denoise_core::manifest::Gain;
using denoise_core::run::Control;
using denoise_core::run::Error;
using denoise_core::run::RunOptions;
using denoise_core::run::TileRunner;
namespace bayer = denoise_core::bayer;
namespace run = denoise_core::run;
namespace tiles = denoise_core::tiles;

// Gives a braced list a vector type. Inside its parentheses the commas also stay one argument of
// the EXPECT_EQ macro.
std::vector<std::uint64_t> seq(std::initializer_list<std::uint64_t> v) { return v; }

TEST(DenoiseTiles, StartsSpreadEvenly) {
  // The span is 3000 - 256 = 2744 and the largest step 256 - 32 = 224, so 13 steps and 14 starts.
  // The exact step is about 211.08, which is why one gap (1266 to 1478) is 212 and the others 211.
  const auto cols = denoise_core::tiles::starts(3000, 256, 32);
  EXPECT_EQ(cols, seq({0, 211, 422, 633, 844, 1055, 1266, 1478, 1689, 1900, 2111, 2322, 2533, 2744}));
  const auto rows = denoise_core::tiles::starts(2000, 256, 32);
  EXPECT_EQ(rows, seq({0, 218, 436, 654, 872, 1090, 1308, 1526, 1744}));
  EXPECT_EQ(cols.size() * rows.size(), 126u);
  // A span of 68 in 3 steps gives 22.67 and 45.33, rounded to 23 and 45.
  EXPECT_EQ(denoise_core::tiles::starts(100, 32, 8), seq({0, 23, 45, 68}));
  EXPECT_EQ(denoise_core::tiles::starts(17, 16, 0), seq({0, 1}));
  EXPECT_EQ(denoise_core::tiles::starts(5, 16, 4), seq({0}));
  EXPECT_EQ(denoise_core::tiles::starts(16, 16, 4), seq({0}));
  // A tile side of 0 gives the single start too, not a division by zero.
  EXPECT_EQ(denoise_core::tiles::starts(16, 0, 4), seq({0}));
  // 50,000,000 cells of tiles of 16 need 3,124,999 steps: too many.
  EXPECT_TRUE(denoise_core::tiles::starts(50000000, 16, 0).empty());
}

TEST(DenoiseBayer, LayoutsAndMirroredPacking) {
  // Packs four colour codes, low byte first, in reading order: top left, top right, bottom left,
  // bottom right. The position of code 0 decides the layout, so cell(1, 0, 2, 1) gives column 1,
  // row 0.
  const auto cell = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return a | (b << 8) | (c << 16) | (d << 24);
  };
  EXPECT_EQ(bayer::Layout::from_cell(cell(0, 1, 1, 2)), (bayer::Layout{0, 0}));
  EXPECT_EQ(bayer::Layout::from_cell(cell(1, 0, 2, 1)), (bayer::Layout{1, 0}));
  EXPECT_EQ(bayer::Layout::from_cell(cell(1, 2, 0, 1)), (bayer::Layout{0, 1}));
  EXPECT_EQ(bayer::Layout::from_cell(cell(2, 1, 1, 0)), (bayer::Layout{1, 1}));
  // Refused because 0 and 2 sit side by side here; in the four accepted cells they are diagonal.
  EXPECT_FALSE(bayer::Layout::from_cell(cell(0, 2, 1, 1)));
  EXPECT_FALSE(bayer::Layout::from_cell(cell(0, 1, 1, 1)));
  // The mirror does not repeat the edge sample and keeps parity.
  const std::vector<std::pair<std::int64_t, std::uint64_t>> mirrored{{-1, 1}, {-2, 2}, {5, 3}, {6, 2}, {4, 4}, {0, 0}};
  for (const auto& [k, want] : mirrored) EXPECT_EQ(bayer::reflect(k, 5), want) << k;
  // With one sample there is nothing to mirror to, so any offset must land on index 0.
  EXPECT_EQ(bayer::reflect(-3, 1), 0u);
  // A 3 × 2 mosaic, red at column 1: cell 0 hangs over column −1, whose
  // red is read from column 1.
  const std::vector<float> mosaic{0, 1, 2, 10, 11, 12};
  // Four planes of 16 × 16 cells, 256 floats each, so plane d begins at out[256 * d].
  std::vector<float> out(4 * 16 * 16);
  ASSERT_TRUE(bayer::pack_tile(mosaic, 3, 2, 1, 0, 0, 0, 16, out));
  EXPECT_EQ(out[0], 1.0f);             // red of cell 0: column −1 → 1
  EXPECT_EQ(out[256], 0.0f);           // green beside it: column 0
  EXPECT_EQ(out[512], 11.0f);          // green below: row 1, column −1 → 1
  EXPECT_EQ(out[768], 10.0f);          // blue: row 1, column 0
  EXPECT_EQ(out[1], 1.0f);             // red of cell 1: column 1
  EXPECT_EQ(out[257], 2.0f);
  // Three refusals: red at column 2, a height of 3 for a mosaic of 6 samples, and a tile side of 8
  // with a buffer sized for 16.
  EXPECT_FALSE(bayer::pack_tile(mosaic, 3, 2, 2, 0, 0, 0, 16, out));
  EXPECT_FALSE(bayer::pack_tile(mosaic, 3, 3, 0, 0, 0, 0, 16, out));
  EXPECT_FALSE(bayer::pack_tile(mosaic, 3, 2, 0, 0, 0, 0, 8, out));
}

// Rebuild: each output pixel is the mosaic sample it stands for, in all
// three channels, plus an optional per-tile offset.
class Rebuild final : public TileRunner {
 public:
  explicit Rebuild(std::uint64_t tile, float offset_step = 0) : tile_(tile), step_(offset_step) {}
  std::expected<std::vector<float>, Error> run(std::span<const float> p) const override {
    // T is the tile side in cells, s the output side in pixels (two per cell), and s2 the pixels
    // of one output channel.
    const std::uint64_t T = tile_, s = 2 * T, s2 = s * s;
    calls_.fetch_add(1);
    // The offset comes from the tile's content, so a run is repeatable.
    float offset = 0;
    // The whole part of p[0] * 977 modulo 7 gives 0 to 6 steps. With p[0] = 0.4 it is 390 % 7 = 5,
    // so a step of 0.05 gives an offset of 0.25; the largest is 0.3.
    if (step_ != 0) offset = step_ * static_cast<float>(static_cast<std::uint64_t>(std::fabs(p[0] * 977.0f)) % 7);
    std::vector<float> out(3 * s2);
    for (std::uint64_t j = 0; j < T; ++j) {
      for (std::uint64_t i = 0; i < T; ++i) {
        for (std::uint64_t d = 0; d < 4; ++d) {
          const float v = p[d * T * T + j * T + i] + offset;
          // Plane d holds the sample at row d / 2, column d % 2 of its cell. For T = 16, j = 1, i
          // = 2, d = 3 this is 3 * 32 + 5 = 101.
          const std::uint64_t at = (2 * j + d / 2) * s + 2 * i + d % 2;
          out[at] = out[s2 + at] = out[2 * s2 + at] = v;
        }
      }
    }
    return out;
  }
  // Lets a test prove that no tile ran. The counter is mutable because run is const, and atomic
  // because tiles may run at once.
  int calls() const { return calls_.load(); }

 private:
  std::uint64_t tile_;
  float step_;
  mutable std::atomic<int> calls_{0};
};

// A linear congruential generator with a fixed seed, wrapping at 32 bits. Its top 24 bits fit a
// float exactly and are scaled to 0 to 0.8, so clips of 0.7 and 0.75 in later tests are reached by
// some samples. The recorded hashes depend on this sequence.
std::vector<float> noise_mosaic(std::uint64_t w, std::uint64_t h) {
  std::vector<float> m(w * h);
  std::uint32_t x = 12345;
  for (float& v : m) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(x >> 8) / 16777216.0f * 0.8f;
  }
  return m;
}

// Clip and gain keep their RunOptions defaults; tests that need them set them afterwards.
RunOptions options(std::uint32_t tile, std::uint32_t overlap, unsigned at_once = 2) {
  RunOptions o;
  o.tile = tile;
  o.overlap = overlap;
  o.at_once = at_once;
  return o;
}

// Folds success into the text "(ran)", so one string column can hold both accepted and refused
// cases. The red row is fixed at 0.
std::string run_error(std::span<const float> mosaic, std::uint64_t w, std::uint64_t h, std::uint32_t rx,
                      const RunOptions& o, const TileRunner& r) {
  auto out = run::denoise_bayer(mosaic, w, h, rx, 0, r, o);
  return out ? std::string("(ran)") : out.error().text();
}

class Failing final : public TileRunner {
 public:
  // The flag is borrowed and may be null; when given, it must outlive the run.
  explicit Failing(std::atomic<bool>* cancel_on_call) : cancel_(cancel_on_call) {}
  std::expected<std::vector<float>, Error> run(std::span<const float>) const override {
    // The flag is raised before the error is returned, so the caller finds both a cancel and a
    // failed tile.
    if (cancel_) cancel_->store(true);
    return std::unexpected(Error::could_not_run("boom"));
  }

 private:
  std::atomic<bool>* cancel_;
};

TEST(DenoiseRun, InputIsCheckedInOrder) {
  const Rebuild r16(16), r17(17);
  // A real output for a tile of 2048 would be 12 * 2048² floats, about 200 MB. Failing instead
  // still proves that the size passed the checks, since its error can only come from the runner.
  const Failing r2048(nullptr);
  const auto m = noise_mosaic(8, 8);
  std::vector<float> nan_mosaic = m;
  nan_mosaic[5] = std::nanf("");
  RunOptions bad_gain = options(16, 4);
  bad_gain.gain.rule = Gain::MatchMean{0.0f, 0.1f};
  RunOptions bad_dev = options(16, 4);
  bad_dev.gain.rule = Gain::MatchMean{1.0f, 0.6f};
  const auto clip = [](float c) {
    RunOptions o = options(16, 4);
    o.clip = c;
    return o;
  };
  // The spans and runner pointers only refer to the locals above, which must live until the loop
  // has ended.
  struct Case {
    const char* name;
    std::span<const float> mosaic;
    std::uint64_t w, h;
    std::uint32_t rx;
    RunOptions o;
    const TileRunner* runner;
    std::string want;
  };
  const std::string size = "the picture has no size, or is too large", fit = "the tile size and overlap do not fit";
  // Where an input breaks several checks, the expected text shows which comes first: the empty
  // mosaic with 1e8 + 1 samples reports the size, not the count. The overlap rows fix the limit at
  // twice the overlap staying below the tile: 7 passes for 16 and 8 for 17, while 8 and 9 fail. In
  // the last row a runner for 16 returns 3 * 32² = 3072 numbers where a tile of 32 needs 3 * 64² =
  // 12288.
  const std::vector<Case> cases{
      {"1e8 + 1 samples", {}, 100000001, 1, 0, options(16, 4), &r16, size},
      {"1e8 samples pass the size check", {}, 10000, 10000, 0, options(16, 4), &r16,
       "the mosaic does not have width × height samples"},
      {"no width", {}, 0, 8, 0, options(16, 4), &r16, size},
      {"overflow", {}, UINT64_MAX, 2, 0, options(16, 4), &r16, size},
      {"wrong count", m, 8, 7, 0, options(16, 4), &r16, "the mosaic does not have width × height samples"},
      {"NaN sample", nan_mosaic, 8, 8, 0, options(16, 4), &r16, "the mosaic has samples that are not finite"},
      {"tile 15", m, 8, 8, 0, options(15, 4), &r16, fit},
      {"tile 16 overlap 7", m, 8, 8, 0, options(16, 7), &r16, "(ran)"},
      {"tile 16 overlap 8", m, 8, 8, 0, options(16, 8), &r16, fit},
      {"tile 17 overlap 8", m, 8, 8, 0, options(17, 8), &r17, "(ran)"},
      {"tile 17 overlap 9", m, 8, 8, 0, options(17, 9), &r17, fit},
      {"tile 2048", m, 8, 8, 0, options(2048, 4), &r2048, "the model could not run: boom"},
      {"tile 2049", m, 8, 8, 0, options(2049, 4), &r16, fit},
      {"red at 2", m, 8, 8, 2, options(16, 4), &r16, fit},
      {"nominal 0", m, 8, 8, 0, bad_gain, &r16, "the model gain is not finite or within its supported range"},
      {"deviation 0.6", m, 8, 8, 0, bad_dev, &r16, "the model gain is not finite or within its supported range"},
      {"clip 0", m, 8, 8, 0, clip(0.0f), &r16, "the highlight clip must be finite and positive"},
      {"clip -0", m, 8, 8, 0, clip(-0.0f), &r16, "the highlight clip must be finite and positive"},
      {"clip inf", m, 8, 8, 0, clip(INFINITY), &r16, "the highlight clip must be finite and positive"},
      {"clip NaN", m, 8, 8, 0, clip(std::nanf("")), &r16, "the highlight clip must be finite and positive"},
      {"clip subnormal", m, 8, 8, 0, clip(1e-40f), &r16, "(ran)"},
      {"wrong runner tile", m, 8, 8, 0, options(32, 4), &r16,
       "the model gave 3072 numbers for a tile, not the 12288 expected"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_error(c.mosaic, c.w, c.h, c.rx, c.o, *c.runner), c.want) << c.name;
}

// Every red position, several tiles, overlaps and sizes: the rebuilt
// mosaic comes back.
TEST(DenoiseRun, TilesJoinWithoutSeams) {
  struct Geometry {
    std::uint64_t w, h;
    std::uint32_t tile, overlap;
  };
  // Overlap 7 is the largest a tile of 16 takes, and the 9 × 5 picture is smaller than one tile,
  // so most of its tile is mirrored.
  for (const Geometry g : {Geometry{70, 45, 16, 4}, Geometry{101, 33, 16, 7}, Geometry{64, 64, 32, 12},
                           Geometry{9, 5, 16, 2}, Geometry{1, 40, 16, 6}}) {
    const auto m = noise_mosaic(g.w, g.h);
    const Rebuild runner(g.tile);
    for (std::uint32_t ry = 0; ry < 2; ++ry) {
      for (std::uint32_t rx = 0; rx < 2; ++rx) {
        auto out = run::denoise_bayer(m, g.w, g.h, rx, ry, runner, options(g.tile, g.overlap));
        ASSERT_TRUE(out) << out.error().text() << " " << g.w << "×" << g.h;
        ASSERT_EQ(out->width, g.w);
        float worst = 0;
        for (std::uint64_t k = 0; k < m.size(); ++k) {
          // Rebuild writes the sample to all three channels, so each must come back equal to the
          // mosaic. The small tolerance covers rounding in the weighted sums.
          for (const float c : out->pixels[k]) worst = std::max(worst, std::fabs(c - m[k]));
        }
        EXPECT_LE(worst, 1e-6f) << g.w << "×" << g.h << " tile " << g.tile << " red " << rx << "," << ry;
      }
    }
  }
  // A per-tile offset is spread over the overlap: no step between
  // neighbouring pixels passes what the ramp allows.
  const std::uint64_t w = 96, h = 96;
  std::vector<float> varied = noise_mosaic(w, h);
  // Squeezes the samples into 0.4 to 0.408. The picture is nearly flat, yet p[0] * 977 still runs
  // from about 390 to 398, enough to give tiles different offsets.
  for (float& v : varied) v = 0.4f + v * 0.01f;
  const Rebuild offsets(32, 0.05f);
  auto out = run::denoise_bayer(varied, w, h, 0, 0, offsets, options(32, 12));
  ASSERT_TRUE(out) << out.error().text();
  // Offsets differ by up to 0.3 between tiles; the smooth ramp over 12
  // cells moves the blend by at most 1.5 / 12 of that per cell (a hard
  // seam would step by the whole 0.3).
  float worst = 0;
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x + 1 < w; ++x) {
      // Subtracting the input from each pixel leaves the blended offset, so the picture's own
      // detail does not count as a step.
      const float step = std::fabs((out->pixels[y * w + x + 1][0] - varied[y * w + x + 1]) -
                                   (out->pixels[y * w + x][0] - varied[y * w + x]));
      worst = std::max(worst, step);
    }
  }
  EXPECT_LE(worst, 0.3f * 1.5f / 12.0f);
  // Guards against an empty pass: if all tiles had the same offset, the bound above would hold
  // without testing the ramp.
  EXPECT_GT(worst, 0.0f);
}

TEST(DenoiseRun, RunsAreRepeatableWhateverRunsAtOnce) {
  const auto m = noise_mosaic(150, 97);
  const Rebuild offsets(16, 0.05f);
  // One tile at a time is the reference. Clip and gain are turned on below so the finishing steps
  // are covered too.
  RunOptions o = options(16, 6, 1);
  o.clip = 0.7f;
  o.gain.rule = Gain::MatchMean{1.0f, 0.2f};
  auto one = run::denoise_bayer(m, 150, 97, 1, 0, offsets, o);
  auto again = run::denoise_bayer(m, 150, 97, 1, 0, offsets, o);
  o.at_once = 4;
  auto four = run::denoise_bayer(m, 150, 97, 1, 0, offsets, o);
  o.at_once = 7;
  auto seven = run::denoise_bayer(m, 150, 97, 1, 0, offsets, o);
  ASSERT_TRUE(one && again && four && seven);
  // Compared exactly, not within a tolerance: the number of tiles at once must not change the
  // order in which floats are summed.
  EXPECT_EQ(one->pixels, again->pixels);
  EXPECT_EQ(one->pixels, four->pixels);
  EXPECT_EQ(one->pixels, seven->pixels);
}

// Varied: outputs of both signs, some of them negative zeros, and a
// per-tile gain, so that every blended pixel depends on the order and the
// arithmetic of its sums.
class Varied final : public TileRunner {
 public:
  explicit Varied(std::uint64_t tile) : tile_(tile) {}
  std::expected<std::vector<float>, Error> run(std::span<const float> p) const override {
    const std::uint64_t T = tile_, s = 2 * T, s2 = s * s;
    // Picks one of five gains from 0.9 to 1.1 by the tile's first sample. That sample must not be
    // negative, as holds for noise_mosaic, because a product of -1 or below has no defined
    // conversion to an unsigned integer.
    const float gain = 0.9f + 0.05f * static_cast<float>(static_cast<std::uint64_t>(p[0] * 1000.0f) % 5);
    std::vector<float> out(3 * s2);
    for (std::uint64_t j = 0; j < s; ++j) {
      for (std::uint64_t i = 0; i < s; ++i) {
        // Reads back the layout Rebuild writes: for j = 3, i = 5 this is plane 3, cell row 1, cell
        // column 2.
        const float v = p[((j % 2) * 2 + i % 2) * T * T + (j / 2) * T + i / 2];
        const std::uint64_t at = j * s + i;
        out[at] = (v - 0.3f) * gain;
        // A negative zero equals zero under ==, but its bits differ, so the hash notices if
        // blending loses the sign.
        out[s2 + at] = (j * 7 + i * 3) % 13 == 0 ? -0.0f : v * gain;
        out[2 * s2 + at] = 0.5f - v;
      }
    }
    return out;
  }

 private:
  std::uint64_t tile_;
};

// fnv: a 64-bit FNV-1a hash of a picture's float bits.
std::uint64_t fnv(const run::Picture& picture) {
  std::uint64_t h = 14695981039346656037ull;
  for (const auto& px : picture.pixels) {
    for (const float c : px) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &c, 4);
      // Bytes are taken by shifts, low byte first, so the hash does not depend on the machine's
      // byte order.
      for (int k = 0; k < 4; ++k) h = (h ^ ((bits >> (8 * k)) & 0xFF)) * 1099511628211ull;
    }
  }
  return h;
}

// The blended pictures keep their bits: every red position, pictures
// narrower and shorter than a tile, overlaps wider than the ramps, gain
// matching, highlight protection, and cells under three tiles a side.
TEST(DenoiseRun, BlendedPicturesKeepTheirBits) {
  // finish turns on the clip and gain matching; want is the recorded hash.
  struct Case {
    std::uint64_t w, h;
    std::uint32_t tile, overlap, rx, ry;
    bool finish;
    std::uint64_t want;
  };
  // These hashes change with any change to the arithmetic or its order, even one too small to see.
  // In the last row, 106 samples are 53 cells; tiles of 32 with overlap 12 start at 0, 11 and 21,
  // so cells 21 to 31 lie under all three.
  const std::vector<Case> cases{
      {70, 45, 16, 4, 0, 0, false, 0x75d7a0de00780796},   {70, 45, 16, 4, 1, 0, false, 0x2301c418e1f23518},
      {101, 33, 16, 7, 0, 1, true, 0xb701c75e23528324},   {101, 33, 16, 7, 1, 1, true, 0x74bcd4afab41b45b},
      {9, 5, 16, 2, 1, 1, false, 0xf4d0f019e65a5080},     {1, 40, 16, 6, 0, 1, true, 0xddb82359ca947288},
      {300, 211, 32, 12, 1, 0, true, 0x01d6a358fe5921cf}, {129, 300, 64, 3, 0, 0, true, 0x6d21ed913379dec6},
      {106, 107, 32, 12, 0, 1, true, 0xc72a80b99648ee88},
  };
  for (const Case& c : cases) {
    const auto m = noise_mosaic(c.w, c.h);
    const Varied runner(c.tile);
    RunOptions o = options(c.tile, c.overlap, 3);
    if (c.finish) {
      o.clip = 0.75f;
      o.gain.rule = Gain::MatchMean{1.0f, 0.2f};
    }
    auto out = run::denoise_bayer(m, c.w, c.h, c.rx, c.ry, runner, o);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(fnv(*out), c.want) << std::hex << fnv(*out) << std::dec << " for " << c.w << "×" << c.h << " tile "
                                 << c.tile << " overlap " << c.overlap << " red " << c.rx << "," << c.ry;
  }
}

// Rows are handed on once no later tile changes them: the rows a call
// names already hold their final values, and the calls grow to the height.
TEST(DenoiseRun, FinalRowsAreHandedOn) {
  for (const std::uint32_t ry : {0u, 1u}) {
    const std::uint64_t w = 90, h = 131;
    const auto m = noise_mosaic(w, h);
    const Varied runner(16);
    RunOptions o = options(16, 5, 3);
    o.clip = 0.75f;
    const auto whole = run::denoise_bayer(m, w, h, 1, ry, runner, o);
    ASSERT_TRUE(whole);
    // Rows not yet written hold no known values, so the callback below may compare just the rows
    // it is told are ready.
    run::Picture picture = run::Picture::uninitialized(w, h);
    std::vector<std::uint64_t> calls;
    bool final = true;
    Control control;
    control.rows_ready = [&](std::uint64_t rows) {
      calls.push_back(rows);
      // Compares from row 0 on each call, so a row changed after it was handed on is caught as
      // well.
      for (std::uint64_t k = 0; k < rows * w; ++k) final &= picture.pixels[k] == whole->pixels[k];
    };
    ASSERT_TRUE(run::denoise_bayer_into(picture, m, w, h, 1, ry, runner, o, control));
    EXPECT_TRUE(final) << ry;
    EXPECT_EQ(picture.pixels, whole->pixels);
    // One call per row of tiles. For both red rows, 131 samples are 66 cells, and tiles of 16 with
    // overlap 5 need 6 starts.
    ASSERT_EQ(calls.size(), tiles::starts((h + ry + 1) / 2, 16, 5).size()) << ry;
    EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
    EXPECT_GT(calls.front(), 0u);
    EXPECT_EQ(calls.back(), h);
  }
  // A picture of another size is refused.
  run::Picture small = run::Picture::uninitialized(4, 4);
  const auto m = noise_mosaic(8, 8);
  auto refused = run::denoise_bayer_into(small, m, 8, 8, 0, 0, Varied(16), options(16, 4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the picture does not have the mosaic's size");
}

class Short final : public TileRunner {
 public:
  // One number short of the 12 * 32² = 12288 that a tile of 32 needs.
  std::expected<std::vector<float>, Error> run(std::span<const float>) const override {
    return std::vector<float>(12287, 0.0f);
  }
};

// Huge: the largest float everywhere, finite in each tile, but not once
// two tiles' weighted values add up where they overlap.
class Huge final : public TileRunner {
 public:
  explicit Huge(std::uint64_t tile) : tile_(tile) {}
  std::expected<std::vector<float>, Error> run(std::span<const float>) const override {
    // 12 * T² is three channels of (2T)² pixels.
    return std::vector<float>(12 * tile_ * tile_, FLT_MAX);
  }

 private:
  std::uint64_t tile_;
};

TEST(DenoiseRun, CancellationErrorsAndProgress) {
  const auto m = noise_mosaic(90, 60);
  std::atomic<bool> cancel{true};
  const Rebuild r(16);
  Control control;
  control.cancel = &cancel;
  // The flag is already set, so the run must stop before its first tile, as the call count of 0
  // confirms.
  auto early = run::denoise_bayer(m, 90, 60, 0, 0, r, options(16, 4), control);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), Error::cancelled());
  EXPECT_EQ(r.calls(), 0);
  // A tile error surfaces when its group is blended: a cancel seen
  // before that wins.
  cancel = false;
  const Failing cancels(&cancel);
  auto late = run::denoise_bayer(m, 90, 60, 0, 0, cancels, options(16, 4, 1), control);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "cancelled");
  const Failing fails(nullptr);
  EXPECT_EQ(run_error(m, 90, 60, 0, options(16, 4, 1), fails), "the model could not run: boom");
  // 64 × 64 samples are 32 × 32 cells, exactly one tile.
  const std::vector<float> small(64 * 64, 0.5f);
  EXPECT_EQ(run_error(small, 64, 64, 0, options(32, 4), Short()),
            "the model gave 12287 numbers for a tile, not the 12288 expected");
  EXPECT_EQ(run_error(m, 90, 60, 0, options(16, 4, 2), Huge(16)),
            "the model gave numbers that are not finite after tile blending");
  // A 3 × 2 grid: 80 × 40 samples are 40 × 20 cells, tiles of 16.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  Control progress;
  progress.progress = [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); };
  const auto m2 = noise_mosaic(80, 40);
  ASSERT_TRUE(run::denoise_bayer(m2, 80, 40, 0, 0, r, options(16, 4, 4), progress));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
  // Progress must count 1 to 6 in order, with no call for 0, though four tiles may run at once.
  for (std::uint64_t k = 1; k <= 6; ++k) want.emplace_back(k, 6);
  EXPECT_EQ(seen, want);
}

TEST(DenoiseFinish, GainHighlightsAndRamps) {
  // t2 is the cells of one packed plane, 256, and s2 the pixels of one output channel, 1024.
  const std::uint64_t T = 16, t2 = T * T, s2 = 4 * t2;
  RunOptions o = options(16, 4);
  // A nominal gain of 2 with a deviation of 0.1 allows 2 * 0.9 = 1.8 to 2 * 1.1 = 2.2.
  o.gain.rule = Gain::MatchMean{2.0f, 0.1f};
  // Measured factors of 2.5 and 1.5 are held to 2.2 and 1.8.
  for (const auto& [factor, bound] : std::vector<std::pair<float, float>>{{2.5f, 2.2f}, {1.5f, 1.8f}, {2.1f, 2.1f}}) {
    const std::vector<float> packed(4 * t2, 0.5f);
    std::vector<float> out(3 * s2, 0.5f * factor);
    run::finish_tile(packed, out, o, true, true, false, false);
    // For a factor of 2.5 the output 1.25 is divided by 2.2, giving about 0.568 and not 0.5. The
    // first and last numbers are checked to cover the first and last channels.
    EXPECT_NEAR(out[0], 0.5f * factor / bound, 1e-6f) << factor;
    EXPECT_NEAR(out[3 * s2 - 1], 0.5f * factor / bound, 1e-6f) << factor;
  }
  // A dark red channel uses the nominal factor.
  std::vector<float> packed(4 * t2, 0.5f);
  // Plane 0 is red. Measured against 0.002, an output of 1 would give a factor of 500, so the
  // nominal 2 must be used.
  std::fill_n(packed.begin(), t2, 0.002f);
  std::vector<float> out(3 * s2, 1.0f);
  run::finish_tile(packed, out, o, false, false, false, false);
  EXPECT_NEAR(out[0], 0.5f, 1e-6f);       // red: 1 / 2
  EXPECT_NEAR(out[s2], 1.0f / 2.0f, 1e-6f);  // green measures 2 exactly

  // Highlights: nothing at the clip leaves the tile alone.
  RunOptions c = options(16, 4);
  c.clip = 0.99f;
  std::vector<float> bright(4 * t2, 0.98f);
  std::vector<float> denoised(3 * s2, 0.5f);
  run::finish_tile(bright, denoised, c, false, false, false, false);
  EXPECT_EQ(denoised, std::vector<float>(3 * s2, 0.5f));
  // One clipped cell at (5, 5): it and its eight neighbours take the
  // mosaic values; cells of 0.98 nearby move part of the way.
  bright[3 * t2 + 5 * T + 5] = 0.99f;
  run::finish_tile(bright, denoised, c, false, false, false, false);
  // Takes pixel positions, two per cell along each axis, so cell (4, 4) begins at pixel (8, 8).
  const auto at = [&](std::uint64_t ch, std::uint64_t x, std::uint64_t y) { return denoised[ch * s2 + y * 2 * T + x]; };
  EXPECT_EQ(at(0, 8, 8), 0.98f);   // cell (4, 4), a neighbour
  EXPECT_EQ(at(2, 10, 10), 0.99f);  // the clipped cell's blue
  EXPECT_GT(at(0, 0, 0), 0.5f);      // 0.98 lies within 0.03 of the clip
  EXPECT_LT(at(0, 0, 0), 0.98f);

  // Ramps: overlap 4, a neighbour before.
  const auto r = run::ramp(16, 4, true, false);
  // The values are 3t² - 2t³ at t = (k + 0.5) / 4: for k = 0, t = 0.125 gives 0.0430.
  const std::vector<float> want{0.0430f, 0.3164f, 0.6836f, 0.9570f};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(r[k], want[k], 5e-5f) << k;
  for (std::size_t k = 4; k < 16; ++k) EXPECT_EQ(r[k], 1.0f) << k;
  EXPECT_EQ(run::ramp(16, 1, false, true)[15], 0.5f);
  // An overlap of 0 with a neighbour gives the same 0.5 as an overlap of 1.
  EXPECT_EQ(run::ramp(16, 0, true, false)[0], 0.5f);
  // The curve at t = 0.5 / 64 is about 0.0002, so the weight is lifted to a floor of 0.001.
  EXPECT_EQ(run::ramp(128, 64, true, false)[0], 0.001f);
}

}  // namespace run_test
