// Peak memory of the HEIF and AHD decodes in a process linked as the
// program is: this benchmark compiles the program's own main() in (never
// called), so its objects, its shared libraries and what they hold at
// start are the program's, where the codec and raw benchmarks link only
// the libraries they need. Each side is a fresh process, alternated in
// pairs (OMBREVALIS_BENCH_PAIRS, 5); run under `taskset -c N` for one
// core, `taskset -c 2-14` for 13.
//   heif: the corpus's 12-megapixel iPhone 13 Pro Max HEIC read into
//         memory and decoded to the front end's 16-bit RGB picture, as the
//         loader does, against `heif-convert` writing it as Y4M;
//   ahd:  the benchmarks' 24-megapixel lossless-JPEG DNG (bench/raw24.hpp)
//         read, decoded and developed with AHD (the mosaic's pages given
//         back as AHD passes them), against `dcraw_emu -q 3 -Z -`.
// Counters beside the peaks and their ratio: the floor, the picture the
// decode must hand over (16-bit RGB, six bytes a pixel; three floats a
// pixel for the development), and how far above it our peak stays; the
// libraries mapped and the resident size at the start of our process and
// the number of libraries the program itself loads (ldd), which must
// agree.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "heif/heif.hpp"
#include "loader_road.hpp"
#include "peers.hpp"
#include "processes.hpp"
#include "raw24.hpp"

int ombrevalis_program_main(int argc, char** argv);

namespace {

// The program's main, kept in the link.
[[maybe_unused]] int (*volatile const kProgramMain)(int, char**) = &ombrevalis_program_main;

constexpr const char* kChild = "OMBREVALIS_BENCH_PROGRAM_PEAK";

// mapped_libraries: the shared objects mapped into this process.
std::size_t mapped_libraries() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> seen;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) seen.insert(path);
  }
  return seen.size();
}

// resident_mib: this process's resident size now.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// program_libraries: the shared objects the program loads, as ldd lists
// them (the vDSO left out), or 0 when ldd cannot say.
std::size_t program_libraries() {
  FILE* p = ::popen(("ldd '" + std::string(OMBREVALIS_APP_PATH) + "' 2>/dev/null").c_str(), "r");
  if (!p) return 0;
  std::size_t n = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, p))
    if (std::string_view(line).find("linux-vdso") == std::string_view::npos && std::string_view(line).find(".so") != std::string_view::npos) ++n;
  ::pclose(p);
  return n;
}

// BM_ProgramPeakChild: what a fresh process of this program runs for the
// rows below ("heif|path" or "ahd|path" in kChild); it writes the libraries
// it has mapped and its resident size at start to the file named after a
// second '|'.
void BM_ProgramPeakChild(benchmark::State& state) {
  const char* spec = std::getenv(kChild);
  if (!spec) return state.SkipWithError("run by the peak rows in a process of its own");
  const std::string all(spec);
  const auto a = all.find('|'), b = all.rfind('|');
  const std::string kind = all.substr(0, a), path = all.substr(a + 1, b - a - 1), report = all.substr(b + 1);
  std::ofstream(report) << mapped_libraries() << " " << resident_mib() << "\n";
  for (auto _ : state) {
    if (kind == "heif") {
      auto d = heif::decode(bench::file_bytes(path), heif::Options{});
      if (!d) std::_Exit(1);
      benchmark::DoNotOptimize(d->pixels.data());
    } else {
      bench::develop_ahd_as_loader(path);
    }
  }
}
BENCHMARK(BM_ProgramPeakChild)->Unit(benchmark::kMillisecond)->Iterations(1);

// peak_row: ours (a fresh process of this program) against the peer, in
// alternating pairs, with the floor and the start-up counters.
void peak_row(benchmark::State& state, const std::string& kind, const std::string& path, double floor_mib,
              const std::vector<std::string>& peer) {
  const auto dir = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path();
  const std::string report = (dir / ("ov-program-peak-" + std::to_string(::getpid()) + ".txt")).string();
  const std::string env = std::string(kChild) + "=" + kind + "|" + path + "|" + report;
  const bool peer_there = bench::has_program(peer.front());
  const bool ok = bench::peak_pairs(
      state, [&] { return bench::run_self("BM_ProgramPeakChild", env); },
      [&]() -> std::optional<bench::Usage> {
        if (!peer_there) return std::nullopt;
        return bench::run_quiet(peer);
      });
  if (!ok) return;
  std::size_t libraries = 0;
  double start_mib = 0;
  std::ifstream(report) >> libraries >> start_mib;
  std::filesystem::remove(report);
  state.counters["floor_MiB"] = floor_mib;
  state.counters["above_floor_MiB"] = state.counters["ours_peak_MiB"] - floor_mib;
  state.counters["start_libraries"] = static_cast<double>(libraries);
  state.counters["start_MiB"] = start_mib;
  state.counters["program_libraries"] = static_cast<double>(program_libraries());
}

void BM_ProgramHeicPeakPairs(benchmark::State& state) {
  if (std::getenv(kChild)) return state.SkipWithError("the child runs BM_ProgramPeakChild only");
  const auto path = base::testing::corpus_dir() / "heif" / "exif-samples-iphone_13_pro_max.HEIC";
  if (!std::filesystem::exists(path)) return state.SkipWithError("sample HEIC not found");
  // The picture's size, for the floor: a decode outside the timing.
  const auto d = heif::decode(bench::file_bytes(path.string()), heif::Options{});
  if (!d) return state.SkipWithError("the HEIC does not decode");
  const double floor_mib = static_cast<double>(d->width) * d->height * 6 / (1 << 20);
  const auto dir = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                       : std::filesystem::temp_directory_path();
  const std::string out = (dir / ("ov-program-peak-" + std::to_string(::getpid()) + ".y4m")).string();
  peak_row(state, "heif", path.string(), floor_mib, {"heif-convert", path.string(), out});
  std::filesystem::remove(out);
  state.SetLabel("12 MP HEIC to 16-bit RGB");
}
BENCHMARK(BM_ProgramHeicPeakPairs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ProgramAhdPeakPairs(benchmark::State& state) {
  if (std::getenv(kChild)) return state.SkipWithError("the child runs BM_ProgramPeakChild only");
  const std::string& dng = bench_raw24::dng_path();
  // Three floats a pixel of the development at 6000 × 4000.
  const double floor_mib = 6000.0 * 4000.0 * 12 / (1 << 20);
  peak_row(state, "ahd", dng, floor_mib, {"dcraw_emu", "-q", "3", "-Z", "-", dng});
  state.SetLabel("24 MP DNG, AHD");
}
BENCHMARK(BM_ProgramAhdPeakPairs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
