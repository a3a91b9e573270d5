#pragma once

#include <string>

namespace geom::internal {

// num writes a double with its shortest round-trip digits, integral values
// keeping ".0" (diagnostic text only).
std::string num(double v);

}  // namespace geom::internal
