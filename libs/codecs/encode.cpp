/*
 * Turns borrowed samples and optional metadata into a complete JPEG, and hands PSD output to its
 * own encoder. encode_jpeg validates the image, drops the alpha of grey images, and then takes one
 * of two routes: chroma 1 goes through libjpeg in compress_422, and other values go to the
 * parallel encoder with ready-made marker segments. Both routes get their XMP payloads from
 * xmp_segments and apply the same EXIF limit. Size limits come from the JPEG marker, whose 16-bit
 * length counts itself and so leaves 65533 bytes of payload.
 */
#include "codecs/encode.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "codecs/psd.hpp"
#include "meta/xmp_merge.hpp"

namespace codecs::encode {
namespace {

// The explicit lengths include the final NUL, which is part of each signature; without them the
// view would end at the NUL and readers would not recognise the segment.
constexpr std::string_view kXmpNamespace("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view kXmpExtension("http://ns.adobe.com/xmp/extension/\0", 35);

Error fail(std::string message) { return Error::encode(std::move(message)); }

// ---- libjpeg for 4:2:2

struct ErrorManager {
  // Must stay the first member: libjpeg only knows this part, and on_error casts its address back
  // to the whole ErrorManager.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default handler, which would end the process. It must not return, since
// libjpeg does not expect to continue after an error; the text is saved before the jump to the
// setjmp in compress_422.
[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
// Drops warnings and trace messages, which libjpeg would otherwise print to stderr.
void on_message(j_common_ptr) {}

// Borrows everything it points to, so the pixels, metadata and XMP vectors must outlive the
// compress_422 call. A null exif or icc means that marker is left out, and a ppi of 0 means no
// resolution.
struct Job422 {
  const std::uint8_t* pixels;
  unsigned width, height;
  int components;  // 1, 3 or 4
  int quality;
  std::uint16_t ppi;
  const std::uint8_t* exif;
  unsigned exif_length;
  const std::vector<std::uint8_t>* xmp;  // the APP1 payloads of the XMP
  unsigned xmp_count;
  const std::uint8_t* icc;
  unsigned icc_length;
};

// compress_422 runs libjpeg with only plain values in its frame, so the
// error jump skips no destructor; the output is malloc'ed by libjpeg.
bool compress_422(const Job422* job, unsigned char** out, unsigned long* size, char* message) {
  jpeg_compress_struct c;
  ErrorManager err;
  err.message[0] = '\0';
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.output_message = on_message;
  // setjmp returns 0 at first and 1 when on_error jumps back. The message is copied out because
  // err dies with this frame, so the caller's buffer needs JMSG_LENGTH_MAX bytes.
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, JMSG_LENGTH_MAX);
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, out, size);
  c.image_width = job->width;
  c.image_height = job->height;
  c.input_components = job->components;
  // Must be set before jpeg_set_defaults, which picks the file's colour space and sampling from
  // it. With JCS_EXT_RGBA the fourth byte of each pixel is skipped, so alpha is not encoded.
  c.in_color_space = job->components == 1 ? JCS_GRAYSCALE : (job->components == 3 ? JCS_RGB : JCS_EXT_RGBA);
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, job->quality, TRUE);
  if (job->components != 1) {
    // Luma is sampled twice as densely across as chroma and equally down, which makes 4:2:2: a row
    // 100 pixels wide carries 50 samples of each chroma component. Grey has one component, so it
    // skips this.
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 1;
    c.comp_info[1].h_samp_factor = c.comp_info[1].v_samp_factor = 1;
    c.comp_info[2].h_samp_factor = c.comp_info[2].v_samp_factor = 1;
  }
  if (job->ppi != 0) {
    // Unit 1 means dots per inch.
    c.density_unit = 1;
    c.X_density = job->ppi;
    c.Y_density = job->ppi;
  }
  jpeg_start_compress(&c, TRUE);
  if (job->exif != nullptr) {
    // Markers have to come after jpeg_start_compress, which writes the file header, and before the
    // first scanline. The length is declared up front and must match the bytes that follow: 6 for
    // the Exif signature, then the block.
    jpeg_write_m_header(&c, JPEG_APP0 + 1, job->exif_length + 6);
    for (char ch : std::string_view("Exif\0\0", 6)) jpeg_write_m_byte(&c, static_cast<unsigned char>(ch));
    for (unsigned i = 0; i < job->exif_length; ++i) jpeg_write_m_byte(&c, job->exif[i]);
  }
  for (unsigned i = 0; i < job->xmp_count; ++i)
    jpeg_write_marker(&c, JPEG_APP0 + 1, job->xmp[i].data(), static_cast<unsigned>(job->xmp[i].size()));
  if (job->icc != nullptr) jpeg_write_icc_profile(&c, job->icc, job->icc_length);
  const std::size_t stride = std::size_t{job->width} * static_cast<std::size_t>(job->components);
  while (c.next_scanline < c.image_height) {
    // libjpeg takes non-const rows but only reads them. jpeg_write_scanlines advances
    // next_scanline, which moves the row pointer on and ends the loop.
    JSAMPROW row = const_cast<std::uint8_t*>(job->pixels) + c.next_scanline * stride;
    jpeg_write_scanlines(&c, &row, 1);
  }
  // Flushes the last data and stores the final buffer and size through out and size, so neither is
  // valid before this call.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

}  // namespace

// The result points into image.pixels, so the image must outlive it and its pixel vector must not
// be resized meanwhile.
EncodeImage EncodeImage::rgba8(const raster::Image<raster::Rgba8>& image) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.pixels.data());
  return EncodeImage{std::span<const std::uint8_t>(bytes, image.pixels.size() * 4),
                     static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height), 4};
}

std::size_t EncodeImage::length() const {
  return std::visit([](const auto& s) { return s.size(); }, samples);
}

std::expected<void, Error> EncodeImage::validate() const {
  if (channels < 1 || channels > 4) return std::unexpected(fail("unsupported channel count " + std::to_string(channels)));
  if (width == 0 || height == 0) return std::unexpected(fail("zero dimension"));
  const std::uint64_t need = std::uint64_t{channels} * width * height;
  // A longer buffer is accepted; encode_jpeg uses only the leading part that the dimensions call
  // for.
  if (length() < need)
    return std::unexpected(fail("sample buffer too short: " + std::to_string(length()) + " < " + std::to_string(need)));
  return {};
}

std::expected<std::vector<std::uint8_t>, Error> xmp_segment(std::span<const std::uint8_t> xmp) {
  // With the 29-byte signature, the largest packet that fits is 65504 bytes.
  if (xmp.size() + kXmpNamespace.size() > 65533) return std::unexpected(fail("XMP larger than one APP1 segment"));
  std::vector<std::uint8_t> out(kXmpNamespace.begin(), kXmpNamespace.end());
  out.insert(out.end(), xmp.begin(), xmp.end());
  return out;
}

std::expected<std::vector<std::vector<std::uint8_t>>, Error> xmp_segments(std::span<const std::uint8_t> xmp) {
  const std::string_view text(reinterpret_cast<const char*>(xmp.data()), xmp.size());
  // The limit passed is the same 65504 bytes that xmp_segment allows, so the standard part is
  // split to fit one segment.
  auto split = meta::xmp_merge::split_xmp(text, 65533 - kXmpNamespace.size());
  if (!split) return std::unexpected(fail("XMP larger than one APP1 segment, and not one that can be split"));
  std::vector<std::vector<std::uint8_t>> out;
  auto standard = xmp_segment(std::span(reinterpret_cast<const std::uint8_t*>(split->standard.data()), split->standard.size()));
  if (!standard) return std::unexpected(standard.error());
  out.push_back(std::move(*standard));
  // The extended XMP in chunks: the namespace, the GUID, the full length and
  // the chunk's offset, then the chunk.
  const std::string& ext = split->extended;
  // Each chunk states the full length and its own offset in 32 bits.
  if (ext.size() > 0xFFFFFFFFu) return std::unexpected(fail("extended XMP larger than 4 GiB"));
  // Signature 35, GUID 32 and two 4-byte numbers leave 65458 bytes per chunk. An extension of
  // 100,000 bytes gives chunks at offsets 0 and 65458, the second holding 34,542 bytes; an empty
  // one adds none.
  constexpr std::size_t kChunk = 65533 - kXmpExtension.size() - 32 - 8;
  for (std::size_t at = 0; at < ext.size(); at += kChunk) {
    std::vector<std::uint8_t> p(kXmpExtension.begin(), kXmpExtension.end());
    p.insert(p.end(), split->guid.begin(), split->guid.end());
    // Full length first, then offset, both big-endian: 100,000 is written as 00 01 86 A0.
    for (std::uint32_t v : {static_cast<std::uint32_t>(ext.size()), static_cast<std::uint32_t>(at)})
      for (int b = 3; b >= 0; --b) p.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    const std::size_t n = std::min(kChunk, ext.size() - at);
    p.insert(p.end(), ext.begin() + static_cast<std::ptrdiff_t>(at), ext.begin() + static_cast<std::ptrdiff_t>(at + n));
    out.push_back(std::move(p));
  }
  return out;
}

std::expected<std::vector<jpeg_par::Segment>, Error> jpeg_app_segments(const EncodeMeta& meta) {
  std::vector<jpeg_par::Segment> out;
  const std::uint16_t ppi = meta.ppi.value_or(0);
  const auto hi = static_cast<std::uint8_t>(ppi >> 8), lo = static_cast<std::uint8_t>(ppi);
  // With a resolution, the unit byte is 1 (dots per inch) and the value appears for both axes,
  // high byte first: 300 is 01 2C. Without one, unit 0 with 1 by 1 states only square pixels. The
  // last two zeros mean no thumbnail.
  out.push_back({0xE0, ppi != 0 ? std::vector<std::uint8_t>{'J', 'F', 'I', 'F', 0, 1, 2, 1, hi, lo, hi, lo, 0, 0}
                                : std::vector<std::uint8_t>{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}});
  if (meta.exif) {
    // 65527 bytes plus the 6-byte signature fill the 65533 available.
    if (meta.exif->size() > 65527) return std::unexpected(fail("EXIF larger than one APP1 segment (64 KiB)"));
    std::vector<std::uint8_t> p{'E', 'x', 'i', 'f', 0, 0};
    p.insert(p.end(), meta.exif->begin(), meta.exif->end());
    out.push_back({0xE1, std::move(p)});
  }
  if (meta.xmp) {
    auto p = xmp_segments(*meta.xmp);
    if (!p) return std::unexpected(p.error());
    for (auto& segment : *p) out.push_back({0xE1, std::move(segment)});
  }
  if (meta.icc && !meta.icc->empty()) {
    // Each chunk has a 14-byte header: a 12-byte signature, its number and the count. The count is
    // rounded up, so 70,000 bytes make two chunks of 65519 and 4481.
    constexpr std::size_t kChunk = 65519;
    const std::size_t chunks = (meta.icc->size() + kChunk - 1) / kChunk;
    // The chunk number, which starts at 1, and the count are single bytes, so 255 chunks is the
    // most that can be expressed.
    if (chunks >= 256) return std::unexpected(fail("ICC profile too large for JPEG"));
    for (std::size_t i = 0; i < chunks; ++i) {
      std::vector<std::uint8_t> p{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0,
                                  static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(chunks)};
      const auto part = meta.icc->subspan(i * kChunk, std::min(kChunk, meta.icc->size() - i * kChunk));
      p.insert(p.end(), part.begin(), part.end());
      out.push_back({0xE2, std::move(p)});
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> encode_jpeg(const EncodeImage& image, std::uint8_t quality,
                                                            std::uint8_t chroma, const EncodeMeta& meta) {
  if (auto ok = image.validate(); !ok) return std::unexpected(ok.error());
  const auto* samples = std::get_if<std::span<const std::uint8_t>>(&image.samples);
  // 16-bit and float samples are refused, not converted.
  if (samples == nullptr) return std::unexpected(fail("JPEG needs 8-bit samples"));
  // The JPEG frame header stores each side in 16 bits.
  if (image.width > 65535 || image.height > 65535) return std::unexpected(fail("JPEG dimensions are limited to 65535"));
  const std::size_t n = std::size_t{image.width} * image.height;
  std::vector<std::uint8_t> grey;
  // Taking the first n * channels samples relies on validate having confirmed that there are at
  // least that many.
  std::span<const std::uint8_t> pixels = samples->first(n * image.channels);
  std::size_t components = image.channels;
  if (image.channels == 2) {
    grey.resize(n);
    for (std::size_t i = 0; i < n; ++i) grey[i] = (*samples)[2 * i];
    // pixels now points into grey, which is declared at function level so that it lives until
    // either encoder has finished.
    pixels = grey;
    components = 1;
  }
  const unsigned q = std::clamp<unsigned>(quality, 1, 100);
  if (chroma == 1) {
    std::vector<std::vector<std::uint8_t>> xmp;
    if (meta.exif && meta.exif->size() > 65527)
      return std::unexpected(fail("EXIF larger than one APP1 segment (64 KiB)"));
    if (meta.xmp) {
      auto p = xmp_segments(*meta.xmp);
      if (!p) return std::unexpected(p.error());
      xmp = std::move(*p);
    }
    // An empty ICC profile is passed as null, so that no ICC marker is written, matching the check
    // in jpeg_app_segments.
    const Job422 job{pixels.data(),
                     image.width,
                     image.height,
                     static_cast<int>(components),
                     static_cast<int>(q),
                     meta.ppi.value_or(0),
                     meta.exif ? meta.exif->data() : nullptr,
                     meta.exif ? static_cast<unsigned>(meta.exif->size()) : 0,
                     xmp.data(),
                     static_cast<unsigned>(xmp.size()),
                     meta.icc && !meta.icc->empty() ? meta.icc->data() : nullptr,
                     meta.icc ? static_cast<unsigned>(meta.icc->size()) : 0};
    // Starting from null and 0 makes libjpeg allocate the output buffer itself.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    char message[JMSG_LENGTH_MAX];
    const bool ok = compress_422(&job, &out, &size, message);
    std::vector<std::uint8_t> bytes;
    if (ok && out != nullptr) bytes.assign(out, out + size);
    std::free(out);
    if (!ok) return std::unexpected(fail(message));
    return bytes;
  }
  // Segments are built before any pixels are compressed, so oversized metadata fails early.
  auto segments = jpeg_app_segments(meta);
  if (!segments) return std::unexpected(segments.error());
  return jpeg_par::encode(pixels, image.width, image.height, components, quality, chroma, *segments);
}

std::expected<std::vector<std::uint8_t>, Error> encode_psd(const EncodeImage& image, const EncodeMeta& meta) {
  return psd::encode(image, meta);
}

}  // namespace codecs::encode
