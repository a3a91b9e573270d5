// What the benchmarks need to run other programs beside ours as black-box
// peers (scripts/peers.sh installs them): whether a program is on the
// path, the Python that has OpenCV, images written as binary PPM (which
// enfuse, Hugin's tools and OpenCV all read), and a command's output.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pairs.hpp"
#include "raster/image.hpp"

namespace bench {

// has_program: whether `name` is found on the path.
inline bool has_program(const std::string& name) {
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

// opencv_python: a Python that imports cv2, or empty. Debian's
// python3-opencv belongs to the system's Python, which is not always the
// first python3 on the path.
inline const std::string& opencv_python() {
  static const std::string found = [] {
    for (const char* py : {"/usr/bin/python3", "python3"}) {
      if (std::system((std::string(py) + " -c 'import cv2' >/dev/null 2>&1").c_str()) == 0) return std::string(py);
    }
    return std::string();
  }();
  return found;
}

// write_ppm: a linear image, each sample clipped to [0, 1], as a binary PPM
// of 8 or 16 bits a sample (no transfer curve: the peers get the values as
// they are).
inline void write_ppm(const std::filesystem::path& path, const raster::Image<raster::Rgb>& img, int bits) {
  const int max = bits == 16 ? 65535 : 255;
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << img.width << " " << img.height << "\n" << max << "\n";
  std::vector<unsigned char> row(static_cast<std::size_t>(img.width) * 3 * (bits == 16 ? 2 : 1));
  for (std::uint64_t y = 0; y < img.height; ++y) {
    std::size_t at = 0;
    for (std::uint64_t x = 0; x < img.width; ++x) {
      for (const float v : img.pixels[y * img.width + x]) {
        const auto q = static_cast<unsigned>(std::clamp(v, 0.0f, 1.0f) * static_cast<float>(max) + 0.5f);
        if (bits == 16) row[at++] = static_cast<unsigned char>(q >> 8);
        row[at++] = static_cast<unsigned char>(q & 0xFF);
      }
    }
    out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  }
}

// output_of: what a shell command writes to its standard output (empty
// when it fails).
inline std::string output_of(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (::pclose(p) != 0) out.clear();
  }
  return out;
}

// alternate: `ours()` and `peer()` (each giving its seconds; the peer -1
// when it failed) in `rounds` pairs (OMBREVALIS_BENCH_PAIRS when set), ours
// first in even pairs and the peer first in odd ones. The counters: the
// median seconds of each side, the median of the per-pair ratios (ours over
// the peer's) with its range, and the same for processor time: this
// process's for ours (every thread's), the finished children's for the peer
// (what a peer timed inside its own process spends starting and reading
// is counted there too).
template <class Ours, class Peer>
void alternate(benchmark::State& state, Ours&& ours, Peer&& peer, int rounds = 3) {
  std::vector<double> mine, theirs, ratios, mine_cpu, theirs_cpu, cpu_ratios;
  for (auto _ : state) {
    for (std::size_t r = 0, n = pairs_wanted(static_cast<std::size_t>(rounds)); r < n; ++r) {
      double a = 0, b = 0, a_cpu = 0, b_cpu = 0;
      auto run_ours = [&] {
        const double c0 = process_cpu_s();
        a = ours();
        a_cpu = process_cpu_s() - c0;
      };
      auto run_peer = [&] {
        const double c0 = children_cpu_s();
        b = peer();
        b_cpu = children_cpu_s() - c0;
      };
      alternately(static_cast<long long>(r), run_ours, run_peer);
      if (b < 0) {
        state.SkipWithError("the peer failed");
        return;
      }
      mine.push_back(a);
      theirs.push_back(b);
      ratios.push_back(a / b);
      mine_cpu.push_back(a_cpu);
      theirs_cpu.push_back(b_cpu);
      if (b_cpu > 0) cpu_ratios.push_back(a_cpu / b_cpu);
    }
  }
  if (ratios.empty()) return;
  state.counters["ours_s"] = median(mine);
  state.counters["peer_s"] = median(theirs);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["ours_cpu_s"] = median(mine_cpu);
  state.counters["peer_cpu_s"] = median(theirs_cpu);
  if (!cpu_ratios.empty()) state.counters["cpu_ratio"] = median(cpu_ratios);
}

// timed_command: the seconds a shell command takes, or -1 when it fails.
inline double timed_command(const std::string& command) {
  int rc = 0;
  const double s = seconds([&] { rc = std::system(command.c_str()); });
  return rc == 0 ? s : -1.0;
}

// The OpenCV peers, run by opencv_python(): argv mode, then the images.
// Prints the seconds of the work itself (the images already read), or -1.
inline constexpr std::string_view kOpenCvPeer = R"PY(
import sys, time
import cv2, numpy as np
mode, paths = sys.argv[1], sys.argv[2:]
imgs = [cv2.imread(p, cv2.IMREAD_UNCHANGED) for p in paths]
t = time.perf_counter()
ok = True
if mode == "stitch":
  status, pano = cv2.Stitcher_create(cv2.Stitcher_PANORAMA).stitch(imgs)
  ok = status == 0
elif mode == "debevec":
  times = np.array([0.25, 1.0, 4.0][: len(imgs)], dtype=np.float32)
  cv2.createMergeDebevec().process(imgs, times)
elif mode == "mertens":
  cv2.createMergeMertens().process(imgs)
print(time.perf_counter() - t if ok else -1)
)PY";

}  // namespace bench
