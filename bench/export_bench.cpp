// Exports of 24-megapixel JPEGs through export_batch, against peers run as
// black-box programs:
//   export 2048:        30 unique 6000 × 4000 JPEGs (the corpus photo
//                       canon-dslr.jpg scaled up bilinearly with a little
//                       grain, bench/camera_photo.hpp; each file slightly
//                       different, written by cjpeg as cameras write theirs:
//                       4:2:0, no restart markers, the camera's EXIF block
//                       with its thumbnail and its XMP in place of cjpeg's
//                       JFIF header) to JPEG quality 90 at a long edge of
//                       2048 pixels; counters: peak resident memory and the
//                       export gate's limit;
//   export 2048 pairs:  the same against vipsthumbnail 2048, alternated
//                       pairs in one run, the median ratio and its range;
//                       and on the corpus's camera photographs;
//   vipsthumbnail 2048: the same files with `vipsthumbnail -s 2048` in 8
//                       one-thread processes;
//   convert 2048:       ImageMagick `convert -resize 2048x2048 -quality 90`
//                       in 8 processes;
//   export full size:   8 of the files at full size (time per photo);
//   corpus thumbnails:  256-pixel thumbnails of the corpus JPEGs on 1 and
//                       8 threads against `vipsthumbnail -s 256`, in
//                       processor time per photo;
//   raw export:         the benchmarks' 24-megapixel raw DNG (bench/raw24.hpp)
//                       exported at full size as an sRGB JPEG at quality 90,
//                       each run a fresh process of this program, against
//                       `dcraw_emu -w -q 3 -Z - | cjpeg -quality 90`, the two
//                       alternating; processor time and peak resident size
//                       of the whole process (of both peer processes added);
//                       the thread that samples the export's threads runs
//                       on the last processor the run is allowed, which
//                       the export and its peer leave to it, and each
//                       pair also runs the export on the first of the
//                       others alone, for the scaling;
//   watermark:          a shadowed text watermark drawn on a 6000 × 4000
//                       8-bit picture (fonts parsed, glyphs laid out,
//                       rasterised and blended), and on a float picture.
// Peers that are not installed are skipped with a message. Files live in a
// memory-backed folder, removed at the end. OMBREVALIS_BENCH_EXPORTS sets
// another number of files. "cpu_ms_per_photo" is the processor time of
// every thread of the process (of the peer's processes) per photo.
//
// Measured on one core (OMBREVALIS_BENCH_EXPORTS=3, taskset -c 10, a 15-core
// AMD EPYC shared with other builds), seven alternating pairs against the
// code of 19 December before whole-frame exports decoded straight to their
// size, medians: export 2048 287 ms a photo (693 ms before, 0.42× in pairs),
// vipsthumbnail 2048 325 ms; ours / vipsthumbnail 0.88× (2.26× before).
// Twelve files, five pairs: 250 ms (477 ms before, 0.42×), vipsthumbnail
// 344 ms, 0.73× (1.58× before).
//
// Raw export (OMBREVALIS_BENCH_PAIRS=3, taskset -c 14, load average 25–50),
// against the code of 20 December before the export took its source's
// pixels and a full-size development returned its given-back buffers:
// 3.99–4.22 s of processor time (4.60–4.93 s before), dcraw_emu | cjpeg
// 2.51–2.87 s, 1.44–1.54× (1.70–2.00× before); peak 469 MB (897 MB
// before), the peer 246 MB. All cores: 1.88 s of wall time, the peer
// 2.55 s (0.81×). Thirty files at 2048 pixels on 8 cores (taskset -c 0-7):
// 2.1–3.9 s, vipsthumbnail 2.1–2.8 s (1.0–1.4×; 0.8–1.2× with the three
// workers counted from the machine before), peak 230 MB (337 MB).
//
// Raw export again (OMBREVALIS_BENCH_PAIRS=3 on taskset -c 14, 5 on all
// cores, load average 29–48), three runs each alternated with the code of
// 20 December before highlight reconstruction ran in bands with sparse
// finest levels and the plain finish ran eight pixels at a time: one core
// 2.77, 2.90, 4.04 s (3.96, 4.25, 4.86 s before), dcraw_emu | cjpeg
// 2.35–2.90 s, 1.16, 1.24, 1.38× (1.67, 1.81, 2.00× before); all cores
// 0.49, 0.50, 0.56 s of wall time (0.60, 0.84, 1.42 s before), the peer
// 1.29–1.69 s, 0.36, 0.40, 0.39× (0.48, 0.50, 0.77× before); peak 470 MB
// on one core, 488 MB on all (469 and 486 MB before), the peer 246 and
// 300 MB. The written JPEG is byte for byte the same.
//
// Raw export later on 20 December (OMBREVALIS_BENCH_PAIRS=3 on
// taskset -c 13, 5 on taskset -c 2-14, load average 41–54 with a test run
// beside it), alternated with the code before AHD's Lab and tile kernel ran
// eight lanes wide, the normalising of samples and the camera colour pass
// went eight pixels at a time with AVX2, and fresh pixel buffers stopped
// asking for huge pages: one core 2.30, 2.64, 2.37 s of processor time
// (3.31, 3.42, 3.31 s before), dcraw_emu | cjpeg 2.87–2.92 s, 0.93, 0.92,
// 0.94× (1.23, 1.10, 0.91× before, the peer's own time varying from 2.69
// to 3.76 s); all cores 1.58 and 1.32 s of wall time (1.61 and 1.54 s
// before), the peer 2.48–2.50 s, 0.63 and 0.58× (0.60 and 0.50× before);
// peak 467 MB on one core and 482 MB on all (469 and 484 MB before), the
// peer 246 and 298 MB. The written JPEG is byte for byte the same. On
// this virtual machine a fresh process's first writes to huge pages were
// backed anew by the host: 0.6–1.2 s of system time against 0.2–0.3 s
// with the system's own pages.
//
// 28 December, load 23-37 (busy), alternated with the code before: export
// 2048 pairs on taskset -c 0-7, five pairs: 0.48x (0.44-0.51; before 0.79x,
// 0.76-1.10); the corpus's photographs 0.71x (0.64-0.94). Raw export on
// taskset -c 2-14: peak 368 MiB (482 before), 0.98 s of wall time (1.51 s);
// on one core 2.53 s (2.81 s). See docs/performance.md.
//
// With the decode of files with whole-row restart intervals split into
// bands on the pool (five alternating pairs, load 8–15): 1.0–1.47 s against
// 1.59–1.77 s before (0.73× in pairs), vipsthumbnail 1.18–1.50 s in the same
// runs, 0.75–0.98× (median 0.87×; 1.38–1.48× before); three more pairs at a
// load of 20–45: 0.85–1.01× (1.46–1.64× before).
//
// 29 December, with each band of a streamed JPEG finished and coded in one
// task and the kept buffers given back on the pool at a batch's end: raw
// export on taskset -c 2-14, five pairs at load 24–28, 0.58 s of wall time,
// 88 ms of it serial (3.0 % of the 2.90 s one-core time: at most 9.6× on
// 13 cores; 129–145 ms before); one core 3.47 s (6.0×). Corpus photographs,
// five pairs alternated with the code before at load 35–41: 0.67× and 0.65×
// (0.74× and 0.79× before). See docs/performance.md.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/buffers.hpp"
#include "base/parallel.hpp"
#include "base/pool.hpp"
#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "codecs/encode.hpp"
#include "codecs/jpeg.hpp"
#include "engine/exporting/run.hpp"
#include "engine/session/memory.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/session.hpp"
#include "engine/exporting/watermark.hpp"
#include "camera_photo.hpp"
#include "processes.hpp"
#include "raw24.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = base / ("ov-export-bench-" + std::to_string(::getpid()));
    fs::create_directories(path / "in");
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

std::size_t count() {
  if (const char* v = std::getenv("OMBREVALIS_BENCH_EXPORTS")) {
    const long n = std::atol(v);
    if (n > 0 && n < 10000) return static_cast<std::size_t>(n);
  }
  return 30;
}

// files: the 6000 × 4000 JPEGs, made once (empty when the corpus photo or
// cjpeg is missing). They are written as cameras and phones write theirs:
// by `cjpeg -quality 92` (4:2:0, no restart markers), so a decoder cannot
// cut one file into independent bands, and with the camera's EXIF block
// (and the thumbnail in it) and XMP packet where cjpeg puts its JFIF header.
const std::vector<std::string>& files() {
  static const std::vector<std::string> paths = []() -> std::vector<std::string> {
    if (std::system("command -v cjpeg >/dev/null 2>&1") != 0) return {};
    const bench::CameraPhoto& photo = bench::camera_photo();
    if (photo.rgb.empty()) return {};
    constexpr std::uint64_t W = bench::CameraPhoto::kWidth, H = bench::CameraPhoto::kHeight;
    std::vector<std::string> out;
    const std::string header = "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
    const std::string coded = (folder().path / "coded.jpg").string();
    for (std::size_t i = 0; i < count(); ++i) {
      // Each file differs: a band of rows shifted in brightness.
      std::vector<std::uint8_t> px = photo.rgb;
      for (std::uint64_t y = i * 20; y < i * 20 + 20 && y < H; ++y) {
        for (std::uint64_t k = 0; k < W * 3; ++k) px[y * W * 3 + k] = static_cast<std::uint8_t>(px[y * W * 3 + k] ^ 8);
      }
      FILE* pipe = ::popen(("cjpeg -quality 92 > '" + coded + "'").c_str(), "w");
      if (pipe == nullptr) return {};
      const bool written = std::fwrite(header.data(), 1, header.size(), pipe) == header.size() &&
                           std::fwrite(px.data(), 1, px.size(), pipe) == px.size();
      if (::pclose(pipe) != 0 || !written) return {};
      std::ifstream in(coded, std::ios::binary);
      const std::vector<std::uint8_t> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto camera = bench::with_camera_segments(jpeg, photo.app_segments);
      const std::string path = (folder().path / "in" / ("IMG_" + std::to_string(1000 + i) + ".jpg")).string();
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(camera.data()), static_cast<std::streamsize>(camera.size()));
      out.push_back(path);
    }
    fs::remove(coded);
    return out;
  }();
  return paths;
}

constexpr const char* kNoFiles = "corpus photo jpeg/exifr/canon-dslr.jpg or cjpeg not available";

engine::Session session(std::size_t n) {
  engine::Session s;
  s.with_fs();
  for (std::size_t i = 0; i < n && i < files().size(); ++i) {
    auto p = catalog::testing::photo(i + 1, files()[i]);
    p.width = 6000, p.height = 4000;
    p.file_size = fs::file_size(files()[i]);
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  }
  return s;
}

std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

void export_all(benchmark::State& state, const char* params, std::size_t n) {
  if (files().empty()) {
    state.SkipWithError(kNoFiles);
    return;
  }
  const auto options = engine::exports::ExportOptions::from_json(json::parse(params).value());
  const std::string out = (folder().path / "out").string();
  std::uint64_t fresh = 0, reused = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(out, ec);
    engine::Session s = session(n);
    std::vector<catalog::model::PhotoId> ids;
    for (std::size_t i = 1; i <= n; ++i) ids.push_back(catalog::model::PhotoId{i});
    const auto before = base::buffers::stats();
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    state.ResumeTiming();
    auto r = engine::exports::export_batch(s, ids, options, {out, std::nullopt}, engine::exports::file_writer(),
                                           engine::exports::file_exists());
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    cpu += cpu_seconds(RUSAGE_SELF) - cpu_before;
    const auto after = base::buffers::stats();
    fresh += after.fresh - before.fresh;
    reused += after.reused - before.reused;
    state.ResumeTiming();
  }
  state.counters["photos"] = static_cast<double>(n);
  // Processor time of every thread of the process, per photo.
  state.counters["cpu_ms_per_photo"] = 1e3 * cpu / static_cast<double>(state.iterations() * n);
  // Large pixel buffers mapped afresh (their pages faulted and zeroed) and
  // taken again from the kept ones.
  state.counters["buffers_fresh"] = static_cast<double>(fresh);
  state.counters["buffers_reused"] = static_cast<double>(reused);
  state.counters["peak_MB"] = static_cast<double>(peak_rss()) / (1 << 20);
  state.counters["gate_MB"] = static_cast<double>(engine::memory::export_gate().usage().second) / (1 << 20);
}

void BM_Export2048(benchmark::State& state) {
  export_all(state, R"({"longEdge":2048,"quality":90,"conflict":"overwrite"})", count());
}
BENCHMARK(BM_Export2048)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ExportFullSize(benchmark::State& state) {
  const std::size_t n = std::min<std::size_t>(8, count());
  export_all(state, R"({"quality":90,"conflict":"overwrite"})", n);
  state.counters["per_photo_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExportFullSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- the raw export against dcraw_emu | cjpeg

bool shell(const std::string& command);

using bench::now_s;
using bench::reap;
using bench::spawn;
using bench::Usage;

constexpr const char* kRawChild = "OMBREVALIS_BENCH_RAW_EXPORT";

// runnable_threads: how many threads of process `pid` are running or
// waiting for a processor (state R), or -1 once it has gone.
int runnable_threads(pid_t pid) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'R') ++n;
  }
  return ec ? -1 : n;
}

// The processors of the calling thread, and setting them (false when the
// system refuses).
cpu_set_t thread_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::pthread_getaffinity_np(::pthread_self(), sizeof set, &set);
  return set;
}
bool set_thread_cpus(const cpu_set_t& set) { return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0; }

// first_cpu: the lowest processor of `set` alone (an empty set when it has
// none); last_cpu: its highest.
cpu_set_t first_cpu(const cpu_set_t& set) {
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) {
      CPU_SET(c, &one);
      break;
    }
  return one;
}
int last_cpu(const cpu_set_t& set) {
  for (int c = CPU_SETSIZE; c-- > 0;)
    if (CPU_ISSET(c, &set)) return c;
  return -1;
}

// ours: one full-size JPEG export of the DNG in a fresh process on the
// processors `cpus`; `serial_s` gets the time in which at most one of its
// threads had work (running or runnable), its threads' states read every
// half millisecond or so while it runs: the part of the export no more
// processors would shorten. The sampling thread runs on `sampler` (a
// processor of the run's own set that `cpus` leaves out; `apart` says
// whether it could), so that it takes no time from the export it measures
// and none from work outside the run.
std::optional<Usage> raw_export_ours(const std::string& dng, const std::string& out, const cpu_set_t& cpus,
                                     const cpu_set_t* sampler = nullptr, double* serial_s = nullptr,
                                     bool* apart = nullptr) {
  const cpu_set_t own = thread_cpus();
  // The child takes the processors of the thread that starts it.
  set_thread_cpus(cpus);
  const int quiet = ::open("/dev/null", O_WRONLY);
  const double t0 = now_s();
  const pid_t pid = spawn({"/proc/self/exe", "--benchmark_filter=^BM_RawExportChild/"}, -1, quiet,
                          {std::string(kRawChild) + "=" + dng + "|" + out});
  ::close(quiet);
  const bool moved = sampler && CPU_COUNT(sampler) > 0 && set_thread_cpus(*sampler);
  if (!moved) set_thread_cpus(own);
  if (apart) *apart = moved;
  if (serial_s && pid > 0) {
    *serial_s = 0;
    double last = now_s();
    for (;;) {
      siginfo_t info{};
      // Still running: no exit to report (and WNOWAIT leaves it for reap).
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
      const int n = runnable_threads(pid);
      const double t = now_s();
      if (n >= 0 && n <= 1) *serial_s += t - last;
      last = t;
      ::usleep(400);
    }
  }
  auto u = reap(pid);
  if (u) u->wall_s = now_s() - t0;
  set_thread_cpus(own);
  return u;
}

// peer: dcraw_emu developing the DNG to a PPM on its output, piped into
// cjpeg, on the processors `cpus`.
std::optional<Usage> raw_export_peer(const std::string& dng, const std::string& out, const cpu_set_t& cpus) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const cpu_set_t own = thread_cpus();
  set_thread_cpus(cpus);
  const double t0 = now_s();
  const pid_t a = spawn({"dcraw_emu", "-w", "-q", "3", "-Z", "-", dng}, -1, fds[1]);
  const pid_t b = spawn({"cjpeg", "-quality", "90"}, fds[0], file);
  set_thread_cpus(own);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(file);
  auto ua = reap(a);
  auto ub = reap(b);
  if (!ua || !ub) return std::nullopt;
  return Usage{ua->cpu_s + ub->cpu_s, now_s() - t0, ua->peak_mb + ub->peak_mb};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// BM_RawExportChild: the export a fresh process runs for the row below
// (skipped unless that process is started with the DNG and output folder).
void BM_RawExportChild(benchmark::State& state) {
  const char* spec = std::getenv(kRawChild);
  if (!spec) {
    state.SkipWithError("run by BM_RawExportFullSize in a process of its own");
    return;
  }
  const std::string both(spec);
  const std::string dng = both.substr(0, both.find('|')), out = both.substr(both.find('|') + 1);
  for (auto _ : state) {
    engine::Session s;
    s.with_fs();
    auto p = catalog::testing::photo(1, dng);
    p.file_size = fs::file_size(dng);
    p.width = 6000, p.height = 4000;
    p.kind = catalog::model::MediaKind::Raw;
    p.format = "DNG";
    p.develop = catalog::model::make_settings(p.camera_defaults());
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    const auto options =
        engine::exports::ExportOptions::from_json(json::parse(R"({"quality":90,"conflict":"overwrite"})").value());
    auto r = engine::exports::export_batch(s, {p.id}, options, {out, std::nullopt}, engine::exports::file_writer(),
                                           engine::exports::file_exists());
    if (!r) {
      state.SkipWithError(r.error().c_str());
      std::_Exit(1);
    }
  }
}
BENCHMARK(BM_RawExportChild)->Unit(benchmark::kMillisecond)->Iterations(1);

// The raw export's row: five (OMBREVALIS_BENCH_PAIRS) alternating pairs of
// fresh processes, ours first in even pairs and the peer first in odd ones;
// medians of processor time, wall time and peak resident size, and of the
// time our export had work for at most one thread (ours_serial_s; with
// serial_share, that time over the processor time, and amdahl_13, the
// speed-up on 13 processors the serial part leaves; not on one processor,
// where every moment is serial). The processors are those the benchmark
// is started on (`taskset -c 1-14` for 13 measured; `taskset -c N` for the
// one-core row) but the last of them, which its sampling thread takes
// (`sampler_cpu`; monitor_apart 1): so a pinned run keeps the sampler off
// the processors it leaves to other work. With one processor the sampler
// shares it (monitor_apart 0, sampler_cpu -1). On more than one measured
// processor each pair also runs ours on the first of them alone (nothing
// sampling beside it), and `scaling` is that one-core wall time over the
// wall time on all of them (`cores`). The peer runs on the measured
// processors too.
void BM_RawExportFullSize(benchmark::State& state) {
  if (std::getenv(kRawChild)) return state.SkipWithError("the child runs BM_RawExportChild only");
  const bool peer_there = shell("command -v dcraw_emu >/dev/null 2>&1 && command -v cjpeg >/dev/null 2>&1");
  const std::string dng = bench_raw24::dng_path();
  const std::string out = (folder().path / "raw-out").string();
  fs::create_directories(out);
  std::size_t pairs = 5;
  if (const char* v = std::getenv("OMBREVALIS_BENCH_PAIRS")) pairs = std::clamp<long>(std::atol(v), 1, 50);
  std::vector<double> ours_cpu, ours_wall, ours_mb, ours_serial, peer_cpu, peer_wall, peer_mb, ratio_cpu, ratio_wall;
  std::vector<double> one_wall;
  const cpu_set_t allowed = thread_cpus();
  cpu_set_t cpus = allowed, sampler;
  CPU_ZERO(&sampler);
  const int sampler_cpu = CPU_COUNT(&allowed) > 1 ? last_cpu(allowed) : -1;
  if (sampler_cpu >= 0) {
    CPU_CLR(sampler_cpu, &cpus);
    CPU_SET(sampler_cpu, &sampler);
  }
  const cpu_set_t one = first_cpu(cpus);
  const int cores = CPU_COUNT(&cpus);
  bool apart = true;
  for (auto _ : state) {
    for (std::size_t i = 0; i < pairs; ++i) {
      std::optional<Usage> a, b, c;
      double serial = 0;
      bool moved = false;
      if (i % 2 == 0) a = raw_export_ours(dng, out, cpus, &sampler, &serial, &moved);
      if (peer_there) b = raw_export_peer(dng, out + "/dcraw.jpg", cpus);
      if (i % 2 == 1) a = raw_export_ours(dng, out, cpus, &sampler, &serial, &moved);
      if (cores > 1) c = raw_export_ours(dng, out, one);
      if (!a || (cores > 1 && !c)) return state.SkipWithError("the export failed");
      apart = apart && moved;
      if (c) one_wall.push_back(c->wall_s);
      ours_cpu.push_back(a->cpu_s), ours_wall.push_back(a->wall_s), ours_mb.push_back(a->peak_mb);
      ours_serial.push_back(serial);
      if (b) {
        peer_cpu.push_back(b->cpu_s), peer_wall.push_back(b->wall_s), peer_mb.push_back(b->peak_mb);
        ratio_cpu.push_back(a->cpu_s / b->cpu_s), ratio_wall.push_back(a->wall_s / b->wall_s);
      }
    }
  }
  state.counters["ours_cpu_s"] = median(ours_cpu);
  state.counters["ours_wall_s"] = median(ours_wall);
  state.counters["ours_peak_MB"] = median(ours_mb);
  state.counters["cores"] = cores;
  state.counters["monitor_apart"] = apart ? 1 : 0;
  state.counters["sampler_cpu"] = apart ? sampler_cpu : -1;
  if (!one_wall.empty()) {
    state.counters["one_core_wall_s"] = median(one_wall);
    state.counters["scaling"] = median(one_wall) / median(ours_wall);
  }
  // The serial part: its share of the processor time, and the speed-up on
  // 13 processors it leaves (Amdahl), whatever the load lets the run show.
  if (base::processors() > 1) {
    state.counters["ours_serial_s"] = median(ours_serial);
    const double share = median(ours_cpu) > 0 ? std::min(median(ours_serial) / median(ours_cpu), 1.0) : 1.0;
    state.counters["serial_share"] = share;
    state.counters["amdahl_13"] = 1.0 / (share + (1.0 - share) / 13.0);
  }
  if (!peer_there) {
    state.SetLabel("dcraw_emu or cjpeg is not installed: no peer");
    return;
  }
  state.counters["peer_cpu_s"] = median(peer_cpu);
  state.counters["peer_wall_s"] = median(peer_wall);
  state.counters["peer_peak_MB"] = median(peer_mb);
  state.counters["cpu_ratio"] = median(ratio_cpu);
  state.counters["wall_ratio"] = median(ratio_wall);
  state.counters["peak_ratio"] = median(ours_mb) / median(peer_mb);
}
BENCHMARK(BM_RawExportFullSize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

engine::exports::Watermark bench_mark() {
  engine::exports::Watermark w;
  w.text = "\xC2\xA9 Kessimbra Veloro 2026";
  return w;
}

void BM_Watermark8(benchmark::State& state) {
  const auto ground = raster::Image<raster::Rgba8>::filled(6000, 4000, raster::Rgba8{90, 120, 150, 255});
  const auto w = bench_mark();
  auto picture = ground;  // copied back outside the timing, into the same buffer
  for (auto _ : state) {
    state.PauseTiming();
    picture = ground;
    state.ResumeTiming();
    (void)engine::exports::blend_watermark(picture, w, 1.0f);
    benchmark::DoNotOptimize(picture.pixels.data());
  }
}
BENCHMARK(BM_Watermark8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WatermarkFloat(benchmark::State& state) {
  const pipeline::output::DeepImage ground{std::vector<float>(6000u * 4000u * 3u, 0.5f), 6000, 4000,
                                           pipeline::output::OutputSpace::Rec2020};
  const auto w = bench_mark();
  auto picture = ground;
  for (auto _ : state) {
    state.PauseTiming();
    picture = ground;
    state.ResumeTiming();
    (void)engine::exports::draw_watermark_deep(picture, w);
    benchmark::DoNotOptimize(&picture);
  }
}
BENCHMARK(BM_WatermarkFloat)->Unit(benchmark::kMillisecond)->UseRealTime();

bool shell(const std::string& command) {
  const std::string sh = "/bin/sh";
  std::vector<char*> argv{const_cast<char*>(sh.c_str()), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                          nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, sh.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// peer runs `command` (with {} for the input and {o} for the output
// folder) over every file in 8 processes at once.
void peer(benchmark::State& state, const char* program, const std::string& command) {
  if (!shell(std::string("command -v ") + program + " >/dev/null 2>&1")) {
    state.SkipWithError((std::string(program) + " is not installed").c_str());
    return;
  }
  if (files().empty()) {
    state.SkipWithError(kNoFiles);
    return;
  }
  const std::string in = (folder().path / "in").string();
  const std::string out = (folder().path / "peer").string();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    state.ResumeTiming();
    const std::string all = "cd '" + in + "' && ls *.jpg | xargs -P 8 -I{} sh -c \"" + command + "\"";
    std::string run = all;
    for (std::size_t at; (at = run.find("{o}")) != std::string::npos;) run.replace(at, 3, out);
    if (!shell(run)) state.SkipWithError((std::string(program) + " failed").c_str());
    state.PauseTiming();
    cpu += cpu_seconds(RUSAGE_CHILDREN) - before;
    state.ResumeTiming();
  }
  state.counters["photos"] = static_cast<double>(files().size());
  // Processor time of the peer's processes (and their shells), per photo.
  state.counters["cpu_ms_per_photo"] = 1e3 * cpu / static_cast<double>(state.iterations() * files().size());
}

void BM_Vipsthumbnail2048(benchmark::State& state) {
  peer(state, "vipsthumbnail", "VIPS_CONCURRENCY=1 vipsthumbnail -s 2048 -o '{o}/%s.jpg[Q=90]' {}");
}
BENCHMARK(BM_Vipsthumbnail2048)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Thumbnails of the corpus JPEGs (jpeg/ of the corpus, read in place):
// every file's 256-pixel thumbnail job, one file after another, with the
// pool limited to 1 or 8 threads, against one `vipsthumbnail -s 256` run
// over all the files (one thread). What counts is processor time, not wall
// time: "cpu_ms_per_photo" is the user and system time of this process (all
// its threads) or of the finished child, per file.
std::vector<std::string> corpus_jpegs() {
  std::vector<std::string> out;
  const fs::path dir = base::testing::corpus_dir() / "jpeg";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".jpg" || ext == ".jpeg") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void BM_CorpusThumbnails(benchmark::State& state) {
  const auto paths = corpus_jpegs();
  if (paths.empty()) {
    state.SkipWithError("the corpus JPEGs are not available");
    return;
  }
  base::ThreadLimit limit(static_cast<std::size_t>(state.range(0)));
  double cpu = 0;
  std::size_t made = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    engine::Session s;
    s.with_fs();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto p = catalog::testing::photo(i + 1, paths[i]);
      p.file_size = fs::file_size(paths[i]);
      catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
    }
    const double before = cpu_seconds(RUSAGE_SELF);
    state.ResumeTiming();
    for (std::uint64_t i = 1; i <= paths.size(); ++i) {
      auto job = s.thumb_job(catalog::model::PhotoId{i}, 256);
      if (job && engine::media::RenderJob::run(std::move(*job)).rendered) ++made;
    }
    state.PauseTiming();
    cpu += cpu_seconds(RUSAGE_SELF) - before;
    ++runs;
    state.ResumeTiming();
  }
  state.counters["photos"] = static_cast<double>(paths.size());
  state.counters["made"] = static_cast<double>(made) / static_cast<double>(runs);
  state.counters["cpu_ms_per_photo"] = 1e3 * cpu / static_cast<double>(runs * paths.size());
}
BENCHMARK(BM_CorpusThumbnails)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CorpusVipsthumbnail(benchmark::State& state) {
  if (!shell("command -v vipsthumbnail >/dev/null 2>&1")) {
    state.SkipWithError("vipsthumbnail is not installed");
    return;
  }
  const auto paths = corpus_jpegs();
  if (paths.empty()) {
    state.SkipWithError("the corpus JPEGs are not available");
    return;
  }
  // One process for every file (as our job runs in one), its start-up
  // shared by all of them; files it cannot read are passed over.
  const std::string out = (folder().path / "vips-thumbs").string();
  std::string command = "VIPS_CONCURRENCY=1 vipsthumbnail -s 256 -o '" + out + "/%s.jpg'";
  for (const auto& p : paths) command += " '" + p + "'";
  command += " >/dev/null 2>&1";
  double cpu = 0;
  std::size_t made = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    const double before = cpu_seconds(RUSAGE_CHILDREN);
    state.ResumeTiming();
    shell(command);
    state.PauseTiming();
    cpu += cpu_seconds(RUSAGE_CHILDREN) - before;
    ++runs;
    made = static_cast<std::size_t>(std::distance(fs::directory_iterator(out), fs::directory_iterator()));
    state.ResumeTiming();
  }
  state.counters["photos"] = static_cast<double>(paths.size());
  state.counters["made"] = static_cast<double>(made);  // files of one name are made once
  state.counters["cpu_ms_per_photo"] = 1e3 * cpu / static_cast<double>(runs * paths.size());
}
BENCHMARK(BM_CorpusVipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Convert2048(benchmark::State& state) {
  peer(state, "convert", "MAGICK_THREAD_LIMIT=1 convert {} -resize 2048x2048 -quality 90 '{o}/{}'");
}
BENCHMARK(BM_Convert2048)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- 2048-pixel exports against vipsthumbnail, alternated
//
// One run of pairs (OMBREVALIS_BENCH_PAIRS, 5 unless set): our export of
// every file at 2048 pixels, quality 90, and `vipsthumbnail -s 2048` over
// the same files in one-thread processes, as many at once as the run has
// processors (`peer_processes`), ours first in even pairs and the peer
// first in odd ones; the medians of both and of the ratio of each pair,
// with the ratio's range. Run under `taskset -c 0-7` for the 8-core row.

std::size_t pair_count() {
  if (const char* v = std::getenv("OMBREVALIS_BENCH_PAIRS")) return static_cast<std::size_t>(std::clamp<long>(std::atol(v), 1, 50));
  return 5;
}

engine::Session session_of(const std::vector<std::string>& paths) {
  engine::Session s;
  s.with_fs();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto p = catalog::testing::photo(i + 1, paths[i]);
    const std::string bytes = base::testing::read_file(paths[i]);
    const auto dims = codecs::jpeg::header(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!dims) continue;
    const bool turned = dims->orientation >= 5 && dims->orientation <= 8;
    p.width = turned ? dims->height : dims->width;
    p.height = turned ? dims->width : dims->height;
    p.file_size = bytes.size();
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  }
  return s;
}

// ours_2048: the seconds of one export of all the files, or the error.
std::expected<double, std::string> ours_2048(const std::vector<std::string>& paths, const fs::path& out) {
  std::error_code ec;
  fs::remove_all(out, ec);
  engine::Session s = session_of(paths);
  std::vector<catalog::model::PhotoId> ids;
  for (std::size_t i = 1; i <= paths.size(); ++i) ids.push_back(catalog::model::PhotoId{i});
  const auto options = engine::exports::ExportOptions::from_json(
                           json::parse(R"({"longEdge":2048,"quality":90,"conflict":"overwrite"})").value());
  const double t0 = now_s();
  auto r = engine::exports::export_batch(s, ids, options, {out.string(), std::nullopt}, engine::exports::file_writer(),
                                         engine::exports::file_exists());
  if (!r) return std::unexpected(r.error());
  return now_s() - t0;
}

// vips_2048: the seconds of `processes` one-thread vipsthumbnail processes
// at once over the .jpg files of `in`.
std::optional<double> vips_2048(const fs::path& in, const fs::path& out, std::size_t processes) {
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out);
  const std::string run = "cd '" + in.string() + "' && ls *.jpg | xargs -P " + std::to_string(processes) +
                          " -I{} sh -c \"VIPS_CONCURRENCY=1 " +
                          "vipsthumbnail -s 2048 -o '" + out.string() + "/%s.jpg[Q=90]' {}\"";
  const double t0 = now_s();
  if (!shell(run)) return std::nullopt;
  return now_s() - t0;
}

void export_pairs(benchmark::State& state, const std::vector<std::string>& paths, const fs::path& in) {
  if (!shell("command -v vipsthumbnail >/dev/null 2>&1")) return state.SkipWithError("vipsthumbnail is not installed");
  const fs::path out = folder().path / "pairs-out", peer_out = folder().path / "pairs-peer";
  std::vector<double> ours, peer, ratio;
  const cpu_set_t cpus = thread_cpus();
  const auto processes = static_cast<std::size_t>(std::max(1, CPU_COUNT(&cpus)));
  for (auto _ : state) {
    for (std::size_t i = 0; i < pair_count(); ++i) {
      std::expected<double, std::string> a = std::unexpected(std::string());
      std::optional<double> b;
      if (i % 2 == 0) a = ours_2048(paths, out);
      b = vips_2048(in, peer_out, processes);
      if (i % 2 == 1) a = ours_2048(paths, out);
      if (!a) return state.SkipWithError(("the export failed: " + a.error()).c_str());
      if (!b) return state.SkipWithError("vipsthumbnail failed");
      ours.push_back(*a), peer.push_back(*b), ratio.push_back(*a / *b);
    }
  }
  state.counters["photos"] = static_cast<double>(paths.size());
  state.counters["peer_processes"] = static_cast<double>(processes);
  state.counters["ours_s"] = median(ours);
  state.counters["peer_s"] = median(peer);
  state.counters["ratio"] = median(ratio);
  state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["peak_MB"] = static_cast<double>(peak_rss()) / (1 << 20);
}

// The camera-style files of files() (30 unless OMBREVALIS_BENCH_EXPORTS says).
void BM_Export2048Pairs(benchmark::State& state) {
  if (files().empty()) return state.SkipWithError(kNoFiles);
  export_pairs(state, files(), folder().path / "in");
}
BENCHMARK(BM_Export2048Pairs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The corpus's camera and phone photographs larger than 2048 pixels (five:
// 12 to 18 MP, from a DSLR and three phones), as they are
// (copies, each made unique by a comment segment, until there are as many
// as files() makes).
void BM_CorpusExport2048Pairs(benchmark::State& state) {
  std::vector<std::string> sources;
  for (const auto& p : corpus_jpegs()) {
    const std::string bytes = base::testing::read_file(p);
    const auto dims = codecs::jpeg::header(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // Photographs only: the corpus also holds tiny files of odd sizes.
    if (dims && bytes.size() >= 200000 && std::max(dims->width, dims->height) > 2048 &&
        std::min(dims->width, dims->height) >= 1000)
      sources.push_back(p);
  }
  if (sources.empty()) return state.SkipWithError("the corpus's camera JPEGs are not available");
  const fs::path in = folder().path / "corpus-in";
  fs::create_directories(in);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < count(); ++i) {
    const std::string bytes = base::testing::read_file(sources[i % sources.size()]);
    const std::string comment = "copy " + std::to_string(i);
    std::string copy = bytes.substr(0, 2) + "\xFF\xFE";
    copy.push_back(static_cast<char>((comment.size() + 2) >> 8));
    copy.push_back(static_cast<char>((comment.size() + 2) & 0xFF));
    copy += comment + bytes.substr(2);
    const fs::path path = in / ("IMG_" + std::to_string(2000 + i) + ".jpg");
    base::testing::write_file(path, copy);
    paths.push_back(path.string());
  }
  state.counters["sources"] = static_cast<double>(sources.size());
  export_pairs(state, paths, in);
}
BENCHMARK(BM_CorpusExport2048Pairs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace


