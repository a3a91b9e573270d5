/*
 * Reads TIFF-structured metadata in place, checking each read against the end of the block and
 * answering with an absent value when it does not fit. summarize walks from the header to IFD0,
 * then to the EXIF directory and the interoperability directory, and returns what it has gathered
 * so far at the first link that fails. Tiff holds only a view, so the block must outlive it and
 * the spans that bytes returns.
 */
#include "codecs/exif.hpp"

namespace codecs::exif {

std::uint32_t type_size(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

Tiff::Tiff(Bytes block) : data_(block), little_(block.size() >= 2 && block[0] == 'I' && block[1] == 'I') {}

std::optional<std::uint16_t> Tiff::u16(std::uint64_t at) const {
  // Testing at first keeps the subtraction from wrapping; at 9 in a 10-byte block leaves 1 byte,
  // so the value is absent.
  if (at > data_.size() || data_.size() - at < 2) return std::nullopt;
  const std::uint16_t a = data_[at], b = data_[at + 1];
  return static_cast<std::uint16_t>(little_ ? (a | b << 8) : (a << 8 | b));
}

std::optional<std::uint32_t> Tiff::u32(std::uint64_t at) const {
  if (at > data_.size() || data_.size() - at < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // Bytes are taken most significant first, which in little-endian order means from at + 3 down
    // to at.
    const std::uint32_t byte = data_[at + (little_ ? 3 - i : i)];
    v = v << 8 | byte;
  }
  return v;
}

std::optional<Ifd> Tiff::ifd(std::uint64_t offset) const {
  const auto count = u16(offset);
  // The cap bounds the reserve below, which runs before any entry is known to exist.
  if (!count || *count > 4096) return std::nullopt;
  Ifd out;
  out.entries.reserve(*count);
  const std::uint64_t first = offset + 2;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::uint64_t at = first + 12ull * i;
    const auto tag = u16(at);
    const auto type = u16(at + 2);
    const auto n = u32(at + 4);
    // One unreadable entry discards the whole directory. The value field is not checked here; the
    // later read of it is.
    if (!tag || !type || !n) return std::nullopt;
    out.entries.push_back(Entry{at + 8, *n, *tag, *type});
  }
  out.next = u32(first + 12ull * *count).value_or(0);
  return out;
}

std::optional<std::uint32_t> Tiff::uint(std::uint64_t value_pos, std::uint16_t type) const {
  switch (type) {
    case 1:
    case 7:
      if (value_pos >= data_.size()) return std::nullopt;
      return data_[value_pos];
    // A SHORT fills the first two bytes of the field, so big-endian 00 06 00 00 is 6, not 0x60000.
    case 3:
      if (auto v = u16(value_pos)) return *v;
      return std::nullopt;
    case 4:
    case 13:
      return u32(value_pos);
    default:
      return std::nullopt;
  }
}

std::optional<Bytes> Tiff::bytes(const Entry& entry) const {
  const std::uint64_t unit = type_size(entry.type);
  if (unit == 0) return std::nullopt;
  const std::uint64_t size = unit * entry.count;  // at most 8 * (2^32 - 1): no overflow
  std::uint64_t at = entry.value_pos;
  if (size >= 5) {
    const auto offset = u32(entry.value_pos);
    if (!offset) return std::nullopt;
    at = *offset;
  }
  if (at > data_.size() || data_.size() - at < size) return std::nullopt;
  return data_.subspan(at, size);
}

Summary summarize(Bytes block) {
  Summary out;
  if (block.size() < 8) return out;
  const bool ii = block[0] == 'I' && block[1] == 'I';
  const bool mm = block[0] == 'M' && block[1] == 'M';
  if (!ii && !mm) return out;
  const Tiff tiff(block, ii);
  if (tiff.u16(2) != 42) return out;
  const auto ifd0_at = tiff.u32(4);
  if (!ifd0_at) return out;
  const auto ifd0 = tiff.ifd(*ifd0_at);
  if (!ifd0) return out;
  std::optional<std::uint32_t> exif_ifd;
  for (const Entry& e : ifd0->entries) {
    if (e.tag == 0x0112) {
      // The last orientation entry decides, even a bad one: 6 followed by 9 leaves none.
      out.orientation.reset();
      if (auto v = tiff.uint(e.value_pos, e.type)) {
        const auto o = static_cast<std::uint16_t>(*v & 0xFFFF);
        if (o >= 1 && o <= 8) out.orientation = o;
      }
    } else if (e.tag == 0x8769) {
      exif_ifd = tiff.uint(e.value_pos, e.type);
    }
  }
  if (!exif_ifd) return out;
  const auto exif = tiff.ifd(*exif_ifd);
  if (!exif) return out;
  const Entry* color_space = nullptr;
  const Entry* interop = nullptr;
  for (const Entry& e : exif->entries) {
    // Here the first entry of each tag wins, unlike in IFD0. The pointers stay valid because exif
    // is not changed afterwards.
    if (e.tag == 0xA001 && !color_space) color_space = &e;
    if (e.tag == 0xA005 && !interop) interop = &e;
  }
  // An absent value compares unequal to 0xFFFF, so an unreadable ColorSpace also ends here.
  if (!color_space || tiff.uint(color_space->value_pos, color_space->type) != 0xFFFFu) return out;
  if (!interop) return out;
  const auto interop_at = tiff.uint(interop->value_pos, interop->type);
  if (!interop_at) return out;
  const auto interop_ifd = tiff.ifd(*interop_at);
  if (!interop_ifd) return out;
  for (const Entry& e : interop_ifd->entries) {
    if (e.tag != 0x0001) continue;
    const auto v = tiff.bytes(e);
    if (v && v->size() >= 3 && (*v)[0] == 'R' && (*v)[1] == '0' && (*v)[2] == '3') {
      out.adobe_rgb = true;
      break;
    }
  }
  return out;
}

}  // namespace codecs::exif
