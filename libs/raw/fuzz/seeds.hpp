// Seed inputs for the fuzz targets: small files of every layout the
// readers know, made by our own writers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace raw::fuzz {

// seeds returns (name, bytes) pairs, each a few kilobytes at most.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds();

// write_seeds_from_env writes the seeds into $OV_FUZZ_WRITE_SEEDS when it
// is set, then ends the process; returns 0 otherwise.
int write_seeds_from_env();

}  // namespace raw::fuzz
