// The JSON reader's fuzz target, shared by the libFuzzer executable
// (scripts/fuzz.sh json) and the deterministic mutation test: a text read
// into a value tree with repeated keys taken (the last wins) and refused,
// written compact and pretty, and read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace json::fuzz {

using Seed = std::pair<std::string, std::vector<std::uint8_t>>;

// run: the bytes as one JSON text; crashes, sanitizer reports and aborts of
// its own checks are the failures.
int run(const std::uint8_t* data, std::size_t size);
std::vector<Seed> seeds();
// write_seeds_from_env writes the seeds into $OV_FUZZ_WRITE_SEEDS when set,
// then ends the process; returns 0 otherwise.
int write_seeds_from_env();

}  // namespace json::fuzz
