// libFuzzer entry of the cr3 camera decoder's fuzz target.
#include <cstddef>
#include <cstdint>

#include "raw/vendor/fuzz/target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return raw::vendor::fuzz::write_seeds_from_env("cr3"); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return raw::vendor::fuzz::run_cr3(data, size);
}
