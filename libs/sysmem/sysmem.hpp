// Returning freed memory to the operating system after large buffers are
// dropped.
#pragma once

namespace sysmem {

// release_free_memory asks the allocator to give free memory back to the
// system (malloc_trim on glibc). Safe from any thread; cannot fail.
void release_free_memory();

}  // namespace sysmem
