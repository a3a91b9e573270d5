// reduced: a decoded source box-reduced to a long edge of at most
// `max_edge` (the same source when it already fits). Its facts come along;
// a denoised twin does not.
#pragma once

#include <cstdint>

#include "engine/media/media.hpp"

namespace engine::media {

DecodedSource reduced(const DecodedSource& source, std::uint64_t max_edge);

}  // namespace engine::media
