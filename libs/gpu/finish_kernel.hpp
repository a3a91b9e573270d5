// The GLSL sources of the finish kernel "main" and the mask kernels (without the prelude and the
// bindings, which the kernel assembly adds).
#pragma once

#include <cstdint>
#include <string>

#include "gpu/params.hpp"

namespace gpu::kernels {

// Two words follow the finish block in every dispatch of "main": the
// number of pixels of the band, and whether the tone map's chroma curve is
// flat (all ones).
inline constexpr std::uint32_t FINISH_BAND_N = params::FINISH_WORDS;
inline constexpr std::uint32_t FINISH_CHROMA_FLAT = params::FINISH_WORDS + 1;

std::string finish_source();
// The mask kernels "shape", "combine" and "finalize".
std::string shape_source();
std::string combine_source();
std::string finalize_source();

}  // namespace gpu::kernels
