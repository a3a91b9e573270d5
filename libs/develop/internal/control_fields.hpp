// Direct access to the settings field behind each fixed control row, for the
// passes that visit every row (section reset, clamping after a merge).
#pragma once

#include <cstddef>

namespace develop::settings {
class DevelopSettings;
}

namespace develop::controls::internal {

// fixed_field is the field of CONTROLS[row]; row must be below 122.
double& fixed_field(settings::DevelopSettings& s, std::size_t row);

}  // namespace develop::controls::internal
