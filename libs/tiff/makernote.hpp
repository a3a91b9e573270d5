// Camera maker notes (EXIF tag 37500) read as IFDs: the wrapper is recognised
// from the first bytes, then the IFD is read at the right place, in the right
// byte order and with the right offset base.
#pragma once

#include <cstdint>
#include <optional>

#include "tiff/tiff.hpp"

namespace tiff::makernote {

enum class MakerNoteLayout : std::uint8_t {
  Plain = 0,
  NikonTiff = 1,
  NikonV1 = 2,
  Sony = 3,
  Fujifilm = 4,
  Olympus = 5,
  OlympusOld = 6,
  Panasonic = 7,
  PentaxAoc = 8,
  Pentax = 9,
};

struct MakerNote {
  Ifd ifd;
  // base is the absolute position the maker note's offsets count from.
  std::uint64_t base = 0;
  ByteOrder order = ByteOrder::Little;
  MakerNoteLayout layout = MakerNoteLayout::Plain;
};

// makernote_limits are the limits of every maker-note read.
Limits makernote_limits();

// parse_makernote reads the maker note at `pos` (its entry's value offset)
// of `length` bytes (its entry's count) inside a stream of `parent` order.
std::optional<MakerNote> parse_makernote(Bytes file, std::uint64_t pos, std::uint64_t length, ByteOrder parent);

}  // namespace tiff::makernote
