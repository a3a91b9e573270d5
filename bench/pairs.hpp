// Timing for the benchmarks that run a peer beside ours, alternately: the
// seconds of one run and the median of many.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace bench {

// seconds: how long `f()` takes, by the steady clock.
template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// thread_cpu_s: the processor time of the calling thread so far.
inline double thread_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// alternately: ours then the peer in even turns, the peer first in odd
// ones, so that neither always runs on what the other left behind.
template <class Ours, class Peer>
void alternately(long long turn, const Ours& ours, const Peer& peer) {
  if (turn % 2 == 0) {
    ours();
    peer();
  } else {
    peer();
    ours();
  }
}

// median: the middle of `v` (the upper one of an even count).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// median_of: the median of one field of `records` (0 without any).
template <class R>
double median_of(const std::vector<R>& records, double R::*field) {
  std::vector<double> v;
  for (const auto& r : records) v.push_back(r.*field);
  return v.empty() ? 0.0 : median(std::move(v));
}

}  // namespace bench
