// libFuzzer entry of the TIFF library's fuzz target.
#include <cstddef>
#include <cstdint>

#include "raw/fuzz/seeds.hpp"
#include "tiff/fuzz/target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return raw::fuzz::write_seeds_from_env(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tiff::fuzz::run_one(data, size);
}
