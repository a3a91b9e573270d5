// The synthetic face picture of the recognition self-test: a diagonal ramp
// from dark top-left to bright bottom-right, green and blue above red.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace faces::runtime {

// gradient_picture: n bytes of interleaved RGB for a W × H input.
std::vector<std::uint8_t> gradient_picture(std::size_t width, std::size_t height, std::size_t n);

}  // namespace faces::runtime
