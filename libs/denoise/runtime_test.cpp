/*
 * Loads real CPU runners from small ONNX files built on the spot, then feeds the free self-test
 * with fake runners whose output is known in advance. The networks go through a temporary file
 * because loading takes a path, and one test follows such a file from load errors to a run and a
 * self-test. The fakes and a scripted clock make each check pass or fail on purpose, so the
 * report's texts, order and timings can be compared exactly.
 */
#include "denoise/runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "faces/testing/onnx_writer.hpp"

namespace runtime_test {

using denoise::runtime::CpuRunner;
using denoise_core::manifest::DenoiserManifest;
using denoise_core::manifest::Gain;
using denoise_core::run::Error;
namespace w = faces::testing;

// With the default gain the self-test report has no scale check, which the copying case below
// relies on.
DenoiserManifest manifest(std::uint32_t tile, Gain gain = {}) {
  DenoiserManifest m;
  m.id = "t";
  m.name = "T";
  m.version = "1";
  m.tile = tile;
  m.overlap = 16;
  m.gain = gain;
  return m;
}

// depth: a network file of `levels` poolings and as many 2 × 2 transposed
// convolutions, then 1 × 1 to 12 channels and depth-to-space.
std::filesystem::path depth_model(int levels) {
  w::Proto g;
  // The numbers passed to msg are field numbers of ONNX's GraphProto: 1 node, 5 initializer, 11
  // input, 12 output.
  g.msg(11, w::value_info("x", 1, {1, 4, "H", "W"}));
  g.msg(12, w::value_info("y", 1, {1, 3, "H", "W"}));
  std::string v = "x";
  // Names a value after the graph's byte count, which grows with each message, so names stay
  // unique. It also overwrites v, so the loops copy v into `in` before calling it.
  const auto next = [&](const std::string& p) { return v = p + std::to_string(g.bytes.size()); };
  for (int k = 0; k < levels; ++k) {
    const std::string in = v;
    g.msg(1, w::node("MaxPool", {in}, {next("p")}, {w::attr_ints("kernel_shape", {2, 2}), w::attr_ints("strides", {2, 2})}));
  }
  for (int k = 0; k < levels; ++k) {
    const std::string in = v, weight = "u" + std::to_string(k);
    // Each output pixel sums four channels times 0.25, their mean, so constant tiles keep their
    // value. The list holds 4 × 4 × 2 × 2 = 64 weights.
    g.msg(5, w::weight_f32(weight, {4, 4, 2, 2}, std::vector<float>(64, 0.25f)));
    g.msg(1, w::node("ConvTranspose", {in, weight}, {next("u")}, {w::attr_ints("strides", {2, 2})}));
  }
  g.msg(5, w::weight_f32("t", {12, 4, 1, 1}, std::vector<float>(48, 0.25f)));
  const std::string in = v;
  g.msg(1, w::node("Conv", {in, "t"}, {next("c")}));
  // Turns 12 channels into 3 at twice the side: a 96 tile comes out as 3 × 192 × 192.
  g.msg(1, w::node("DepthToSpace", {v}, {"y"}, {w::attr_int("blocksize", 2), w::attr_string("mode", "CRD")}));
  // The process id keeps test processes running at once from sharing a file; the caller removes
  // it.
  const auto path = std::filesystem::temp_directory_path() /
                    ("ov-depth-" + std::to_string(levels) + "-" + std::to_string(::getpid()) + ".onnx");
  // The unnamed stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(path, std::ios::binary) << w::model(g);
  return path;
}

std::string load_error(const std::filesystem::path& path, std::uint32_t tile) {
  auto r = CpuRunner::load(path, manifest(tile));
  return r ? std::string("(loaded)") : r.error().text();
}

TEST(DenoiseCpuRunner, LoadingChecksTheManifestThenTheNetwork) {
  // Neither path exists: 72 fails on the manifest before the file is touched, while 64 is valid
  // and gets as far as opening it.
  EXPECT_EQ(load_error("/nonexistent/model.onnx", 72),
            "the model could not be loaded: `tile` is not valid: must be a multiple of 16 from 64 to 2048");
  EXPECT_EQ(load_error("/nonexistent/model.onnx", 64),
            "the model could not be loaded: not a valid network: No such file or directory");
  // Five poolings halve the side five times, so it must divide by 32. 80 is a valid manifest tile
  // but 80 / 32 = 2.5, while 96 / 32 = 3.
  const auto path = depth_model(5);
  EXPECT_EQ(load_error(path, 80),
            "the model could not be loaded: not a valid network: the tile or Bayer-to-RGB contract does not fit the network");
  auto cpu = CpuRunner::load(path, manifest(96));
  // Removed before the assertion, which may leave the test early; the later runs show that the
  // runner no longer needs the file.
  std::filesystem::remove(path);
  ASSERT_TRUE(cpu) << cpu.error().text();
  const auto& plan = cpu->plan();
  // A workspace is the two scratch areas plus every planned buffer, counted in floats of 4 bytes.
  std::uint64_t floats = plan.im2col_len + plan.product_len;
  for (const auto b : plan.buffer_sizes) floats += b;
  EXPECT_EQ(cpu->bytes_per_tile(), 4 * floats);
  EXPECT_EQ(cpu->bytes_per_tile(), 4 * cpu->working_floats());
  EXPECT_GE(cpu->load_ms(), 0.0);
  auto out = cpu->run(std::vector<float>(4 * 96 * 96, 0.5f));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 12u * 96 * 96);
  // Five poolings and back smooth the noise away.
  const auto report = cpu->self_test();
  EXPECT_TRUE(report.ok) << report.serialize();
  EXPECT_EQ(report.serialize().substr(0, 17), R"({"ok":true,"loadM)");
}

// Fake models, each output pixel from the cell it lies in.
class Fake final : public denoise_core::run::TileRunner {
 public:
  enum class Kind { Half, Copy, Fails };
  Fake(Kind kind, std::uint64_t a) : kind_(kind), a_(a) {}
  std::expected<std::vector<float>, Error> run(std::span<const float> t) const override {
    if (kind_ == Kind::Fails) return std::unexpected(Error::could_not_run("boom"));
    const std::uint64_t a = a_, s = 2 * a;
    std::vector<float> out(3 * s * s);
    for (std::uint64_t c = 0; c < 3; ++c) {
      for (std::uint64_t y = 0; y < s; ++y) {
        for (std::uint64_t x = 0; x < s; ++x) {
          // Two output rows and columns share one tile cell: with a = 64, pixel y = 5, x = 3 lies
          // in cell 2 × 64 + 1 = 129.
          const std::uint64_t cell = (y / 2) * a + x / 2;
          float v = 0;
          if (kind_ == Kind::Copy) {
            // The place within the 2 × 2 block picks the plane, so y = 5, x = 3 reads plane 3 and
            // the noise passes through unchanged.
            v = t[(2 * (y % 2) + x % 2) * a * a + cell];
          } else {
            for (std::uint64_t p = 0; p < 4; ++p) v += t[p * a * a + cell];
            // A sum of four times 0.125 is half their mean: the scale becomes 0.5, and averaging
            // independent noise lowers it.
            v *= 0.125f;
          }
          out[c * s * s + y * s + x] = v;
        }
      }
    }
    return out;
  }

 private:
  Kind kind_;
  std::uint64_t a_;
};

TEST(DenoiseCpuRunner, TheSelfTestChecksScaleNoiseAndRuns) {
  // Gives 0, 30, 30, 50 and then stays at 50. Taken in pairs that is 30 ms and then 20 ms, so a
  // tileMs of 30 is neither the second run nor the average.
  const auto clock = [] {
    auto times = std::make_shared<std::vector<double>>(std::vector<double>{0, 30, 30, 50});
    return [times, k = std::size_t{0}]() mutable { return (*times)[std::min(k++, times->size() - 1)]; };
  };
  const Gain nominal1{Gain::MatchMean{1.0f, 0.05f}}, nominal_half{Gain::MatchMean{0.5f, 0.05f}};
  const Fake half(Fake::Kind::Half, 64), copy(Fake::Kind::Copy, 64), fails(Fake::Kind::Fails, 64);

  auto strict = denoise::runtime::self_test(half, manifest(64, nominal1), 7, clock());
  EXPECT_NEAR(strict.scale, 0.5, 0.01);
  EXPECT_EQ(strict.tileMs, 30);
  EXPECT_EQ(strict.loadMs, 7);
  EXPECT_DOUBLE_EQ(strict.tileMegapixels, 4.0 * 64 * 64 / 1e6);
  ASSERT_EQ(strict.checks.size(), 4u);
  // 3 × 128 × 128 = 49152 numbers for a tile side of 64.
  EXPECT_EQ(strict.checks[0], (std::pair<std::string, bool>{"gives 49152 finite numbers per tile", true}));
  EXPECT_EQ(strict.checks[1], (std::pair<std::string, bool>{"gives the same answer for the same tile", true}));
  // The comparison stops before the digits of the measured scale that depend on the noise.
  EXPECT_EQ(strict.checks[2].first.substr(0, 57), "its scale is the 1.000e0 the description says (found 5.00");
  EXPECT_FALSE(strict.checks[2].second);
  EXPECT_TRUE(strict.checks[3].second) << strict.checks[3].first;
  EXPECT_FALSE(strict.ok);

  auto matching = denoise::runtime::self_test(half, manifest(64, nominal_half), 7, clock());
  EXPECT_EQ(matching.checks[2].first.substr(0, 50), "its scale is the 5.000e-1 the description says (fo");
  EXPECT_TRUE(matching.ok);

  auto copying = denoise::runtime::self_test(copy, manifest(64), 0, clock());
  // Without a declared gain the noise check moves up to index 2.
  ASSERT_EQ(copying.checks.size(), 3u);
  EXPECT_EQ(copying.checks[2].first.substr(0, 24), "takes noise down (from 0");
  EXPECT_FALSE(copying.checks[2].second);
  EXPECT_FALSE(copying.ok);

  // A failed run leaves a single check and a scale of 0, yet the time is still reported.
  auto failing = denoise::runtime::self_test(fails, manifest(64, nominal1), 0, clock());
  EXPECT_EQ(failing.checks, (std::vector<std::pair<std::string, bool>>{{"runs: the model could not run: boom", false}}));
  EXPECT_EQ(failing.scale, 0);
  EXPECT_EQ(failing.serialize(),
            R"({"ok":false,"loadMs":0.0,"tileMs":30.0,"tileMegapixels":0.016384,"scale":0.0,"checks":[["runs: the model could not run: boom",false]]})");
}

TEST(DenoiseCpuRunner, NumbersInScientificForm) {
  // The exponent has neither a plus sign nor padding zeros, and the last case rounds 1.23456 up to
  // 1.235.
  const std::vector<std::pair<double, std::string>> cases{
      {1.0, "1.000e0"}, {0.5, "5.000e-1"}, {-2500, "-2.500e3"}, {1e12, "1.000e12"}, {0.0, "0.000e0"}, {1.23456e-7, "1.235e-7"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(denoise::runtime::sci3(v), want) << v;
}

}  // namespace runtime_test
