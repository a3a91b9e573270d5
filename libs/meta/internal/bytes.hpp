// Bounds-checked reads of big- and little-endian numbers from file bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace meta::internal {

using Bytes = std::span<const std::uint8_t>;

// fits tells whether [offset, offset + size) lies inside `total` bytes,
// without overflow.
inline bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return offset <= total && size <= total - offset;
}

template <int N, bool Big>
inline std::optional<std::uint64_t> read_uint(Bytes b, std::uint64_t at) {
  if (!fits(at, N, b.size())) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < N; ++i) {
    const std::uint64_t byte = b[at + (Big ? i : N - 1 - i)];
    v = (v << 8) | byte;
  }
  return v;
}

inline std::optional<std::uint16_t> be16(Bytes b, std::uint64_t at) {
  auto v = read_uint<2, true>(b, at);
  return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
}
inline std::optional<std::uint32_t> be32(Bytes b, std::uint64_t at) {
  auto v = read_uint<4, true>(b, at);
  return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}
inline std::optional<std::uint64_t> be64(Bytes b, std::uint64_t at) { return read_uint<8, true>(b, at); }
inline std::optional<std::uint16_t> le16(Bytes b, std::uint64_t at) {
  auto v = read_uint<2, false>(b, at);
  return v ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v)) : std::nullopt;
}
inline std::optional<std::uint32_t> le32(Bytes b, std::uint64_t at) {
  auto v = read_uint<4, false>(b, at);
  return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}

// has_at tells whether the bytes hold `text` at `at`.
inline bool has_at(Bytes b, std::uint64_t at, std::string_view text) {
  if (!fits(at, text.size(), b.size())) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (b[at + i] != static_cast<std::uint8_t>(text[i])) return false;
  }
  return true;
}

// The markers of a JPEG's header before its first scan: a fill byte, a
// marker that stands alone (SOI, TEM, RSTn), the header's end (a scan or
// the image's end), or a segment that a length follows.
enum class JpegMarker { fill, alone, end, segment };
inline JpegMarker jpeg_marker(std::uint8_t marker) {
  if (marker == 0xFF) return JpegMarker::fill;
  if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) return JpegMarker::alone;
  if (marker == 0xD9 || marker == 0xDA) return JpegMarker::end;
  return JpegMarker::segment;
}

inline std::string_view as_text(Bytes b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace meta::internal
