// libFuzzer entry of the face readers' fuzz target.
#include <cstddef>
#include <cstdint>

#include "faces/fuzz/target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return faces::fuzz::write_seeds_from_env(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return faces::fuzz::run(data, size);
}
