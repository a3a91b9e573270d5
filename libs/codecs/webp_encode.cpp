// Lossless WebP writing through libwebp, metadata through its muxer.
#include <webp/encode.h>
#include <webp/mux.h>

#include <memory>

#include "codecs/encode.hpp"

namespace codecs::encode {
namespace {

Error fail(std::string message) { return Error::encode(std::move(message)); }

std::string encoding_error(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory for the bitstream";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "missing parameter";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "invalid configuration";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "bad picture dimensions";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "partition 0 overflow";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "partition overflow";
    case VP8_ENC_ERROR_BAD_WRITE: return "write failed";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "file too big";
    case VP8_ENC_ERROR_USER_ABORT: return "aborted";
    default: return "encoding failed";
  }
}

struct MuxDeleter {
  void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};

}  // namespace

// Expands the samples to four bytes a pixel, encodes them into a growing memory buffer, and wraps
// that bitstream in a muxer when there is metadata to attach. Failures of libwebp come back as an
// Error, with the picture and the writer released by hand on both encode paths.
std::expected<std::vector<std::uint8_t>, Error> encode_webp_lossless(const EncodeImage& image,
                                                                     const EncodeMeta& meta) {
  // This must come first: the loop below reads width * height * channels samples without checking
  // the length of the span itself.
  if (auto ok = image.validate(); !ok) return std::unexpected(ok.error());
  const auto* s = std::get_if<std::span<const std::uint8_t>>(&image.samples);
  if (s == nullptr) return std::unexpected(fail("WebP needs 8-bit samples"));
  const std::size_t n = std::size_t{image.width} * image.height;
  // Two channels are grey plus alpha and four are RGB plus alpha, so alpha is the last channel in
  // both layouts.
  const bool alpha = image.channels == 2 || image.channels == 4;
  std::vector<std::uint8_t> rgba(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = s->data() + i * image.channels;
    const bool grey = image.channels <= 2;
    // A grey-alpha pixel {90, 128} becomes {90, 90, 90, 128}; an RGB pixel {10, 20, 30} becomes
    // {10, 20, 30, 255}.
    rgba[4 * i] = p[0];
    rgba[4 * i + 1] = grey ? p[0] : p[1];
    rgba[4 * i + 2] = grey ? p[0] : p[2];
    rgba[4 * i + 3] = alpha ? p[image.channels - 1] : 255;
  }
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::unexpected(fail("encoder unavailable"));
  // A fast lossless preset: the default takes many seconds on export-sized
  // images for a small gain in size.
  if (!WebPConfigLosslessPreset(&config, 2)) return std::unexpected(fail("encoder unavailable"));
  // Keeps the RGB values under fully transparent pixels, which libwebp may otherwise change to
  // compress better; without it the result would not be lossless for them.
  config.exact = 1;
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return std::unexpected(fail("encoder unavailable"));
  // Set before the import so that the pixels go into the ARGB buffer; a trip through YUV would
  // lose precision.
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  // WebPMemoryWrite finds its buffer through custom_ptr, so the two are set together and `writer`
  // has to outlive the encode.
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  // The RGBX import ignores the fourth byte, so an opaque source is stored without alpha. The
  // stride is in bytes, four a pixel.
  const int imported = alpha ? WebPPictureImportRGBA(&picture, rgba.data(), static_cast<int>(image.width) * 4)
                             : WebPPictureImportRGBX(&picture, rgba.data(), static_cast<int>(image.width) * 4);
  if (!imported || !WebPEncode(&config, &picture)) {
    const std::string message = encoding_error(picture.error_code);
    WebPPictureFree(&picture);
    WebPMemoryWriterClear(&writer);
    return std::unexpected(fail(message));
  }
  // The encoded bytes belong to the writer, not the picture, so the picture can go now, but the
  // writer is cleared only after they are copied.
  WebPPictureFree(&picture);
  std::vector<std::uint8_t> bitstream(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  if (!meta.icc && !meta.exif && !meta.xmp) return bitstream;

  const WebPData data{bitstream.data(), bitstream.size()};
  // The 0 means the muxer refers to `bitstream` without copying it. The vector is declared before
  // `mux`, so it is destroyed after it.
  std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxCreate(&data, 0));
  if (!mux) return std::unexpected(fail("WebP muxer failed"));
  // An absent block counts as success and adds no chunk. The final 1 makes the muxer copy the
  // bytes.
  auto set = [&](const char* fourcc, const std::optional<std::span<const std::uint8_t>>& bytes) {
    if (!bytes) return true;
    const WebPData chunk{bytes->data(), bytes->size()};
    return WebPMuxSetChunk(mux.get(), fourcc, &chunk, 1) == WEBP_MUX_OK;
  };
  // Chunk names are exactly four bytes, hence the trailing space in "XMP ".
  if (!set("ICCP", meta.icc) || !set("EXIF", meta.exif) || !set("XMP ", meta.xmp))
    return std::unexpected(fail("WebP muxer failed"));
  WebPData out{nullptr, 0};
  if (WebPMuxAssemble(mux.get(), &out) != WEBP_MUX_OK) return std::unexpected(fail("WebP muxer failed"));
  // The assembled file is in memory allocated by libwebp, so it is copied out before WebPDataClear
  // frees it.
  std::vector<std::uint8_t> file(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  return file;
}

}  // namespace codecs::encode
