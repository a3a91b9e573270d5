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

// map_block: a fresh block of kBlock bytes aligned to its size, or null.
void* map_block() {
  const std::size_t size = Blocks::kBlock;
  void* at = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t aligned = (start + size - 1) & ~(size - 1);
  if (aligned > start) ::munmap(at, aligned - start);
  if (const std::uintptr_t end = start + 2 * size; end > aligned + size)
    ::munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void release(std::atomic<std::size_t>& live, void* block) noexcept {
  if (live.fetch_sub(1, std::memory_order_acq_rel) == 1) ::munmap(block, Blocks::kBlock);
}

}  // namespace

Blocks::~Blocks() {
  if (block_) release(block_->live, block_);
}

void* Blocks::allocate(std::size_t bytes, std::size_t align) {
  if (bytes > kLargest || align > kHeader || (align & (align - 1)) != 0)
    base::panic("Blocks::allocate: too large or oddly aligned");
  if (bytes == 0) bytes = 1;
  std::size_t at = (used_ + align - 1) & ~(align - 1);
  if (!block_ || at + bytes > kBlock) {
    void* fresh = map_block();
    if (!fresh) throw std::bad_alloc();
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
