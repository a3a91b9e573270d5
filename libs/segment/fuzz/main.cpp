// libFuzzer entry of the segmentation model's fuzz target.
#include <cstddef>
#include <cstdint>

#include "segment/fuzz/target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return segment::fuzz::write_seeds_from_env(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return segment::fuzz::run(data, size);
}
