// codecs::limits: the memory a decode may take.
//
// Decoding memory is bounded by the process's memory budget as well as by
// the pixel limit. Before a decoder allocates buffers sized from a file it
// reserves what the decode and its conversions will hold at once (the
// reader works it out from the file's header: its samples, its own
// buffers, the float picture and its reduction); a picture whose
// reservation passes the budget is refused as too large, with its size.
// The reservations of all decodes share the budget: a decode waits while
// others hold the rest, so two photos decoded side by side never hold more
// than the budget between them. The reservation travels with the decoded
// picture (Decoded::hold) until its caller has made of it what it keeps.
// The program sets the budget at start-up and whenever it changes; until
// then a quarter of the RAM (held to 256 MiB ... 1.5 GiB) stands in.
//
//   auto hold = limits::reserve(width, height, bytes);   // waits, or TooLarge
//   if (!hold) return std::unexpected(hold.error());
//   ... allocate and decode ...                          // the bytes go back with the last copy of *hold
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "codecs/error.hpp"

namespace codecs::limits {

// memory_budget is the current budget in bytes.
std::uint64_t memory_budget();
// set_memory_budget replaces it (0 restores the stand-in).
void set_memory_budget(std::uint64_t bytes);

// check_memory refuses (TooLarge with the size) a width x height image
// whose buffers take more than the budget at `bytes_per_pixel`.
[[nodiscard]] std::expected<void, Error> check_memory(std::uint64_t width, std::uint64_t height,
                                                      std::uint64_t bytes_per_pixel);

// cap: `per_pixel_limit` bytes held to the budget.
std::uint64_t cap(std::uint64_t per_pixel_limit);

// Hold: bytes reserved against the budget for the decode of one picture
// and what its caller does with it; they go back when the hold goes.
class Hold {
 public:
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::uint64_t width() const { return width_; }
  std::uint64_t height() const { return height_; }

  // grow_to: from now on the work holds `bytes` at once. More bytes are
  // taken at once (the work is under way and must not wait for itself),
  // refused as too large when the hold alone would pass the budget; fewer
  // give the rest back.
  [[nodiscard]] std::expected<void, Error> grow_to(std::uint64_t bytes);

  struct Key;  // made by reserve only
  Hold(const Key&, std::uint64_t width, std::uint64_t height, std::uint64_t bytes,
       std::shared_ptr<std::atomic<std::uint64_t>> owner);

 private:
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
  std::atomic<std::uint64_t> bytes_{0};
  // owner: what the thread that reserved holds, all its holds together.
  std::shared_ptr<std::atomic<std::uint64_t>> owner_;
};
using SharedHold = std::shared_ptr<Hold>;

// reserve: before a decode allocates, the `bytes` it will hold at once for
// a width x height picture. More than the budget is refused (TooLarge with
// the size). While other decodes hold too much of the rest it waits for
// them, unless the calling thread holds a reservation already or runs a
// task of a data-parallel pool (it would wait for work it holds up); then
// the bytes are taken at once.
[[nodiscard]] std::expected<SharedHold, Error> reserve(std::uint64_t width, std::uint64_t height,
                                                       std::uint64_t bytes);

// Ledger: what all holds take now, and the most they took at once since the
// last reset_peak (the tests and the fuzz targets read it).
struct Ledger {
  std::uint64_t reserved = 0;
  std::uint64_t peak = 0;
  std::uint64_t waits = 0;  // reservations that waited for others
};
Ledger ledger();
void reset_peak();

}  // namespace codecs::limits
