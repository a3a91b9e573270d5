// Debug text helpers of the pipeline library (diagnostics and cache keys).
#pragma once

#include <string>

namespace pipeline::internal {

// num: shortest round-trip digits, integral values keeping ".0", NaN and
// infinities by name.
std::string num(double v);

}  // namespace pipeline::internal
