// libFuzzer entry of the ZIP reader fuzz target.
#include <cstddef>
#include <cstdint>

#include "geocode/fuzz/target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return geocode::fuzz::write_seeds_from_env(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return geocode::fuzz::run(data, size);
}
