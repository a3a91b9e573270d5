// Coverage feedback for libFuzzer in a g++ build.
//
// g++ instruments code with -fsanitize-coverage=trace-pc (a call to
// __sanitizer_cov_trace_pc at every edge) and trace-cmp, but not with the
// inline 8-bit counters that the libFuzzer runtime reads. This shim maps
// each edge's return address onto a table of 8-bit counters registered with
// libFuzzer at start-up, which gives it the same kind of feedback. The
// runtime carries its own (refusing) __sanitizer_cov_trace_pc: the fuzz
// executables link with --allow-multiple-definition and this file first.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* pcs_begin, const std::uintptr_t* pcs_end);
}

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 18;
alignas(64) std::uint8_t counters[kCounters];
std::uintptr_t pc_table[2 * kCounters];

struct Register {
  Register() {
    for (std::size_t i = 0; i < kCounters; ++i) {
      pc_table[2 * i] = i + 1;  // a distinct pseudo PC per counter
      pc_table[2 * i + 1] = 0;
    }
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kCounters);
  }
} registered;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t h = pc ^ (pc >> 17) ^ (pc >> 31);
  ++counters[h & (kCounters - 1)];
}

// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer
// has no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

// The processor time one input may take, OV_FUZZ_CPU_LIMIT seconds (none
// when unset): past it the run stops as a crash, the input kept as its
// artifact. libFuzzer's own -timeout counts the clock's time, which a busy
// machine stretches many times over; the processor's it hardly stretches,
// so the limit is met on every try by an input slow by itself and by no
// other. The fuzz executables link with --wrap=LLVMFuzzerTestOneInput, so
// that the runtime calls every input through here.
extern "C" int __real_LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

__attribute__((no_sanitize_coverage)) double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) int __wrap_LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                                                                   std::size_t size) {
  static const double limit = [] {
    const char* v = std::getenv("OV_FUZZ_CPU_LIMIT");
    return v ? std::atof(v) : 0.0;
  }();
  if (!(limit > 0)) return __real_LLVMFuzzerTestOneInput(data, size);
  const double before = process_cpu_seconds();
  const int result = __real_LLVMFuzzerTestOneInput(data, size);
  const double used = process_cpu_seconds() - before;
  if (used > limit) {
    std::fprintf(stderr, "==%d== ERROR: the input took %.1f s of processor time, more than the %g s allowed "
                 "(OV_FUZZ_CPU_LIMIT)\n", static_cast<int>(getpid()), used, limit);
    std::abort();
  }
  return result;
}
