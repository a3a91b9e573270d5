// codecs::jxl: JPEG XL files (bare codestreams and containers) through
// libjxl, finished through codecs::convert::finish. The samples arrive as
// linear light: XYB-coded images are rendered by libjxl in linear sRGB and
// turned to linear Rec. 2020; images stored in their own colour encoding
// (which libjxl renders only as stored) are linearised here, PQ and HLG
// included (1.0 = 203 cd/m^2); images with an ICC profile that are not
// XYB-coded go through the profile.
#pragma once

#include "codecs/decoded.hpp"

namespace codecs::jxl {

// header reads the size (orientation applied, so the orientation is 1)
// without decoding any frame.
[[nodiscard]] std::expected<Dims, Error> header(Bytes data);
[[nodiscard]] std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options);
// frame_complete: the first frame decoded through to its end, its rows
// let go as they come (libjxl's own frame reserved in the memory budget
// first): "file ends inside the image data" for a file cut short anywhere
// inside it (a half-downloaded file), which the header alone cannot tell
// (libjxl passes over the last frame's sections unread). A picture whose
// decode would not fit the budget is not judged here (its decode says so).
[[nodiscard]] std::expected<void, Error> frame_complete(Bytes data);

}  // namespace codecs::jxl
