// libFuzzer entry of the XMP fuzz target.
#include <cstddef>
#include <cstdint>

#include "meta/fuzz/target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return meta::fuzz::write_seeds_from_env(meta::fuzz::xmp_seeds()); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return meta::fuzz::run_xmp(data, size);
}
