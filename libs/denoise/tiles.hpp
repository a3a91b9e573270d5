// Synthetic denoise tiles, the same on every machine: the self-test's noisy
// tile with its clean reference, and the check tile fed to other executors
// to see that they agree with the CPU.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace denoise::runtime {

// check_tile: 4 noisy gradient planes of side × side with a black square in
// the top-left and a white one in the bottom-right corner; empty for a side
// of 0 or above 2048.
std::vector<float> check_tile(std::uint64_t side);

// test_tile: (input, reference): four noisy copies of a clean diagonal ramp
// and the ramp itself; two empty lists for a side of 0 or above 2048.
std::pair<std::vector<float>, std::vector<float>> test_tile(std::uint64_t side);

}  // namespace denoise::runtime
