// TIFF writing through libtiff, into memory.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "codecs/encode.hpp"

namespace codecs::encode {
namespace {

Error fail(std::string message) { return Error::encode(std::move(message)); }

struct Memory {
  std::vector<std::uint8_t> data;
  std::uint64_t pos = 0;
  std::string error;
};

tsize_t read_proc(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<Memory*>(h);
  if (n <= 0 || m->pos >= m->data.size()) return 0;
  const std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->data.size() - m->pos);
  std::memcpy(buf, m->data.data() + m->pos, take);
  m->pos += take;
  return static_cast<tsize_t>(take);
}
tsize_t write_proc(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<Memory*>(h);
  if (n <= 0) return 0;
  const std::uint64_t end = m->pos + static_cast<std::uint64_t>(n);
  if (end > m->data.size()) m->data.resize(end);
  std::memcpy(m->data.data() + m->pos, buf, static_cast<std::size_t>(n));
  m->pos = end;
  return n;
}
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Memory*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = m->pos;
  if (whence == SEEK_END) base = m->data.size();
  m->pos = base + off;
  return m->pos;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Memory*>(h)->data.size(); }
int map_proc(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmap_proc(thandle_t, tdata_t, toff_t) {}

int on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* m = static_cast<Memory*>(user);
  if (m->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    m->error = buf;
  }
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

std::string_view tiff_compression_name(TiffCompression c) {
  switch (c) {
    case TiffCompression::None: return "None";
    case TiffCompression::Lzw: return "Lzw";
    case TiffCompression::Deflate: return "Deflate";
    case TiffCompression::PackBits: return "PackBits";
  }
  return "None";
}

std::optional<TiffCompression> parse_tiff_compression(std::string_view name) {
  for (auto c : {TiffCompression::None, TiffCompression::Lzw, TiffCompression::Deflate, TiffCompression::PackBits})
    if (tiff_compression_name(c) == name) return c;
  return std::nullopt;
}

std::expected<std::vector<std::uint8_t>, Error> encode_tiff(const EncodeImage& image, TiffCompression compression,
                                                            const EncodeMeta& meta) {
  if (auto ok = image.validate(); !ok) return std::unexpected(ok.error());
  const std::size_t n = std::size_t{image.width} * image.height;
  const bool is_float = std::holds_alternative<std::span<const float>>(image.samples);
  const std::uint16_t bits = std::visit([](const auto& s) { return static_cast<std::uint16_t>(8 * sizeof(s[0])); },
                                        image.samples);
  // Grey and alpha goes out as RGBA.
  const std::uint16_t channels = image.channels == 2 ? 4 : image.channels;
  std::vector<std::uint8_t> expanded;
  const std::uint8_t* data = std::visit(
      [&](const auto& s) -> const std::uint8_t* {
        using T = std::decay_t<decltype(s[0])>;
        if (image.channels != 2) return reinterpret_cast<const std::uint8_t*>(s.data());
        expanded.resize(n * 4 * sizeof(T));
        auto* out = reinterpret_cast<T*>(expanded.data());
        for (std::size_t i = 0; i < n; ++i) {
          out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = s[2 * i];
          out[4 * i + 3] = s[2 * i + 1];
        }
        return expanded.data();
      },
      image.samples);

  auto memory = std::make_unique<Memory>();
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, memory.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, memory.get());
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
      TIFFClientOpenExt("memory", "w", memory.get(), read_proc, write_proc, seek_proc, close_proc, size_proc, map_proc,
                        unmap_proc, options.get()),
      TIFFClose);
  auto codec_error = [&] { return fail(memory->error.empty() ? "TIFF writer failed" : memory->error); };
  if (!tif) return std::unexpected(codec_error());
  TIFF* t = tif.get();
  static constexpr std::uint16_t kCodes[4] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE,
                                              COMPRESSION_PACKBITS};
  const std::uint16_t code = kCodes[static_cast<int>(compression)];
  const bool predict = !is_float && (compression == TiffCompression::Lzw || compression == TiffCompression::Deflate);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, is_float ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, code);
  if (compression == TiffCompression::Deflate) TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
  TIFFSetField(t, TIFFTAG_PREDICTOR, predict ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
  if (channels == 4) {
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (meta.ppi && *meta.ppi != 0) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(*meta.ppi));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(*meta.ppi));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  if (meta.icc) TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(meta.icc->size()), meta.icc->data());
  if (meta.xmp) TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(meta.xmp->size()), meta.xmp->data());
  const std::size_t row = std::size_t{image.width} * channels * bits / 8;
  std::vector<std::uint8_t> line(row);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // libtiff may change the row in place (predictor): hand it a copy.
    std::memcpy(line.data(), data + y * row, row);
    if (TIFFWriteScanline(t, line.data(), y, 0) < 0) return std::unexpected(codec_error());
  }
  if (!TIFFWriteDirectory(t)) return std::unexpected(codec_error());
  tif.reset();
  return std::move(memory->data);
}

}  // namespace codecs::encode
