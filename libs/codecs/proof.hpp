// codecs::proof: soft-proof tables.
//
// proof_table turns an output profile (a printer, another output space)
// into a 33 x 33 x 33 table over the working space: each entry is the
// working colour after a trip to the device and back (optionally scaled by
// the paper white) plus how far the colour lies outside the device's gamut,
// in sRGB-encoded units. The render pipeline builds its proof lookup from it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/error.hpp"

namespace codecs::proof {

// ProofIntent: the ICC rendering intent numbers.
enum class ProofIntent : std::uint8_t { Perceptual = 0, Relative = 1 };

// parse_intent: "perceptual", "relative" or "relativecolorimetric" in any
// letter case.
std::optional<ProofIntent> parse_intent(std::string_view text);

inline constexpr std::uint32_t kGrid = 33;

struct ProofTable {
  // table: 33^3 entries, red index slowest; linear Rec.2020 of the proofed
  // colour and the gamut distance 0..1.
  std::vector<std::array<float, 4>> table;
  std::optional<std::string> description;
  std::uint32_t size = kGrid;
};

// grid_value: the linear value of grid index i (the sRGB decoding of i / 32).
float grid_value(std::uint32_t i);

// proof_table builds the table, or says why it cannot.
[[nodiscard]] std::expected<ProofTable, std::string> proof_table(Bytes profile, ProofIntent intent,
                                                                 bool paper_white);

// paper_white: the paper colour of a profile in linear Rec.2020 relative to
// the working white ((1, 1, 1) when it has no usable media white point).
std::array<float, 3> paper_white(Bytes profile);

}  // namespace codecs::proof
