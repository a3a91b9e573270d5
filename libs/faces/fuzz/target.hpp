// The fuzz target of the face models' readers (the ONNX probe and graph
// reader, face-model manifests and the downloadable catalogue), shared by the libFuzzer
// executable (scripts/fuzz.sh onnx) and the deterministic mutation test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace faces::fuzz {

using Seed = std::pair<std::string, std::vector<std::uint8_t>>;

// run probes the bytes, loads them as a graph and reads them as a manifest
// and a catalogue; crashes, sanitizer
// reports and aborts of its own checks are the failures.
int run(const std::uint8_t* data, std::size_t size);
std::vector<Seed> seeds();
// write_seeds_from_env writes the seeds into $OV_FUZZ_WRITE_SEEDS when set,
// then ends the process; returns 0 otherwise.
int write_seeds_from_env();

}  // namespace faces::fuzz
