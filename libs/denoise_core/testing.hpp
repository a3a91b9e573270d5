// Model archives the tests write: a ZIP of one stored member, as simple as
// a `.dtmodel` gets.
#pragma once

#include <cstdint>
#include <string>

#include "denoise_core/archive.hpp"

namespace denoise_core::testing {

// stored_zip: the bytes of an archive holding `body` stored (not
// compressed) under `name`.
inline std::string stored_zip(const std::string& name, const std::string& body) {
  const auto le = [](std::string& out, std::uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  const std::uint32_t crc = archive::crc32(body);
  std::string z = "PK\x03\x04";
  le(z, 10, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 4), le(z, crc, 4), le(z, body.size(), 4), le(z, body.size(), 4);
  le(z, name.size(), 2), le(z, 0, 2);
  z += name + body;
  const std::size_t dir = z.size();
  z += "PK\x01\x02";
  le(z, 20, 2), le(z, 10, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 4), le(z, crc, 4), le(z, body.size(), 4);
  le(z, body.size(), 4), le(z, name.size(), 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 2), le(z, 0, 4);
  le(z, 0, 4);
  z += name;
  const std::size_t dir_size = z.size() - dir;
  z += "PK\x05\x06";
  le(z, 0, 4), le(z, 1, 2), le(z, 1, 2), le(z, dir_size, 4), le(z, dir, 4), le(z, 0, 2);
  return z;
}

}  // namespace denoise_core::testing
