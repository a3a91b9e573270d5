/*
 * Answers each CR3 parse or compression query with no result, whatever the bytes; only is_other
 * inspects a track.
 */
#include "meta/cr3.hpp"

namespace meta::cr3 {

bool Cr3Track::is_other(std::string_view code) const {
  const auto* o = std::get_if<codec::Other>(&codec);
  return o && o->code == code;
}

std::optional<Cr3Compression> Cr3Track::compression(Bytes) const { return std::nullopt; }

std::optional<Cr3> parse_cr3(Bytes) { return std::nullopt; }

}  // namespace meta::cr3
