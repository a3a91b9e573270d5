// How far a JPEG XL codestream's frames reach, read from its headers and
// the tables of contents of its frames (the byte sizes of their sections),
// without decoding anything: so that a file cut short (a half-downloaded
// one) is told before a decode reserves room for its picture.
//
// The codestream is the file itself or, in the box container, the contents
// of its "jxlc" box or of its "jxlp" boxes end to end. Its headers are
// followed as far as this reader knows them: a colour profile of its own
// (coded by the entropy coder) stops it unless libjxl tells where it ends;
// a frame whose table of contents is permuted, or settings of the
// restoration filter past its sharpness table stop it too, and then
// nothing is told of what follows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace raw::jxl_extent {

inline constexpr std::uint64_t kBeyond = ~std::uint64_t{0};

struct Extent {
  // held: the codestream's bytes the file holds.
  std::uint64_t held = 0;
  // shown: where the first picture the codestream shows ends (the last
  // section of its last frame, a preview's frame and layers before it
  // included); kBeyond when the codestream ends inside a frame's header or
  // table of contents before it.
  std::uint64_t shown = 0;
  // end: where the codestream's last frame ends, when every frame up to it
  // was followed.
  std::optional<std::uint64_t> end;

  bool ends_short() const { return shown > held; }
};

// Landmarks: where libjxl, reading the same file, stood (offsets in the
// file) once it had read the codestream's headers (a colour profile of its
// own included) and once it had read the first picture's frame header and
// table of contents.
struct Landmarks {
  std::uint64_t frames = 0;
  std::uint64_t table_end = 0;
};

// extent: none when the file is no JPEG XL or its headers cannot be
// followed up to the end of its first picture shown. Given libjxl's
// landmarks, the frames are read from where libjxl found them (past a
// colour profile of the file's own), and the extent is told only when this
// reading meets libjxl's at the headers' end and at a table's end. It
// reads only the bytes given, each header a bounded number of times.
std::optional<Extent> extent(std::span<const std::uint8_t> file, std::optional<Landmarks> seen = std::nullopt);

}  // namespace raw::jxl_extent
