// Timing for the benchmarks that run a peer beside ours, alternately: the
// seconds of one run and the median of many.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

// process_cpu_s / children_cpu_s: the processor time (user and system) of
// every thread of this process so far, and of its finished, waited-for
// children.
inline double usage_s(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}
inline double process_cpu_s() { return usage_s(RUSAGE_SELF); }
inline double children_cpu_s() { return usage_s(RUSAGE_CHILDREN); }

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

// pairs_wanted: OMBREVALIS_BENCH_PAIRS, else `fallback`.
inline std::size_t pairs_wanted(std::size_t fallback = 5) {
  if (const char* v = std::getenv("OMBREVALIS_BENCH_PAIRS")) return static_cast<std::size_t>(std::clamp(std::atol(v), 1L, 50L));
  return fallback;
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
