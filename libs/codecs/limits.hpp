// codecs::limits: the memory a decode may take.
//
// Decoding memory is bounded by the process's memory budget as well as by
// the pixel limit: before a decoder allocates buffers sized from a file it
// checks the bytes those buffers will take against the budget, and a file
// that would exceed it is refused as too large. The program sets the budget
// at start-up and whenever it changes; until then a quarter of the RAM
// (held to 256 MiB ... 1.5 GiB) stands in.
#pragma once

#include <cstdint>
#include <expected>

#include "codecs/error.hpp"

namespace codecs::limits {

// memory_budget is the current budget in bytes.
std::uint64_t memory_budget();
// set_memory_budget replaces it (0 restores the stand-in).
void set_memory_budget(std::uint64_t bytes);

// check_memory refuses (TooLarge with the size) a width x height image
// whose buffers take more than the budget at `bytes_per_pixel`.
[[nodiscard]] std::expected<void, Error> check_memory(std::uint64_t width, std::uint64_t height,
                                                      std::uint64_t bytes_per_pixel);

// cap: `per_pixel_limit` bytes held to the budget.
std::uint64_t cap(std::uint64_t per_pixel_limit);

}  // namespace codecs::limits
