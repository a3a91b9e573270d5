#include "codecs/internal/avif_library.hpp"

#include <dlfcn.h>

namespace codecs::internal {
namespace {

// The library the build compiled against, by its versioned name (the
// header's structures are that version's); OV_AVIF_SONAME comes from the
// build.
#ifndef OV_AVIF_SONAME
#define OV_AVIF_SONAME "libavif.so"
#endif

template <typename F>
bool avif_bind(void* handle, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(handle, name));
  return f != nullptr;
}

AvifLibrary* avif_load() {
  // Never closed: the functions stay valid for the life of the process.
  void* handle = ::dlopen(OV_AVIF_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  static AvifLibrary lib;
  const bool all = avif_bind(handle, "avifDecoderCreate", lib.decoder_create) &&
                   avif_bind(handle, "avifDecoderDestroy", lib.decoder_destroy) &&
                   avif_bind(handle, "avifDecoderSetIOMemory", lib.decoder_set_io_memory) &&
                   avif_bind(handle, "avifDecoderParse", lib.decoder_parse) &&
                   avif_bind(handle, "avifDecoderNextImage", lib.decoder_next_image) &&
                   avif_bind(handle, "avifEncoderCreate", lib.encoder_create) &&
                   avif_bind(handle, "avifEncoderDestroy", lib.encoder_destroy) &&
                   avif_bind(handle, "avifEncoderWrite", lib.encoder_write) &&
                   avif_bind(handle, "avifImageCreate", lib.image_create) &&
                   avif_bind(handle, "avifImageDestroy", lib.image_destroy) &&
                   avif_bind(handle, "avifImageAllocatePlanes", lib.image_allocate_planes) &&
                   avif_bind(handle, "avifImageRGBToYUV", lib.image_rgb_to_yuv) &&
                   avif_bind(handle, "avifImageYUVToRGB", lib.image_yuv_to_rgb) &&
                   avif_bind(handle, "avifImageSetMetadataExif", lib.image_set_metadata_exif) &&
                   avif_bind(handle, "avifImageSetMetadataXMP", lib.image_set_metadata_xmp) &&
                   avif_bind(handle, "avifImageSetProfileICC", lib.image_set_profile_icc) &&
                   avif_bind(handle, "avifRGBImageSetDefaults", lib.rgb_image_set_defaults) &&
                   avif_bind(handle, "avifRWDataFree", lib.rw_data_free) &&
                   avif_bind(handle, "avifResultToString", lib.result_to_string);
  return all ? &lib : nullptr;
}

}  // namespace

const char* avif_soname() { return OV_AVIF_SONAME; }

const AvifLibrary* avif_library() {
  static const AvifLibrary* const lib = avif_load();
  return lib;
}

}  // namespace codecs::internal
