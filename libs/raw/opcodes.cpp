/*
 * Splits the bytes of an opcode list tag into records and joins records back into bytes. A list is
 * a big-endian count, then for each opcode a 16-byte header and its parameter bytes. parse_list
 * keeps the id, flags and parameters and drops the version word, which write_list derives again
 * from the id.
 */
#include "raw/opcodes.hpp"

namespace raw::opcodes {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

std::vector<Opcode> parse_list(std::span<const std::uint8_t> bytes) {
  std::vector<Opcode> out;
  if (bytes.size() < 4) return out;
  std::uint32_t count = be32(bytes.data());
  std::size_t pos = 4;
  for (std::uint32_t i = 0; i < count && i < 4096; ++i) {
    // pos never passes the end, so this subtraction can't wrap. Comparing n with the bytes left,
    // as below, also avoids an overflow in pos + n.
    if (bytes.size() - pos < 16) break;
    std::uint32_t id = be32(bytes.data() + pos);
    std::uint32_t flags = be32(bytes.data() + pos + 8);
    std::uint32_t n = be32(bytes.data() + pos + 12);
    pos += 16;
    if (bytes.size() - pos < n) break;
    out.push_back(Unparsed{id, flags, std::vector<std::uint8_t>(bytes.begin() + pos, bytes.begin() + pos + n)});
    pos += n;
  }
  return out;
}

std::vector<std::uint8_t> write_list(const std::vector<Opcode>& list) {
  std::vector<std::uint8_t> out;
  put32(out, static_cast<std::uint32_t>(list.size()));
  for (const Opcode& op : list) {
    const auto& u = std::get<Unparsed>(op);
    put32(out, u.id);
    out.push_back(1);
    out.push_back(u.id == 14 ? 6 : 3);
    out.push_back(0);
    out.push_back(0);
    put32(out, u.flags);
    put32(out, static_cast<std::uint32_t>(u.bytes.size()));
    out.insert(out.end(), u.bytes.begin(), u.bytes.end());
  }
  return out;
}

}  // namespace raw::opcodes
