// A denoise model made ready for the CPU: its manifest validated, its ONNX
// file read into a layer list and planned for the manifest's tile side. It
// runs tiles, says how much working memory one tile takes, and tests
// itself on synthetic tiles (sensible, repeatable output at the scale the
// manifest declares, less noise than went in).
//
//   auto cpu = denoise::runtime::CpuRunner::load(path, manifest);
//   std::string report = cpu->self_test().serialize();
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "denoise/cpu.hpp"
#include "denoise/tiles.hpp"
#include "denoise_core/manifest.hpp"
#include "denoise_core/run.hpp"
#include "json/json.hpp"

namespace denoise::runtime {

struct SelfTest {
  bool ok = false;
  double loadMs = 0;
  double tileMs = 0;
  double tileMegapixels = 0;
  double scale = 0;
  std::vector<std::pair<std::string, bool>> checks;
  // serialize: {"ok", "loadMs", "tileMs", "tileMegapixels", "scale",
  // "checks": [[text, passed], ...]} in that order.
  std::string serialize() const;
};
const json::Record<SelfTest>& json_describe(json::tag<SelfTest>);

class CpuRunner final : public denoise_core::run::TileRunner {
 public:
  static std::expected<CpuRunner, denoise_core::run::Error> load(const std::filesystem::path& path,
                                                                 const denoise_core::manifest::DenoiserManifest& manifest);
  std::expected<std::vector<float>, denoise_core::run::Error> run(std::span<const float> tile) const override;
  // bytes_per_tile: the bytes of one workspace.
  std::uint64_t bytes_per_tile() const;
  SelfTest self_test() const;
  double load_ms() const { return load_ms_; }
  const cpu::Plan& plan() const { return runner_.plan(); }
  std::uint64_t working_floats() const { return runner_.working_floats(); }
  const denoise_core::manifest::DenoiserManifest& manifest() const { return manifest_; }

 private:
  CpuRunner(denoise_core::manifest::DenoiserManifest manifest, cpu::NetRunner runner, double load_ms)
      : manifest_(std::move(manifest)), runner_(std::move(runner)), load_ms_(load_ms) {}
  denoise_core::manifest::DenoiserManifest manifest_;
  cpu::NetRunner runner_;
  double load_ms_ = 0;
};

// self_test: the self-test of any tile runner for the manifest's tile and
// gain, `now_ms` being the clock the two runs are timed by.
SelfTest self_test(const denoise_core::run::TileRunner& runner, const denoise_core::manifest::DenoiserManifest& manifest,
                   double load_ms, const std::function<double()>& now_ms);

// sci3: a number as "{:.3e}" writes it: "1.000e0", "5.000e-1", "-2.500e3".
std::string sci3(double v);

}  // namespace denoise::runtime
