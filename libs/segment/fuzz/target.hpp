// The segmentation model's fuzz target, shared by the libFuzzer executable
// (scripts/fuzz.sh sam3) and the deterministic mutation test: the
// safetensors header reader and the tokenizer's file readers and encoder,
// over bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace segment::fuzz {

using Seed = std::pair<std::string, std::vector<std::uint8_t>>;

// run: the first byte picks the reader; crashes, sanitizer reports and
// aborts of its own checks are the failures.
int run(const std::uint8_t* data, std::size_t size);
std::vector<Seed> seeds();
// write_seeds_from_env writes the seeds into $OV_FUZZ_WRITE_SEEDS when set,
// then ends the process; returns 0 otherwise.
int write_seeds_from_env();

}  // namespace segment::fuzz
