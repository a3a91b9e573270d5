#include "base/ledger.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/budget.hpp"
#include "base/pool.hpp"

namespace base::ledger {
namespace {

std::atomic<std::uint64_t> g_budget{0};

std::uint64_t stand_in() {
  static const std::uint64_t value = [] {
    const auto ram = budget::total_ram();
    if (!ram) return budget::kMinBudget;
    return std::clamp(*ram / 4, budget::kMinBudget, budget::kMaxDefaultBudget);
  }();
  return value;
}

// The reservations of all work of the process.
struct Book {
  std::mutex mutex;
  std::condition_variable freed;
  std::uint64_t reserved = 0;
  std::uint64_t peak = 0;
  std::uint64_t waits = 0;
  std::uint64_t holders = 0;  // threads whose reservations hold bytes
  // pending: the read ahead of a file whose decode has not reserved yet
  // (one at a time, so that files read side by side never hold the room
  // their decodes wait for); 0 when none. Each read ahead has its own
  // number, so that one let go on another thread than its own never leaves
  // the book waiting for it, nor takes another's place.
  std::uint64_t pending = 0;
  const void* pending_scope = nullptr;  // the ReadAhead that is pending
  std::uint64_t last_read_ahead = 0;
};

Book& book() {
  static Book* b = new Book;  // never destroyed: holds may outlive static destruction
  return *b;
}

// mine: what the calling thread's reservations hold.
const std::shared_ptr<std::atomic<std::uint64_t>>& mine() {
  thread_local const auto held = std::make_shared<std::atomic<std::uint64_t>>(0);
  return held;
}

// t_pending: the number of the read ahead the calling thread made last
// (it is the pending one while the book's `pending` names it).
thread_local std::uint64_t t_pending = 0;

// pending_here: the calling thread holds the pending read ahead (under the
// book's lock); a number left from one already gone is forgotten.
bool pending_here(Book& b) {
  if (t_pending != 0 && t_pending != b.pending) t_pending = 0;
  return t_pending != 0;
}

void add(Book& b, std::uint64_t bytes) {
  b.reserved += bytes;
  b.peak = std::max(b.peak, b.reserved);
}

// own_add / own_sub: an owner's bytes changed (under the book's lock).
void own_add(Book& b, std::atomic<std::uint64_t>& owner, std::uint64_t n) {
  if (n == 0) return;
  if (owner.fetch_add(n) == 0) ++b.holders;
}
void own_sub(Book& b, std::atomic<std::uint64_t>& owner, std::uint64_t n) {
  const std::uint64_t now = owner.load();
  n = std::min(now, n);
  if (n == 0) return;
  owner.fetch_sub(n);
  if (now == n && b.holders > 0) --b.holders;
}

}  // namespace

struct Hold::Key {};

std::string TooLarge::message() const {
  return "image too large: " + std::to_string(width) + "\u00d7" + std::to_string(height);
}

std::uint64_t budget() {
  const std::uint64_t b = g_budget.load(std::memory_order_relaxed);
  return b != 0 ? b : stand_in();
}

void set_budget(std::uint64_t bytes) {
  g_budget.store(bytes, std::memory_order_relaxed);
  book().freed.notify_all();
}

Hold::Hold(const Key&, std::uint64_t width, std::uint64_t height, std::uint64_t bytes,
           std::shared_ptr<std::atomic<std::uint64_t>> owner)
    : width_(width), height_(height), bytes_(bytes), owner_(std::move(owner)) {}

Hold::~Hold() {
  Book& b = book();
  {
    std::lock_guard lock(b.mutex);
    const std::uint64_t n = bytes_.load(std::memory_order_relaxed);
    b.reserved -= std::min(b.reserved, n);
    own_sub(b, *owner_, n);
  }
  b.freed.notify_all();
}

std::expected<void, TooLarge> Hold::grow_to(std::uint64_t bytes) {
  if (bytes > budget()) return std::unexpected(TooLarge{width_, height_});
  Book& b = book();
  bool gave_back = false;
  {
    std::lock_guard lock(b.mutex);
    const std::uint64_t now = bytes_.load(std::memory_order_relaxed);
    if (bytes > now) {
      add(b, bytes - now);
      own_add(b, *owner_, bytes - now);
    } else {
      b.reserved -= std::min(b.reserved, now - bytes);
      own_sub(b, *owner_, now - bytes);
      gave_back = bytes < now;
    }
    bytes_.store(bytes, std::memory_order_relaxed);
  }
  if (gave_back) b.freed.notify_all();
  return {};
}

std::expected<void, TooLarge> Hold::at_least(std::uint64_t bytes) {
  if (bytes <= this->bytes()) return {};
  return grow_to(bytes);
}

std::expected<SharedHold, TooLarge> reserve(std::uint64_t width, std::uint64_t height, std::uint64_t bytes) {
  if (bytes > budget()) return std::unexpected(TooLarge{width, height});
  const auto& held = mine();
  const bool nested = held->load() > 0;
  const bool pool = base::in_pool_task();
  Book& b = book();
  std::unique_lock lock(b.mutex);
  auto fits = [&] { return b.reserved == 0 || b.reserved + bytes <= budget(); };
  // A budget lowered while this waits below what it asks for ends the wait.
  auto shrunk = [&] { return bytes > budget(); };
  if (pending_here(b) && !pool) {
    // The decode of a file read ahead: it waits for room beside the file's
    // bytes, unless this thread alone holds any (it would wait for itself).
    if (!fits() && b.holders > 1) {
      ++b.waits;
      b.freed.wait(lock, [&] { return fits() || b.holders <= 1 || shrunk(); });
    }
    b.pending = 0;
    b.pending_scope = nullptr;
    t_pending = 0;
    b.freed.notify_all();
  } else if (!(pool || nested) && !fits()) {
    ++b.waits;
    b.freed.wait(lock, [&] { return fits() || shrunk(); });
  }
  if (shrunk()) return std::unexpected(TooLarge{width, height});
  add(b, bytes);
  own_add(b, *held, bytes);
  lock.unlock();
  return std::make_shared<Hold>(Hold::Key{}, width, height, bytes, held);
}

ReadAhead::ReadAhead(std::uint64_t bytes) {
  const auto& held = mine();
  Book& b = book();
  bool under_way = held->load() > 0 || base::in_pool_task();
  if (!under_way) {
    std::lock_guard lock(b.mutex);
    under_way = pending_here(b);
  }
  if (under_way) {
    // Work under way on this thread: its bytes at once, as any nested
    // reservation.
    if (auto h = reserve(0, 0, bytes)) hold_ = std::move(*h);
    return;
  }
  if (bytes > budget()) return;
  std::unique_lock lock(b.mutex);
  auto room = [&] { return b.pending == 0 && (b.reserved == 0 || b.reserved + bytes <= budget()); };
  if (!room()) {
    ++b.waits;
    // A budget lowered below the file while it waits refuses it.
    b.freed.wait(lock, [&] { return room() || bytes > budget(); });
    if (bytes > budget()) return;
  }
  add(b, bytes);
  own_add(b, *held, bytes);
  b.pending = ++b.last_read_ahead;
  b.pending_scope = this;
  t_pending = b.pending;
  lock.unlock();
  hold_ = std::make_shared<Hold>(Hold::Key{}, 0, 0, bytes, held);
  mine_ = true;
}

ReadAhead::~ReadAhead() {
  if (mine_) {
    // Still pending (its decode never reserved): the turn goes to the next
    // file, also when this scope goes on another thread than its own (the
    // number left on that thread is forgotten there).
    Book& b = book();
    bool was_pending = false;
    {
      std::lock_guard lock(b.mutex);
      was_pending = b.pending_scope == this;
      if (was_pending) {
        if (t_pending == b.pending) t_pending = 0;
        b.pending = 0;
        b.pending_scope = nullptr;
      }
    }
    if (was_pending) b.freed.notify_all();
  }
  hold_.reset();
}

std::expected<void, TooLarge> reserve_or_grow(SharedHold& hold, std::uint64_t width, std::uint64_t height,
                                              std::uint64_t bytes) {
  if (hold) return hold->at_least(bytes);
  auto made = reserve(width, height, bytes);
  if (!made) return std::unexpected(made.error());
  hold = std::move(*made);
  return {};
}

Ledger ledger() {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  return {b.reserved, b.peak, b.waits};
}

void reset_peak() {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  b.peak = b.reserved;
}

}  // namespace base::ledger
