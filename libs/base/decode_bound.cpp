/*
 * Compares the processor time a thread has used since a Bound was made with an allowance, taken
 * from the pixel count or from a ScopedAllowance on that thread. The first Stop found is stored
 * and returned from then on.
 */
#include "base/decode_bound.hpp"

#include <time.h>

#include "base/ledger.hpp"

namespace base::decode_bound {

namespace {
// The clock is read once in this many calls (a read is a system call).
constexpr std::uint32_t kCallsPerLook = 8;
thread_local std::optional<std::uint64_t> t_allowance;
}  // namespace

// The previous value is saved before it is replaced, so nested scopes restore each other when
// destroyed in reverse order.
ScopedAllowance::ScopedAllowance(std::uint64_t allowed_ns) : outer_(t_allowance) { t_allowance = allowed_ns; }
ScopedAllowance::~ScopedAllowance() { t_allowance = outer_; }

std::uint64_t allowance_ns(std::uint64_t pixels) {
  constexpr std::uint64_t kBase = 2'000'000'000;
  constexpr std::uint64_t kPerPixel = 50;  // 50 ms a megapixel
  // For 64,000,000 pixels: 3.2 s + 2 s = 5.2 s.
  return ledger::sat_add(kBase, ledger::sat_mul(pixels, kPerPixel));
}

namespace {
constexpr std::string_view kOvertime = "decoding it took more than ";
constexpr std::string_view kOvertimeEnd = " s of a processor";
}  // namespace

std::string Stop::reason() const {
  if (cancelled) return "cancelled";
  // Rounds up: 2,000,000,001 ns reads as 3 s, and 0 stays 0.
  const std::uint64_t seconds = (allowed_ns + 999'999'999) / 1'000'000'000;
  return std::string(kOvertime) + std::to_string(seconds) + std::string(kOvertimeEnd);
}

bool Stop::overtime(std::string_view text) { return text.starts_with(kOvertime) && text.ends_with(kOvertimeEnd); }

std::uint64_t thread_ns() {
  timespec t{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

Bound::Bound(std::uint64_t pixels) : Bound(t_allowance ? *t_allowance : allowance_ns(pixels), 0) {}

// The unnamed int only tells this constructor from the pixel one. The start is the constructing
// thread's time, so stop() has to be called on that same thread.
Bound::Bound(std::uint64_t allowed_ns, int)
    : allowed_ns_(allowed_ns), start_ns_(thread_ns()), cancel_(ledger::cancel_flag()) {}

Bound Bound::with_allowance(std::uint64_t allowed_ns) { return Bound(allowed_ns, 0); }

std::optional<Stop> Bound::stop() {
  if (stopped_) return stopped_;
  if (cancel_ && cancel_->load(std::memory_order_relaxed)) {
    stopped_ = Stop{true, allowed_ns_};
    return stopped_;
  }
  // (The first call looks too: a decode of few steps is bounded as well.)
  if (calls_++ % kCallsPerLook != 0) return std::nullopt;
  // Reached on calls 1, 9, 17 and so on; spending exactly the allowance does not stop.
  if (thread_ns() - start_ns_ > allowed_ns_) stopped_ = Stop{false, allowed_ns_};
  return stopped_;
}

}  // namespace base::decode_bound
