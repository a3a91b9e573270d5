// Stage timing: with OMBREVALIS_PROFILE present in the environment (any
// value, read once per process), render stages print "  {label}: {ms} ms"
// and their timed sub-steps "    {label}: {ms} ms" to standard error.
// While a StageTotals lives on a thread, the stages of renders run from that
// thread are also added up in it, printed or not (benchmarks use this).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace pipeline {

// StageTotals sums stage and sub-step times by label ("  finish",
// "    clarity": the label with its printed indent) for renders started on
// the thread that made it. One per thread at a time; not copyable.
class StageTotals {
 public:
  StageTotals();
  ~StageTotals();
  StageTotals(const StageTotals&) = delete;
  StageTotals& operator=(const StageTotals&) = delete;
  std::map<std::string, double> ms;
  // current: the thread's live totals, or nullptr.
  static StageTotals* current();
};

// profiling: whether stage timing is printed.
bool profiling();
// timing_on: printed, or added up on this thread.
inline bool timing_on() { return profiling() || StageTotals::current() != nullptr; }
// print_timing writes one timing line with `indent` leading spaces (when
// printing is on) and adds it to the thread's totals.
void print_timing(int indent, std::string_view label, double ms);

// timed runs `work` and, with timing on, prints the sub-step line.
template <class F>
decltype(auto) timed(std::string_view label, F&& work) {
  if (!timing_on()) return std::forward<F>(work)();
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
  StageClock() : on_(timing_on()), start_(std::chrono::steady_clock::now()) {}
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
