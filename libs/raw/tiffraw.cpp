#include "raw/tiffraw.hpp"

#include <jpeglib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "base/parallel.hpp"
#include "raw/internal/bound.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/jxl.hpp"
#include "raw/ljpeg.hpp"
#include "raw/unpack.hpp"

namespace raw::tiffraw {

namespace {

using tiff::image::Chunk;
using tiff::image::ImageInfo;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

struct Predictor {
  bool floating = false;
  std::size_t factor = 0;  // 0: none
};

std::expected<Predictor, RawError> predictor_of(std::uint16_t p) {
  switch (p) {
    case 1: return Predictor{false, 0};
    case 2: return Predictor{false, 1};
    case 34892: return Predictor{false, 2};
    case 34893: return Predictor{false, 4};
    case 3: return Predictor{true, 1};
    case 34894: return Predictor{true, 2};
    case 34895: return Predictor{true, 4};
    default: return std::unexpected(RawError::unsupported("predictor " + std::to_string(p)));
  }
}

float half_to_float(std::uint16_t h) {
  std::uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, frac = h & 0x3FF;
  float v;
  if (exp == 0) {
    v = std::ldexp(static_cast<float>(frac), -24);
  } else if (exp == 31) {
    v = frac ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  } else {
    v = std::bit_cast<float>(((exp + 112) << 23) | (frac << 13));
  }
  return sign ? -v : v;
}

float fp24_to_float(std::uint8_t se, std::uint16_t frac) {
  std::uint32_t sign = se >> 7, exp = se & 0x7F;
  std::uint32_t bits;
  if (exp == 127) {
    bits = (sign << 31) | (0xFFu << 23) | (std::uint32_t{frac} << 7);
  } else if (exp == 0) {
    float v = std::ldexp(static_cast<float>(frac), -78);
    return sign ? -v : v;
  } else {
    bits = (sign << 31) | ((exp + 64) << 23) | (std::uint32_t{frac} << 7);
  }
  return std::bit_cast<float>(bits);
}

// ------------------------------------------------------------ lossy JPEG

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

struct Decoded8 {
  std::vector<std::uint8_t> pixels;
  std::size_t width = 0, height = 0;
};

// run_jpeg does the libjpeg work; libjpeg errors jump back to its start, so
// it keeps no state of its own across the jump: everything lives in the
// caller's objects. Returns 0 on success, 1 on a libjpeg error, 2 without a
// frame header, 3 for a frame larger than allowed, 4 for short output.
int run_jpeg(jpeg_decompress_struct& cinfo, JpegError& err, Bytes bytes, int components, std::uint64_t max_pixels,
             Decoded8& out) {
  if (setjmp(err.jump)) return 1;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&cinfo, FALSE) != JPEG_HEADER_OK || cinfo.image_width == 0 || cinfo.image_height == 0)
    return 2;
  if (std::uint64_t{cinfo.image_width} * cinfo.image_height > max_pixels) return 3;
  cinfo.out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != components) return 4;
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  const std::size_t stride = out.width * static_cast<std::size_t>(components);
  out.pixels.resize(stride * out.height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * stride;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return 4;
  }
  jpeg_finish_decompress(&cinfo);
  return 0;
}

// decode_jpeg8 decodes a baseline JPEG to grey (components 1) or RGB; the
// frame may not hold more than `max_pixels` pixels.
std::expected<Decoded8, RawError> decode_jpeg8(Bytes bytes, int components, std::uint64_t max_pixels) {
  Decoded8 out;
  JpegError err;
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_quiet;
  err.message[0] = 0;
  int status = run_jpeg(cinfo, err, bytes, components, max_pixels, out);
  jpeg_destroy_decompress(&cinfo);
  switch (status) {
    case 0: return out;
    case 1: return std::unexpected(RawError::corrupt(std::string("lossy JPEG tile: ") + err.message));
    case 2: return std::unexpected(RawError::corrupt("lossy JPEG tile without a header"));
    case 3: return std::unexpected(RawError::corrupt("lossy JPEG tile: frame larger than its tile"));
    default: return std::unexpected(RawError::corrupt("lossy JPEG tile: short output"));
  }
}

// ------------------------------------------------------------ one chunk

std::expected<ChunkPx, RawError> unpack_region(Bytes data, bool big_endian, Packing packing, std::size_t width,
                                               std::size_t height, std::size_t samples, std::uint32_t bits,
                                               bool is_float, std::uint16_t predictor, std::size_t cols,
                                               std::size_t rows);

struct Context {
  Bytes file;
  const ImageInfo& info;
  bool big_endian;
  Packing packing;
  bool is_float;
  std::uint32_t bits;
  std::size_t spc;  // samples per chunk pixel
};

// Region: the decoded part of a chunk, its top-left `width` x rows pixels
// (rows = samples / (width x samples per chunk pixel)); only the part that
// lies inside the image is kept.
struct Region {
  ChunkPx px;
  std::size_t width = 0;
};

// crop keeps the top-left `cols` x `rows` pixels of a chunk buffer whose
// rows are `stride` pixels wide.
template <class T>
std::vector<T> crop(std::vector<T> all, std::size_t stride, std::size_t cols, std::size_t rows, std::size_t spc) {
  if (cols == stride) {
    all.resize(std::min(all.size(), cols * rows * spc));
    return all;
  }
  std::vector<T> out(cols * rows * spc);
  for (std::size_t r = 0; r < rows && (r + 1) * stride * spc <= all.size(); ++r)
    std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(r * stride * spc), cols * spc,
                out.begin() + static_cast<std::ptrdiff_t>(r * cols * spc));
  return out;
}

std::expected<Region, RawError> decode_chunk(const Context& ctx, const Chunk& chunk) {
  auto bytes = tiff::image::chunk_bytes(ctx.file, chunk);
  if (!bytes) return std::unexpected(RawError::corrupt("chunk offset past end of file"));
  std::uint64_t n = sat_mul(sat_mul(chunk.width, chunk.height), ctx.spc);
  if (n > kImageLimit) return std::unexpected(RawError::limit("chunk too large"));
  const std::size_t cw = chunk.width, ch = chunk.height;
  const std::size_t rows_inside = chunk.top < ctx.info.height ? std::min<std::size_t>(ch, ctx.info.height - chunk.top) : 0;
  const std::size_t cols_inside = chunk.left < ctx.info.width ? std::min<std::size_t>(cw, ctx.info.width - chunk.left) : 0;
  // A chunk outside the image is never placed: nothing to decode.
  if (rows_inside == 0 || cols_inside == 0) return Region{ChunkPx{}, 0};
  // Buffers are sized by the part inside the image, and that part must be
  // one the chunk's bytes can hold (as for the whole image, at most 2048
  // samples per stored byte), so a tiny file never makes a huge buffer.
  // JPEG XL tiles are the exception: a flat tile compresses further, and
  // their decoder works under a memory budget of its own.
  const std::uint64_t inside = sat_mul(sat_mul(cols_inside, rows_inside), ctx.spc);
  if (ctx.info.compression != 52546 && sat_mul(bytes->size(), 2048) < inside)
    return std::unexpected(RawError::corrupt(std::to_string(bytes->size()) + " bytes of image data cannot hold " +
                                             std::to_string(inside) + " samples"));
  const std::uint64_t budget = std::max<std::uint64_t>(sat_mul(bytes->size(), 2048), 65536);

  switch (ctx.info.compression) {
    case 1: {
      auto px = unpack_region(*bytes, ctx.big_endian, ctx.packing, cw, ch, ctx.spc, ctx.bits, ctx.is_float, 1,
                              cols_inside, rows_inside);
      if (!px) return std::unexpected(px.error());
      return Region{std::move(*px), cols_inside};
    }
    case 7: {
      // The frame covers the tile's full width; rows below the image need
      // not be there.
      const std::uint64_t wanted = sat_mul(sat_mul(cw, rows_inside), ctx.spc);
      auto frame = ljpeg::decode(*bytes, static_cast<std::size_t>(std::min(std::max<std::uint64_t>(2 * n, 65536), budget)));
      if (!frame) return std::unexpected(frame.error());
      std::vector<std::uint16_t> s = std::move(frame->samples);
      const std::size_t l = s.size(), row = ctx.spc * cw;
      bool ok = l >= n || (l > 0 && row > 0 && l % row == 0 && l / row >= rows_inside);
      if (!ok || l < wanted)
        return std::unexpected(RawError::corrupt("lossless JPEG tile has " + std::to_string(l) +
                                                 " samples, expected " + std::to_string(n)));
      return Region{crop(std::move(s), cw, cols_inside, rows_inside, ctx.spc), cols_inside};
    }
    case 8:
    case 32946: {
      std::uint64_t row_bytes = ctx.is_float ? sat_mul(sat_mul(ctx.spc, cw), (ctx.bits + 7) / 8)
                                             : (sat_mul(sat_mul(ctx.spc, cw), ctx.bits) + 7) / 8;
      // The output may not pass what the chunk's rows need, nor what its
      // bytes can give (deflate packs at most 1032 bytes into one).
      std::uint64_t limit = std::min(sat_mul(ch, row_bytes), sat_mul(budget, 4));
      // The floating-point predictor undoes whole rows: one row must fit.
      if (ctx.is_float && predictor_of(ctx.info.predictor) && predictor_of(ctx.info.predictor)->floating &&
          sat_mul(cw, ctx.spc) > budget)
        return std::unexpected(RawError::corrupt(std::to_string(bytes->size()) + " bytes of image data cannot hold " +
                                                 std::to_string(sat_mul(cw, ctx.spc)) + " samples"));
      auto inflated = unpack::inflate(*bytes, static_cast<std::size_t>(limit));
      if (!inflated) return std::unexpected(inflated.error());
      auto px = unpack_region(*inflated, ctx.big_endian, ctx.packing, cw, ch, ctx.spc, ctx.bits, ctx.is_float,
                              ctx.info.predictor, cols_inside, rows_inside);
      if (!px) return std::unexpected(px.error());
      return Region{std::move(*px), cols_inside};
    }
    case 34892: {
      const int p = ctx.spc == 1 ? 1 : 3;
      auto img = decode_jpeg8(*bytes, p, std::min(std::max<std::uint64_t>(4 * std::uint64_t{cw} * ch, 65536), budget));
      if (!img) return std::unexpected(img.error());
      if (img->width == 0 || img->height == 0 || img->pixels.size() < p * img->width * img->height)
        return std::unexpected(RawError::corrupt("lossy JPEG tile: short output"));
      std::vector<std::uint16_t> s(cols_inside * rows_inside * ctx.spc, 0);
      const std::size_t rows = std::min(img->height, rows_inside), cols = std::min(img->width, cols_inside);
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
          for (std::size_t k = 0; k < ctx.spc; ++k)
            s[(r * cols_inside + c) * ctx.spc + k] =
                img->pixels[(r * img->width + c) * p + std::min<std::size_t>(k, static_cast<std::size_t>(p - 1))];
      return Region{std::move(s), cols_inside};
    }
    case 52546: {
      jxl::TileGeometry g{cw, ch, cols_inside, rows_inside, ctx.spc, ctx.bits};
      auto px = jxl::decode_tile(*bytes, g, ctx.is_float);
      if (!px) return std::unexpected(px.error());
      return Region{std::visit([&](auto& v) { return ChunkPx{crop(std::move(v), cw, cols_inside, rows_inside, ctx.spc)}; },
                               *px),
                    cols_inside};
    }
    default:
      return std::unexpected(RawError::unsupported("TIFF compression " + std::to_string(ctx.info.compression)));
  }
}

// unpack_in_place unpacks rows first_row .. end_row - 1 of an uncompressed
// chunk of interleaved integer samples straight into the image `dst` (as
// unpack_chunk, then placing, would): the rows and columns inside the
// image, samples missing at the end of the chunk's bytes as 0. Before each
// row it asks `stop` whether the decode must end (it then returns with the
// rest of its rows left).
template <class StopNow>
std::expected<void, RawError> unpack_in_place(const Context& ctx, const Chunk& chunk, Samples<std::uint16_t>& dst,
                                              std::size_t first_row, std::size_t end_row, StopNow&& stop) {
  auto bytes = tiff::image::chunk_bytes(ctx.file, chunk);
  if (!bytes) return std::unexpected(RawError::corrupt("chunk offset past end of file"));
  if (sat_mul(sat_mul(chunk.width, chunk.height), ctx.spc) > kImageLimit)
    return std::unexpected(RawError::limit("chunk too large"));
  const std::size_t w = ctx.info.width, h = ctx.info.height, spp = ctx.spc;
  if (chunk.left >= w || chunk.top >= h) return {};
  const std::size_t cols = std::min<std::size_t>(chunk.width, w - chunk.left);
  const std::size_t rows = std::min<std::size_t>(chunk.height, h - chunk.top);
  const std::size_t rs = std::size_t{chunk.width} * spp;  // samples of a chunk row
  const std::size_t keep = cols * spp;
  const std::uint32_t bits = ctx.bits;
  const Bytes data = *bytes;
  std::size_t row_bytes;
  if (bits == 8) row_bytes = rs;
  else if (bits == 16 || ctx.packing == Packing::Word16) row_bytes = 2 * rs;
  else if (ctx.packing == Packing::Word32Msb) row_bytes = 4 * ((bits * rs + 31) / 32);
  else row_bytes = (bits * rs + 7) / 8;
  for (std::size_t r = first_row; r < std::min(rows, end_row); ++r) {
    if (stop()) return {};
    std::uint16_t* to = dst.data() + ((chunk.top + r) * w + chunk.left) * spp;
    const std::size_t start = r * row_bytes;
    const Bytes row = start < data.size() ? data.subspan(start, std::min(row_bytes, data.size() - start)) : Bytes{};
    if (bits == 8) {
      const std::size_t have = std::min(keep, row.size());
      for (std::size_t k = 0; k < have; ++k) to[k] = row[k];
      std::fill(to + have, to + keep, std::uint16_t{0});
    } else if (bits == 16 || ctx.packing == Packing::Word16) {
      const std::size_t have = std::min(keep, row.size() / 2);
      if (!ctx.big_endian && std::endian::native == std::endian::little) {
        if (have > 0) std::memcpy(to, row.data(), have * 2);
      } else {
        const std::uint8_t* p = row.data();
        for (std::size_t k = 0; k < have; ++k)
          to[k] = ctx.big_endian ? static_cast<std::uint16_t>((p[2 * k] << 8) | p[2 * k + 1])
                                 : static_cast<std::uint16_t>(p[2 * k] | (p[2 * k + 1] << 8));
      }
      std::fill(to + have, to + keep, std::uint16_t{0});
    } else {
      // Only the samples inside the image are unpacked: a chunk's row may
      // claim far more than its bytes or the image hold.
      const std::span<std::uint16_t> out(to, keep);
      if (ctx.packing == Packing::LsbFirst) {
        unpack::unpack_lsb(row, bits, out);
      } else if (ctx.packing == Packing::Word32Msb) {
        auto words = unpack::unpack_words32_msb(row.first(std::min(row.size(), 4 * ((bits * keep + 31) / 32))),
                                                ctx.big_endian);
        unpack::unpack_msb(words, bits, out);
      } else {
        unpack::unpack_msb(row, bits, out);
      }
    }
  }
  return {};
}

// ljpeg_in_place decodes a lossless JPEG chunk that lies wholly inside the
// image straight into its place (as decode_chunk, then placing, would);
// false, with nothing written, when the frame's shape is not the chunk's
// own rows and the general road must take it.
std::expected<bool, RawError> ljpeg_in_place(const Context& ctx, const Chunk& chunk, Samples<std::uint16_t>& dst) {
  auto bytes = tiff::image::chunk_bytes(ctx.file, chunk);
  if (!bytes) return std::unexpected(RawError::corrupt("chunk offset past end of file"));
  const std::uint64_t n = sat_mul(sat_mul(chunk.width, chunk.height), ctx.spc);
  if (n > kImageLimit) return std::unexpected(RawError::limit("chunk too large"));
  if (sat_mul(bytes->size(), 2048) < n)
    return std::unexpected(RawError::corrupt(std::to_string(bytes->size()) + " bytes of image data cannot hold " +
                                             std::to_string(n) + " samples"));
  const std::size_t row = std::size_t{ctx.info.width} * ctx.spc;
  return ljpeg::decode_into(*bytes, std::size_t{chunk.width} * ctx.spc, chunk.height,
                            dst.data() + std::size_t{chunk.top} * row + std::size_t{chunk.left} * ctx.spc, row);
}

// kind_mismatch refuses codings that only give 8- or 16-bit integers in a
// floating-point image.
std::expected<void, RawError> kind_mismatch(const ImageInfo& info) {
  if (info.sample_format != 3) return {};
  if (info.compression == 7)
    return std::unexpected(RawError::unsupported("lossless JPEG tiles in a floating-point image"));
  if (info.compression == 34892)
    return std::unexpected(RawError::unsupported("lossy JPEG tiles in a floating-point image"));
  return {};
}

std::size_t samples_per_chunk_pixel(const ImageInfo& info) {
  return info.planar_configuration == 2 ? 1 : info.samples_per_pixel;
}

}  // namespace

std::expected<std::uint64_t, RawError> check_image(Bytes file, const ImageInfo& info) {
  std::uint64_t samples = sat_mul(sat_mul(info.width, info.height), info.samples_per_pixel);
  if (samples == 0 || samples > kImageLimit) return std::unexpected(RawError::limit("image too large"));
  const std::uint32_t bits = info.bits_per_sample.empty() ? 1 : info.bits_per_sample[0];
  if (info.sample_format == 3) {
    if (bits != 16 && bits != 24 && bits != 32)
      return std::unexpected(RawError::unsupported(std::to_string(bits) + "-bit floating point samples"));
  } else if (bits < 1 || bits > 16) {
    return std::unexpected(RawError::unsupported(std::to_string(bits) + "-bit integer samples"));
  }
  auto chunks = info.chunks(file.size());
  if (chunks.empty()) return std::unexpected(RawError::corrupt("no image data chunks"));
  std::uint64_t across, down;
  if (const auto* t = std::get_if<tiff::image::Tiles>(&info.layout)) {
    across = (std::uint64_t{info.width} + t->tile_width - 1) / t->tile_width;
    down = (std::uint64_t{info.height} + t->tile_length - 1) / t->tile_length;
  } else {
    across = 1;
    std::uint64_t rows = std::get<tiff::image::Strips>(info.layout).rows_per_strip;
    down = (std::uint64_t{info.height} + rows - 1) / rows;
  }
  std::uint64_t expected = sat_mul(across, down);
  if (info.planar_configuration == 2) expected = sat_mul(expected, info.samples_per_pixel);
  if (chunks.size() < expected)
    return std::unexpected(RawError::corrupt(std::to_string(chunks.size()) + " image data chunks, expected " +
                                             std::to_string(expected)));
  std::uint64_t total = 0;
  for (const Chunk& c : chunks)
    if (auto b = tiff::image::chunk_bytes(file, c)) total += b->size();  // at most file.size() each
  if (!(total >= (std::uint64_t{1} << 53) || sat_mul(total, 2048) >= samples))
    return std::unexpected(RawError::corrupt(std::to_string(total) + " bytes of image data cannot hold " +
                                             std::to_string(samples) + " samples"));
  return samples;
}

std::expected<ChunkPx, RawError> unpack_chunk(Bytes data, bool big_endian, Packing packing, std::size_t width,
                                              std::size_t height, std::size_t samples, std::uint32_t bits,
                                              bool is_float, std::uint16_t predictor) {
  return unpack_region(data, big_endian, packing, width, height, samples, bits, is_float, predictor, width, height);
}

namespace {

// unpack_region unpacks the top-left `cols` x `rows` part of a chunk of
// `width` x `height` pixels; rows keep the full width's byte stride.
std::expected<ChunkPx, RawError> unpack_region(Bytes data, bool big_endian, Packing packing, std::size_t width,
                                               std::size_t height, std::size_t samples, std::uint32_t bits,
                                               bool is_float, std::uint16_t predictor, std::size_t cols,
                                               std::size_t rows) {
  auto pred = predictor_of(predictor);
  if (!pred) return std::unexpected(pred.error());
  if (pred->floating && !is_float)
    return std::unexpected(RawError::unsupported("floating-point predictor on integer data"));
  if (!pred->floating && pred->factor != 0 && is_float)
    return std::unexpected(RawError::unsupported("integer predictor on float data"));
  if (is_float ? (bits != 16 && bits != 24 && bits != 32) : (bits < 1 || bits > 16))
    return std::unexpected(RawError::unsupported(std::to_string(bits) +
                                                 (is_float ? "-bit floating point samples" : "-bit integer samples")));
  const std::size_t rs = width * samples;
  cols = std::min(cols, width);
  rows = std::min(rows, height);
  const std::size_t out_rs = cols * samples;

  if (!is_float) {
    std::vector<std::uint16_t> out(out_rs * rows, 0);
    std::size_t row_bytes;
    if (bits == 8) row_bytes = rs;
    else if (bits == 16 || packing == Packing::Word16) row_bytes = 2 * rs;
    else if (packing == Packing::Word32Msb) row_bytes = 4 * ((bits * rs + 31) / 32);
    else row_bytes = (bits * rs + 7) / 8;
    for (std::size_t i = 0; i < rows; ++i) {
      std::uint16_t* dst = out.data() + i * out_rs;
      std::size_t start = i * row_bytes;
      if (i != 0 && start / i != row_bytes) break;  // past any buffer
      Bytes row = start < data.size() ? data.subspan(start, std::min(row_bytes, data.size() - start)) : Bytes{};
      if (bits == 8) {
        for (std::size_t k = 0; k < row.size() && k < out_rs; ++k) dst[k] = row[k];
      } else if (bits == 16 || packing == Packing::Word16) {
        for (std::size_t k = 0; 2 * k + 1 < row.size() && k < out_rs; ++k)
          dst[k] = big_endian ? static_cast<std::uint16_t>((row[2 * k] << 8) | row[2 * k + 1])
                              : static_cast<std::uint16_t>(row[2 * k] | (row[2 * k + 1] << 8));
      } else if (packing == Packing::LsbFirst) {
        unpack::unpack_lsb(row, bits, {dst, out_rs});
      } else if (packing == Packing::Word32Msb) {
        // Only the words that hold the wanted samples are reordered.
        auto words = unpack::unpack_words32_msb(row.first(std::min(row.size(), 4 * ((bits * out_rs + 31) / 32))), big_endian);
        unpack::unpack_msb(words, bits, {dst, out_rs});
      } else {
        unpack::unpack_msb(row, bits, {dst, out_rs});
      }
      if (pred->factor != 0) {
        const std::size_t k = pred->factor * samples;
        if (bits == 8) {
          for (std::size_t j = k; j < out_rs; ++j) dst[j] = static_cast<std::uint16_t>((dst[j] + dst[j - k]) & 0xFF);
        } else {
          for (std::size_t j = k; j < out_rs; ++j) dst[j] = static_cast<std::uint16_t>(dst[j] + dst[j - k]);
        }
      }
    }
    return out;
  }

  const std::size_t bps = (bits + 7) / 8;
  std::vector<float> out(out_rs * rows, 0.0f);
  // The floating-point predictor needs whole rows (byte planes span the
  // row); otherwise only the wanted samples are read.
  const std::size_t scratch = pred->floating ? rs : out_rs;
  std::vector<std::uint8_t> row(scratch * bps);
  for (std::size_t i = 0; i < rows; ++i) {
    std::fill(row.begin(), row.end(), 0);
    std::size_t start = i * rs * bps;
    if (start >= data.size()) break;  // the rest stays 0
    if (start < data.size())
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(start), std::min(row.size(), data.size() - start),
                  row.begin());
    bool be = big_endian;
    if (pred->floating) {
      unpack::undo_float_predictor(row, rs, bps, pred->factor * samples);
      be = true;
    }
    float* dst = out.data() + i * out_rs;
    for (std::size_t k = 0; k < out_rs; ++k) {
      const std::uint8_t* p = row.data() + k * bps;
      if (bps == 2) {
        std::uint16_t h = be ? static_cast<std::uint16_t>((p[0] << 8) | p[1]) : static_cast<std::uint16_t>(p[0] | (p[1] << 8));
        dst[k] = half_to_float(h);
      } else if (bps == 3) {
        dst[k] = be ? fp24_to_float(p[0], static_cast<std::uint16_t>((p[1] << 8) | p[2]))
                    : fp24_to_float(p[2], static_cast<std::uint16_t>((p[1] << 8) | p[0]));
      } else {
        std::uint32_t v = be ? (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]
                             : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
        dst[k] = std::bit_cast<float>(v);
      }
    }
  }
  return out;
}

std::expected<RawData, RawError> read_image_unguarded(Bytes file, const ImageInfo& info, bool big_endian,
                                                      Packing packing, const Placed* report) {
  auto samples = check_image(file, info);
  if (!samples) return std::unexpected(samples.error());
  if (auto ok = kind_mismatch(info); !ok) return std::unexpected(ok.error());
  if (auto ok = internal::hold_decode(info.width, info.height, read_peak(file, info)); !ok)
    return std::unexpected(ok.error());
  const std::size_t spp = info.samples_per_pixel;
  const Context ctx{file, info, big_endian, packing, info.sample_format == 3, info.bits_per_sample[0],
                    samples_per_chunk_pixel(info)};
  const bool planar = info.planar_configuration == 2 && spp >= 2;
  const auto chunks = info.chunks(file.size());

  // The chunks tile the whole image (check_image), and each task writes
  // every sample of its chunk's part (missing ones as 0): the buffer is not
  // cleared beforehand.
  RawData out;
  if (ctx.is_float) {
    out = Samples<float>(static_cast<std::size_t>(*samples));
  } else {
    out = Samples<std::uint16_t>(static_cast<std::size_t>(*samples));
  }
  const std::size_t w = info.width, h = info.height;
  // tell: rows [top + r0, top + r1) of a chunk are in place.
  auto tell = [&](const Chunk& c, std::size_t r0, std::size_t r1) {
    if (!report || c.left >= w || c.top >= h) return;
    const std::size_t rows = std::min<std::size_t>(c.height, h - c.top);
    r1 = std::min(r1, rows);
    if (r0 >= r1) return;
    (*report)(out, c.top + r0, c.top + r1, c.left, c.left + std::min<std::size_t>(c.width, w - c.left));
  };

  // place copies a chunk's samples into the image. Chunks sit at distinct
  // places of the chunk grid, so their targets never overlap and each task
  // places its own chunk right after decoding it.
  auto place = [&](const Chunk& c, const Region& region) {
    if (c.left >= w || c.top >= h) return;
    if (planar && c.plane >= spp) return;
    const ChunkPx& px = region.px;
    const std::size_t cw = region.width;
    if (cw == 0) return;
    const std::size_t cols = std::min<std::size_t>(cw, w - c.left);
    const std::size_t rows = std::min<std::size_t>(c.height, h - c.top);
    std::visit(
        [&](auto& dst) {
          using T = typename std::decay_t<decltype(dst)>::value_type;
          static const std::vector<T> none;
          const auto* src = std::get_if<std::vector<T>>(&px);
          if (!src) src = &none;  // the other sample kind gives zeros
          if (!planar && ctx.spc == spp && src->size() >= cw * rows * spp) {
            for (std::size_t r = 0; r < rows; ++r) {
              const T* from = src->data() + r * cw * spp;
              std::copy(from, from + cols * spp, dst.begin() + static_cast<std::ptrdiff_t>(((c.top + r) * w + c.left) * spp));
            }
            return;
          }
          for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t col = 0; col < cols; ++col) {
              const std::size_t pixel = (c.top + r) * w + c.left + col;
              // Samples the chunk does not hold are 0.
              if (planar) {
                std::size_t from = r * cw + col, to = c.plane + spp * pixel;
                if (to < dst.size()) dst[to] = from < src->size() ? (*src)[from] : T{};
              } else {
                for (std::size_t k = 0; k < ctx.spc && k < spp; ++k) {
                  std::size_t from = (r * cw + col) * ctx.spc + k, to = spp * pixel + k;
                  if (to < dst.size()) dst[to] = from < src->size() ? (*src)[from] : T{};
                }
              }
            }
          }
        },
        out);
  };

  // Uncompressed integer chunks of interleaved samples are unpacked
  // straight into their place in the image.
  auto* direct = std::get_if<Samples<std::uint16_t>>(&out);
  if (info.compression != 1 || planar || ctx.spc != spp) direct = nullptr;

  // So are lossless JPEG chunks wholly inside the image whose frame rows
  // are the chunk's rows.
  auto* direct_ljpeg = std::get_if<Samples<std::uint16_t>>(&out);
  if (info.compression != 7 || planar || ctx.spc != spp) direct_ljpeg = nullptr;

  // Every chunk is decoded even when one fails; the first failure in chunk
  // order is the one reported. The chunks are decoded on the pool under
  // the bound of the work that asked for the picture (its cancel, and the
  // processor time its samples allow each piece): once it stops them, the
  // rows and chunks not yet begun are not decoded, and the decode ends with
  // the first stop.
  std::vector<std::optional<RawError>> errors(chunks.size());
  internal::PieceStops stops(sat_mul(w, h));
  if (direct) {
    // In bands of rows (each chunk at least one), so that an image in one
    // strip still spreads over the pool.
    constexpr std::size_t kBand = 64;
    std::vector<std::pair<std::size_t, std::size_t>> bands;  // chunk, first row
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const Chunk& c = chunks[i];
      const std::size_t rows = c.top < h ? std::min<std::size_t>(c.height, h - c.top) : 0;
      for (std::size_t r = 0; r == 0 || r < rows; r += kBand) bands.emplace_back(i, r);
    }
    std::vector<std::optional<RawError>> band_errors(bands.size());
    base::parallel_for_each(bands.size(), [&](std::size_t b) {
      const auto [i, r] = bands[b];
      auto bound = stops.bound();
      if (stops.stopped(bound)) return;
      if (auto ok = unpack_in_place(ctx, chunks[i], *direct, r, r + kBand, [&] { return stops.stopped(bound); }); !ok) {
        band_errors[b] = ok.error();
      } else {
        tell(chunks[i], r, r + kBand);
      }
    });
    for (std::size_t b = 0; b < bands.size(); ++b)
      if (band_errors[b] && !errors[bands[b].first]) errors[bands[b].first] = std::move(band_errors[b]);
  }
  base::parallel_for_each(direct ? 0 : chunks.size(), [&](std::size_t i) {
    auto bound = stops.bound();
    if (stops.stopped(bound)) return;
    if (const Chunk& c = chunks[i]; direct_ljpeg && std::uint64_t{c.left} + c.width <= w &&
                                    std::uint64_t{c.top} + c.height <= h) {
      auto placed = ljpeg_in_place(ctx, c, *direct_ljpeg);
      if (!placed) {
        errors[i] = placed.error();
        return;
      }
      if (*placed) {
        tell(c, 0, c.height);
        return;
      }
    }
    auto px = decode_chunk(ctx, chunks[i]);
    if (!px) {
      errors[i] = px.error();
      return;
    }
    place(chunks[i], *px);
    if (!planar || chunks[i].plane < spp) tell(chunks[i], 0, chunks[i].height);
  });
  if (auto stop = stops.error()) return std::unexpected(std::move(*stop));
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  return out;
}

}  // namespace

std::expected<RawData, RawError> read_image(Bytes file, const ImageInfo& info, bool big_endian, Packing packing,
                                            const Placed* placed) {
  try {
    return read_image_unguarded(file, info, big_endian, packing, placed);
  } catch (const std::bad_alloc&) {
    return std::unexpected(RawError::limit("image too large"));
  }
}

std::uint64_t read_peak(Bytes file, const ImageInfo& info) {
  const bool is_float = info.sample_format == 3;
  const std::uint64_t bytes = is_float ? 4 : 2;
  const std::uint64_t samples = sat_mul(sat_mul(info.width, info.height), info.samples_per_pixel);
  const std::uint64_t spc = samples_per_chunk_pixel(info);
  const bool planar = info.planar_configuration == 2 && info.samples_per_pixel >= 2;
  const std::uint64_t bits = info.bits_per_sample.empty() ? 16 : info.bits_per_sample[0];
  const auto chunks = info.chunks(file.size());
  // Each thread's chunk (as decode_chunk sizes its buffers): what its codec
  // holds and gives, and the part inside the image copied out of it.
  std::uint64_t each = 0;
  for (const Chunk& c : chunks) {
    if (c.left >= info.width || c.top >= info.height) continue;
    const std::uint64_t inside = sat_mul(sat_mul(std::min<std::uint64_t>(c.width, info.width - c.left),
                                                 std::min<std::uint64_t>(c.height, info.height - c.top)),
                                         spc);
    const std::uint64_t stored = tiff::image::chunk_bytes(file, c).value_or(Bytes{}).size();
    const std::uint64_t whole = sat_mul(sat_mul(c.width, c.height), spc);
    // What the codecs other than JPEG XL may make of the chunk's bytes.
    const std::uint64_t coded = std::min(whole, std::max<std::uint64_t>(sat_mul(stored, 2048), 65536));
    std::uint64_t chunk = 0;
    switch (info.compression) {
      case 1:  // unpacked in place, but for floats and separate planes
        if (is_float || planar || spc != info.samples_per_pixel) chunk = sat_mul(inside, bytes + 4);
        break;
      case 7:  // decoded in place when wholly inside the image, else the frame and its crop
        if (planar || spc != info.samples_per_pixel || c.left + std::uint64_t{c.width} > info.width ||
            c.top + std::uint64_t{c.height} > info.height)
          chunk = sat_add(sat_mul(coded, 2), sat_mul(inside, 2));
        break;
      case 8:
      case 32946:  // the inflated rows, the samples (floats a row of bytes beside)
        chunk = sat_add(sat_mul(std::min(whole, sat_mul(coded, 4)), (bits + 7) / 8),
                        sat_mul(inside, is_float ? 4 + bytes : bytes));
        break;
      case 34892: chunk = sat_add(sat_mul(coded, 3), sat_mul(inside, 2)); break;  // the RGB bytes, the samples
      case 52546:  // libjxl's budget, its floats, the samples and their crop
        chunk = sat_add(sat_mul(whole, 16 + 4 + bytes), sat_mul(inside, bytes));
        break;
      default: break;
    }
    each = std::max(each, chunk);
  }
  if (each != 0) each = sat_add(each, std::uint64_t{64} << 10);  // the codec's own state
  return sat_add(sat_mul(samples, bytes), internal::on_threads(each, chunks.size()));
}

Stored stored_bytes(Bytes file, const ImageInfo& info) {
  Stored out;
  const std::uint64_t spc = samples_per_chunk_pixel(info);
  const std::uint64_t bits = info.bits_per_sample.empty() ? 1 : info.bits_per_sample[0];
  for (const Chunk& c : info.chunks(file.size())) {
    std::uint64_t need = c.byte_count;
    if (info.compression == 1) {
      const std::uint64_t rs = sat_mul(c.width, spc);
      const std::uint64_t row_bytes = bits == 8 ? rs : bits == 16 ? sat_mul(rs, 2) : (sat_mul(rs, bits) + 7) / 8;
      need = sat_mul(row_bytes, c.height);
    }
    const std::uint64_t there = c.offset < file.size() ? file.size() - c.offset : 0;
    out.needed = sat_add(out.needed, need);
    out.held = sat_add(out.held, std::min({need, c.byte_count == 0 ? there : c.byte_count, there}));
  }
  return out;
}

std::optional<StoredData> cut_short(Bytes file, const ImageInfo& info, Packing packing) {
  if (info.compression != 1) return std::nullopt;
  ImageInfo laid = info;
  if (packing == Packing::Word16 && !laid.bits_per_sample.empty()) laid.bits_per_sample[0] = 16;
  const Stored s = stored_bytes(file, laid);
  if (s.held >= s.needed) return std::nullopt;
  return StoredData{s.held, s.needed};
}

std::expected<RawData, RawError> read_image_in(bool info_only, Bytes file, const ImageInfo& info, bool big_endian,
                                               Packing packing, const Placed* placed) {
  if (!info_only) return read_image(file, info, big_endian, packing, placed);
  auto samples = check_image(file, info);
  if (!samples) return std::unexpected(samples.error());
  if (auto ok = kind_mismatch(info); !ok) return std::unexpected(ok.error());
  auto chunks = info.chunks(file.size());
  if (auto first = tiff::image::chunk_bytes(file, chunks[0])) {
    if (info.compression == 7) {
      auto fi = ljpeg::frame_info(*first);
      if (!fi) return std::unexpected(fi.error());
    } else if (info.compression == 52546) {
      const Chunk& c = chunks[0];
      jxl::TileGeometry g{c.width, c.height,
                          c.left < info.width ? std::min<std::size_t>(c.width, info.width - c.left) : 0,
                          c.top < info.height ? std::min<std::size_t>(c.height, info.height - c.top) : 0,
                          samples_per_chunk_pixel(info), info.bits_per_sample[0]};
      auto t = jxl::open(*first, g, info.sample_format == 3);
      if (!t) return std::unexpected(t.error());
    }
  }
  if (info.sample_format == 3) return RawData{Samples<float>{}};
  return RawData{Samples<std::uint16_t>{}};
}

}  // namespace raw::tiffraw
