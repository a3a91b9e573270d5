/*
 * Carves small allocations one after another out of aligned 2 MB blocks and unmaps a block when
 * its count reaches zero. Filling a block and freeing from it meet only in that atomic count, so
 * memory may be freed on another thread, but allocate() changes plain fields and needs one thread
 * at a time per Blocks.
 */
#include "catalog/internal/blocks.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

#include "base/panic.hpp"

namespace catalog::internal {

// Header: the start of each block. `live` counts the allocations not yet
// freed, plus one while a Blocks fills the block.
struct Blocks::Header {
  std::atomic<std::size_t> live{1};
};

namespace {

constexpr std::size_t kHeader = 64;

std::atomic<bool> huge_runs{false};

// map_run: `count` fresh blocks of kBlock bytes one after another, the
// first aligned to kBlock, or null.
char* map_run(std::size_t count) {
  const std::size_t size = Blocks::kBlock, bytes = count * size;
  // One block more than needed is mapped so that an aligned start fits. For 8 blocks mapped at 3
  // MB, the range 3 to 21 MB is trimmed to 4 to 20 MB.
  void* at = ::mmap(nullptr, bytes + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t aligned = (start + size - 1) & ~(size - 1);
  if (aligned > start) ::munmap(at, aligned - start);
  if (const std::uintptr_t end = start + bytes + size; end > aligned + bytes)
    ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  if (huge_runs.load(std::memory_order_relaxed)) (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

void release(std::atomic<std::size_t>& live, void* block) noexcept {
  // The acquire-release order makes every other thread's use of the block happen before the
  // unmapping.
  if (live.fetch_sub(1, std::memory_order_acq_rel) == 1) ::munmap(block, Blocks::kBlock);
}

}  // namespace

bool Blocks::ask_huge_pages(bool on) noexcept { return huge_runs.exchange(on); }

Blocks::~Blocks() {
  if (block_) release(block_->live, block_);
  if (spare_count_ > 0) ::munmap(spare_, spare_count_ * kBlock);
}

void* Blocks::allocate(std::size_t bytes, std::size_t align) {
  if (bytes > kLargest || align > kHeader || (align & (align - 1)) != 0)
    base::panic("Blocks::allocate: too large or oddly aligned");
  // An empty request takes a byte; otherwise it could be placed exactly at the block's end, where
  // deallocate() would find the next block's header.
  if (bytes == 0) bytes = 1;
  std::size_t at = (used_ + align - 1) & ~(align - 1);
  if (!block_ || at + bytes > kBlock) {
    if (spare_count_ == 0) {
      spare_ = map_run(kRun);
      if (!spare_) throw std::bad_alloc();
      spare_count_ = kRun;
    }
    void* fresh = spare_;
    spare_ += kBlock;
    --spare_count_;
    // The old block is let go only once a fresh one is at hand, so a failed mapping leaves this
    // object as it was.
    if (block_) release(block_->live, block_);
    block_ = ::new (fresh) Header;
    at = kHeader;
  }
  block_->live.fetch_add(1, std::memory_order_relaxed);
  used_ = at + bytes;
  return reinterpret_cast<char*>(block_) + at;
}

void Blocks::deallocate(void* p) noexcept {
  const auto block = reinterpret_cast<std::uintptr_t>(p) & ~(kBlock - 1);
  auto* header = reinterpret_cast<Header*>(block);
  release(header->live, header);
}

}  // namespace catalog::internal
