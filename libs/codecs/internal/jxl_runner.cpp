/*
 * Adapts libjxl's parallel runner callback to base::parallel_for, cutting the range into
 * contiguous chunks whose index serves as the thread number.
 */
#include "codecs/internal/jxl_runner.hpp"

#include <algorithm>

#include "base/parallel.hpp"

namespace codecs::internal {

JxlParallelRetCode jxl_runner(void*, void* jpegxl_opaque, JxlParallelRunInit init, JxlParallelRunFunction func,
                              uint32_t start_range, uint32_t end_range) {
  if (end_range <= start_range) return 0;
  const std::size_t count = end_range - start_range;
  const std::size_t chunks = std::min<std::size_t>(std::max<std::size_t>(base::thread_count(), 1), count);
  // init must succeed before any func call, as it learns here how many thread numbers to expect.
  const JxlParallelRetCode ok = init(jpegxl_opaque, chunks);
  if (ok != 0) return ok;
  base::parallel_for(chunks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t chunk = begin; chunk < end; ++chunk) {
      // Neighbouring chunks share their bounds, leaving no gap or overlap: 10 items in 4 chunks
      // split at 0, 2, 5, 7, 10.
      const std::size_t first = start_range + count * chunk / chunks;
      const std::size_t last = start_range + count * (chunk + 1) / chunks;
      for (std::size_t v = first; v < last; ++v)
        func(jpegxl_opaque, static_cast<uint32_t>(v), chunk);
    }
  });
  return 0;
}

}  // namespace codecs::internal
