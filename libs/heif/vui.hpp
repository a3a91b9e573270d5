// heif::vui: the colour description in the video usability information of
// an HEVC sequence parameter set, read by walking the SPS just as far as it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace heif::vui {

// Bits reads a raw byte sequence payload most significant bit first.
struct Bits {
  std::span<const std::uint8_t> data;
  std::uint64_t position = 0;

  // skip advances n bits; false when they run past the end.
  bool skip(std::uint64_t n);
  std::optional<std::uint32_t> bits(unsigned n);
  std::optional<std::uint8_t> u() {
    auto v = bits(8);
    return v ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*v)) : std::nullopt;
  }
  // ue: one Exp-Golomb code (at most 31 leading zeros).
  std::optional<std::uint32_t> ue();
};

// st_ref_pic_set skips set i of an SPS; counts holds the delta-POC counts of
// the sets before it. Gives set i's count.
std::optional<std::uint32_t> st_ref_pic_set(Bits& bits, std::uint32_t i, const std::vector<std::uint32_t>& counts);

// scaling_list_data skips a scaling_list_data structure.
bool scaling_list_data(Bits& bits);

// picture_size: the size of the pictures the first SPS among the parameter
// sets codes (its conformance window taken off), or none when it does not
// read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size(
    const std::vector<std::vector<std::uint8_t>>& parameter_sets);

// signal: (video_full_range_flag or 2 for no signal, colour_primaries,
// transfer_characteristics, matrix_coeffs) from the first SPS among the
// parameter sets (each with its two-byte NAL header).
std::array<std::uint8_t, 4> signal(const std::vector<std::vector<std::uint8_t>>& parameter_sets);

}  // namespace heif::vui
