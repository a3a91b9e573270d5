// Denoised-picture files of a 24-megapixel photo (6000 × 4000): writing,
// reading whole, reading the default-crop window, reading reduced by 4,
// and mixing into a developed image by an amount. The file lives in a
// memory-backed folder, so the figures are the format's own cost
// (compression, checks, half-float conversion), not the disk's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "denoise_core/product.hpp"
#include "simd_form.hpp"

namespace {

namespace fs = std::filesystem;
namespace product = denoise_core::product;
using product::Picture;

constexpr std::uint64_t kWidth = 6000, kHeight = 4000;

// A smooth picture with fine grain, like a denoised photo.
const Picture& picture() {
  static const Picture p = Picture::from_fn(kWidth, kHeight, [](std::uint64_t x, std::uint64_t y) {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float grain = 0.002f * static_cast<float>((x * 7919 + y * 104729) % 97);
    return raster::Rgb{0.2f + 0.1f * std::sin(fx * 0.003f) + grain, 0.3f + 0.1f * std::cos(fy * 0.002f) + grain,
                       0.25f + 0.05f * std::sin((fx + fy) * 0.001f) + grain};
  });
  return p;
}

struct File {
  fs::path path;
  File() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = base / ("ov-denoise-product-bench-" + std::to_string(::getpid())) / "picture.zvdn";
    if (!product::write(path, picture(), "bench")) std::abort();
  }
  ~File() {
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
  }
};

const File& file() {
  static const File f;
  return f;
}

void BM_Write(benchmark::State& state) {
  const fs::path path = file().path.parent_path() / "written.zvdn";
  for (auto _ : state) {
    auto r = product::write(path, picture(), "bench");
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadWhole(benchmark::State& state) {
  const fs::path& path = file().path;
  for (auto _ : state) benchmark::DoNotOptimize(product::read(path, "bench", 1));
}
BENCHMARK(BM_ReadWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadCropWindow(benchmark::State& state) {
  const product::Window crop{16, 12, kWidth - 32, kHeight - 24};
  const fs::path& path = file().path;
  for (auto _ : state) benchmark::DoNotOptimize(product::read_window(path, "bench", crop, 1));
}
BENCHMARK(BM_ReadCropWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadReduced4(benchmark::State& state) {
  const fs::path& path = file().path;
  for (auto _ : state) benchmark::DoNotOptimize(product::read(path, "bench", 4));
}
BENCHMARK(BM_ReadReduced4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Blend(benchmark::State& state) {
  Picture developed = Picture::filled(kWidth, kHeight, {0.5f, 0.5f, 0.5f});
  for (auto _ : state) benchmark::DoNotOptimize(product::blend(developed, picture(), 0.5f));
}
BENCHMARK(BM_Blend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
