// libFuzzer entry of the EXIF fuzz target.
#include <cstddef>
#include <cstdint>

#include "meta/fuzz/target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return meta::fuzz::write_seeds_from_env(meta::fuzz::exif_seeds()); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return meta::fuzz::run_exif(data, size);
}
