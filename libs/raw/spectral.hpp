// Built-in camera colour data: a table of cameras with colour and forward
// matrices for two illuminants, for raws whose files carry none.
//
// The lookup is in place for its callers (the DNG writer asks it before
// falling back); the table rows and the make/model matching come with raw
// development. Until then no camera is known.
#pragma once

#include <optional>
#include <string_view>

#include "raw/raw.hpp"

namespace raw::spectral {

struct Camera {
  const char* make;
  const char* model;
  Mat3 color_matrix1;    // XYZ to camera under standard light A
  Mat3 color_matrix2;    // XYZ to camera under D65
  Mat3 forward_matrix1;  // white-balanced camera RGB to XYZ D50, light A
  Mat3 forward_matrix2;  // the same for D65

  // fill sets the matrices and illuminants (17, 21) of colour data that has
  // no colour matrix; returns whether it did.
  bool fill(ColorData& color) const;
};

// find looks a camera up by make and model.
const Camera* find(std::optional<std::string_view> make, std::string_view model);

}  // namespace raw::spectral
