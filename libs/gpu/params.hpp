// gpu::params: the parameter words and the table buffer of the GPU finish
// kernel, packed from the render's finish parameters.
//
// One ordered table of (name, width) fixes the layout of the 214 words; the
// kernel sources get an F_<name> constant per entry and the packer finds
// every value by its name in the same table, so the two cannot disagree.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/finish.hpp"

namespace gpu::params {

struct Field {
  std::string_view name;
  std::uint32_t width = 1;
};

inline constexpr std::size_t FINISH_FIELDS = 63;
inline constexpr std::size_t FINISH_WORDS = 214;
// The table, in order.
const std::array<Field, FINISH_FIELDS>& finish_fields();
// offset_of: a field's first word, none for an unknown name.
std::optional<std::uint32_t> offset_of(std::string_view name);
// prelude: one "const uint F_<name> = <offset>u;" line per field, for the
// kernel sources.
std::string prelude();

// Plane flags of one render, in this order.
struct PlaneFlags {
  bool clarity = false;
  bool texture = false;
  bool dark = false;
  bool chroma = false;
};

struct FinishBlock {
  std::array<std::uint32_t, FINISH_WORDS> words{};
  std::vector<float> aux;
};

// finish_block packs the words and the table buffer (tone table, chroma
// curve, sRGB table, curves, mask terms) of an out_w × out_h render.
FinishBlock finish_block(const pipeline::finish::FinishParams& p, std::uint64_t out_w, std::uint64_t out_h,
                         const std::vector<pipeline::finish::Terms>& mask_terms, std::uint32_t mask_planes,
                         PlaneFlags flags);

// word_f32 / word_u32: a word read back as a float or an integer.
float word_f32(const FinishBlock& b, std::string_view name, std::uint32_t index = 0);
std::uint32_t word_u32(const FinishBlock& b, std::string_view name, std::uint32_t index = 0);

}  // namespace gpu::params
