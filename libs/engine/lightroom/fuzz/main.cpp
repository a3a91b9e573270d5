// libFuzzer entry of the SQLite reader fuzz target.
#include <cstddef>
#include <cstdint>

#include "engine/lightroom/fuzz/target.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return engine::fuzz::write_seeds_from_env(engine::fuzz::lightroom_seeds());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return engine::fuzz::run_lightroom(data, size);
}
