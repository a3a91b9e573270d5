// Timing for the benchmarks that run a peer beside ours, alternately: the
// seconds of one run and the median of many.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

// seconds: how long `f()` takes, by the steady clock.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// median: the middle of `v` (the upper one of an even count).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
