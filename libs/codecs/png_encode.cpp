// PNG and HDR PNG writing through libpng.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "base/parallel.hpp"
#include "codecs/encode.hpp"
#include "codecs/icc.hpp"
#include "codecs/space.hpp"

namespace codecs::encode {
namespace {

Error fail(std::string message) { return Error::encode(std::move(message)); }

struct Sink {
  std::vector<std::uint8_t> out;
  char message[256] = {};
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

// Piece: bytes of the image data, written as one IDAT chunk.
struct Piece {
  const std::uint8_t* data;
  std::size_t size;
};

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
  const Piece* idat;         // the image data, in pieces
  std::size_t idat_count;
};

// run_libpng writes the file with only plain values in this frame, so the
// error jump skips no destructor.
bool run_libpng(const Job* job, Sink* sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, error_fn, warning_fn);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, write_fn, flush_fn);
  png_set_benign_errors(png, 1);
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
  // The image data was compressed beforehand (in parallel blocks); every
  // other chunk was written before it.
  for (std::size_t k = 0; k < job->idat_count; ++k)
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), job->idat[k].data, job->idat[k].size);
  png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Eight samples as 16-bit lanes (vector arithmetic, lowered to SSE2 on
// x86-64 and to plain code elsewhere).
using I16x8 = std::int16_t __attribute__((vector_size(16)));
using U8x8 = std::uint8_t __attribute__((vector_size(8)));

inline I16x8 load8(const std::uint8_t* p) {
  U8x8 v;
  std::memcpy(&v, p, 8);
  return __builtin_convertvector(v, I16x8);
}
inline void store8(std::uint8_t* p, I16x8 v) {
  const U8x8 b = __builtin_convertvector(v & 0xFF, U8x8);
  std::memcpy(p, &b, 8);
}
inline I16x8 magnitude(I16x8 v) { return v < 0 ? -v : v; }
// signed_size: the magnitude of a filtered byte read as signed.
inline I16x8 signed_size(I16x8 d) { return magnitude(((d + 128) & 0xFF) - 128); }

// filter_row writes a row's filter type and filtered bytes (n + 1 bytes)
// to out, with the filter whose bytes, read as signed, have the least sum
// of magnitudes (the usual choice); `prev` is the row above, or null for
// the first row. `trial` holds 4 n bytes.
void filter_row(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                std::uint8_t* out, std::uint8_t* trial) {
  std::uint8_t* t[4] = {trial, trial + n, trial + 2 * n, trial + 3 * n};  // Sub, Up, Average, Paeth
  std::uint64_t cost[5] = {0, 0, 0, 0, 0};
  auto one = [&](std::size_t i) {
    const int x = row[i], a = i >= bpp ? row[i - bpp] : 0, b = prev ? prev[i] : 0,
              c = i >= bpp && prev ? prev[i - bpp] : 0;
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    const int pred = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
    const int d[5] = {x, x - a, x - b, x - ((a + b) >> 1), x - pred};
    for (int k = 0; k < 5; ++k) {
      cost[k] += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(d[k])));
      if (k > 0) t[k - 1][i] = static_cast<std::uint8_t>(d[k]);
    }
  };
  std::size_t i = 0;
  for (; i < std::min(bpp, n); ++i) one(i);
  if (prev != nullptr) {
    // Sums in 16-bit lanes, carried out before they could overflow.
    I16x8 sum[5] = {};
    std::size_t pending = 0;
    for (; i + 8 <= n; i += 8) {
      const I16x8 x = load8(row + i), a = load8(row + i - bpp), b = load8(prev + i), c = load8(prev + i - bpp);
      const I16x8 pa = magnitude(b - c), pb = magnitude(a - c), pc = magnitude(a + b - 2 * c);
      const I16x8 pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      const I16x8 d[5] = {x, x - a, x - b, x - ((a + b) >> 1), x - pred};
#pragma GCC unroll 5
      for (int k = 0; k < 5; ++k) {
        sum[k] += signed_size(d[k]);
        if (k > 0) store8(t[k - 1] + i, d[k]);
      }
      if (++pending == 200) {  // 200 x 128 < 32768
        for (int k = 0; k < 5; ++k) {
          for (int l = 0; l < 8; ++l) cost[k] += static_cast<std::uint64_t>(sum[k][l]);
          sum[k] = I16x8{};
        }
        pending = 0;
      }
    }
    for (int k = 0; k < 5; ++k)
      for (int l = 0; l < 8; ++l) cost[k] += static_cast<std::uint64_t>(sum[k][l]);
  }
  for (; i < n; ++i) one(i);
  // The first row has no row above: Up is None and Average and Paeth
  // reduce to forms of Sub, so only None and Sub are weighed.
  const int last = prev != nullptr ? 4 : 1;
  int best = 0;
  for (int k = 1; k <= last; ++k)
    if (cost[k] < cost[best]) best = k;
  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, best == 0 ? row : t[best - 1], n);
}

// kBlockBytes: about how many bytes of rows each block of the image data
// takes (whole rows, at least one).
constexpr std::size_t kBlockBytes = std::size_t{1} << 18;

// Idat: the image data as one zlib stream made of separately compressed
// blocks of rows. Each block is a raw deflate stream of its filtered rows
// that ends on a byte boundary with a sync flush (the last with the final
// block), so the blocks joined are one valid deflate stream; the zlib
// header goes before the first and the Adler-32 of all the rows, combined
// from the blocks' own, after the last.
struct Idat {
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<Piece> pieces;
  std::optional<std::string> error;
};

Idat compress_rows(const std::uint8_t* rows, std::uint32_t height, std::size_t row_bytes, std::size_t bpp) {
  Idat out;
  const std::size_t rows_per_block = std::max<std::size_t>(1, kBlockBytes / (row_bytes + 1));
  const std::size_t count = (height + rows_per_block - 1) / rows_per_block;
  out.blocks.resize(count);
  std::vector<uLong> adler(count, 0), lengths(count, 0);
  std::vector<std::string> errors(count);
  base::parallel_for(count, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint8_t> filtered, trial(4 * row_bytes);
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t first = k * rows_per_block, last = std::min<std::size_t>(first + rows_per_block, height);
      filtered.resize((last - first) * (row_bytes + 1));
      for (std::size_t y = first; y < last; ++y)
        filter_row(rows + y * row_bytes, y == 0 ? nullptr : rows + (y - 1) * row_bytes, row_bytes, bpp,
                   filtered.data() + (y - first) * (row_bytes + 1), trial.data());
      adler[k] = adler32(adler32(0, nullptr, 0), filtered.data(), static_cast<uInt>(filtered.size()));
      lengths[k] = static_cast<uLong>(filtered.size());
      z_stream z{};
      // A light level: export-sized images would take seconds at zlib's
      // default for a few percent of size.
      if (deflateInit2(&z, 3, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) {
        errors[k] = "zlib failed to start";
        continue;
      }
      auto& block = out.blocks[k];
      const bool final = k + 1 == count;
      block.resize((k == 0 ? 2 : 0) + deflateBound(&z, static_cast<uLong>(filtered.size())) + 16 + (final ? 4 : 0));
      std::size_t at = 0;
      if (k == 0) {
        block[0] = 0x78;  // deflate, 32 KiB window
        block[1] = 0x5E;  // the level class of a light level; (0x785E % 31) == 0
        at = 2;
      }
      z.next_in = filtered.data();
      z.avail_in = static_cast<uInt>(filtered.size());
      z.next_out = block.data() + at;
      z.avail_out = static_cast<uInt>(block.size() - at);
      const int r = deflate(&z, final ? Z_FINISH : Z_SYNC_FLUSH);
      if ((final && r != Z_STREAM_END) || (!final && r != Z_OK) || z.avail_in != 0)
        errors[k] = "zlib failed to compress the image data";
      block.resize(block.size() - z.avail_out);
      deflateEnd(&z);
    }
  });
  for (const auto& e : errors)
    if (!e.empty()) {
      out.error = e;
      return out;
    }
  uLong total = adler[0];
  for (std::size_t k = 1; k < count; ++k) total = adler32_combine(total, adler[k], static_cast<z_off_t>(lengths[k]));
  auto& tail = out.blocks.back();
  for (int s = 24; s >= 0; s -= 8) tail.push_back(static_cast<std::uint8_t>(total >> s));
  for (const auto& b : out.blocks) out.pieces.push_back({b.data(), b.size()});
  return out;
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
  const std::size_t bpp = job.row_bytes / job.width;
  const Idat idat = compress_rows(job.rows, job.height, job.row_bytes, bpp);
  if (idat.error) return std::unexpected(fail(*idat.error));
  job.idat = idat.pieces.data();
  job.idat_count = idat.pieces.size();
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

float pq_nits(float code) {
  const float m1 = 0.1593017578125f, m2 = 78.84375f, c1 = 0.8359375f, c2 = 18.8515625f, c3 = 18.6875f;
  const float e = std::pow(std::clamp(code, 0.0f, 1.0f), 1.0f / m2);
  return 10000.0f * std::pow(std::max(e - c1, 0.0f) / (c2 - c3 * e), 1.0f / m1);
}

std::vector<std::uint8_t> pq_fallback_profile() {
  // 4096 samples of the curve: PQ codes to light, diffuse white (203 cd/m²)
  // at 1.0 and brighter light held there.
  space::Trc::Table table;
  constexpr int kSamples = 4096;
  table.samples.resize(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    const float light = std::min(pq_nits(static_cast<float>(i) / (kSamples - 1)) / 203.0f, 1.0f);
    table.samples[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(std::lround(light * 65535.0f));
  }
  return icc::write_matrix_trc(color::RgbSpace::REC2020, space::Trc{std::move(table)});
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
  // For readers that do not know cICP (which takes precedence where it is
  // known), a profile of the PQ curve that shows the picture up to diffuse
  // white, rather than its PQ codes as if they were sRGB.
  const std::vector<std::uint8_t> profile = pq_fallback_profile();
  if (!profile.empty()) {
    job.icc = profile.data();
    job.icc_length = profile.size();
  }
  return write(job, meta);
}

}  // namespace codecs::encode
