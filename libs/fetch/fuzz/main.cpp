// libFuzzer entry of the HTTP client fuzz target.
#include <cstddef>
#include <cstdint>

#include "fetch/fuzz/target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fetch::fuzz::write_seeds_from_env(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fetch::fuzz::run(data, size);
}
