// The counting allocator of base/heap_meter.hpp, linked into the programs
// that measure what work takes. Under the address sanitizer its allocation
// hooks report each block; otherwise malloc and its kin are defined here,
// for the whole program, over the C library's own.
#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/heap_meter.hpp"

#if defined(__SANITIZE_ADDRESS__)

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

void on_malloc(const volatile void*, std::size_t n) { base::heap_meter::add(n); }
void on_free(const volatile void* p) { base::heap_meter::sub(__sanitizer_get_allocated_size(p)); }

const bool kInstalled = [] {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return true;
}();

}  // namespace

bool base::heap_meter::counts_malloc() noexcept { return kInstalled; }

#else

extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
}

namespace {

void* counted(void* p) {
  if (p != nullptr) base::heap_meter::add(malloc_usable_size(p));
  return p;
}
void uncount(void* p) {
  if (p != nullptr) base::heap_meter::sub(malloc_usable_size(p));
}

}  // namespace

bool base::heap_meter::counts_malloc() noexcept { return true; }

extern "C" {

void* malloc(std::size_t n) { return counted(__libc_malloc(n)); }
void free(void* p) {
  uncount(p);
  __libc_free(p);
}
void* calloc(std::size_t n, std::size_t size) { return counted(__libc_calloc(n, size)); }
void* realloc(void* p, std::size_t n) {
  // The old block is counted out before the C library may reuse it.
  const std::size_t old = p != nullptr ? malloc_usable_size(p) : 0;
  void* q = __libc_realloc(p, n);
  if (q == nullptr && n != 0) return nullptr;  // the old block stays
  base::heap_meter::sub(old);
  return counted(q);
}
void* memalign(std::size_t alignment, std::size_t n) { return counted(__libc_memalign(alignment, n)); }
void* aligned_alloc(std::size_t alignment, std::size_t n) { return counted(__libc_memalign(alignment, n)); }
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = counted(__libc_memalign(alignment, n));
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t n) { return counted(__libc_valloc(n)); }
void* pvalloc(std::size_t n) { return counted(__libc_pvalloc(n)); }

}  // extern "C"

#endif
