#include "base/ledger.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/budget.hpp"
#include "base/buffers.hpp"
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
  std::uint64_t standing = 0;  // what the caches keep (set_standing)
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

// t_cover: the cover of the work the calling thread runs now, if any.
thread_local std::shared_ptr<CoverRoom> t_cover;
// t_joined: the cover was joined by a pool task (Cover::Join).
thread_local bool t_joined = false;
// t_cancel: the cancel of the work the calling thread runs now, if any.
thread_local std::shared_ptr<const std::atomic<bool>> t_cancel;

bool cancelled_here() { return t_cancel && t_cancel->load(); }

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

// trim_kept: the large buffers kept for reuse never take the room the
// reservations leave; called without the book's lock, after a
// reservation was taken.
void trim_kept() {
  const std::uint64_t b = budget();
  std::uint64_t reserved = 0;
  {
    Book& k = book();
    std::lock_guard lock(k.mutex);
    reserved = sat_add(k.reserved, k.standing);
  }
  const std::uint64_t room = reserved < b ? b - reserved : 0;
  if (buffers::stats().kept_bytes > room) buffers::trim(room);
}

}  // namespace

// CoverRoom: a cover's room and what its holds take of it (under the
// book's lock), and the cover's own reservation in the book.
struct CoverRoom {
  std::uint64_t size = 0;
  std::uint64_t inside = 0;
  SharedHold own;
};

struct Hold::Key {};
struct Cover::Key {};

std::string TooLarge::message() const {
  if (cancelled) return "cancelled";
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
           std::shared_ptr<std::atomic<std::uint64_t>> owner, std::shared_ptr<CoverRoom> cover,
           std::uint64_t covered)
    : width_(width), height_(height), bytes_(bytes), covered_(covered), cover_(std::move(cover)),
      owner_(std::move(owner)) {}

Hold::~Hold() {
  Book& b = book();
  {
    std::lock_guard lock(b.mutex);
    const std::uint64_t n = bytes_.load(std::memory_order_relaxed);
    b.reserved -= std::min(b.reserved, n);
    own_sub(b, *owner_, n);
    if (cover_) cover_->inside -= std::min(cover_->inside, covered_.load(std::memory_order_relaxed));
  }
  b.freed.notify_all();
}

std::expected<void, TooLarge> Hold::grow_to(std::uint64_t bytes) {
  if (bytes > budget()) return std::unexpected(TooLarge{width_, height_});
  Book& b = book();
  bool gave_back = false;
  bool took = false;
  {
    std::lock_guard lock(b.mutex);
    const std::uint64_t in_book = bytes_.load(std::memory_order_relaxed);
    const std::uint64_t in_cover = covered_.load(std::memory_order_relaxed);
    const std::uint64_t now = in_book + in_cover;
    if (bytes > now) {
      std::uint64_t extra = bytes - now;
      // The cover's room first, then the book.
      std::uint64_t from_cover = 0;
      if (cover_ && cover_->size > cover_->inside) from_cover = std::min(extra, cover_->size - cover_->inside);
      extra -= from_cover;
      // The work of one thread never holds more than the budget.
      if (extra > 0 && sat_add(owner_->load(), extra) > budget()) return std::unexpected(TooLarge{width_, height_});
      if (from_cover > 0) {
        cover_->inside += from_cover;
        covered_.store(in_cover + from_cover, std::memory_order_relaxed);
      }
      if (extra > 0) {
        add(b, extra);
        own_add(b, *owner_, extra);
        bytes_.store(in_book + extra, std::memory_order_relaxed);
        took = true;
      }
    } else if (bytes < now) {
      // The book's bytes go back first, then the cover's.
      const std::uint64_t give = now - bytes;
      const std::uint64_t from_book = std::min(give, in_book);
      b.reserved -= std::min(b.reserved, from_book);
      own_sub(b, *owner_, from_book);
      bytes_.store(in_book - from_book, std::memory_order_relaxed);
      const std::uint64_t from_cover = std::min(give - from_book, in_cover);
      if (cover_) cover_->inside -= std::min(cover_->inside, from_cover);
      covered_.store(in_cover - from_cover, std::memory_order_relaxed);
      gave_back = true;
    }
  }
  if (gave_back) b.freed.notify_all();
  if (took) trim_kept();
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
  // A reservation of the thread's cover takes its room first.
  const std::shared_ptr<CoverRoom> cover = pool && !t_joined ? nullptr : t_cover;
  Book& b = book();
  std::unique_lock lock(b.mutex);
  std::uint64_t covered = 0;
  if (cover && cover->size > cover->inside) {
    covered = std::min(bytes, cover->size - cover->inside);
    cover->inside += covered;
  }
  const std::uint64_t rest = bytes - covered;
  auto give_cover_back = [&] {
    if (cover) cover->inside -= std::min(cover->inside, covered);
  };
  auto made = [&](std::uint64_t in_book) {
    return std::make_shared<Hold>(Hold::Key{}, width, height, in_book, held, covered > 0 ? cover : nullptr, covered);
  };
  if (rest == 0) {
    if (pending_here(b) && !pool) {
      b.pending = 0;
      b.pending_scope = nullptr;
      t_pending = 0;
      lock.unlock();
      b.freed.notify_all();
    }
    return made(0);
  }
  // The work of one thread never holds more than the budget: what it holds
  // already and this together.
  if (!pool && sat_add(held->load(), rest) > budget()) {
    give_cover_back();
    return std::unexpected(TooLarge{width, height});
  }
  auto fits = [&] { return b.reserved == 0 || b.reserved + rest <= budget(); };
  // A budget lowered while this waits below what it asks for ends the wait,
  // and so does the cancel of its work.
  auto shrunk = [&] { return rest > budget() || (!pool && sat_add(held->load(), rest) > budget()); };
  bool waited = false;
  bool alone = false;  // a decode beside its file's bytes that holds the only ones
  if (pending_here(b) && !pool) {
    // The decode of a file read ahead: it waits for room beside the file's
    // bytes, unless this thread alone holds any (it would wait for itself).
    if (!fits() && b.holders > 1) {
      ++b.waits;
      waited = true;
      b.freed.wait(lock, [&] { return fits() || b.holders <= 1 || shrunk() || cancelled_here(); });
    }
    alone = b.holders <= 1;
    b.pending = 0;
    b.pending_scope = nullptr;
    t_pending = 0;
    b.freed.notify_all();
  } else if (!(pool || nested) && !fits()) {
    ++b.waits;
    waited = true;
    b.freed.wait(lock, [&] { return fits() || shrunk() || cancelled_here(); });
  }
  if (shrunk()) {
    give_cover_back();
    return std::unexpected(TooLarge{width, height});
  }
  if (waited && !fits() && !alone && cancelled_here()) {
    give_cover_back();
    return std::unexpected(TooLarge{width, height, true});
  }
  add(b, rest);
  own_add(b, *held, rest);
  lock.unlock();
  trim_kept();
  return made(rest);
}

Cover::Cover(const Key&, std::shared_ptr<CoverRoom> room) : room_(std::move(room)), outer_(t_cover) {
  t_cover = room_;
}

Cover::~Cover() { t_cover = outer_; }

std::expected<std::unique_ptr<Cover>, TooLarge> Cover::make(std::uint64_t width, std::uint64_t height,
                                                            std::uint64_t bytes) {
  auto own = reserve(width, height, bytes);
  if (!own) return std::unexpected(own.error());
  auto room = std::make_shared<CoverRoom>();
  room->size = bytes;
  room->own = std::move(*own);
  return std::make_unique<Cover>(Key{}, std::move(room));
}

std::uint64_t Cover::bytes() const { return room_->size; }

Cover::Room Cover::current() { return t_cover; }

Cover::Join::Join(const Cover& cover) : Join(cover.room_) {}

Cover::Join::Join(Room room) : outer_(t_cover), outer_joined_(t_joined) {
  if (!room) return;
  t_cover = std::move(room);
  t_joined = true;
}

Cover::Join::~Join() {
  t_cover = std::move(outer_);
  t_joined = outer_joined_;
}

std::uint64_t Cover::inside() const {
  std::lock_guard lock(book().mutex);
  return room_->inside;
}

CancelScope::CancelScope(std::shared_ptr<const std::atomic<bool>> flag) : outer_(std::move(t_cancel)) {
  t_cancel = std::move(flag);
}

CancelScope::~CancelScope() { t_cancel = std::move(outer_); }

std::shared_ptr<const std::atomic<bool>> cancel_flag() { return t_cancel; }

void set_standing(std::uint64_t bytes) {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  b.standing = bytes;
}

std::uint64_t standing_over() {
  Book& b = book();
  std::lock_guard lock(b.mutex);
  const std::uint64_t all = sat_add(b.reserved, b.standing);
  const std::uint64_t most = budget();
  return all > most ? std::min(all - most, b.standing) : 0;
}

void wake() {
  Book& b = book();
  { std::lock_guard lock(b.mutex); }
  b.freed.notify_all();
}

bool cancelled() { return cancelled_here(); }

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
    // A budget lowered below the file while it waits refuses it, and so
    // does the cancel of its work.
    b.freed.wait(lock, [&] { return room() || bytes > budget() || cancelled_here(); });
    if (bytes > budget() || !room()) return;
  }
  add(b, bytes);
  own_add(b, *held, bytes);
  b.pending = ++b.last_read_ahead;
  b.pending_scope = this;
  t_pending = b.pending;
  lock.unlock();
  hold_ = std::make_shared<Hold>(Hold::Key{}, 0, 0, bytes, held);
  mine_ = true;
  trim_kept();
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
