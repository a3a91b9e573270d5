// A JPEG XL parallel runner on the program's data-parallel pool.
#pragma once

#include <jxl/parallel_runner.h>

namespace codecs::internal {

// jxl_runner splits a range into as many chunks as the pool has threads;
// each chunk runs in order on one task under its own thread number.
JxlParallelRetCode jxl_runner(void* runner_opaque, void* jpegxl_opaque, JxlParallelRunInit init,
                              JxlParallelRunFunction func, uint32_t start_range, uint32_t end_range);

}  // namespace codecs::internal
