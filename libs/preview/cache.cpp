/*
 * Looks images up in memory first and then on disk, and stores them in both, either at once or
 * with the disk half handed to background threads. Reads and writes hold the generation lock
 * shared for as long as they touch the cache, so clear() and retire(), which hold it exclusively,
 * never overlap them. A deferred write carries the generation it was queued under and is checked
 * against the current one when it runs.
 */
#include "preview/cache.hpp"

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "preview/thread_name.hpp"

namespace preview {

std::uint64_t image_cost(const Rgba8Image& image) { return image.width * image.height * 4 + 64; }

// The shared_ptr keeps the cache alive until the write has run or been dropped, even if every
// other owner has let go.
struct DeferredWrite {
  std::shared_ptr<PreviewCache> cache;
  std::uint64_t generation = 0;
  hash::Hash128 key;
  SharedImage image;
  mode_t mode = 0666;

  void run() const { cache->write_deferred(generation, key, *image, mode); }
};

namespace {

// Writers: the process-wide deferred-write queue and its threads, started
// on first use. Held until the process ends; the destructor drops what is
// still queued and joins the threads.
class Writers {
 public:
  ~Writers() {
    {
      // The flag is set under the mutex so that a writer about to wait cannot miss the wake-up.
      // The lock ends before the joins because a writer needs it to leave loop().
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    work_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // offer: true when the write was queued; false when the queue is full or
  // no writer thread runs (the caller then decides).
  bool offer(DeferredWrite write, bool& no_thread) {
    std::unique_lock lock(mutex_);
    start_locked();
    no_thread = threads_.empty();
    if (no_thread || queue_.size() >= kDeferredQueue) return false;
    queue_.push_back(std::move(write));
    lock.unlock();
    work_.notify_one();
    return true;
  }

  void flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  }

 private:
  void start_locked() {
    if (started_) return;
    // Set before the attempt, so a failed start is not tried again. One running thread is enough
    // to serve the queue.
    started_ = true;
    for (std::size_t i = 0; i < kDeferredWriters; ++i) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        base::log::warn("preview::cache", "preview cache: could not start a writer thread");
      }
    }
  }

  void loop() {
    set_thread_name("zv-preview-write");
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      DeferredWrite w = std::move(queue_.front());
      queue_.pop_front();
      // Counted in the same locked step as the pop; otherwise flush() could see an empty queue
      // while this write is still to be done.
      ++busy_;
      lock.unlock();
      w.run();
      // Lets go of the cache and the image while the mutex is free, so that destroying them does
      // not hold up the queue, and before flush() can count this write as done.
      w = DeferredWrite{};
      lock.lock();
      --busy_;
      if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<DeferredWrite> queue_;
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0;
  bool started_ = false;
  bool stopping_ = false;
};

Writers& writers() {
  static Writers w;
  return w;
}

}  // namespace

void flush_deferred_writes() { writers().flush(); }

PreviewCache::PreviewCache(std::uint64_t memory_budget,
                           std::optional<std::pair<std::filesystem::path, std::uint64_t>> disk)
    : generation_(0), mem_(memory_budget) {
  if (disk) disk_.emplace(std::move(disk->first), disk->second);
}

std::shared_ptr<PreviewCache> PreviewCache::memory(std::uint64_t budget) {
  return std::shared_ptr<PreviewCache>(new PreviewCache(budget, std::nullopt));
}

std::shared_ptr<PreviewCache> PreviewCache::with_disk(std::uint64_t memory_budget, std::filesystem::path folder,
                                                      std::uint64_t disk_budget) {
  return std::shared_ptr<PreviewCache>(
      new PreviewCache(memory_budget, std::make_pair(std::move(folder), disk_budget)));
}

std::uint64_t PreviewCache::generation() const {
  std::shared_lock lock(generation_mutex_);
  return generation_ ? *generation_ : kRetired;
}

SharedImage PreviewCache::get_at(std::uint64_t generation, const hash::Hash128& key) {
  // Held to the end, disk read included. Otherwise clear() could run in between and an old image
  // would be inserted into the new generation.
  std::shared_lock lock(generation_mutex_);
  if (!generation_ || *generation_ != generation) return nullptr;
  {
    std::lock_guard mem(mem_mutex_);
    if (SharedImage* hit = mem_.get(key)) return *hit;
  }
  if (!disk_) return nullptr;
  auto found = disk_->get(key);
  if (!found) return nullptr;
  auto image = std::make_shared<const Rgba8Image>(std::move(*found));
  const std::uint64_t cost = image_cost(*image);
  std::lock_guard mem(mem_mutex_);
  mem_.insert(key, image, cost);
  return image;
}

void PreviewCache::put_at(std::uint64_t generation, const hash::Hash128& key, SharedImage image, mode_t mode) {
  if (!image) return;
  std::shared_lock lock(generation_mutex_);
  if (!generation_ || *generation_ != generation) return;
  if (disk_) disk_->put(key, *image, mode);
  // Worked out before the move below, which leaves image empty.
  const std::uint64_t cost = image_cost(*image);
  std::lock_guard mem(mem_mutex_);
  mem_.insert(key, std::move(image), cost);
}

void PreviewCache::put_deferred_at(std::uint64_t generation, const hash::Hash128& key, SharedImage image,
                                   mode_t mode) {
  if (!image) return;
  {
    std::shared_lock lock(generation_mutex_);
    if (!generation_ || *generation_ != generation) return;
    std::lock_guard mem(mem_mutex_);
    mem_.insert(key, image, image_cost(*image));
  }
  if (!disk_) return;
  // The generation lock has been released by now. It must be, since write.run() below takes it
  // again on this thread, which std::shared_mutex does not allow.
  DeferredWrite write{shared_from_this(), generation, key, std::move(image), mode};
  bool no_thread = false;
  // offer() takes its argument by value and uses it up even when it refuses, so the original is
  // kept for run().
  DeferredWrite copy = write;
  if (writers().offer(std::move(copy), no_thread)) return;
  // No writer runs: the image stays in memory only (the start failure has
  // been logged). A full queue: write here, so nothing is lost.
  if (!no_thread) write.run();
}

void PreviewCache::write_deferred(std::uint64_t generation, const hash::Hash128& key, const Rgba8Image& image,
                                  mode_t mode) {
  std::shared_lock lock(generation_mutex_);
  if (!generation_ || *generation_ != generation || !disk_) return;
  disk_->put(key, image, mode);
}

void PreviewCache::clear() {
  std::unique_lock lock(generation_mutex_);
  // A retired cache stays retired. Otherwise the number goes up by one, and kRetired - 1 wraps to
  // 0, so a live cache never carries the value kRetired.
  if (!generation_) return;
  *generation_ = *generation_ >= kRetired - 1 ? 0 : *generation_ + 1;
  {
    std::lock_guard mem(mem_mutex_);
    mem_.clear();
  }
  if (disk_) disk_->clear();
}

// Deferred writes still queued will find no generation and write nothing, so call
// flush_deferred_writes() first when their files are wanted.
void PreviewCache::retire() {
  std::unique_lock lock(generation_mutex_);
  generation_.reset();
  std::lock_guard mem(mem_mutex_);
  mem_.clear();
}

void PreviewCache::set_mem_budget(std::uint64_t bytes) {
  std::lock_guard mem(mem_mutex_);
  mem_.set_budget(bytes);
}

std::optional<std::uint64_t> PreviewCache::oldest_tick() const {
  std::lock_guard mem(mem_mutex_);
  return mem_.oldest_tick();
}

// Locks separately from oldest_tick(), so the entry removed can differ from the one whose tick was
// read if another thread gets in between.
std::optional<std::uint64_t> PreviewCache::evict_oldest() {
  std::lock_guard mem(mem_mutex_);
  return mem_.evict_oldest();
}

std::pair<std::uint64_t, std::uint64_t> PreviewCache::mem_usage() const {
  std::lock_guard mem(mem_mutex_);
  return {mem_.size(), mem_.used()};
}

std::uint64_t PreviewCache::mem_budget() const {
  std::lock_guard mem(mem_mutex_);
  return mem_.budget();
}

}  // namespace preview
