#include "base/buffers.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/heap_meter.hpp"
#include "base/parallel.hpp"

namespace base::buffers {

namespace {

constexpr std::size_t kPage = 4096;

struct Kept {
  void* buffer;
  std::size_t bytes;    // its size class
  std::uint64_t stamp;  // when it was given back
};

struct Cache {
  std::mutex mutex;
  std::vector<Kept> kept;
  // Buffers handed out for a request of a smaller class: their own class.
  std::unordered_map<void*, std::size_t> lent;
  std::uint64_t kept_bytes = 0;
  std::uint64_t limit = 0;
  std::uint64_t clock = 0;
  std::uint64_t reused = 0;
  std::uint64_t fresh = 0;
};

Cache& cache() {
  // Never destroyed: buffers may be given back while static objects of
  // other units are torn down.
  static Cache* c = new Cache;
  return *c;
}

// t_elsewhere: the calling thread's buffers are unmapped by the reaper.
thread_local bool t_elsewhere = false;

// Reaper: the thread of its own that unmaps what such threads give back,
// started on first use and kept for the process's life.
struct Reaper {
  std::mutex mutex;
  std::condition_variable work;
  std::vector<std::pair<void*, std::size_t>> queue;
  bool started = false;
  std::uint64_t handed = 0;
};

Reaper& reaper() {
  static Reaper* r = new Reaper;  // never destroyed, as the cache
  return *r;
}

void unmap_now(void* buffer, std::size_t bytes) { ::munmap(buffer, bytes); }

void unmap(void* buffer, std::size_t bytes) {
  if (!t_elsewhere) {
    unmap_now(buffer, bytes);
    return;
  }
  Reaper& r = reaper();
  bool queued = false;
  {
    std::lock_guard lock(r.mutex);
    try {
      if (!r.started) {
        std::thread([] {
          Reaper& me = reaper();
          std::unique_lock held(me.mutex);
          for (;;) {
            me.work.wait(held, [&] { return !me.queue.empty(); });
            auto batch = std::move(me.queue);
            me.queue.clear();
            held.unlock();
            for (const auto& [p, n] : batch) unmap_now(p, n);
            held.lock();
          }
        }).detach();
        r.started = true;
      }
      r.queue.emplace_back(buffer, bytes);
      ++r.handed;
      queued = true;
    } catch (...) {
      // No thread or no room in the queue: unmapped here below.
    }
  }
  if (!queued) {
    unmap_now(buffer, bytes);
    return;
  }
  r.work.notify_one();
}

// unmap_wide is unmap with a large buffer's pages given back first in
// pieces on the pool: the system frees the pages of one munmap on one
// thread (0.12 s for a full-size 24-megapixel float picture), and those of
// pieces dropped with MADV_DONTNEED side by side.
void unmap_wide(void* buffer, std::size_t bytes) {
  if (t_elsewhere) {
    unmap(buffer, bytes);  // the reaper's business, pages and all
    return;
  }
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  if (bytes >= 4 * kPiece) {
    auto* base = static_cast<std::uint8_t*>(buffer);
    base::parallel_for((bytes + kPiece - 1) / kPiece, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) ::madvise(base + i * kPiece, std::min(kPiece, bytes - i * kPiece), MADV_DONTNEED);
    });
  }
  unmap(buffer, bytes);
}

// evict_over returns the least recently kept buffers until the kept total
// is within `limit`; the caller holds the lock and unmaps what it is given.
void evict_over(Cache& c, std::uint64_t limit, std::vector<Kept>& out) {
  while (c.kept_bytes > limit && !c.kept.empty()) {
    auto oldest = std::min_element(c.kept.begin(), c.kept.end(),
                                   [](const Kept& a, const Kept& b) { return a.stamp < b.stamp; });
    c.kept_bytes -= oldest->bytes;
    out.push_back(*oldest);
    *oldest = c.kept.back();
    c.kept.pop_back();
  }
}

}  // namespace

namespace {
void* allocate_class(std::size_t bytes);
}  // namespace

std::size_t size_class(std::size_t bytes) {
  if (bytes <= kPage) return kPage;
  const std::size_t pages = (bytes + kPage - 1) / kPage * kPage;
  const std::size_t top = std::bit_floor(pages);
  const std::size_t step = std::max(top / 4, kPage);
  if (pages > std::numeric_limits<std::size_t>::max() - step) return pages;
  return (pages + step - 1) / step * step;
}

void* allocate(std::size_t bytes) {
  // The meter counts what is asked for while it is lent (a class's tail
  // beyond it is never written, and kept buffers are the cache's).
  void* p = allocate_class(bytes);
  heap_meter::add(bytes);
  return p;
}

namespace {

void* allocate_class(std::size_t bytes) {
  const std::size_t cls = size_class(bytes);
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    // The newest kept buffer of the class, else the smallest one of up to
    // twice the class: its pages are in place already.
    Kept* best = nullptr;
    for (Kept& k : c.kept)
      if (k.bytes == cls && (best == nullptr || k.stamp > best->stamp)) best = &k;
    if (best == nullptr) {
      for (Kept& k : c.kept)
        if (k.bytes > cls && k.bytes / 2 <= cls && (best == nullptr || k.bytes < best->bytes)) best = &k;
    }
    if (best != nullptr) {
      void* buffer = best->buffer;
      const std::size_t bytes = best->bytes;
      if (bytes != cls) c.lent.emplace(buffer, bytes);
      c.kept_bytes -= bytes;
      *best = c.kept.back();
      c.kept.pop_back();
      ++c.reused;
      return buffer;
    }
    ++c.fresh;
  }
  void* p = ::mmap(nullptr, cls, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    // Kept buffers of other classes may be what stands in the way: they go
    // back now, on this thread.
    const bool elsewhere = std::exchange(t_elsewhere, false);
    release();
    t_elsewhere = elsewhere;
    p = ::mmap(nullptr, cls, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
  }
  // No huge pages are asked for: where the system lends memory that goes
  // back to a host when free (a virtual machine), a fresh huge page is
  // backed anew on its first write, several times slower than small pages
  // (288 MB took 0.8 s against 0.14 s), and whole-image passes ran no faster
  // on them.
  return p;
}

}  // namespace

void deallocate(void* buffer, std::size_t bytes) noexcept {
  if (buffer == nullptr) return;
  heap_meter::sub(bytes);
  std::size_t cls = size_class(bytes);
  Cache& c = cache();
  std::vector<Kept> out;
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.lent.find(buffer); it != c.lent.end()) {
      cls = it->second;
      c.lent.erase(it);
    }
    if (cls <= c.limit) {
      try {
        c.kept.push_back(Kept{buffer, cls, ++c.clock});
        c.kept_bytes += cls;
        buffer = nullptr;
        evict_over(c, c.limit, out);
      } catch (...) {
        // No room to note it: the buffer goes back to the system below.
      }
    }
  }
  if (buffer != nullptr) unmap(buffer, cls);
  for (const Kept& k : out) unmap(k.buffer, k.bytes);
}

void set_limit(std::uint64_t bytes) {
  Cache& c = cache();
  std::vector<Kept> out;
  {
    std::lock_guard lock(c.mutex);
    c.limit = bytes;
    evict_over(c, bytes, out);
  }
  for (const Kept& k : out) unmap(k.buffer, k.bytes);
}

void trim(std::uint64_t keep) {
  Cache& c = cache();
  std::vector<Kept> out;
  {
    std::lock_guard lock(c.mutex);
    evict_over(c, keep, out);
  }
  for (const Kept& k : out) unmap(k.buffer, k.bytes);
}

std::uint64_t limit() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.limit;
}

void release() {
  Cache& c = cache();
  std::vector<Kept> out;
  {
    std::lock_guard lock(c.mutex);
    out.swap(c.kept);
    c.kept_bytes = 0;
  }
  // On the pool: one thread took a tenth of a second for a full-size raw's.
  base::parallel_for(out.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) unmap_wide(out[i].buffer, out[i].bytes);
  });
}

void give_back_elsewhere() { t_elsewhere = true; }

Stats stats() {
  std::uint64_t elsewhere = 0;
  {
    Reaper& r = reaper();
    std::lock_guard lock(r.mutex);
    elsewhere = r.handed;
  }
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  return Stats{c.kept_bytes, c.kept.size(), c.reused, c.fresh, elsewhere};
}

}  // namespace base::buffers
