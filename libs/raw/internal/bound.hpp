// How the raw decoders look at their bound (base/decode_bound.hpp) between
// their rows, strips and tiles: a decode whose work was cancelled ends
// "cancelled"; one past the processor time its samples allow is refused
// "limit exceeded: decoding it took more than {n} s of a processor".
//
//   raw::internal::RowBound bound(width * height);
//   for (each row) if (auto e = bound.stop()) return std::unexpected(*e);
//
// A decode that runs its rows on the pool gives each piece a RowBound of
// its own (the clock is the piece's thread's) and keeps the first stop in
// one PieceStops:
//
//   raw::internal::PieceStops stops(width * height);
//   base::parallel_for(height, 16, [&](std::size_t b, std::size_t e) {
//     auto bound = stops.bound();
//     for (row in b..e) if (stops.stopped(bound)) return; ...
//   });
//   if (auto e = stops.error()) return std::unexpected(*e);
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/decode_bound.hpp"
#include "raw/raw.hpp"

namespace raw::internal {

// stopped: the error of a decode its bound stopped.
inline RawError stopped(const base::decode_bound::Stop& stop) {
  return stop.cancelled ? RawError::cancelled() : RawError::limit(stop.reason());
}

// is_stop: whether an error is a bound's stop (passed on as it is by a
// decoder that words its other errors as its own).
inline bool is_stop(const RawError& e) {
  return e.kind() == RawError::Kind::Cancelled ||
         (e.kind() == RawError::Kind::Limit && base::decode_bound::Stop::overtime(e.detail()));
}

class RowBound {
 public:
  // RowBound: the allowance of a decode of `samples` samples, on this thread.
  explicit RowBound(std::uint64_t samples) : bound_(samples) {}
  // stop: the error the decode must end with now, or none.
  std::optional<RawError> stop() {
    if (auto s = bound_.stop()) return stopped(*s);
    return std::nullopt;
  }

 private:
  base::decode_bound::Bound bound_;
};

class PieceStops {
 public:
  explicit PieceStops(std::uint64_t samples) : samples_(samples) {}
  // bound: a piece's bound, made on the thread that runs the piece.
  RowBound bound() const { return RowBound(samples_); }
  // stopped: whether the piece must end now (its bound stopped it, or
  // another piece's did); the first stop is kept.
  bool stopped(RowBound& bound) {
    if (any_.load(std::memory_order_relaxed)) return true;
    auto e = bound.stop();
    if (!e) return false;
    const std::lock_guard lock(mutex_);
    if (!first_) first_ = std::move(*e);
    any_.store(true, std::memory_order_relaxed);
    return true;
  }
  // error: the first stop, once the pieces are done.
  std::optional<RawError> error() const { return first_; }

 private:
  std::uint64_t samples_;
  std::atomic<bool> any_{false};
  std::mutex mutex_;
  std::optional<RawError> first_;
};

}  // namespace raw::internal
