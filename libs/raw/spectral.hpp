// Built-in camera colour data: a table of cameras with colour and forward
// matrices for standard light A and D65, for raws whose files carry none.
// Cameras are found by make and model with a match key that ignores the
// make repeated in the model, "EOS" and a trailing "DIGITAL", and through
// aliases for models that share a sensor.
//
// The table holds only the rows whose values this program has measured;
// aliases that lead to a row not in the table find nothing.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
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

// table lists the built-in rows in table order.
std::span<const Camera> table();

// key is the match key of a model for an upper-case make word: the model's
// words upper-cased, without a leading make word or EOS, without a trailing
// DIGITAL when more than one word remains, joined by single spaces.
std::string key(std::string_view make_word, std::string_view model);

// find looks a camera up by make (optional) and model: aliases first, then
// the table rows in order.
const Camera* find(std::optional<std::string_view> make, std::string_view model);

// find_camera takes make and model in one text and tries the splits after
// the first 1, 2, ... words, then the whole text as a model.
const Camera* find_camera(std::string_view camera);

// as_shot_white_through is the as-shot white computed through the row's
// matrices when the colour data has none of its own; none without an
// as-shot tag or usable camera multipliers.
std::optional<::color::Xy> as_shot_white_through(const Camera& camera, const ColorData& color,
                                                 const std::optional<std::array<float, 3>>& multipliers);

}  // namespace raw::spectral
