// libFuzzer entry of the raw library's fuzz target (DNG decoder and the
// rest of the raw front end).
#include <cstddef>
#include <cstdint>

#include "raw/fuzz/seeds.hpp"
#include "raw/fuzz/target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return raw::fuzz::write_seeds_from_env(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return raw::fuzz::run_one(data, size);
}
