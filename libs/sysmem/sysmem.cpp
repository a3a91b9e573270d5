#include "sysmem/sysmem.hpp"

#include <malloc.h>

namespace sysmem {

void release_free_memory() { (void)malloc_trim(0); }

}  // namespace sysmem
