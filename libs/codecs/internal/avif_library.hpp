// codecs::internal::avif_library: libavif, opened on the first AVIF read or
// write rather than linked. A process that never meets an AVIF file does
// not load it nor the AV1 codecs it brings (rav1e, SVT-AV1, libaom, dav1d,
// libgav1 with abseil: 23 libraries and about 2 MiB of resident pages that
// every decode, a HEIF photo's among them, would otherwise carry).
#pragma once

#include <avif/avif.h>

namespace codecs::internal {

// AvifLibrary: the functions of libavif the codecs call.
struct AvifLibrary {
  decltype(&::avifDecoderCreate) decoder_create = nullptr;
  decltype(&::avifDecoderDestroy) decoder_destroy = nullptr;
  decltype(&::avifDecoderSetIO) decoder_set_io = nullptr;
  decltype(&::avifDecoderParse) decoder_parse = nullptr;
  decltype(&::avifDecoderNextImage) decoder_next_image = nullptr;
  decltype(&::avifEncoderCreate) encoder_create = nullptr;
  decltype(&::avifEncoderDestroy) encoder_destroy = nullptr;
  decltype(&::avifEncoderWrite) encoder_write = nullptr;
  decltype(&::avifImageCreate) image_create = nullptr;
  decltype(&::avifImageDestroy) image_destroy = nullptr;
  decltype(&::avifImageAllocatePlanes) image_allocate_planes = nullptr;
  decltype(&::avifImageRGBToYUV) image_rgb_to_yuv = nullptr;
  decltype(&::avifImageYUVToRGB) image_yuv_to_rgb = nullptr;
  decltype(&::avifImageSetMetadataExif) image_set_metadata_exif = nullptr;
  decltype(&::avifImageSetMetadataXMP) image_set_metadata_xmp = nullptr;
  decltype(&::avifImageSetProfileICC) image_set_profile_icc = nullptr;
  decltype(&::avifRGBImageSetDefaults) rgb_image_set_defaults = nullptr;
  decltype(&::avifRWDataFree) rw_data_free = nullptr;
  decltype(&::avifResultToString) result_to_string = nullptr;
};

// avif_library: libavif's functions, the library loaded on the first call
// (any thread); null when it cannot be loaded or lacks one of them.
[[nodiscard]] const AvifLibrary* avif_library();

// avif_soname: the versioned name of the library the build compiled
// against, the one avif_library opens.
[[nodiscard]] const char* avif_soname();

// kAvifMissing: what an AVIF read or write says without the library.
inline constexpr const char* kAvifMissing = "libavif could not be loaded";

}  // namespace codecs::internal
