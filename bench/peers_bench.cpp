// Raw decoding and development side by side with LibRaw's sample programs
// (Debian's libraw-bin) on the same 24-megapixel DNGs, written by our own
// writer into a memory-backed folder, in one run. Each benchmark times our
// work in this process and the peer program on the same file, in turns,
// and reports both times and their ratio (ours / LibRaw's: below 1 is
// faster):
//   unpack:  file read + decode           against `unprocessed_raw`
//   develop: file read + decode + develop against `dcraw_emu -q 0/2/3`
//            (bilinear, PPG, AHD; LibRaw's time includes its colour
//            conversion and writing its output to /dev/null)
// Our thread count and LibRaw's OpenMP thread count are the same number,
// the benchmark's "threads" argument. A peer program that is missing skips
// its benchmark with a message.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/buffers.hpp"
#include "base/parallel.hpp"
#include "raw/develop.hpp"
#include "mosaic.hpp"
#include "raw/dngwrite.hpp"
#include "raw/probe.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_mosaic::kH;
using bench_mosaic::kW;
using bench_mosaic::mosaic;

// Folder: the memory-backed folder of the files, removed at the end.
struct Folder {
  fs::path path;
  Folder() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = base / ("ov-peers-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& folder() {
  static const Folder f;
  return f.path;
}

// dng writes (once) the mosaic as a DNG in one coding and names the file.
fs::path dng(raw::dngwrite::Compression compression) {
  static std::optional<raw::RawImage> image;
  const fs::path path =
      folder() / (compression == raw::dngwrite::Compression::Uncompressed ? "plain.dng" : "ljpeg.dng");
  if (fs::exists(path)) return path;
  if (!image) image = mosaic();
  raw::dngwrite::DngOptions opt;
  opt.compression = compression;
  auto bytes = raw::dngwrite::write_dng(*image, opt);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                               static_cast<std::streamsize>(bytes->size()));
  return path;
}

// FileBytes: a whole file read with one call into an uninitialised buffer,
// as a program that opens a raw reads it.
struct FileBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {data.get(), size}; }
};

FileBytes read_file(const fs::path& path) {
  FileBytes out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out.data.reset(new std::uint8_t[static_cast<std::size_t>(st.st_size)]);
    while (out.size < static_cast<std::size_t>(st.st_size)) {
      const ssize_t n = ::read(fd, out.data.get() + out.size, static_cast<std::size_t>(st.st_size) - out.size);
      if (n <= 0) break;
      out.size += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return out;
}

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find(':', start), p.size());
    if (fs::exists(fs::path(p.substr(start, end - start)) / program)) return true;
    start = end + 1;
  }
  return false;
}

// Run: a finished program's wall time and peak resident memory.
struct Run {
  double seconds = 0.0;
  double peak_mb = 0.0;
};

// run_program runs a program with OMP_NUM_THREADS set (and `extra` added to
// its environment), output to /dev/null; none when it failed.
std::optional<Run> run_program(std::vector<std::string> args, std::size_t threads, const std::string& extra = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("OMP_NUM_THREADS=", 0) != 0) env_text.emplace_back(*e);
  env_text.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
  if (!extra.empty()) env_text.push_back(extra);
  std::vector<char*> env, argv;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto start = Clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Run{std::chrono::duration<double>(Clock::now() - start).count(), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

std::optional<double> run_peer(std::vector<std::string> args, std::size_t threads) {
  auto r = run_program(std::move(args), threads);
  if (!r) return std::nullopt;
  return r->seconds;
}

// Thread counts 1 and the machine's.
void thread_args(benchmark::internal::Benchmark* b, std::vector<std::int64_t> first) {
  const auto hw = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
  for (std::int64_t a : first) {
    b->Args({a, 1});
    if (hw > 1) b->Args({a, hw});
  }
}

// side_by_side times `ours` and the peer in turns and reports both.
template <class F>
void side_by_side(benchmark::State& state, const char* peer, std::vector<std::string> peer_args, F&& ours) {
  if (!on_path(peer)) {
    state.SkipWithError((std::string(peer) + " is not installed (Debian package libraw-bin)").c_str());
    return;
  }
  const auto threads = static_cast<std::size_t>(state.range(1));
  base::ThreadLimit limit(threads);
  double ours_total = 0.0, peer_total = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    ours();
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(t);
    ours_total += t;
    auto p = run_peer(peer_args, threads);
    if (!p) {
      state.SkipWithError((std::string(peer) + " failed").c_str());
      return;
    }
    peer_total += *p;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000.0 * ours_total / n;
  state.counters["libraw_ms"] = 1000.0 * peer_total / n;
  state.counters["ratio"] = ours_total / peer_total;
}

const char* coding_name(std::int64_t c) { return c == 0 ? "uncompressed" : "lossless JPEG"; }

void BM_Unpack(benchmark::State& state) {
  base::buffers::set_limit(std::uint64_t{1} << 30);
  const auto coding = static_cast<raw::dngwrite::Compression>(state.range(0));
  const fs::path file = dng(coding);
  state.SetLabel(coding_name(state.range(0)));
  side_by_side(state, "unprocessed_raw", {"unprocessed_raw", "-q", file.string()}, [&] {
    const FileBytes bytes = read_file(file);
    auto img = raw::decode(bytes.span());
    if (!img) state.SkipWithError(img.error().message().c_str());
    benchmark::DoNotOptimize(img);
  });
  fs::remove(file.string() + ".pgm");
}
BENCHMARK(BM_Unpack)
    ->ArgNames({"coding", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { thread_args(b, {1, 0}); })
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// Our demosaic quality 0, 1, 2 against LibRaw's -q 0 (bilinear), 2 (PPG), 3 (AHD).
void BM_Develop(benchmark::State& state) {
  base::buffers::set_limit(std::uint64_t{1} << 30);
  const auto quality = static_cast<std::uint8_t>(state.range(0));
  const fs::path file = dng(raw::dngwrite::Compression::LosslessJpeg);
  const char* peer_q[] = {"0", "2", "3"};
  side_by_side(state, "dcraw_emu", {"dcraw_emu", "-q", peer_q[quality], "-Z", "-", file.string()}, [&] {
    auto img = raw::decode(read_file(file).span());
    auto rgb = img->develop(quality);
    benchmark::DoNotOptimize(rgb);
  });
}
BENCHMARK(BM_Develop)
    ->ArgNames({"quality", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { thread_args(b, {0, 1, 2}); })
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Peak memory of decoding and developing with AHD, each in a fresh
// process: this program started again with OV_PEERS_DEVELOP naming the file
// (it develops at start-up and ends, see DevelopAndExit), against
// `dcraw_emu -q 3`. "peak_ratio" is our peak resident size over LibRaw's.
void BM_PeakMemoryAhd(benchmark::State& state) {
  if (!on_path("dcraw_emu")) {
    state.SkipWithError("dcraw_emu is not installed (Debian package libraw-bin)");
    return;
  }
  const auto threads = static_cast<std::size_t>(state.range(0));
  const fs::path file = dng(raw::dngwrite::Compression::LosslessJpeg);
  Run ours, peer;
  for (auto _ : state) {
    auto o = run_program({"/proc/self/exe"}, threads,
                         "OV_PEERS_DEVELOP=" + file.string() + ":" + std::to_string(threads));
    auto p = run_program({"dcraw_emu", "-q", "3", "-Z", "-", file.string()}, threads);
    if (!o || !p) {
      state.SkipWithError("a development failed");
      return;
    }
    ours = *o;
    peer = *p;
    state.SetIterationTime(o->seconds);
  }
  state.counters["ours_peak_mb"] = ours.peak_mb;
  state.counters["libraw_peak_mb"] = peer.peak_mb;
  state.counters["peak_ratio"] = ours.peak_mb / peer.peak_mb;
}
BENCHMARK(BM_PeakMemoryAhd)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// DevelopAndExit: started with OV_PEERS_DEVELOP=file:threads, the program
// reads, decodes and develops the file with AHD and ends before main.
struct DevelopAndExit {
  DevelopAndExit() {
    const char* v = std::getenv("OV_PEERS_DEVELOP");
    if (v == nullptr) return;
    const std::string text = v;
    const std::size_t colon = text.rfind(':');
    base::ThreadLimit limit(static_cast<std::size_t>(std::stoul(text.substr(colon + 1))));
    auto img = raw::decode(read_file(text.substr(0, colon)).span());
    if (!img) std::_Exit(1);
    auto rgb = img->develop(2);
    std::_Exit(rgb ? 0 : 1);
  }
} develop_and_exit;

}  // namespace
