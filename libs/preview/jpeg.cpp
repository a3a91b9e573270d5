#include "preview/jpeg.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "codecs/codecs.hpp"
#include "codecs/jpeg.hpp"

namespace preview::jpeg {
namespace {

// ErrorManager: libjpeg reports fatal errors through error_exit, which
// must not return; it jumps back to the setjmp of the call in progress.
// Messages are never printed; warnings are counted by libjpeg itself.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}

// The two workers below keep only plain values in the frames that setjmp
// may return into; buffers they fill are owned by the callers.

// compress_rows: encodes `rows` RGB rows of `width` pixels; the output is
// left in *out / *out_size (malloc'ed by libjpeg). Returns false on failure.
bool compress_rows(const unsigned char* rgb, unsigned width, unsigned height, unsigned char** out,
                   unsigned long* out_size) {
  jpeg_compress_struct cinfo;
  ErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.output_message = on_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  // 4:2:0: luma sampled 2 x 2, both chroma planes 1 x 1.
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  cinfo.comp_info[1].h_samp_factor = 1;
  cinfo.comp_info[1].v_samp_factor = 1;
  cinfo.comp_info[2].h_samp_factor = 1;
  cinfo.comp_info[2].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(rgb) + static_cast<std::size_t>(cinfo.next_scanline) * width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::optional<std::string> encode(const Rgba8Image& image) {
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) return std::nullopt;
  if (image.pixels.size() != image.width * image.height) return std::nullopt;
  std::vector<unsigned char> rgb(image.width * image.height * 3);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    rgb[3 * i] = image.pixels[i][0];
    rgb[3 * i + 1] = image.pixels[i][1];
    rgb[3 * i + 2] = image.pixels[i][2];
  }
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const bool ok = compress_rows(rgb.data(), static_cast<unsigned>(image.width), static_cast<unsigned>(image.height),
                                &out, &out_size);
  std::optional<std::string> bytes;
  if (ok && out != nullptr) bytes.emplace(reinterpret_cast<const char*>(out), out_size);
  std::free(out);
  return bytes;
}

namespace {
codecs::Bytes as_bytes(std::string_view bytes) {
  return codecs::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
}  // namespace

std::optional<Rgba8Image> decode(std::string_view bytes, std::optional<std::pair<std::uint32_t, std::uint32_t>> box) {
  codecs::DecodeOptions options;
  options.max_pixels = kMaxPixels;
  options.max_size = box;
  auto decoded = codecs::decode_jpeg_with_fallback(as_bytes(bytes), options, std::nullopt);
  if (!decoded) return std::nullopt;
  return decoded->to_srgb8();
}

bool complete(std::string_view bytes) { return codecs::jpeg::header(as_bytes(bytes)).has_value(); }

}  // namespace preview::jpeg
