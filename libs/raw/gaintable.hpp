// DNG ProfileGainTableMap (tag 52525) and its second form (52544).
//
// Held here as the tag's bytes with their byte order and form, which write
// back unchanged in the same byte order; the map's fields and sampling come
// with raw development.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tiff/tiff.hpp"

namespace raw::gaintable {

struct GainTableMap {
  std::vector<std::uint8_t> bytes;
  bool big_endian = false;
  bool second_form = false;

  // parse keeps a non-empty tag value; none for an empty one.
  static std::optional<GainTableMap> parse(std::span<const std::uint8_t> bytes, bool big_endian, bool second_form);
  // to_bytes gives (second-form flag, tag bytes).
  std::pair<bool, std::vector<std::uint8_t>> to_bytes(tiff::ByteOrder order) const;

  bool operator==(const GainTableMap&) const = default;
};

}  // namespace raw::gaintable
