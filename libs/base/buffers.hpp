// Large pixel buffers, kept for reuse.
//
// Whole images and planes of a megabyte or more are taken from here instead
// of from the general allocator. A fresh buffer is mapped straight from the
// system, in the system's own pages. A buffer given back is kept, up to a limit in bytes, and handed out
// again for a later request of the same size class with its pages already
// in place (or, when none of that class is kept, for a request of at least
// half its size): a chain of whole-image operations then neither faults
// nor zeroes memory afresh at every step. The owner of the process memory
// budget sets the limit (0, the default, keeps nothing) and asks for the
// kept buffers back with release(). Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base::buffers {

// kMinBytes is the smallest request served here; smaller ones belong to the
// general allocator.
inline constexpr std::size_t kMinBytes = std::size_t{1} << 20;

// size_class is the size in bytes of the buffer that serves a request of
// `bytes`: whole pages, then at most a quarter above the request (four
// classes per power of two).
std::size_t size_class(std::size_t bytes);

// allocate returns a buffer of at least `bytes` bytes, page aligned, its
// contents unspecified; std::bad_alloc when the system has no memory.
void* allocate(std::size_t bytes);

// deallocate gives back a buffer that allocate(bytes) returned (with the
// same `bytes`): it is kept, at its own size, while the kept total stays
// within the limit, else returned to the system.
void deallocate(void* buffer, std::size_t bytes) noexcept;

// set_limit sets how many bytes of given-back buffers are kept; the least
// recently given back ones over the new limit go back to the system.
void set_limit(std::uint64_t bytes);
std::uint64_t limit();

// release returns every kept buffer to the system.
void release();
// trim: the least recently given back buffers over `keep` bytes go back to
// the system (the limit stays).
void trim(std::uint64_t keep);

// give_back_elsewhere: from now on the buffers that go back to the system
// from the calling thread (given back past the limit, or pushed out of the
// kept ones) are unmapped by a thread of their own: the window's thread
// asks it, so that no frame waits while the system takes back the pages
// of a large picture (a 384 MiB one took 50 ms, more on a busy machine).
void give_back_elsewhere();

// Stats: what is kept now and how requests were served since the start.
struct Stats {
  std::uint64_t kept_bytes = 0;
  std::uint64_t kept_buffers = 0;
  std::uint64_t reused = 0;     // requests served by a kept buffer
  std::uint64_t fresh = 0;      // requests served by a new mapping
  std::uint64_t elsewhere = 0;  // buffers unmapped by the thread of their own
};
Stats stats();

}  // namespace base::buffers
