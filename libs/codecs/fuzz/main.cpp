// libFuzzer entry of one codec fuzz target; OV_FUZZ_KIND names it.
#include <cstddef>
#include <cstdint>

#include "codecs/fuzz/seeds.hpp"
#include "codecs/fuzz/target.hpp"

namespace {
const codecs::fuzz::Kind kKind = codecs::fuzz::kind_named(OV_FUZZ_KIND);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) { return codecs::fuzz::write_seeds_from_env(kKind); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return codecs::fuzz::run_one(kKind, data, size);
}
