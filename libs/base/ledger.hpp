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
// Work made of several steps (a photo's export: its decode, its render
// and its encoding; a merge of several frames) reserves the most it holds
// at once before it starts, as a Cover: it waits for that room as one, and
// the reservations of its steps on its thread take the cover's bytes
// instead of more. No piece of work on one thread holds more than the
// budget: a reservation that would take it past is refused. A wait for
// room stops when the work it is for is cancelled (CancelScope).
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

// TooLarge: a reservation refused, for a picture of this size; or, with
// `cancelled`, a wait for room that the work's cancel ended.
struct TooLarge {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool cancelled = false;
  // message: "image too large: {w}×{h}", or "cancelled".
  std::string message() const;
};

struct CoverRoom;

// Hold: bytes reserved against the budget for the work on one picture and
// what its caller does with it; they go back when the hold goes.
class Hold {
 public:
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed) + covered_.load(std::memory_order_relaxed); }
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
       std::shared_ptr<std::atomic<std::uint64_t>> owner, std::shared_ptr<CoverRoom> cover = nullptr,
       std::uint64_t covered = 0);

 private:
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
  std::atomic<std::uint64_t> bytes_{0};    // in the book
  std::atomic<std::uint64_t> covered_{0};  // inside the cover's room
  std::shared_ptr<CoverRoom> cover_;
  // owner: what the thread that reserved holds, all its holds together.
  std::shared_ptr<std::atomic<std::uint64_t>> owner_;
};
using SharedHold = std::shared_ptr<Hold>;

// reserve: before work allocates, the `bytes` it will hold at once for a
// width x height picture. More than the budget is refused (TooLarge with
// the size), and so is what would take the calling thread's reservations
// together past it. While other work holds too much of the rest it waits
// for it, unless the calling thread holds a reservation already or runs a
// task of a data-parallel pool (it would wait for work it holds up); then
// the bytes are taken at once. Under a Cover of the thread they come from
// its room first.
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

// Cover: the most a piece of work made of several steps holds at once,
// reserved before it starts (waiting for room, or refused, as reserve).
// While it lives, the reservations made on its thread (not on the pool's)
// take their bytes from its room while there is room, and only what
// passes it besides; what they take goes back to the room when they go.
// Its bytes go back when it and every hold that took of its room are gone.
class Cover {
 public:
  ~Cover();
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;

  // make: the cover, or its refusal (too large, or cancelled while it
  // waited).
  [[nodiscard]] static std::expected<std::unique_ptr<Cover>, TooLarge> make(std::uint64_t width,
                                                                           std::uint64_t height, std::uint64_t bytes);
  std::uint64_t bytes() const;
  // inside: what the holds made under it take of its room now.
  std::uint64_t inside() const;

  // Room: a cover's room, to be joined from tasks of its work.
  using Room = std::shared_ptr<CoverRoom>;
  // current: the calling thread's cover's room (none without a cover).
  static Room current();
  // Join: while it lives on a thread (a task of the cover's work on the
  // pool), that thread's reservations take the cover's room as those of
  // the cover's own thread do (nothing for no room).
  class Join {
   public:
    explicit Join(const Cover& cover);
    explicit Join(Room room);
    ~Join();
    Join(const Join&) = delete;
    Join& operator=(const Join&) = delete;

   private:
    std::shared_ptr<CoverRoom> outer_;
    bool outer_joined_ = false;
  };

  struct Key;  // made by make only
  Cover(const Key&, std::shared_ptr<CoverRoom> room);

 private:
  std::shared_ptr<CoverRoom> room_;
  std::shared_ptr<CoverRoom> outer_;  // the thread's cover before this one
};

// CancelScope: while it lives, a reservation on this thread that waits for
// room stops waiting once `flag` is set, refused as cancelled. Whoever sets
// such a flag calls wake().
class CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<const std::atomic<bool>> flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  std::shared_ptr<const std::atomic<bool>> outer_;
};
// wake: waits for room look again at their work's cancel.
void wake();
// cancelled: the calling thread's work was cancelled (its CancelScope's
// flag is set).
bool cancelled();
// cancel_flag: the calling thread's CancelScope's flag (none outside one),
// for the threads its work starts to take in a CancelScope of their own.
std::shared_ptr<const std::atomic<bool>> cancel_flag();

// set_standing: what the caches keep beside the reservations (the decoded
// pictures and rendered previews the window keeps), as their owner last
// counted it. Work never waits for it: the caches give way instead, down
// to what standing_over asks, and the kept buffers give way to both.
void set_standing(std::uint64_t bytes);
// standing_over: how much the caches should give up now so that what is
// reserved and what they keep fit the budget (0 when they fit).
std::uint64_t standing_over();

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
