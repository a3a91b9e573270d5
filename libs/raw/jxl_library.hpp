// raw::jxl_library: libjxl, opened on the first JPEG XL read or write
// rather than linked. Loading it with the program cost every start about
// 7 ms of the dynamic linker's time (a C++ library with its relocations
// and the libraries it brings: highway, brotli) and its pages in every
// process, a HEIF or raw decode's among them, that never meets a JPEG XL
// file or a DNG with JPEG XL tiles.
#pragma once

#include <jxl/decode.h>
#include <jxl/encode.h>

#include <expected>
#include <string>

namespace raw {

// The functions of libjxl the program (and the tests' file writers) call,
// each a member of JxlLibrary under its own name.
#define OV_JXL_FUNCTIONS(X) \
  X(JxlDecoderCloseInput) \
  X(JxlDecoderCreate) \
  X(JxlDecoderDestroy) \
  X(JxlDecoderGetBasicInfo) \
  X(JxlDecoderGetBoxType) \
  X(JxlDecoderGetColorAsEncodedProfile) \
  X(JxlDecoderGetColorAsICCProfile) \
  X(JxlDecoderGetExtraChannelInfo) \
  X(JxlDecoderGetICCProfileSize) \
  X(JxlDecoderImageOutBufferSize) \
  X(JxlDecoderProcessInput) \
  X(JxlDecoderReleaseBoxBuffer) \
  X(JxlDecoderReleaseInput) \
  X(JxlDecoderSetBoxBuffer) \
  X(JxlDecoderSetDecompressBoxes) \
  X(JxlDecoderSetImageOutBuffer) \
  X(JxlDecoderSetImageOutCallback) \
  X(JxlDecoderSetInput) \
  X(JxlDecoderSetKeepOrientation) \
  X(JxlDecoderSetParallelRunner) \
  X(JxlDecoderSetPreferredColorProfile) \
  X(JxlDecoderSetUnpremultiplyAlpha) \
  X(JxlDecoderSkipCurrentFrame) \
  X(JxlDecoderSubscribeEvents) \
  X(JxlEncoderAddBox) \
  X(JxlEncoderAddImageFrame) \
  X(JxlEncoderCloseBoxes) \
  X(JxlEncoderCloseInput) \
  X(JxlEncoderCreate) \
  X(JxlEncoderDestroy) \
  X(JxlEncoderFrameSettingsCreate) \
  X(JxlEncoderFrameSettingsSetOption) \
  X(JxlEncoderGetError) \
  X(JxlEncoderInitBasicInfo) \
  X(JxlEncoderProcessOutput) \
  X(JxlEncoderSetBasicInfo) \
  X(JxlEncoderSetColorEncoding) \
  X(JxlEncoderSetFrameDistance) \
  X(JxlEncoderSetFrameLossless) \
  X(JxlEncoderSetICCProfile) \
  X(JxlEncoderSetParallelRunner) \
  X(JxlEncoderUseBoxes) \
  X(JxlColorEncodingSetToLinearSRGB) \
  X(JxlEncoderInitExtraChannelInfo) \
  X(JxlEncoderSetExtraChannelInfo) \
  X(JxlEncoderUseContainer)

struct JxlLibrary {
#define OV_JXL_MEMBER(name) decltype(&::name) name = nullptr;
  OV_JXL_FUNCTIONS(OV_JXL_MEMBER)
#undef OV_JXL_MEMBER
};

// jxl_library: libjxl's functions, the library loaded on the first call
// (any thread); null when it cannot be loaded or lacks one of them.
[[nodiscard]] const JxlLibrary* jxl_library();

// load_jxl_library: the library of that name opened and its functions
// found, or why not ("libjxl could not be loaded: …"); jxl_library keeps
// the first answer for the build's own library.
[[nodiscard]] std::expected<const JxlLibrary*, std::string> load_jxl_library(const char* soname);

// jxl_soname: the versioned name of the library the build compiled
// against, the one jxl_library opens.
[[nodiscard]] const char* jxl_soname();

// jxl_functions: the loaded library's functions, for code reached only
// once jxl_library() answered (a programming error otherwise).
const JxlLibrary& jxl_functions();

// kJxlMissing: what a JPEG XL read or write says without the library.
inline constexpr const char* kJxlMissing = "libjxl could not be loaded";

// jxl_linear_srgb: linear sRGB (D65, relative intent), the encoding an XYB
// picture is asked to be rendered in.
inline JxlColorEncoding jxl_linear_srgb() {
  JxlColorEncoding linear{};
  linear.color_space = JXL_COLOR_SPACE_RGB;
  linear.white_point = JXL_WHITE_POINT_D65;
  linear.primaries = JXL_PRIMARIES_SRGB;
  linear.transfer_function = JXL_TRANSFER_FUNCTION_LINEAR;
  linear.rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
  return linear;
}

}  // namespace raw
