#include "codecs/internal/inflate.hpp"

#include <zlib.h>

#include <algorithm>

namespace codecs::internal {

std::optional<std::vector<std::uint8_t>> inflate_zlib(std::span<const std::uint8_t> in, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out;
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
    if (out.size() + produced > limit) rc = Z_BUF_ERROR;
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.insert(out.end(), buf, buf + produced);
    if (rc == Z_OK && produced == 0 && z.avail_in == 0 && offset >= in.size()) {
      rc = Z_DATA_ERROR;  // the stream ends early
      break;
    }
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace codecs::internal
