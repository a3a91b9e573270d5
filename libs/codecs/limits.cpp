#include "codecs/limits.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/pool.hpp"

namespace codecs::limits {
namespace {

std::atomic<std::uint64_t> g_budget{0};

std::uint64_t stand_in() {
  static const std::uint64_t value = [] {
    constexpr std::uint64_t kMin = 256ull << 20;
    constexpr std::uint64_t kMax = 1'610'612'736ull;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return kMin;
    const std::uint64_t ram = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    return std::clamp(ram / 4, kMin, kMax);
  }();
  return value;
}

// The reservations of every decode of the process.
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

std::uint64_t memory_budget() {
  const std::uint64_t b = g_budget.load(std::memory_order_relaxed);
  return b != 0 ? b : stand_in();
}

void set_memory_budget(std::uint64_t bytes) {
  g_budget.store(bytes, std::memory_order_relaxed);
  book().freed.notify_all();
}

std::expected<void, Error> check_memory(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(width, height, &n) || __builtin_mul_overflow(n, bytes_per_pixel, &n) ||
      n > memory_budget())
    return std::unexpected(Error::too_large(width, height));
  return {};
}

std::uint64_t cap(std::uint64_t per_pixel_limit) { return std::min(per_pixel_limit, memory_budget()); }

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

std::expected<void, Error> Hold::grow_to(std::uint64_t bytes) {
  if (bytes > memory_budget()) return std::unexpected(Error::too_large(width_, height_));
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

std::expected<SharedHold, Error> reserve(std::uint64_t width, std::uint64_t height, std::uint64_t bytes) {
  if (bytes > memory_budget()) return std::unexpected(Error::too_large(width, height));
  const auto& held = mine();
  const bool at_once = held->load() > 0 || base::in_pool_task();
  Book& b = book();
  std::unique_lock lock(b.mutex);
  auto fits = [&] { return b.reserved == 0 || b.reserved + bytes <= memory_budget(); };
  if (!at_once && !fits()) {
    ++b.waits;
    b.freed.wait(lock, fits);
  }
  add(b, bytes);
  held->fetch_add(bytes);
  lock.unlock();
  return std::make_shared<Hold>(Hold::Key{}, width, height, bytes, held);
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

}  // namespace codecs::limits
