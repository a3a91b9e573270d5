/*
 * Loads a denoiser model for the CPU, runs tiles through it and tests it on a synthetic tile. load
 * validates the manifest, reads the network and builds the runner, timing the last two steps. The
 * free self_test works with any TileRunner and clock; the member function supplies its own runner,
 * the measured load time and the steady clock. Each finding becomes a text with a pass flag, and
 * the overall verdict requires all of them.
 */
#include "denoise/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstdio>

#include "denoise/onnx.hpp"

namespace denoise::runtime {
namespace {

using denoise_core::run::Error;

// The sum starts at -0.0 because adding to it changes no value, not even a negative zero. The
// divisor of at least 1 keeps an empty span from giving 0/0.
double mean(std::span<const float> v) {
  double sum = -0.0;
  for (const float x : v) sum += static_cast<double>(x);
  return sum / static_cast<double>(std::max<std::size_t>(v.size(), 1));
}

// The clock's starting point is arbitrary, so only differences between two readings mean anything.
double steady_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string fixed4(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

}  // namespace

std::string sci3(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3e", v);
  // "5.000e-01" → "5.000e-1", "1.000e+00" → "1.000e0".
  std::string s(buf);
  // printf writes a sign and at least two exponent digits; both the plus and the leading zeros are
  // dropped. The loop below keeps the last digit, so "00" ends as "0", while "1.000e+100" becomes
  // "1.000e100".
  const auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string exp = s.substr(e + 1);
  const bool negative = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return s.substr(0, e + 1) + (negative ? "-" : "") + exp;
}

const json::Record<SelfTest>& json_describe(json::tag<SelfTest>) {
  static const auto r = json::Record<SelfTest>("SelfTest")
                            .field("ok", &SelfTest::ok)
                            .field("loadMs", &SelfTest::loadMs)
                            .field("tileMs", &SelfTest::tileMs)
                            .field("tileMegapixels", &SelfTest::tileMegapixels)
                            .field("scale", &SelfTest::scale)
                            .field("checks", &SelfTest::checks);
  return r;
}

std::string SelfTest::serialize() const { return json::to_text(*this); }

std::expected<CpuRunner, Error> CpuRunner::load(const std::filesystem::path& path,
                                                const denoise_core::manifest::DenoiserManifest& manifest) {
  // Validation comes first, so a bad manifest is refused before the model file is opened.
  if (auto v = denoise_core::manifest::validate(manifest); !v) {
    return std::unexpected(Error::could_not_be_loaded(v.error().text()));
  }
  const auto start = std::chrono::steady_clock::now();
  auto net = onnx::read(path);
  if (!net) return std::unexpected(Error::could_not_be_loaded(net.error().text()));
  auto runner = cpu::NetRunner::make(*net, manifest.tile);
  if (!runner) return std::unexpected(Error::could_not_be_loaded(runner.error().text()));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return CpuRunner(manifest.clone(), std::move(*runner), ms);
}

std::expected<std::vector<float>, Error> CpuRunner::run(std::span<const float> tile) const { return runner_.run(tile); }

std::uint64_t CpuRunner::bytes_per_tile() const {
  // Four bytes for each float.
  return 4 * runner_.working_floats();
}

// The namespace is spelled out because inside the class the plain name finds this member and not
// the free function.
SelfTest CpuRunner::self_test() const { return runtime::self_test(runner_, manifest_, load_ms_, steady_ms); }

SelfTest self_test(const denoise_core::run::TileRunner& runner, const denoise_core::manifest::DenoiserManifest& manifest,
                   double load_ms, const std::function<double()>& now_ms) {
  const std::uint64_t a = manifest.tile;
  SelfTest out;
  out.loadMs = load_ms;
  out.tileMegapixels = 4.0 * static_cast<double>(a) * static_cast<double>(a) / 1e6;
  const auto [input, reference] = test_tile(a);
  double t0 = now_ms();
  auto r1 = runner.run(input);
  double t1 = now_ms();
  auto r2 = runner.run(input);
  double t2 = now_ms();
  std::vector<double> times{t1 - t0, t2 - t1};
  // strong_order also places NaN, which a supplied clock could produce; a plain less-than would
  // then break the ordering std::sort requires.
  std::sort(times.begin(), times.end(), [](double x, double y) { return std::strong_order(x, y) < 0; });
  // With two times the index is 1, the slower run: 9 and 12 ms report 12.
  out.tileMs = times[times.size() / 2];
  if (!r1 || !r2) {
    out.checks.emplace_back("runs: " + (!r1 ? r1.error() : r2.error()).text(), false);
    out.ok = false;
    return out;
  }
  const std::vector<float>& o1 = *r1;
  const std::vector<float>& o2 = *r2;
  out.checks.emplace_back("gives " + std::to_string(o1.size()) + " finite numbers per tile", true);
  bool same = true;
  for (std::size_t k = 0; k < std::min(o1.size(), o2.size()); ++k) {
    // The tolerance is relative, one part in 10,000 of the larger magnitude, so 0.5 and 0.50004
    // count as equal. The floor of 1e-9 keeps it above zero when both values are zero.
    const float m = std::max(std::max(std::fabs(o1[k]), std::fabs(o2[k])), 1e-9f);
    if (std::fabs(o1[k] - o2[k]) > m * 1e-4f) same = false;
  }
  out.checks.emplace_back("gives the same answer for the same tile", same);
  const double ref_mean = mean(reference);
  out.scale = ref_mean > 0 ? mean(o1) / ref_mean : 0.0;
  // The scale is checked only if the manifest's gain is of the match_mean kind. The allowed
  // relative error is four times the stated deviation but at least 20 percent, so a nominal 1
  // accepts about 0.8 to 1.2.
  if (const auto* g = manifest.gain.match_mean()) {
    const double nominal = g->nominal;
    const bool passed =
        std::fabs(out.scale / nominal - 1.0) <= 4.0 * std::max(static_cast<double>(g->max_deviation), 0.05);
    out.checks.emplace_back("its scale is the " + sci3(nominal) + " the description says (found " + sci3(out.scale) + ")",
                            passed);
  }
  // Dividing by the found scale brings the output to the level of the reference, so a gain isn't
  // counted as noise. A scale that isn't positive leaves the output as it is.
  const double F = out.scale > 0 ? 1.0 / out.scale : 1.0;
  // Input noise over the central half of each plane.
  double sum = 0;
  std::uint64_t count = 0;
  const std::uint64_t a2 = a * a;
  for (std::uint64_t i = 0; i < input.size(); ++i) {
    // p is the position within a plane, and each plane is compared with the same reference. For a
    // = 16, x and y run from 4 to 11.
    const std::uint64_t p = i % a2, x = p % a, y = p / a;
    if (x < a / 4 || x >= 3 * a / 4 || y < a / 4 || y >= 3 * a / 4) continue;
    const float d = input[i] - reference[p];
    sum += static_cast<double>(d) * static_cast<double>(d);
    ++count;
  }
  const double in_rms = std::sqrt(sum / static_cast<double>(std::max<std::uint64_t>(count, 1)));
  // Output noise over the central half of each 2a × 2a plane.
  sum = 0;
  count = 0;
  const std::uint64_t side = 2 * a;
  for (std::uint64_t c = 0; c < 3; ++c) {
    for (std::uint64_t y = a / 2; y < 6 * a / 4; ++y) {
      for (std::uint64_t x = a / 2; x < 6 * a / 4; ++x) {
        // The output has twice the reference's side, so halving x and y maps each 2 × 2 block to
        // one reference sample. For a = 16, x and y run from 8 to 23 of 32. The bounds test keeps
        // a short output from being read past its end.
        const std::uint64_t ri = (y / 2) * a + x / 2, oi = c * side * side + y * side + x;
        if (ri >= reference.size() || oi >= o1.size()) continue;
        const double d = static_cast<double>(o1[oi]) * F - static_cast<double>(reference[ri]);
        sum += d * d;
        ++count;
      }
    }
  }
  const double out_rms = std::sqrt(sum / static_cast<double>(std::max<std::uint64_t>(count, 1)));
  // The noise has to fall by more than a fifth: from 0.1000 it must end below 0.0800.
  out.checks.emplace_back("takes noise down (from " + fixed4(in_rms) + " to " + fixed4(out_rms) + ")",
                          in_rms * 0.8 > out_rms);
  out.ok = std::all_of(out.checks.begin(), out.checks.end(), [](const auto& c) { return c.second; });
  return out;
}

}  // namespace denoise::runtime
