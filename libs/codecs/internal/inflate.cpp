#include "codecs/internal/inflate.hpp"

#include <zlib.h>

#include <algorithm>

namespace codecs::internal {

namespace {

// inflate_into: the stream inflated, each piece handed to `take`; false
// when it is broken, ends early or passes `limit` bytes.
template <class Take>
bool inflate_into(std::span<const std::uint8_t> in, std::size_t limit, Take take) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::size_t total = 0;
  std::uint8_t buf[16384];
  std::size_t offset = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const std::size_t chunk = std::min<std::size_t>(in.size() - offset, 1u << 30);
    z.next_in = const_cast<Bytef*>(in.data() + offset);
    z.avail_in = static_cast<uInt>(chunk);
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    offset += chunk - z.avail_in;
    const std::size_t produced = sizeof buf - z.avail_out;
    if (total + produced > limit) rc = Z_BUF_ERROR;
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    take(buf, produced);
    total += produced;
    if (rc == Z_OK && produced == 0 && z.avail_in == 0 && offset >= in.size()) {
      rc = Z_DATA_ERROR;  // the stream ends early
      break;
    }
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

std::optional<std::size_t> inflated_size(std::span<const std::uint8_t> in, std::size_t limit) {
  std::size_t n = 0;
  if (!inflate_into(in, limit, [&](const std::uint8_t*, std::size_t produced) { n += produced; })) return std::nullopt;
  return n;
}

std::optional<std::vector<std::uint8_t>> inflate_zlib(std::span<const std::uint8_t> in, std::size_t limit) {
  // Counted first, so that the output is made at its size (a buffer grown
  // as it fills holds up to three times what it keeps).
  const auto size = inflated_size(in, limit);
  if (!size) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(*size);
  if (!inflate_into(in, *size, [&](const std::uint8_t* piece, std::size_t produced) {
        out.insert(out.end(), piece, piece + produced);
      }))
    return std::nullopt;
  return out;
}

}  // namespace codecs::internal
