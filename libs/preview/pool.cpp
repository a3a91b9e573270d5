/*
 * Holds the parts of the job pool that depend on neither the slot nor the result type, so the
 * templates can share them: duration text, log lines and worker names. format_duration picks the
 * largest unit the value reaches and leaves the fraction to decimal.
 */
#include "preview/pool.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "preview/thread_name.hpp"

namespace preview::pool {
namespace {

// decimal: whole + fraction / scale with trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits) {
  std::string out = std::to_string(whole);
  if (fraction == 0) return out;
  char buf[16];
  // Padding to `digits` keeps the place value: 1'050'000 ns is 1 ms and a remainder of 50000,
  // padded to "050000" and cut to "05", which gives "1.05ms".
  std::snprintf(buf, sizeof buf, "%0*llu", digits, static_cast<unsigned long long>(fraction));
  std::string f = buf;
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and prints as "0ns".
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3) + "\xC2\xB5s";
  return std::to_string(ns) + "ns";
}

namespace internal {

void log_worker_start_failed(std::size_t index, const std::string& what) {
  base::log::error("preview::pool", "job pool: worker " + std::to_string(index) + " could not start: " + what);
}

void log_job_failed(const std::string& what) {
  base::log::error("preview::pool", "job pool: a job failed: " + what);
}

void log_stuck(std::size_t count, std::chrono::nanoseconds timeout) {
  base::log::warn("preview::pool", "job pool: " + std::to_string(count) + " job(s) still running after " +
                                       format_duration(timeout) + "; not waiting for them");
}

void name_worker(std::size_t index) { set_thread_name("zv-job-" + std::to_string(index)); }

}  // namespace internal
}  // namespace preview::pool
