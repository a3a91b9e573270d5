// codecs::jxl: JPEG XL files (bare codestreams and containers) through
// libjxl, finished through codecs::convert::finish. The samples arrive as
// linear light: XYB-coded images are rendered by libjxl in linear sRGB and
// turned to linear Rec. 2020; images stored in their own colour encoding
// (which libjxl renders only as stored) are linearised here, PQ and HLG
// included (1.0 = 203 cd/m^2); images with an ICC profile that are not
// XYB-coded go through the profile.
#pragma once

#include <optional>

#include "codecs/decoded.hpp"
#include "raw/jxl_extent.hpp"

namespace codecs::jxl {

// header reads the size (orientation applied, so the orientation is 1)
// without decoding any frame.
[[nodiscard]] std::expected<Dims, Error> header(Bytes data);
[[nodiscard]] std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options);
// frame_complete: "file ends inside the image data" for a file cut short
// anywhere inside its first picture (a half-downloaded file), which libjxl
// alone cannot tell from the header (it passes over the last frame's
// sections unread). The codestream's headers and its frames' tables of
// contents tell it first, before anything is reserved; where they cannot
// be followed (a colour profile of the file's own, a permuted table) the
// first frame is decoded through to its end, its rows let go as they come
// (libjxl's own frame reserved in the memory budget first). A picture
// whose decode would not fit the budget is not judged there (its decode
// says so). A decode refuses a cut file in the same words, as early.
[[nodiscard]] std::expected<void, Error> frame_complete(Bytes data);
// extent: how far the codestream's frames reach, read from its headers and
// tables of contents where libjxl, reading the same file without decoding
// it, agrees where they stand (raw/jxl_extent.hpp); none when they cannot
// be followed.
[[nodiscard]] std::optional<raw::jxl_extent::Extent> extent(Bytes data);

}  // namespace codecs::jxl
