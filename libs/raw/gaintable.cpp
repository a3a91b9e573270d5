/*
 * Copies a non-empty tag value with its byte order and form flag into a GainTableMap, and hands
 * the same bytes back without interpreting them.
 */
#include "raw/gaintable.hpp"

namespace raw::gaintable {

std::optional<GainTableMap> GainTableMap::parse(std::span<const std::uint8_t> bytes, bool big_endian,
                                                bool second_form) {
  if (bytes.empty()) return std::nullopt;
  return GainTableMap{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), big_endian, second_form};
}

std::pair<bool, std::vector<std::uint8_t>> GainTableMap::to_bytes(tiff::ByteOrder) const {
  return {second_form, bytes};
}

}  // namespace raw::gaintable
