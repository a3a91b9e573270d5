/*
 * Recognises a maker note's wrapper by its first bytes and reads the directory inside it. Each
 * signature decides where the directory starts, its byte order and the base its offsets count
 * from, and read passes these to the TIFF reader. A note without a known signature is tried as a
 * bare directory in the parent's byte order.
 */
#include "tiff/makernote.hpp"

#include <cstring>
#include <limits>

#include "tiff/reader.hpp"

namespace tiff::makernote {

Limits makernote_limits() {
  Limits l;
  l.max_ifds = 64;
  l.max_depth = 3;
  l.max_entries = 8192;
  l.follow_children = true;
  l.lenient_magic = true;
  return l;
}

namespace {

// One way to read a note: at and base are absolute file positions.
struct Row {
  std::uint64_t at;
  ByteOrder order;
  std::uint64_t base;
  MakerNoteLayout layout;
};

// The reader gets the whole file, not just the note, because offsets may count from the file
// start. An empty directory counts as a failure.
std::optional<MakerNote> read(Bytes file, const Row& row) {
  auto r = reader::parse_ifd_at(file, row.at, row.order, row.base, false, makernote_limits());
  if (!r || r->first.entries.empty()) return std::nullopt;
  return MakerNote{std::move(r->first), row.base, row.order, row.layout};
}

}  // namespace

std::optional<MakerNote> parse_makernote(Bytes file, std::uint64_t pos, std::uint64_t length, ByteOrder parent) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The first test keeps pos + length from overflowing; the second keeps the subtraction below
  // from wrapping.
  if (pos > kMax - length || pos > file.size()) return std::nullopt;
  const std::uint64_t avail = std::min<std::uint64_t>(pos + length, file.size()) - pos;
  const std::uint8_t* s = file.data() + pos;
  // Signature lengths are passed explicitly because some contain NUL bytes. Testing avail first
  // keeps memcmp inside the note.
  auto starts = [&](const char* sig, std::size_t k) { return avail >= k && std::memcmp(s, sig, k) == 0; };
  // Reads two bytes at i, so callers first check that avail is at least i + 2. Without a mark the
  // parent's order holds.
  auto mark = [&](std::uint64_t i) {
    if (s[i] == 'I' && s[i + 1] == 'I') return ByteOrder::Little;
    if (s[i] == 'M' && s[i + 1] == 'M') return ByteOrder::Big;
    return parent;
  };

  if (starts("Nikon\0", 6)) {
    // The version byte at index 6 must exist before it is read.
    if (avail == 6) return std::nullopt;
    if (s[6] == 1) return read(file, {pos + 8, parent, 0, MakerNoteLayout::NikonV1});
    if (avail < 12) return std::nullopt;
    ByteOrder order;
    if (s[10] == 'I' && s[11] == 'I') {
      order = ByteOrder::Little;
    } else if (s[10] == 'M' && s[11] == 'M') {
      order = ByteOrder::Big;
    } else {
      return std::nullopt;
    }
    if (avail < 18) return std::nullopt;
    std::uint32_t off = *read_u32(order, file, pos + 14);
    // Offsets count from the embedded TIFF header at pos + 10: a note at 100 with offset 8 has its
    // directory at 118 and base 110.
    return read(file, {pos + 10 + off, order, pos + 10, MakerNoteLayout::NikonTiff});
  }
  if (starts("FUJIFILM", 8) || starts("GENERALE", 8)) {
    if (avail < 12) return std::nullopt;
    std::uint32_t off = *read_u32(ByteOrder::Little, file, pos + 8);
    // The order is little-endian whatever the parent uses, and offsets count from the start of the
    // note.
    return read(file, {pos + off, ByteOrder::Little, pos, MakerNoteLayout::Fujifilm});
  }
  if (starts("OLYMPUS\0", 8))
    return read(file, {pos + 12, avail >= 10 ? mark(8) : parent, pos, MakerNoteLayout::Olympus});
  if (starts("OM SYSTEM\0", 10))
    return read(file, {pos + 16, avail >= 14 ? mark(12) : parent, pos, MakerNoteLayout::Olympus});
  for (const char* sig : {"OLYMP", "EPSON", "MINOL", "CAMER", "SANYO"}) {
    if (avail >= 6 && std::memcmp(s, sig, 5) == 0 && s[5] == 0)
      return read(file, {pos + 8, parent, 0, MakerNoteLayout::OlympusOld});
  }
  if (starts("Panasonic\0", 10)) return read(file, {pos + 12, parent, 0, MakerNoteLayout::Panasonic});
  if (starts("AOC\0", 4)) return read(file, {pos + 6, avail >= 6 ? mark(4) : parent, 0, MakerNoteLayout::PentaxAoc});
  if (starts("PENTAX \0", 8))
    return read(file, {pos + 10, avail >= 10 ? mark(8) : parent, pos, MakerNoteLayout::Pentax});
  if (starts("SONY", 4) || starts("VHAB     \0", 10)) {
    // A failed read here is not final: control falls through to the plain attempt.
    if (auto m = read(file, {pos + 12, parent, 0, MakerNoteLayout::Sony})) return m;
  }
  return read(file, {pos, parent, 0, MakerNoteLayout::Plain});
}

}  // namespace tiff::makernote
