/*
 * Opens libavif at run time and hands out its functions as one table of pointers. avif_library
 * runs avif_load once and keeps the result, whether a full table or null, for later calls. A
 * caller must therefore test for null before using a pointer from the table.
 */
#include "codecs/internal/avif_library.hpp"

#include <dlfcn.h>

#include "base/opened_library.hpp"

namespace codecs::internal {
namespace {

// The library the build compiled against, by its versioned name (the
// header's structures are that version's); OV_AVIF_SONAME comes from the
// build.
#ifndef OV_AVIF_SONAME
#define OV_AVIF_SONAME "libavif.so"
#endif

// All or nothing: a table is returned only if every name was bound, so callers need not test
// single pointers.
AvifLibrary* avif_load() {
  // Never closed: the functions stay valid for the life of the process.
  void* handle = ::dlopen(OV_AVIF_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  // Static storage, because the returned address must outlive this call.
  static AvifLibrary lib;
  // The chain stops at the first name that fails to bind. The pointers after it stay null, but
  // that partly filled table is not returned.
  const bool all = base::bind_function(handle, "avifDecoderCreate", lib.decoder_create) &&
                   base::bind_function(handle, "avifDecoderDestroy", lib.decoder_destroy) &&
                   base::bind_function(handle, "avifDecoderSetIO", lib.decoder_set_io) &&
                   base::bind_function(handle, "avifDecoderParse", lib.decoder_parse) &&
                   base::bind_function(handle, "avifDecoderNextImage", lib.decoder_next_image) &&
                   base::bind_function(handle, "avifEncoderCreate", lib.encoder_create) &&
                   base::bind_function(handle, "avifEncoderDestroy", lib.encoder_destroy) &&
                   base::bind_function(handle, "avifEncoderWrite", lib.encoder_write) &&
                   base::bind_function(handle, "avifImageCreate", lib.image_create) &&
                   base::bind_function(handle, "avifImageDestroy", lib.image_destroy) &&
                   base::bind_function(handle, "avifImageAllocatePlanes", lib.image_allocate_planes) &&
                   base::bind_function(handle, "avifImageRGBToYUV", lib.image_rgb_to_yuv) &&
                   base::bind_function(handle, "avifImageYUVToRGB", lib.image_yuv_to_rgb) &&
                   base::bind_function(handle, "avifImageSetMetadataExif", lib.image_set_metadata_exif) &&
                   base::bind_function(handle, "avifImageSetMetadataXMP", lib.image_set_metadata_xmp) &&
                   base::bind_function(handle, "avifImageSetProfileICC", lib.image_set_profile_icc) &&
                   base::bind_function(handle, "avifRGBImageSetDefaults", lib.rgb_image_set_defaults) &&
                   base::bind_function(handle, "avifRWDataFree", lib.rw_data_free) &&
                   base::bind_function(handle, "avifResultToString", lib.result_to_string);
  return all ? &lib : nullptr;
}

}  // namespace

const char* avif_soname() { return OV_AVIF_SONAME; }

const AvifLibrary* avif_library() {
  // Initialisation of a local static runs once even when threads race here, and the others wait
  // for it. A failed load is remembered as null and not tried again.
  static const AvifLibrary* const lib = avif_load();
  return lib;
}

}  // namespace codecs::internal
