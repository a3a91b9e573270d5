// PNG and HDR PNG writing through libpng.
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

#include "codecs/encode.hpp"

namespace codecs::encode {
namespace {

Error fail(std::string message) { return Error::encode(std::move(message)); }

struct Sink {
  std::vector<std::uint8_t> out;
  char message[256] = {};
  // The row table lives here, not in the frame that setjmp returns to, so
  // its pointer survives an error jump and is freed.
  png_bytep* rows = nullptr;
};

void write_fn(png_structp png, png_bytep data, png_size_t n) {
  auto* s = static_cast<Sink*>(png_get_io_ptr(png));
  s->out.insert(s->out.end(), data, data + n);
}
void flush_fn(png_structp) {}
[[noreturn]] void error_fn(png_structp png, png_const_charp message) {
  auto* s = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "%s", message);
  png_longjmp(png, 1);
}
void warning_fn(png_structp, png_const_charp) {}

// Job: everything the writer needs, as plain values.
struct Job {
  const std::uint8_t* rows;  // big-endian for 16-bit
  std::uint32_t width, height;
  int depth, colour_type;
  std::size_t row_bytes;
  const std::uint8_t* icc;
  std::size_t icc_length;
  const std::uint8_t* exif;
  std::size_t exif_length;
  const char* xmp;
  std::size_t xmp_length;
  std::uint32_t ppm;  // 0: no pHYs
  const std::uint8_t* cicp;  // 4 bytes or null
  const std::uint8_t* clli;  // 8 bytes or null
};

// run_libpng writes the file with only plain values in this frame, so the
// error jump skips no destructor.
bool run_libpng(const Job* job, Sink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, error_fn, warning_fn);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    std::free(sink->rows);
    sink->rows = nullptr;
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, write_fn, flush_fn);
  png_set_benign_errors(png, 1);
  // A light deflate level: export-sized images would take seconds at the
  // library's default for a few percent of size.
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, job->width, job->height, job->depth, job->colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (job->icc != nullptr)
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, job->icc,
                 static_cast<png_uint_32>(job->icc_length));
  if (job->exif != nullptr)
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(job->exif_length), const_cast<png_bytep>(job->exif));
  if (job->ppm != 0) png_set_pHYs(png, info, job->ppm, job->ppm, PNG_RESOLUTION_METER);
  if (job->xmp != nullptr) {
    png_text text{};
    text.compression = PNG_ITXT_COMPRESSION_NONE;
    text.key = const_cast<char*>("XML:com.adobe.xmp");
    text.text = const_cast<char*>(job->xmp);
    text.itxt_length = job->xmp_length;
    text.lang = const_cast<char*>("");
    text.lang_key = const_cast<char*>("");
    png_set_text(png, info, &text, 1);
  }
  png_write_info(png, info);
  if (job->cicp != nullptr) png_write_chunk(png, reinterpret_cast<png_const_bytep>("cICP"), job->cicp, 4);
  if (job->clli != nullptr) png_write_chunk(png, reinterpret_cast<png_const_bytep>("cLLI"), job->clli, 8);
  sink->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * job->height));
  if (sink->rows == nullptr) png_error(png, "out of memory");
  for (std::uint32_t y = 0; y < job->height; ++y) sink->rows[y] = const_cast<png_bytep>(job->rows + y * job->row_bytes);
  png_write_image(png, sink->rows);
  // Everything was written before the image data (given the info again,
  // this libpng would repeat the eXIf chunk after it).
  png_write_end(png, nullptr);
  std::free(sink->rows);
  sink->rows = nullptr;
  png_destroy_write_struct(&png, &info);
  return true;
}

std::uint32_t pixels_per_metre(std::optional<std::uint16_t> ppi) {
  if (!ppi || *ppi == 0) return 0;
  return static_cast<std::uint32_t>(std::round(static_cast<double>(*ppi) / 0.0254));
}

std::expected<std::vector<std::uint8_t>, Error> write(Job job, const EncodeMeta& meta) {
  std::string xmp;
  if (meta.xmp) {
    xmp.assign(meta.xmp->begin(), meta.xmp->end());
    job.xmp = xmp.c_str();
    job.xmp_length = xmp.size();
  }
  if (meta.exif) {
    job.exif = meta.exif->data();
    job.exif_length = meta.exif->size();
  }
  job.ppm = pixels_per_metre(meta.ppi);
  Sink sink;
  if (!run_libpng(&job, &sink)) return std::unexpected(fail(sink.message[0] ? sink.message : "PNG writer failed"));
  return std::move(sink.out);
}

}  // namespace

float pq(float nits) {
  const float y = std::min(std::max(nits, 0.0f) / 10000.0f, 1.0f);
  const float m1 = 0.1593017578125f, m2 = 78.84375f, c1 = 0.8359375f, c2 = 18.8515625f, c3 = 18.6875f;
  const float ym = std::pow(y, m1);
  return std::pow((c1 + c2 * ym) / (1.0f + c3 * ym), m2);
}

LightLevels light_levels(std::span<const float> rgb, std::size_t pixels) {
  float max = 0.0f;
  double sum = 0.0;
  for (std::size_t i = 0; i < pixels; ++i) {
    float l[3];
    for (int c = 0; c < 3; ++c) {
      const float v = rgb[3 * i + c];
      l[c] = std::isfinite(v) ? std::max(v, 0.0f) * 203.0f : 0.0f;
      max = std::max(max, l[c]);
    }
    sum += static_cast<double>(0.2627f * l[0] + 0.678f * l[1] + 0.0593f * l[2]);
  }
  auto clamp = [](double v) {
    const double c = std::ceil(v);
    return static_cast<std::uint32_t>(std::clamp(c, 1.0, 10000.0));
  };
  return {clamp(max), clamp(pixels ? sum / static_cast<double>(pixels) : 0.0)};
}

std::expected<std::vector<std::uint8_t>, Error> encode_png(const EncodeImage& image, const EncodeMeta& meta) {
  if (auto ok = image.validate(); !ok) return std::unexpected(ok.error());
  static constexpr int kTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                    PNG_COLOR_TYPE_RGB_ALPHA};
  const std::size_t n = std::size_t{image.width} * image.height * image.channels;
  Job job{};
  job.width = image.width;
  job.height = image.height;
  job.colour_type = kTypes[image.channels];
  std::vector<std::uint8_t> be;
  if (const auto* s8 = std::get_if<std::span<const std::uint8_t>>(&image.samples)) {
    job.depth = 8;
    job.rows = s8->data();
    job.row_bytes = std::size_t{image.width} * image.channels;
  } else if (const auto* s16 = std::get_if<std::span<const std::uint16_t>>(&image.samples)) {
    job.depth = 16;
    be.resize(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      be[2 * i] = static_cast<std::uint8_t>((*s16)[i] >> 8);
      be[2 * i + 1] = static_cast<std::uint8_t>((*s16)[i]);
    }
    job.rows = be.data();
    job.row_bytes = std::size_t{image.width} * image.channels * 2;
  } else {
    return std::unexpected(fail("PNG needs 8- or 16-bit samples"));
  }
  if (meta.icc) {
    job.icc = meta.icc->data();
    job.icc_length = meta.icc->size();
  }
  return write(job, meta);
}

std::expected<std::vector<std::uint8_t>, Error> encode_png_pq(std::uint32_t width, std::uint32_t height,
                                                              std::span<const float> samples, const EncodeMeta& meta) {
  std::uint64_t n = std::uint64_t{width} * height, three = 0;
  if (n == 0 || __builtin_mul_overflow(n, 3, &three) || samples.size() < three)
    return std::unexpected(fail("HDR PNG: sample buffer too short"));
  std::vector<std::uint8_t> rows(three * 2);
  for (std::uint64_t i = 0; i < three; ++i) {
    const float v = samples[i];
    const float nits = std::isfinite(v) ? std::max(v, 0.0f) * 203.0f : 0.0f;
    const float p = std::round(pq(nits) * 65535.0f);
    const auto s = static_cast<std::uint16_t>(std::clamp(p, 0.0f, 65535.0f));
    rows[2 * i] = static_cast<std::uint8_t>(s >> 8);
    rows[2 * i + 1] = static_cast<std::uint8_t>(s);
  }
  const LightLevels levels = light_levels(samples, n);
  const std::uint8_t cicp[4] = {9, 16, 0, 1};
  std::uint8_t clli[8];
  const std::uint32_t v[2] = {levels.max_cll * 10000, levels.max_fall * 10000};
  for (int k = 0; k < 2; ++k)
    for (int b = 0; b < 4; ++b) clli[4 * k + b] = static_cast<std::uint8_t>(v[k] >> (24 - 8 * b));
  Job job{};
  job.width = width;
  job.height = height;
  job.depth = 16;
  job.colour_type = PNG_COLOR_TYPE_RGB;
  job.rows = rows.data();
  job.row_bytes = std::size_t{width} * 6;
  job.cicp = cicp;
  job.clli = clli;
  return write(job, meta);
}

}  // namespace codecs::encode
