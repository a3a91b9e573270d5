// libFuzzer entry of the lens database fuzz target.
#include <cstddef>
#include <cstdint>

#include "lensdb/fuzz/target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return lensdb::fuzz::write_seeds_from_env(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return lensdb::fuzz::run(data, size);
}
