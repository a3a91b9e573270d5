/*
 * Books the memory of raw decoding and development in the process's ledger before it is allocated.
 * A thread-local pointer leads hold_decode to the innermost DecodeScope on the thread, whose hold
 * then grows through grow, the same path Working::make takes for an image. Estimates made from
 * picture dimensions saturate instead of wrapping, so a huge picture cannot pass as a small one.
 */
#include "raw/internal/reserve.hpp"

#include <algorithm>
#include <variant>

#include "base/parallel.hpp"

namespace raw::internal {
namespace {

thread_local DecodeScope* g_scope = nullptr;

}  // namespace

RawError too_large(const base::ledger::TooLarge& e) { return RawError::limit(e.message()); }

// Scopes nest: outer_ keeps the pointer to put back, so they must end on the thread that made
// them, in reverse order.
DecodeScope::DecodeScope() : outer_(g_scope) { g_scope = this; }

DecodeScope::~DecodeScope() { g_scope = outer_; }

std::expected<void, RawError> hold_decode(std::uint64_t width, std::uint64_t height, std::uint64_t bytes) {
  if (g_scope == nullptr) {
    if (bytes > base::ledger::budget()) return std::unexpected(too_large({width, height}));
    return {};
  }
  return grow(g_scope->hold, width, height, bytes);
}

std::expected<void, RawError> grow(base::ledger::SharedHold& hold, std::uint64_t width, std::uint64_t height,
                                   std::uint64_t bytes) {
  if (auto ok = base::ledger::reserve_or_grow(hold, width, height, bytes); !ok)
    return std::unexpected(too_large(ok.error()));
  return {};
}

std::uint64_t on_threads(std::uint64_t each, std::uint64_t pieces) {
  const std::uint64_t threads = std::max<std::size_t>(base::thread_count(), 1);
  // With 8 threads, 3 pieces of 100 bytes each count 300; 0 pieces count as 1.
  return base::ledger::sat_mul(each, std::min(threads, std::max<std::uint64_t>(pieces, 1)));
}

std::uint64_t samples_bytes(const RawData& data) {
  return std::visit([](const auto& v) -> std::uint64_t { return v.size() * sizeof(v[0]); }, data);
}

std::uint64_t normalized_bytes(const RawImage& raw) {
  using base::ledger::sat_mul;
  std::uint64_t n = sat_mul(sat_mul(sat_mul(raw.active_area.width, raw.active_area.height), raw.samples_per_pixel), 4);
  if (!raw.opcodes.list1.empty()) n = base::ledger::sat_add(n, sat_mul(sample_count(raw.data), 4));
  return n;
}

Working::~Working() {
  // A moved-from Working must not do this as well, so the move constructor clears its restore_.
  if (hold_ && restore_) (void)hold_->grow_to(before_);
}

Working::Working(Working&& o) noexcept : hold_(std::move(o.hold_)), before_(o.before_), restore_(o.restore_) {
  o.restore_ = false;
}

std::expected<Working, RawError> Working::make(const RawImage& raw, std::uint64_t extra) {
  base::ledger::SharedHold held = raw.hold;
  // Read before grow, which may change the size of this same hold.
  const std::uint64_t before = held ? held->bytes() : 0;
  if (auto ok = grow(held, raw.width, raw.height, base::ledger::sat_add(samples_bytes(raw.data), extra)); !ok)
    return std::unexpected(ok.error());
  // A reservation of the call's own goes with it whole.
  if (!raw.hold) return Working(std::move(held), 0);
  return Working(std::move(held), before);
}

}  // namespace raw::internal
