// Small unpacking routines shared by the strip and tile reader and the
// vendor decoders: bit unpacking, the floating-point predictor, deflate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "raw/raw.hpp"

namespace raw::unpack {

using Bytes = std::span<const std::uint8_t>;

// inflate decompresses one zlib stream; fails when the output would pass
// `limit` bytes, on damage, or when the stream ends early.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, RawError> inflate(Bytes bytes, std::size_t limit);

// undo_float_predictor undoes the floating-point predictor of one row of
// `samples` values of `bytes_per_sample` bytes in place; the row is left
// with each sample's bytes most significant first.
void undo_float_predictor(std::span<std::uint8_t> row, std::size_t samples, std::size_t bytes_per_sample,
                          std::size_t stride);

// unpack_msb / unpack_lsb fill `out` with consecutive `bits`-bit values of a
// most- or least-significant-bit-first stream; missing bytes read as 0.
void unpack_msb(Bytes bytes, std::uint32_t bits, std::span<std::uint16_t> out);
void unpack_lsb(Bytes bytes, std::uint32_t bits, std::span<std::uint16_t> out);

// unpack_words32_msb reorders a row into 32-bit words read most significant
// byte first (the last word zero-padded).
std::vector<std::uint8_t> unpack_words32_msb(Bytes row, bool big_endian);

}  // namespace raw::unpack
