// libFuzzer entry of the JSON reader's fuzz target.
#include <cstddef>
#include <cstdint>

#include "json/fuzz/target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return json::fuzz::write_seeds_from_env(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return json::fuzz::run(data, size);
}
