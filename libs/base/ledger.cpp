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

void add(Book& b, std::uint64_t bytes) {
  b.reserved += bytes;
  b.peak = std::max(b.peak, b.reserved);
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
    owner_->fetch_sub(std::min(owner_->load(), n));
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
      owner_->fetch_add(bytes - now);
    } else {
      b.reserved -= std::min(b.reserved, now - bytes);
      owner_->fetch_sub(std::min(owner_->load(), now - bytes));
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
  const bool at_once = held->load() > 0 || base::in_pool_task();
  Book& b = book();
  std::unique_lock lock(b.mutex);
  auto fits = [&] { return b.reserved == 0 || b.reserved + bytes <= budget(); };
  if (!at_once && !fits()) {
    ++b.waits;
    b.freed.wait(lock, fits);
  }
  add(b, bytes);
  held->fetch_add(bytes);
  lock.unlock();
  return std::make_shared<Hold>(Hold::Key{}, width, height, bytes, held);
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
