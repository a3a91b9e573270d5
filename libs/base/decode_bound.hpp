// base::decode_bound: how much of a processor one decode of a file from
// outside may take, and the way the work it is for stops it.
//
// A picture's header says how many pixels it has; a hostile file can still
// make its decoder work far longer than that many pixels take (a JPEG of
// thousands of repeated scans, each read over the whole picture). A decode
// is given an allowance of processor time from its pixels, and looks at
// its bound between its steps (a scan's rows, a strip, a tile, a frame):
// once the allowance is spent, or the thread's work was cancelled
// (base::ledger::CancelScope), the decode stops and the file is refused
// with why. Only the calling thread's processor time counts: a decode
// that runs on the pool gives each of its tasks a bound of its own.
//
//   base::decode_bound::Bound bound(width * height);
//   for (each step) if (auto stop = bound.stop()) return fail(stop->reason());
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base::decode_bound {

// allowance_ns: the processor time a decode of `pixels` may take: 2 s and
// 50 ms a megapixel (a 64-megapixel progressive JPEG takes well under 2 s
// of a core; a file that needs ten times what its pixels need is refused).
std::uint64_t allowance_ns(std::uint64_t pixels);

// Stop: why a decode stops before its end.
struct Stop {
  bool cancelled = false;
  std::uint64_t allowed_ns = 0;
  // reason: "cancelled", or "decoding it took more than {n} s of a
  // processor".
  std::string reason() const;
  // overtime: whether `text` is the reason of a stop past its allowance.
  static bool overtime(std::string_view text);
};

class Bound {
 public:
  // Bound: the allowance of `pixels`, the clock started now on this thread,
  // and the calling thread's cancel (if its work has one).
  explicit Bound(std::uint64_t pixels);
  // with_allowance: the same with a given allowance (tests).
  static Bound with_allowance(std::uint64_t allowed_ns);

  // stop: why the decode must stop now, or none. The clock is read every
  // few calls only; a cancel is seen at once.
  std::optional<Stop> stop();
  // stopped: the first stop seen (kept for a decoder that must go on to its
  // library's end before it can say so).
  const std::optional<Stop>& stopped() const { return stopped_; }

 private:
  Bound(std::uint64_t allowed_ns, int);
  std::uint64_t allowed_ns_ = 0;
  std::uint64_t start_ns_ = 0;
  std::uint32_t calls_ = 0;
  std::shared_ptr<const std::atomic<bool>> cancel_;
  std::optional<Stop> stopped_;
};

// ScopedAllowance: while it lives, the bounds made on this thread allow
// `allowed_ns` whatever their pixels (tests that need a decode to run out
// of its allowance soon).
class ScopedAllowance {
 public:
  explicit ScopedAllowance(std::uint64_t allowed_ns);
  ~ScopedAllowance();
  ScopedAllowance(const ScopedAllowance&) = delete;
  ScopedAllowance& operator=(const ScopedAllowance&) = delete;

 private:
  std::optional<std::uint64_t> outer_;
};

// thread_ns: the processor time the calling thread has taken so far.
std::uint64_t thread_ns();

}  // namespace base::decode_bound
