// Stage timing: with OMBREVALIS_PROFILE present in the environment (any
// value, read once per process), render stages print "  {label}: {ms} ms"
// and their timed sub-steps "    {label}: {ms} ms" to standard error.
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

namespace pipeline {

// profiling: whether stage timing is on.
bool profiling();
// print_timing writes one timing line with `indent` leading spaces.
void print_timing(int indent, std::string_view label, double ms);

// timed runs `work` and, with timing on, prints the sub-step line.
template <class F>
decltype(auto) timed(std::string_view label, F&& work) {
  if (!profiling()) return std::forward<F>(work)();
  const auto start = std::chrono::steady_clock::now();
  struct Report {
    std::string_view label;
    std::chrono::steady_clock::time_point start;
    ~Report() {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      print_timing(4, label, ms);
    }
  } report{label, start};
  return std::forward<F>(work)();
}

// StageClock prints stage lines; the clock restarts after every line.
class StageClock {
 public:
  StageClock() : on_(profiling()), start_(std::chrono::steady_clock::now()) {}
  void stage(std::string_view label) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    print_timing(2, label, std::chrono::duration<double, std::milli>(now - start_).count());
    start_ = std::chrono::steady_clock::now();
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace pipeline
