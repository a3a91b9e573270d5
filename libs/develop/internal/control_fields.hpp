// Direct access to the settings field behind each fixed control row, for the
// passes that visit every row (section reset, clamping after a merge).
#pragma once

#include <cstddef>

namespace develop::settings {
class DevelopSettings;
}

namespace develop::controls {
struct ControlSpec;
}

namespace develop::controls::internal {

// fixed_field is the field of CONTROLS[row]; row must be below 122.
double& fixed_field(settings::DevelopSettings& s, std::size_t row);

// clamp_or_default: the value within the row's range; a value that is not
// finite gives the row's default.
double clamp_or_default(const ControlSpec& row, double value);

}  // namespace develop::controls::internal
