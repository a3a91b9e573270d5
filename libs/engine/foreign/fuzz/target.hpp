// The fuzz targets of the foreign preset readers, shared by the libFuzzer
// executables (scripts/fuzz.sh lua, plist) and the deterministic mutation
// test: the Lua table reader with the develop-table conversion, and the
// property-list reader with the Luminar layer walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace engine::fuzz {

using Seed = std::pair<std::string, std::vector<std::uint8_t>>;

// run_lua and run_plist read one input; crashes, sanitizer reports and
// aborts of their own checks are the failures.
int run_lua(const std::uint8_t* data, std::size_t size);
int run_plist(const std::uint8_t* data, std::size_t size);
std::vector<Seed> lua_seeds();
std::vector<Seed> plist_seeds();
// write_seeds_from_env writes the seeds into $OV_FUZZ_WRITE_SEEDS when set,
// then ends the process; returns 0 otherwise.
int write_seeds_from_env(const std::vector<Seed>& seeds);

}  // namespace engine::fuzz
