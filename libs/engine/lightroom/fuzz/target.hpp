// The fuzz target of the read-only SQLite reader and the catalog tables
// over it (scripts/fuzz.sh lightroom): the input is a database image,
// optionally followed by a write-ahead log after the marker "\0WAL\0".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/foreign/fuzz/target.hpp"

namespace engine::fuzz {

int run_lightroom(const std::uint8_t* data, std::size_t size);
// lightroom_seeds: small databases written by this reader's tests' rules
// (one page each, a table with text, numbers and a blob).
std::vector<Seed> lightroom_seeds();

}  // namespace engine::fuzz
