// libFuzzer entry of the denoised-picture reader fuzz target.
#include <cstddef>
#include <cstdint>

#include "denoise_core/fuzz/target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return denoise_core::fuzz::write_seeds_from_env(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return denoise_core::fuzz::run(data, size);
}
