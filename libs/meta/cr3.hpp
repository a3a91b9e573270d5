// Canon CR3 box structure (ISO base media file format): the tracks with
// their first sample and raw compression header, the Canon metadata boxes
// CMT1-CMT4 (TIFF structures), the thumbnail and XMP boxes, the EXIF blocks
// of the timed-metadata track, and one EXIF block merged from the CMT boxes.
//
// Byte ranges are offsets into the caller's file bytes; nothing is copied
// except the merged EXIF block. Work on hostile files is bounded by a budget
// of 4096 box headers per parse and 4096 steps for the timed-metadata walk.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace meta::cr3 {

using Bytes = std::span<const std::uint8_t>;

// Range is a byte range [offset, offset + size) of the file.
struct Range {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // in gives the range's bytes, or none when it does not lie inside `file`.
  std::optional<Bytes> in(Bytes file) const;
  bool operator==(const Range&) const = default;
};

// BoxRef is one box: `start` is the payload offset (after the header and,
// for "uuid", the UUID), `end` one past the box's last byte.
struct BoxRef {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::array<char, 4> kind{};
  std::optional<std::array<std::uint8_t, 16>> uuid;

  bool is(const char (&type)[5]) const;
};

// boxes lists the boxes lying one after another in [start, end) (cut at
// the data's length). `budget` counts box headers across one parse.
std::vector<BoxRef> boxes(Bytes data, std::uint64_t start, std::uint64_t end, std::uint32_t& budget);

struct Cr3Compression {
  std::uint16_t version = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t tile_width = 0;
  std::uint32_t tile_height = 0;
  std::uint8_t bits = 0;
  std::uint8_t planes = 0;
  std::uint8_t cfa_layout = 0;
  std::uint8_t encoding = 0;
  std::uint8_t levels = 0;
  std::uint8_t flags = 0;
  std::uint32_t sample_header_size = 0;
  std::optional<std::uint8_t> extended_bits;

  // parse reads a "CMP1" payload; none when a rule is broken.
  static std::optional<Cr3Compression> parse(Bytes payload);
  bool operator==(const Cr3Compression&) const = default;
};

// Rect16: left, top, right, bottom, right and bottom inclusive.
struct Rect16 {
  std::uint16_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect16&) const = default;
};

struct Cr3ImageArea {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  Rect16 crop;
  Rect16 rect2;
  std::optional<Rect16> rect3;        // long form only
  std::optional<Rect16> active_area;  // long form only

  // parse reads an "IAD1" payload; none when a rule is broken.
  static std::optional<Cr3ImageArea> parse(Bytes payload);
  bool operator==(const Cr3ImageArea&) const = default;
};

namespace codec {
// Craw: a raw image track.
struct Craw {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<Range> compression;  // "CMP1" payload
  std::optional<Range> image_area;   // "IAD1" payload
  bool operator==(const Craw&) const = default;
};
// Jpeg: a track of JPEG previews.
struct Jpeg {
  bool operator==(const Jpeg&) const = default;
};
// Other: any other sample entry, by its four-character code ("CTMD" for the
// timed metadata, "HEVC", or "CRAW" for a short raw entry).
struct Other {
  std::string code;
  bool operator==(const Other&) const = default;
};
}  // namespace codec
using Codec = std::variant<codec::Craw, codec::Jpeg, codec::Other>;

struct Sample {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const Sample&) const = default;
};

struct Cr3Track {
  std::optional<Sample> sample;  // the first sample, inside the file
  Codec codec = codec::Other{};

  // is_other tells whether the codec is Other with this code.
  bool is_other(std::string_view code) const;
  // compression / image_area read the headers of a Craw track; none for
  // other tracks, a missing or outlying range, or a broken header.
  std::optional<Cr3Compression> compression(Bytes file) const;
  std::optional<Cr3ImageArea> image_area(Bytes file) const;
};

struct Cr3TimedExif {
  Range data;             // a TIFF structure
  std::uint32_t tag = 0;  // 34665 (EXIF IFD) or 37500 (maker note)
  std::uint16_t record = 0;  // 7, 8 or 9
  bool operator==(const Cr3TimedExif&) const = default;
};

struct Cr3 {
  std::vector<Cr3Track> tracks;
  std::array<std::optional<Range>, 4> cmt;  // CMT1..CMT4 payloads
  std::optional<Range> thumbnail;           // THMB payload
  std::optional<Range> xmp;                 // XMP box payload

  // timed_exif lists the EXIF and maker-note blocks of the timed-metadata
  // tracks, in track and file order.
  std::vector<Cr3TimedExif> timed_exif(Bytes file) const;
};

// parse_cr3 reads the box structure; none when the bytes are not a CR3 file
// (an "ftyp" box with the major brand "crx ").
std::optional<Cr3> parse_cr3(Bytes file);

// merged_exif builds one classic TIFF in CMT1's byte order: CMT1's IFD0 with
// CMT2 as its EXIF IFD and CMT4 as its GPS IFD; none without a readable
// CMT1.
std::optional<std::vector<std::uint8_t>> merged_exif(const Cr3& cr3, Bytes file);

}  // namespace meta::cr3
