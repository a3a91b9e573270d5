// pipeline::lut: creative 3-D lookup tables read from .cube files, and the
// process-wide registry of the "lut:" profiles.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline::lut {

// MAX_CUBE_BYTES bounds the text parse_cube accepts; MAX_REGISTERED the
// tables the registry keeps (the least recently used go first).
inline constexpr std::size_t MAX_CUBE_BYTES = 256u << 20;
inline constexpr std::size_t MAX_REGISTERED = 16;

struct Lut3d {
  // N³ entries in file order: red fastest (index r + N·(g + N·b)).
  std::vector<std::array<float, 3>> data;
  std::optional<std::string> title;
  std::uint32_t size = 0;
  std::array<float, 3> domain_min{0, 0, 0};
  std::array<float, 3> domain_max{1, 1, 1};

  // parse_cube reads the text of a .cube file; the error is the message
  // shown to the user.
  static std::expected<Lut3d, std::string> parse_cube(std::string_view text);
  // apply: the trilinear lookup of a colour (clamped into the domain).
  std::array<float, 3> apply(const std::array<float, 3>& rgb) const;
};

// register_lut stores a table under an id (the caller gives the "lut:"
// prefix), replacing one under the same id.
void register_lut(const std::string& id, std::shared_ptr<const Lut3d> lut);
void unregister(const std::string& id);
// get: the table of a "lut:" id, if one is registered.
std::shared_ptr<const Lut3d> get(std::string_view id);
// is_lut_profile: the id begins with "lut:".
bool is_lut_profile(std::string_view id);

// lut_line_numbers: the 32-bit numbers of one line, split at Unicode white
// space; pieces that are not numbers are skipped.
std::vector<float> lut_line_numbers(std::string_view line);

}  // namespace pipeline::lut
