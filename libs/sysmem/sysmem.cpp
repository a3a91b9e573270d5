#include "sysmem/sysmem.hpp"

#include <malloc.h>

namespace sysmem {

void release_free_memory() {
#if defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer glibc's allocator holds nothing of ours, and
  // its first malloc_trim sets up glibc's arenas on whichever threads call
  // it at once: two such threads ending abort the process in glibc's
  // thread cleanup ("a->attached_threads > 0").
  return;
#else
  (void)malloc_trim(0);
#endif
}

}  // namespace sysmem
