/*
 * Adds each reported time to the calling thread's live totals and, when profiling is on, also
 * prints it to standard error.
 */
#include "pipeline/timing.hpp"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>

namespace pipeline {

bool profiling() {
  static const bool on = std::getenv("OMBREVALIS_PROFILE") != nullptr;
  return on;
}

namespace {
thread_local StageTotals* g_totals = nullptr;
}  // namespace

StageTotals::StageTotals() { g_totals = this; }
StageTotals::~StageTotals() {
  // Only the registered object unregisters itself, so destroying one that a newer object has
  // replaced leaves the newer registration in place.
  if (g_totals == this) g_totals = nullptr;
}
StageTotals* StageTotals::current() { return g_totals; }

void print_timing(int indent, std::string_view label, double ms) {
  if (g_totals != nullptr) g_totals->ms[std::string(static_cast<std::size_t>(indent), ' ') + std::string(label)] += ms;
  if (!profiling()) return;
  // One write per line, so lines from several renders do not interleave.
  char buf[256];
  const int n = std::snprintf(buf, sizeof buf, "%*s%.*s: %.1f ms\n", indent, "", static_cast<int>(label.size()),
                              label.data(), ms);
  // snprintf returns the untruncated length, so a long line is capped at the 255 characters that
  // buf holds.
  if (n > 0) std::fwrite(buf, 1, static_cast<std::size_t>(std::min(n, static_cast<int>(sizeof buf) - 1)), stderr);
}

}  // namespace pipeline
