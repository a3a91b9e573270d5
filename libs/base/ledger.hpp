// base::ledger: the memory a decode and the work that follows it may take,
// shared by every reader of the process (the image codecs, the camera raw
// decoders and the raw development).
//
// Before work allocates buffers sized from a file it reserves what it will
// hold at once; a reservation that passes the budget is refused as too
// large, with the picture's size. The reservations of all work share the
// budget: a reservation waits while others hold the rest, so two photos
// decoded side by side never hold more than the budget between them. A
// reservation travels with what the work made (a decoded picture, a raw's
// samples) until its caller has made of it what it keeps. The program sets
// the budget at start-up and whenever it changes; until then a quarter of
// the RAM (held to 256 MiB ... 1.5 GiB) stands in.
//
//   auto hold = base::ledger::reserve(width, height, bytes);   // waits, or TooLarge
//   if (!hold) return refuse(hold.error().message());
//   ... allocate and decode ...                    // the bytes go back with the last copy of *hold
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace base::ledger {

// budget is the current budget in bytes.
std::uint64_t budget();
// set_budget replaces it (0 restores the stand-in).
void set_budget(std::uint64_t bytes);

// TooLarge: a reservation refused, for a picture of this size.
struct TooLarge {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  // message: "image too large: {w}×{h}".
  std::string message() const;
};

// Hold: bytes reserved against the budget for the work on one picture and
// what its caller does with it; they go back when the hold goes.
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
  [[nodiscard]] std::expected<void, TooLarge> grow_to(std::uint64_t bytes);
  // at_least: grow_to(bytes) when that is more than the hold has.
  [[nodiscard]] std::expected<void, TooLarge> at_least(std::uint64_t bytes);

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

// reserve: before work allocates, the `bytes` it will hold at once for a
// width x height picture. More than the budget is refused (TooLarge with
// the size). While other work holds too much of the rest it waits for it,
// unless the calling thread holds a reservation already or runs a task of
// a data-parallel pool (it would wait for work it holds up); then the
// bytes are taken at once.
[[nodiscard]] std::expected<SharedHold, TooLarge> reserve(std::uint64_t width, std::uint64_t height,
                                                          std::uint64_t bytes);

// ReadAhead: the bytes of a file read whole before it is decoded, reserved
// before they are read and held while the scope lives (on the thread that
// made it). Its decode, the first reservation the thread makes under it,
// waits for room beside the file's bytes instead of taking its own at once,
// unless the thread alone holds any (it never waits for itself); one file
// at a time waits so for its decode, and others wait to be read until it
// has reserved, so that files held side by side never take the room their
// decodes wait for. On a thread that holds already (or a pool task) the
// bytes are taken at once. A file larger than the budget is refused
// (`ok()` false).
class ReadAhead {
 public:
  explicit ReadAhead(std::uint64_t bytes);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  bool ok() const { return hold_ != nullptr; }

 private:
  SharedHold hold_;
  bool mine_ = false;  // this scope made the pending read ahead
};

// reserve_or_grow: `hold` grown to at least `bytes` when there is one, else
// a new reservation of them left there.
[[nodiscard]] std::expected<void, TooLarge> reserve_or_grow(SharedHold& hold, std::uint64_t width,
                                                            std::uint64_t height, std::uint64_t bytes);

// Ledger: what all holds take now, and the most they took at once since the
// last reset_peak (the tests and the fuzz targets read it).
struct Ledger {
  std::uint64_t reserved = 0;
  std::uint64_t peak = 0;
  std::uint64_t waits = 0;  // reservations that waited for others
};
Ledger ledger();
void reset_peak();

// Saturating arithmetic for the sizes reservations are made of.
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t n = 0;
  return __builtin_mul_overflow(a, b, &n) ? ~std::uint64_t{0} : n;
}
inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t n = 0;
  return __builtin_add_overflow(a, b, &n) ? ~std::uint64_t{0} : n;
}

}  // namespace base::ledger
