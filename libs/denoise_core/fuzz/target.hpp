// The fuzz target of the denoise readers, shared by the libFuzzer
// executable (scripts/fuzz.sh zvdn) and the deterministic mutation test:
// the denoised-picture file (the start of a file, the key and length
// check, whole, reduced and windowed reads), and on the same bytes the
// ONNX model reader, the manifest reader, the remote answer's payload and
// the model-archive reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace denoise_core::fuzz {

using Seed = std::pair<std::string, std::vector<std::uint8_t>>;

// run reads the bytes as a denoised-picture file; crashes, sanitizer
// reports and aborts of its own checks are the failures.
int run(const std::uint8_t* data, std::size_t size);
// seeds: small pictures written by the program's own writer, a tiny
// model, its manifest and an archive holding the model.
std::vector<Seed> seeds();
// write_seeds_from_env writes the seeds into $OV_FUZZ_WRITE_SEEDS when set,
// then ends the process; returns 0 otherwise.
int write_seeds_from_env();

}  // namespace denoise_core::fuzz
