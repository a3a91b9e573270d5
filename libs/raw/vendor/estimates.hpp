// Level and colour-filter estimates shared by the camera decoders, for files
// that do not state their levels or their Bayer layout in a usable form.
// Each is a pure function with a fixed fall-back; none can fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "raw/raw.hpp"
#include "tiff/tiff.hpp"

namespace raw::vendor {

// active_rows draws a thinned sample of an area: every row of an area under
// 1,024 rows, else every (height / 512 | 1)-th row; a row whose span passes
// the end of the samples is left out whole.
std::vector<std::uint16_t> active_rows(std::span<const std::uint16_t> samples, std::size_t stride,
                                       const Rect& area);

// white_from_data finds the clipping level of the values: a clear pile in the
// upper half of the range with few values just below it puts the white a
// little below the pile; anything else gives 2^bits - 1 (bits above 16 count
// as 16, 0 as 1).
float white_from_data(std::span<const std::uint16_t> values, std::uint32_t bits);

// black_from_columns averages the samples of [first_column, end_column) x
// [first_row, end_row) per 2x2 position, phased at the origin's left and top;
// the uniform black 0 when a position gets no sample.
BlackLevel black_from_columns(std::span<const std::uint16_t> samples, std::size_t stride,
                              std::size_t first_column, std::size_t end_column, std::size_t first_row,
                              std::size_t end_row, const Rect& origin);

// cfa_from_exif reads the 2x2 Bayer pattern of the EXIF CFAPattern tag.
std::optional<Cfa> cfa_from_exif(const tiff::Tiff& tiff);

}  // namespace raw::vendor
