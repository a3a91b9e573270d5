// libFuzzer entry of the Camera Raw conversion fuzz target.
#include <cstddef>
#include <cstdint>

#include "engine/foreign/fuzz/convert.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return engine::fuzz::write_seeds_from_env(engine::fuzz::crs_convert_seeds());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return engine::fuzz::run_crs_convert(data, size);
}
