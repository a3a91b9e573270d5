// Large blocks for the many small records a snapshot's reading makes.
//
// A million photo records allocated one by one fill over a gigabyte of
// fresh memory a page at a time: hundreds of thousands of page faults, and
// the allocator growing its heaps in small steps while other threads fault
// in theirs. Records allocated here are carved out of blocks of 2 MB,
// mapped a run at a time. The blocks ask for no huge pages: on some hosts a
// huge page made in the fault costs more than the 512 small ones it stands
// for, and a trial of a few pages does not tell such a host from one where
// they pay, so the opening would pay up to 1.7 times its time there. A block goes back to the system when the last record in
// it is gone and no reader fills it any more. Blocks are mapped kRun at a
// time, so a large reading makes few calls to the system; the blocks of a
// run not yet filled go back with the Blocks.
//
//   internal::Blocks blocks;   // one per reading thread
//   auto p = std::allocate_shared<model::Photo>(internal::BlockAllocator<model::Photo>(blocks));
#pragma once

#include <cstddef>
#include <new>

namespace catalog::internal {

class Blocks {
 public:
  // ask_huge_pages: from now on fresh runs of blocks are asked for in huge
  // pages (true) or not (false, as they start); gives the setting before.
  // For the benchmark that opens a library both ways in one process.
  static bool ask_huge_pages(bool on) noexcept;

  // Each block is this large and aligned to its size.
  static constexpr std::size_t kBlock = std::size_t{2} << 20;
  // The largest allocation a block serves.
  static constexpr std::size_t kLargest = kBlock / 4;
  // Blocks mapped at once.
  static constexpr std::size_t kRun = 8;

  Blocks() = default;
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
  ~Blocks();

  // allocate: `bytes` (at most kLargest) aligned to `align` (at most 64);
  // throws std::bad_alloc when the system has no memory.
  void* allocate(std::size_t bytes, std::size_t align);
  // deallocate: memory from any Blocks, on any thread.
  static void deallocate(void* p) noexcept;

 private:
  struct Header;
  Header* block_ = nullptr;
  std::size_t used_ = 0;
  char* spare_ = nullptr;        // the blocks of the run not yet filled ...
  std::size_t spare_count_ = 0;  // ... and how many
};

// BlockAllocator: an allocator of single objects from a Blocks, for
// std::allocate_shared. Memory it gives out outlives the Blocks.
template <class T>
struct BlockAllocator {
  using value_type = T;
  Blocks* blocks;

  explicit BlockAllocator(Blocks& b) noexcept : blocks(&b) {}
  template <class U>
  BlockAllocator(const BlockAllocator<U>& other) noexcept : blocks(other.blocks) {}

  T* allocate(std::size_t n) { return static_cast<T*>(blocks->allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t) noexcept { Blocks::deallocate(p); }

  template <class U>
  bool operator==(const BlockAllocator<U>& other) const noexcept {
    return blocks == other.blocks;
  }
};

}  // namespace catalog::internal
