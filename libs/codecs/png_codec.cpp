#include "codecs/png_codec.hpp"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>

#include "codecs/convert.hpp"
#include "codecs/exif.hpp"
#include "base/decode_bound.hpp"
#include "codecs/internal/inflate.hpp"
#include "codecs/internal/text.hpp"
#include "codecs/limits.hpp"

namespace codecs::png_codec {
namespace {

constexpr sniff::Format kPng = sniff::Format::Png;
constexpr std::size_t kMetaLimit = 16u << 20;  // inflated metadata

Error malformed(std::string message) { return Error::malformed(kPng, std::move(message)); }

std::uint32_t be32(Bytes d, std::size_t at) {
  return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 | std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}

bool type_is(Bytes d, std::size_t at, const char* t) { return std::memcmp(d.data() + at, t, 4) == 0; }

std::optional<std::vector<std::uint8_t>> strip_exif_prefix(Bytes data) {
  if (data.size() >= 6 && std::memcmp(data.data(), "Exif\0\0", 6) == 0) data = data.subspan(6);
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

// Chunk is one chunk of the file: its type position and data.
struct Chunk {
  std::size_t type_at;
  Bytes data;
};

// chunks lists the whole chunks of a file after the signature, up to IEND
// or the first chunk that does not fit.
std::vector<Chunk> chunks(Bytes d) {
  std::vector<Chunk> out;
  std::size_t at = 8;
  while (d.size() >= 8 && at <= d.size() - 8) {
    const std::uint64_t len = be32(d, at);
    if (len >= (1u << 31) || len > d.size() - at - 8) break;
    out.push_back({at + 4, d.subspan(at + 8, len)});
    if (type_is(d, at + 4, "IEND")) break;
    at += 12 + len;
    if (at > d.size()) break;
  }
  return out;
}

std::string latin1_to_utf8(Bytes b) {
  std::string out;
  for (std::uint8_t c : b) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

constexpr std::string_view kXmpKeyword = "XML:com.adobe.xmp";

// itxt_xmp: where the text of an iTXt chunk with the XMP keyword lies, and
// whether it is compressed.
std::optional<std::pair<Bytes, bool>> itxt_xmp(Bytes c) {
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(c.data(), 0, c.size()));
  if (nul == nullptr || std::string_view(reinterpret_cast<const char*>(c.data()), nul - c.data()) != kXmpKeyword)
    return std::nullopt;
  std::size_t at = static_cast<std::size_t>(nul - c.data()) + 1;
  if (c.size() - at < 2) return std::nullopt;
  const bool compressed = c[at] != 0;
  at += 2;
  for (int field = 0; field < 2; ++field) {  // language tag, translated keyword
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(c.data() + at, 0, c.size() - at));
    if (end == nullptr) return std::nullopt;
    at = static_cast<std::size_t>(end - c.data()) + 1;
  }
  return std::pair{c.subspan(at), compressed};
}

// xmp_from_itxt: the text of an iTXt chunk with the XMP keyword.
std::optional<std::string> xmp_from_itxt(Bytes c) {
  const auto found = itxt_xmp(c);
  if (!found) return std::nullopt;
  if (found->second) {
    auto inflated = internal::inflate_zlib(found->first, kMetaLimit);
    if (!inflated) return std::nullopt;
    return internal::utf8_lossy(*inflated);
  }
  return internal::utf8_lossy(found->first);
}

// icc_data: the compressed profile of an iCCP chunk (after its name, its
// NUL and its compression method).
std::optional<Bytes> icc_data(Bytes b) {
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(b.data(), 0, std::min<std::size_t>(b.size(), 80)));
  if (nul == nullptr || static_cast<std::size_t>(nul - b.data()) + 2 > b.size()) return std::nullopt;
  return b.subspan(static_cast<std::size_t>(nul - b.data()) + 2);
}

std::optional<std::string> xmp_from_text(Bytes c) {
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(c.data(), 0, c.size()));
  if (nul == nullptr || std::string_view(reinterpret_cast<const char*>(c.data()), nul - c.data()) != kXmpKeyword)
    return std::nullopt;
  return latin1_to_utf8(c.subspan(static_cast<std::size_t>(nul - c.data()) + 1));
}

// Metadata gathers what the decoder hands on besides the samples.
struct Metadata {
  std::optional<std::vector<std::uint8_t>> icc, exif, xmp;
  std::optional<space::SourceSpace> declared;
};

Metadata metadata(Bytes d) {
  Metadata m;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> cicp;
  bool srgb = false;
  std::optional<std::uint32_t> gama;
  std::optional<std::array<std::uint32_t, 8>> chrm;
  std::optional<std::string> itxt, text;
  bool icc_seen = false;
  for (const Chunk& c : chunks(d)) {
    const Bytes b = c.data;
    if (type_is(d, c.type_at, "iCCP") && !icc_seen) {
      icc_seen = true;
      if (const auto data = icc_data(b))
        if (auto p = internal::inflate_zlib(*data, kMetaLimit)) m.icc = std::move(*p);
    } else if (type_is(d, c.type_at, "eXIf") && !m.exif) {
      m.exif = strip_exif_prefix(b);
    } else if (type_is(d, c.type_at, "cICP") && !cicp && b.size() >= 2) {
      cicp = std::pair{b[0], b[1]};
    } else if (type_is(d, c.type_at, "sRGB")) {
      srgb = true;
    } else if (type_is(d, c.type_at, "gAMA") && !gama && b.size() >= 4) {
      gama = be32(b, 0);
    } else if (type_is(d, c.type_at, "cHRM") && !chrm && b.size() >= 32) {
      std::array<std::uint32_t, 8> v{};
      for (int i = 0; i < 8; ++i) v[i] = be32(b, 4 * i);
      chrm = v;
    } else if (type_is(d, c.type_at, "iTXt") && !itxt) {
      itxt = xmp_from_itxt(b);
    } else if (type_is(d, c.type_at, "tEXt") && !text) {
      text = xmp_from_text(b);
    }
  }
  if (itxt) {
    m.xmp = std::vector<std::uint8_t>(itxt->begin(), itxt->end());
  } else if (text) {
    m.xmp = std::vector<std::uint8_t>(text->begin(), text->end());
  }

  if (cicp) m.declared = space::SourceSpace::from_cicp(cicp->first, cicp->second);
  if (!m.declared && srgb) m.declared = space::SourceSpace::from_named(space::NamedSpace::Srgb, 1);
  if (!m.declared) {
    std::optional<float> gamma;
    if (gama) {
      const float g = static_cast<float>(*gama) / 100000.0f;
      if (std::isfinite(g) && g > 0.0f) gamma = g;
    }
    if (gamma || chrm) {
      space::SourceSpace s = space::SourceSpace::from_named(space::NamedSpace::Srgb, 1);
      space::Trc curve = space::Trc::srgb();
      if (gamma) curve = std::fabs(*gamma - 1.0f) < 0.001f ? space::Trc::linear() : space::Trc::gamma(1.0f / *gamma);
      s.trc = std::array<space::Trc, 3>{curve, curve, curve};
      if (chrm) {
        double v[8];
        for (int i = 0; i < 8; ++i) v[i] = (*chrm)[i] / 100000.0;
        const color::Xy white{v[0], v[1]}, r{v[2], v[3]}, g{v[4], v[5]}, b{v[6], v[7]};
        bool accept = true;
        for (const color::Xy& p : {white, r, g, b}) accept = accept && p.y > 0.0001 && p.x + p.y <= 1.000001;
        if (accept) {
          auto xz = [](const color::Xy& p) { return std::pair{p.x / p.y, (1 - p.x - p.y) / p.y}; };
          const auto [xr, zr] = xz(r);
          const auto [xg, zg] = xz(g);
          const auto [xb, zb] = xz(b);
          accept = std::fabs((zb - zg) * xr - (zb - zr) * xg + (zg - zr) * xb) >= 1e-9;
        }
        if (accept) {
          const color::RgbSpace rgb{"PNG cHRM", r, g, b, white};
          s.to_xyz_d50 = space::rgb_to_xyz_d50(rgb);
          s.named = space::recognize(s.to_xyz_d50);
        }
      }
      m.declared = std::move(s);
    }
  }
  return m;
}

// metadata_bytes: the most reading the metadata holds at once: the ICC
// profile, the XMP text inflated (each at most kMetaLimit; one that would
// pass it is left out) and copied as text, beside the text the file holds
// and the EXIF, as metadata() takes them.
std::uint64_t metadata_bytes(Bytes d) {
  std::uint64_t icc = 0, xmp = 0, exif = 0;
  bool icc_seen = false, itxt_seen = false, text_seen = false;
  for (const Chunk& c : chunks(d)) {
    if (type_is(d, c.type_at, "iCCP") && !icc_seen) {
      icc_seen = true;
      if (const auto data = icc_data(c.data)) icc = internal::inflated_size(*data, kMetaLimit).value_or(0);
    } else if (type_is(d, c.type_at, "iTXt") && !itxt_seen) {
      itxt_seen = true;
      if (const auto found = itxt_xmp(c.data))
        xmp += found->second ? internal::inflated_size(found->first, kMetaLimit).value_or(0) * 3 : found->first.size() * 2;
    } else if (type_is(d, c.type_at, "tEXt") && !text_seen) {
      text_seen = true;
      xmp += c.data.size() * 3;  // Latin-1 as UTF-8, then copied
    } else if (type_is(d, c.type_at, "eXIf") && exif == 0) {
      exif = c.data.size();
    }
  }
  return icc + xmp + exif;
}

// reserved_metadata: metadata(d) read inside a reservation of what its
// inflating holds (a file of a few hundred kilobytes can ask for tens of
// megabytes), the reservation then kept to what it holds after.
std::expected<Metadata, Error> reserved_metadata(Bytes d, std::uint64_t width, std::uint64_t height,
                                                 limits::SharedHold& hold) {
  const std::uint64_t peak = metadata_bytes(d);
  if (peak == 0) return metadata(d);
  auto held = limits::reserve(width, height, peak);
  if (!held) return std::unexpected(held.error());
  Metadata m = metadata(d);
  std::uint64_t kept = 0;
  for (const auto* v : {&m.icc, &m.exif, &m.xmp})
    if (*v) kept += (*v)->size();
  (void)(*held)->grow_to(kept);
  hold = std::move(*held);
  return m;
}


// ---- libpng

struct Reader {
  Bytes data;
  std::size_t pos = 0;
  char message[256] = {};
  // The row table lives here, not in the frame that setjmp returns to, so
  // its pointer survives an error jump and is freed.
  png_bytep* rows = nullptr;
  // The image's rows, and whether they are all read: then nothing more is
  // read, however much compressed data the stream still holds (a tiny
  // picture may carry a gigabyte of it).
  std::uint32_t height = 0;
  bool interlaced = false;
  bool rows_done = false;
  // The decode's bound, looked at as the data is read, and why it stopped
  // the decode (the message then says it).
  base::decode_bound::Bound* bound = nullptr;
  enum class Stopped : std::uint8_t { no, refused, cancelled } stopped = Stopped::no;
};

// stop_error: the error of a decode its bound stopped, else a malformed
// file's.
Error stop_error(const Reader& r) {
  const std::string why = r.message[0] ? r.message : "decoder failed";
  if (r.stopped == Reader::Stopped::cancelled) return Error::cancelled();
  if (r.stopped == Reader::Stopped::refused) return Error::refused(kPng, why);
  return Error::malformed(kPng, why);
}

// all_rows_read: libpng has handed over the last row of the last pass and
// goes on only to finish the stream.
bool all_rows_read(png_structp png, const Reader& r) {
  if (r.rows == nullptr) return false;
  return r.interlaced ? png_get_current_pass_number(png) >= 7 : png_get_current_row_number(png) >= r.height;
}

void read_fn(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (all_rows_read(png, *r)) {
    r->rows_done = true;
    png_error(png, "image complete");
  }
  if (r->bound) {
    if (const std::optional<base::decode_bound::Stop> stop = r->bound->stop()) {
      char why[200];
      {
        const std::string reason = stop->reason();
        std::snprintf(why, sizeof why, "%s", reason.c_str());
      }  // nothing with a destructor lives past here: the error jumps
      r->stopped = stop->cancelled ? Reader::Stopped::cancelled : Reader::Stopped::refused;
      png_error(png, why);
    }
  }
  if (r->data.size() - r->pos < n) png_error(png, "unexpected end of file");
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
}

[[noreturn]] void error_fn(png_structp png, png_const_charp message) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", message);
  png_longjmp(png, 1);
}
void warning_fn(png_structp, png_const_charp) {}

struct Frame {
  std::uint32_t width = 0, height = 0;
  int color_type = 0, bit_depth = 0, declared_depth = 0;
  std::size_t rowbytes = 0;
};

// run_libpng reads the header (into *frame), asks `alloc` for the output
// (nullptr stops) and decodes the first image into it. Only plain values
// live in this frame, so libpng's error jump skips no destructor.
template <class Alloc>
bool run_libpng(Reader* reader, Frame* frame, Alloc& alloc, bool* refused) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, reader, error_fn, warning_fn);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    std::free(reader->rows);
    reader->rows = nullptr;
    png_destroy_read_struct(&png, &info, nullptr);
    return reader->rows_done;
  }
  png_set_read_fn(png, reader, read_fn);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  // libpng buffers an ancillary chunk whole at its declared length. The
  // metadata chunks are read by our own chunk walker, so libpng skips them
  // (EXIF it would allocate at any declared length); the others are bounded
  // by the file, or a small budget for what a compressed one expands to, so
  // a tiny file never asks for gigabytes.
  png_set_chunk_malloc_max(png, std::max<png_alloc_size_t>(reader->data.size(), png_alloc_size_t{16} << 20));
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  static const png_byte kSkipped[] = "eXIf\0iCCP\0iTXt\0tEXt\0zTXt\0sPLT\0pCAL\0sCAL";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkipped, sizeof kSkipped / 5);
  png_read_info(png, info);
  frame->declared_depth = png_get_bit_depth(png, info);
  png_set_expand(png);
  // 16-bit samples come in the machine's order, ready to be handed on.
  if (std::endian::native == std::endian::little && frame->declared_depth == 16) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  reader->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  frame->width = png_get_image_width(png, info);
  frame->height = png_get_image_height(png, info);
  frame->color_type = png_get_color_type(png, info);
  frame->bit_depth = png_get_bit_depth(png, info);
  frame->rowbytes = png_get_rowbytes(png, info);
  std::uint8_t* out = alloc(*frame);
  if (out == nullptr) {
    *refused = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  reader->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * frame->height));
  if (reader->rows == nullptr) png_error(png, "out of memory");
  reader->height = frame->height;
  for (std::uint32_t y = 0; y < frame->height; ++y) reader->rows[y] = out + std::size_t{y} * frame->rowbytes;
  png_read_image(png, reader->rows);
  std::free(reader->rows);
  reader->rows = nullptr;
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---- row by row, for a picture reduced as it is read

// RowReader: libpng reading one row at a time. Plain values only: libpng's
// error jumps land in the small functions below, never across a
// destructor.
struct RowReader {
  Reader reader;
  png_structp png = nullptr;
  png_infop info = nullptr;
};

bool open_rows(RowReader* r, Frame* frame) {
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r->reader, error_fn, warning_fn);
  if (r->png == nullptr) return false;
  r->info = png_create_info_struct(r->png);
  if (r->info == nullptr) return false;
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_set_read_fn(r->png, &r->reader, read_fn);
  png_set_user_limits(r->png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_chunk_malloc_max(r->png, std::max<png_alloc_size_t>(r->reader.data.size(), png_alloc_size_t{16} << 20));
  png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  static const png_byte kSkipped[] = "eXIf\0iCCP\0iTXt\0tEXt\0zTXt\0sPLT\0pCAL\0sCAL";
  png_set_keep_unknown_chunks(r->png, PNG_HANDLE_CHUNK_NEVER, kSkipped, sizeof kSkipped / 5);
  png_read_info(r->png, r->info);
  frame->declared_depth = png_get_bit_depth(r->png, r->info);
  png_set_expand(r->png);
  png_read_update_info(r->png, r->info);
  frame->width = png_get_image_width(r->png, r->info);
  frame->height = png_get_image_height(r->png, r->info);
  frame->color_type = png_get_color_type(r->png, r->info);
  frame->bit_depth = png_get_bit_depth(r->png, r->info);
  frame->rowbytes = png_get_rowbytes(r->png, r->info);
  return true;
}

bool read_row(RowReader* r, png_bytep row) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_read_row(r->png, row, nullptr);
  return true;
}

void close_rows(RowReader* r) {
  if (r->png != nullptr) png_destroy_read_struct(&r->png, r->info != nullptr ? &r->info : nullptr, nullptr);
}

// decode_in_rows: a picture the size box reduces, of grey or RGB samples
// without transparency, not interlaced and of a colour a curve per channel
// gives, decoded row by row into its reduction: only a row of samples is
// held. None when the picture is not of that kind (nothing is decoded).
std::optional<std::expected<Decoded, Error>> decode_in_rows(Bytes d, const DecodeOptions& options) {
  if (d.size() < 29 || be32(d, 8) != 13 || !type_is(d, 12, "IHDR")) return std::nullopt;
  const std::uint32_t w = be32(d, 16), h = be32(d, 20);
  const std::uint8_t type = d[25], interlace = d[28];
  if (interlace != 0 || (type != 0 && type != 2)) return std::nullopt;
  for (const Chunk& c : chunks(d)) {
    if (type_is(d, c.type_at, "tRNS")) return std::nullopt;  // expanded to alpha
  }
  const convert::ColorModel model = type == 0 ? convert::ColorModel::Gray : convert::ColorModel::Rgb;
  limits::SharedHold meta_hold;
  auto read_meta = reserved_metadata(d, w, h, meta_hold);
  if (!read_meta) return std::unexpected(read_meta.error());
  convert::Meta meta;
  meta.icc = std::move(read_meta->icc);
  meta.exif = std::move(read_meta->exif);
  meta.xmp = std::move(read_meta->xmp);
  meta.declared_space = std::move(read_meta->declared);
  if (!convert::reads_in_rows(meta, model, w, h, options)) return std::nullopt;
  if (auto ok = convert::check_size(kPng, w, h, options); !ok) return std::unexpected(ok.error());

  RowReader r{Reader{d}};
  base::decode_bound::Bound bound(std::uint64_t{w} * h);
  r.reader.bound = &bound;
  Frame frame;
  const bool opened = open_rows(&r, &frame);
  const std::size_t channels = model == convert::ColorModel::Gray ? 1 : 3;
  if (!opened || frame.width != w || frame.height != h || frame.rowbytes < std::size_t{w} * channels * (frame.bit_depth / 8) ||
      (frame.bit_depth != 8 && frame.bit_depth != 16)) {
    const Error why = stop_error(r.reader);
    close_rows(&r);
    return std::unexpected(why);
  }
  std::vector<png_byte> row(frame.rowbytes);
  auto next = [&]() -> std::expected<void, Error> {
    if (!read_row(&r, row.data())) return std::unexpected(stop_error(r.reader));
    return {};
  };
  convert::Rows rows;
  rows.width = w;
  rows.height = h;
  rows.model = model;
  rows.bit_depth = static_cast<std::uint8_t>(frame.declared_depth);
  rows.sixteen = frame.bit_depth == 16;
  rows.read8 = [&](std::span<std::uint8_t> out) -> std::expected<void, Error> {
    if (auto ok = next(); !ok) return ok;
    std::memcpy(out.data(), row.data(), out.size());
    return {};
  };
  rows.read16 = [&](std::span<std::uint16_t> out) -> std::expected<void, Error> {
    if (auto ok = next(); !ok) return ok;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint16_t>(row[2 * i] << 8 | row[2 * i + 1]);
    return {};
  };
  auto out = convert::finish_rows(kPng, std::move(rows), std::move(meta), w, h, options);
  close_rows(&r);
  return out;
}

// filtered_bytes: what the picture of an IHDR inflates to, its rows with
// their filter bytes (each pass's rows for an interlaced one).
std::uint64_t filtered_bytes(std::uint64_t w, std::uint64_t h, std::uint8_t depth, std::uint8_t type, bool interlaced) {
  const std::uint64_t channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
  const std::uint64_t bits = channels * depth;
  auto rows = [&](std::uint64_t cols, std::uint64_t n) { return cols == 0 ? 0 : n * (1 + (cols * bits + 7) / 8); };
  if (!interlaced) return rows(w, h);
  static constexpr std::uint8_t kPass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                               {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::uint64_t total = 0;
  for (const auto& p : kPass) {
    const std::uint64_t cols = w > p[0] ? (w - p[0] + p[2] - 1) / p[2] : 0;
    const std::uint64_t n = h > p[1] ? (h - p[1] + p[3] - 1) / p[3] : 0;
    total += rows(cols, n);
  }
  return total;
}

// data_holds_picture: the first run of IDAT chunks can hold the rows the
// IHDR claims, inflated at the most deflate allows: a file of a few
// hundred bytes that claims millions of pixels is refused before anything
// is inflated or allocated. Nothing is said of a file whose IHDR does not
// read (the header and the decoder say what is wrong with it).
std::expected<void, Error> data_holds_picture(Bytes d) {
  if (d.size() < 29 || be32(d, 8) != 13 || !type_is(d, 12, "IHDR")) return {};
  const std::uint32_t w = be32(d, 16), h = be32(d, 20);
  const std::uint8_t depth = d[24], type = d[25], interlace = d[28];
  if (w == 0 || h == 0 || depth == 0 || depth > 16 || interlace > 1) return {};
  std::uint64_t held = 0;
  bool started = false;
  std::size_t at = 8;
  while (d.size() >= 8 && at <= d.size() - 8) {
    const std::uint64_t len = be32(d, at);
    const bool idat = type_is(d, at + 4, "IDAT");
    if (!idat && started) break;
    if (type_is(d, at + 4, "IEND")) break;
    if (idat) {
      started = true;
      held += std::min<std::uint64_t>(len, d.size() - at - 8);
    }
    if (len > d.size() - at - 8) break;
    at += 12 + len;
  }
  if (!started) return {};
  if (held * internal::kMostInflated >= filtered_bytes(w, h, depth, type, interlace == 1)) return {};
  return std::unexpected(Error::cannot_hold(kPng, held, w, h));
}

}  // namespace

std::expected<Dims, Error> header(Bytes d) {
  static constexpr std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (d.size() < 8 || std::memcmp(d.data(), kSig, 8) != 0) return std::unexpected(malformed("bad signature"));
  if (d.size() < 16 || be32(d, 8) != 13 || !type_is(d, 12, "IHDR")) return std::unexpected(malformed("missing IHDR"));
  if (d.size() < 29) return std::unexpected(malformed("truncated IHDR"));
  const std::uint32_t w = be32(d, 16), h = be32(d, 20);
  if (w >= (1u << 31) || h >= (1u << 31)) return std::unexpected(malformed("dimensions out of range"));
  if (auto ok = convert::check_size(kPng, w, h, DecodeOptions{}); !ok) return std::unexpected(ok.error());
  const std::uint8_t depth = d[24], type = d[25], compression = d[26], filter = d[27], interlace = d[28];
  bool valid = false;
  switch (type) {
    case 0: valid = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: valid = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: case 4: case 6: valid = depth == 8 || depth == 16; break;
    default: break;
  }
  if (!valid || compression != 0 || filter != 0 || interlace > 1) return std::unexpected(malformed("invalid IHDR"));

  bool plte = false, started = false, ended = false;
  std::optional<std::vector<std::uint8_t>> exif;
  std::size_t at = 8;
  while (d.size() >= 8 && at <= d.size() - 8) {
    const std::uint64_t len = be32(d, at);
    const std::size_t type_at = at + 4;
    const bool idat = type_is(d, type_at, "IDAT");
    if (!idat && started) ended = true;
    if (type_is(d, type_at, "IEND")) break;
    if (len >= (1u << 31) || len > d.size() - at - 8) {
      if (!ended) return std::unexpected(malformed("truncated"));
      break;
    }
    if (idat && !ended) {
      if (type == 3 && !plte) return std::unexpected(malformed("indexed image without a palette"));
      started = true;
    }
    if (type_is(d, type_at, "PLTE")) plte = true;
    if (type_is(d, type_at, "eXIf") && !exif) exif = strip_exif_prefix(d.subspan(at + 8, len));
    at += 12 + len;
    if (at > d.size()) break;
  }
  if (!started) return std::unexpected(malformed("no image data"));
  if (!ended) return std::unexpected(malformed("truncated image data"));
  if (auto ok = data_holds_picture(d); !ok) return std::unexpected(ok.error());
  Dims out{w, h, 1};
  if (exif)
    if (auto o = exif::summarize(*exif).orientation) out.orientation = *o;
  return out;
}

std::expected<Decoded, Error> decode(Bytes d, const DecodeOptions& options) {
  if (auto ok = data_holds_picture(d); !ok) return std::unexpected(ok.error());
  if (auto reduced = decode_in_rows(d, options)) return std::move(*reduced);
  std::uint64_t memory = 0;
  if (__builtin_mul_overflow(options.max_pixels, 8, &memory)) memory = std::numeric_limits<std::uint64_t>::max();
  memory = limits::cap(memory);

  // The metadata is read first, inside a reservation of its own.
  limits::SharedHold meta_hold;
  auto read_meta = reserved_metadata(d, d.size() >= 24 ? be32(d, 16) : 0, d.size() >= 24 ? be32(d, 20) : 0, meta_hold);
  if (!read_meta) return std::unexpected(read_meta.error());
  Metadata m = std::move(*read_meta);
  Reader reader{d};
  base::decode_bound::Bound bound(d.size() >= 24 ? std::uint64_t{be32(d, 16)} * be32(d, 20) : 0);
  reader.bound = &bound;
  Frame frame;
  raster::Pixels<std::uint8_t> out;
  raster::Pixels<std::uint16_t> out16;  // 16-bit samples, libpng's output as it is
  std::optional<Error> refusal;
  limits::SharedHold hold;
  auto alloc = [&](const Frame& f) -> std::uint8_t* {
    if (auto ok = convert::check_size(kPng, f.width, f.height, options); !ok) {
      refusal = ok.error();
      return nullptr;
    }
    std::uint64_t size = 0;
    if (__builtin_mul_overflow(std::uint64_t{f.rowbytes}, f.height, &size)) {
      refusal = malformed("buffer size overflow");
      return nullptr;
    }
    if (size > memory) {
      refusal = Error::too_large(f.width, f.height);
      return nullptr;
    }
    // The decoded samples and the row table, then what finish takes.
    convert::Plan plan;
    plan.width = f.width;
    plan.height = f.height;
    plan.model = f.color_type == PNG_COLOR_TYPE_GRAY || f.color_type == PNG_COLOR_TYPE_GRAY_ALPHA
                     ? convert::ColorModel::Gray
                     : convert::ColorModel::Rgb;
    plan.alpha = (f.color_type & PNG_COLOR_MASK_ALPHA) ? 1 : 0;
    plan.sample_bytes = f.bit_depth == 16 ? 2 : 1;
    if (m.icc) plan.icc = std::span<const std::uint8_t>(*m.icc);
    const std::uint64_t decoder = size + std::uint64_t{f.height} * sizeof(png_bytep);
    auto h = convert::reserve(plan, options, decoder, f.width, f.height);
    if (!h) {
      refusal = h.error();
      return nullptr;
    }
    hold = std::move(*h);
    if (f.bit_depth == 16) {
      out16 = raster::Pixels<std::uint16_t>(size / 2);
      return reinterpret_cast<std::uint8_t*>(out16.data());
    }
    out = raster::Pixels<std::uint8_t>(size);
    return out.data();
  };
  bool refused = false;
  if (!run_libpng(&reader, &frame, alloc, &refused)) {
    if (refused && refusal) return std::unexpected(*refusal);
    return std::unexpected(stop_error(reader));
  }

  convert::Buf buf;
  buf.width = frame.width;
  buf.height = frame.height;
  buf.bit_depth = static_cast<std::uint8_t>(frame.declared_depth);
  switch (frame.color_type) {
    case PNG_COLOR_TYPE_GRAY: buf.model = convert::ColorModel::Gray; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: buf.model = convert::ColorModel::Gray; buf.alpha = 1; break;
    case PNG_COLOR_TYPE_RGB: buf.model = convert::ColorModel::Rgb; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: buf.model = convert::ColorModel::Rgb; buf.alpha = 1; break;
    default: return std::unexpected(malformed("palette not expanded"));
  }
  if (frame.bit_depth == 16) {
    buf.samples = std::move(out16);
  } else {
    buf.samples = std::move(out);
  }

  convert::Meta meta;
  meta.icc = std::move(m.icc);
  meta.exif = std::move(m.exif);
  meta.xmp = std::move(m.xmp);
  meta.declared_space = std::move(m.declared);
  return convert::finish(kPng, std::move(buf), std::move(meta), frame.width, frame.height, options, std::move(hold));
}

}  // namespace codecs::png_codec
