// libFuzzer entry of the preset-archive zip reader fuzz target.
#include <cstddef>
#include <cstdint>

#include "engine/foreign/fuzz/convert.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return engine::fuzz::write_seeds_from_env(engine::fuzz::preset_zip_seeds());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return engine::fuzz::run_preset_zip(data, size);
}
