// codecs::sniff: which kind of image a file is, from its first bytes.
//
// Besides the ordinary formats it recognises camera raws, so that they are
// never handed to an ordinary decoder: TIFF-structured raws by their tags,
// ISO base media files (HEIF, AVIF, JPEG XL containers, Canon CR3) by their
// brands. Sniffing never reads outside the bytes and never fails.
#pragma once

#include <optional>

#include "codecs/error.hpp"

namespace codecs::sniff {

// sniff returns the kind of file the bytes begin, or none.
std::optional<Format> sniff(Bytes bytes);

// sniff_bmff decides by the brands of the file-type box of a file holding
// "ftyp" at offset 4; nothing when no listed brand is present.
std::optional<Format> sniff_bmff(Bytes bytes);

// tiff_is_raw says whether a classic TIFF file is a camera raw: "CR" at
// offset 8, a Sony lossless layout, a raw compression or photometric
// interpretation, or a DNGVersion tag in IFD0 or its sub-IFDs (at most 16
// directories, 8 sub-IFD offsets per SubIFDs entry).
bool tiff_is_raw(Bytes bytes);

}  // namespace codecs::sniff
