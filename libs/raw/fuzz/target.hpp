// Fuzz target of the raw library: kind detection, decoding (info-only and
// full), the DNG writer round trip of whatever decodes, embedded previews,
// partial-read plans and the lossless JPEG decoder on the raw input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace raw::fuzz {

int run_one(const std::uint8_t* data, std::size_t size);

}  // namespace raw::fuzz
