#include "meta/cr3.hpp"

namespace meta::cr3 {

std::optional<Cr3Compression> Cr3Track::compression(std::span<const std::uint8_t>) const { return std::nullopt; }

std::optional<Cr3> parse_cr3(std::span<const std::uint8_t>) { return std::nullopt; }

}  // namespace meta::cr3
