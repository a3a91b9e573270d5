// Rows that measure a whole process (its peak resident size above all) run
// ours and the peer each as a fresh process: started by fork and exec,
// reaped for processor time and peak resident size. Our side is this
// benchmark program itself, started again with a child row to run.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pairs.hpp"

extern char** environ;

namespace bench {

struct Usage {
  double cpu_s = 0;
  double wall_s = 0;
  double peak_mb = 0;  // MiB (the kernel counts KiB)
};

inline double timeval_seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

inline double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// spawn: starts argv (argv[0] found on the path) with stdin, stdout and
// stderr redirected to the given descriptors (-1 keeps them) and
// `env_extra` ("NAME=value") added to the environment; its pid, or -1. A
// forked child, not a vfork-like spawn: a child sharing this process's
// memory until its exec would inherit this process's peak resident size
// as its own.
inline pid_t spawn(const std::vector<std::string>& args, int in, int out, const std::vector<std::string>& env_extra = {},
                   int err = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store(env_extra);
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// reap: waits for pid; its processor time and peak resident size, none
// when it failed.
inline std::optional<Usage> reap(pid_t pid) {
  int status = 0;
  rusage u{};
  if (pid < 0 || wait4(pid, &status, 0, &u) != pid) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Usage{timeval_seconds(u.ru_utime) + timeval_seconds(u.ru_stime), 0, static_cast<double>(u.ru_maxrss) / 1024.0};
}

// run_quiet: runs argv to its end with its output and errors sent to
// /dev/null; its usage with the wall time, none when it failed.
inline std::optional<Usage> run_quiet(const std::vector<std::string>& args, const std::vector<std::string>& env_extra = {}) {
  const int quiet = ::open("/dev/null", O_WRONLY);
  const double t0 = now_s();
  const pid_t pid = spawn(args, -1, quiet, env_extra, quiet);
  if (quiet >= 0) ::close(quiet);
  auto u = reap(pid);
  if (u) u->wall_s = now_s() - t0;
  return u;
}

// run_self: this benchmark program again, running only `row` (a child row
// that reads what to do from `env`).
inline std::optional<Usage> run_self(const std::string& row, const std::string& env) {
  return run_quiet({"/proc/self/exe", "--benchmark_filter=^" + row + "/"}, {env});
}

// peak_pairs: ours and the peer, each a fresh process, in alternating
// pairs (ours first in even pairs, the peer first in odd ones); their
// median peak resident sizes (MiB) and the median of the per-pair ratios
// with its range as the row's counters. False (the row skipped) when ours
// failed; a peer that fails or is missing leaves ours alone in the row.
inline bool peak_pairs(benchmark::State& state, const std::function<std::optional<Usage>()>& ours,
                       const std::function<std::optional<Usage>()>& peer) {
  std::vector<double> mine, theirs, ratios;
  for (auto _ : state) {
    for (std::size_t i = 0, n = pairs_wanted(); i < n; ++i) {
      std::optional<Usage> a, b;
      if (i % 2 == 0) a = ours();
      b = peer();
      if (i % 2 == 1) a = ours();
      if (!a) {
        state.SkipWithError("our side failed");
        return false;
      }
      mine.push_back(a->peak_mb);
      if (b) {
        theirs.push_back(b->peak_mb);
        ratios.push_back(a->peak_mb / b->peak_mb);
      }
    }
  }
  state.counters["ours_peak_MiB"] = median(mine);
  if (ratios.empty()) {
    state.SetLabel("the peer is not installed or failed: no ratio");
    return true;
  }
  state.counters["peer_peak_MiB"] = median(theirs);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  return true;
}

}  // namespace bench
