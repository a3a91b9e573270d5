// codecs::exif: the two facts decoders need from an embedded EXIF block
// (orientation and the DCF Adobe RGB marking), read by a small TIFF view
// that never fails and never reads outside the block.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "codecs/error.hpp"

namespace codecs::exif {

// Entry is one IFD entry: the block offset of its 4-byte value field, its
// count, tag and field type.
struct Entry {
  std::uint64_t value_pos = 0;
  std::uint32_t count = 0;
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
};

// Ifd is a directory as read: its entries in file order and the next-IFD
// offset (0 when absent or unreadable).
struct Ifd {
  std::vector<Entry> entries;
  std::uint32_t next = 0;
};

// type_size is the byte size of a TIFF field type (1-13), 0 for others.
std::uint32_t type_size(std::uint16_t type);

// Tiff is a view of a TIFF byte block; offsets are relative to its start.
class Tiff {
 public:
  // Tiff views `block` in the byte order its first two bytes give ("II"
  // little-endian, anything else big-endian).
  explicit Tiff(Bytes block);
  Tiff(Bytes block, bool little_endian) : data_(block), little_(little_endian) {}

  bool little_endian() const { return little_; }
  Bytes data() const { return data_; }

  // ifd reads the directory at `offset`: absent when offset + 2 passes the
  // block, the count is above 4,096, or an entry's first 8 bytes do not lie
  // inside the block.
  std::optional<Ifd> ifd(std::uint64_t offset) const;
  // uint reads an inline BYTE, UNDEFINED, SHORT, LONG or IFD value at a
  // value position; other types and positions outside the block are absent.
  std::optional<std::uint32_t> uint(std::uint64_t value_pos, std::uint16_t type) const;
  // bytes is an entry's value bytes: inline when at most 4, else at the
  // 32-bit offset in the value field; absent for unknown types, overflow or
  // data outside the block.
  std::optional<Bytes> bytes(const Entry& entry) const;

  std::optional<std::uint16_t> u16(std::uint64_t at) const;
  std::optional<std::uint32_t> u32(std::uint64_t at) const;

 private:
  Bytes data_;
  bool little_ = true;
};

struct Summary {
  std::optional<std::uint16_t> orientation;  // 1-8 when present
  bool adobe_rgb = false;
  bool operator==(const Summary&) const = default;
};

// summarize reads the orientation of IFD0 and the Adobe RGB marking
// (ColorSpace Uncalibrated with interoperability index "R03") from an EXIF
// block starting at its TIFF header. Never fails.
Summary summarize(Bytes block);

}  // namespace codecs::exif
