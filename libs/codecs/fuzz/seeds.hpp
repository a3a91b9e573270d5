// Seed inputs of the codec fuzz targets: small files of each reader's
// layouts, made on the spot by the same helpers the tests use.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codecs/fuzz/target.hpp"

namespace codecs::fuzz {

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds(Kind kind);

// write_seeds_from_env writes the kind's seeds into $OV_FUZZ_WRITE_SEEDS
// when it is set, then ends the process; returns 0 otherwise.
int write_seeds_from_env(Kind kind);

}  // namespace codecs::fuzz
