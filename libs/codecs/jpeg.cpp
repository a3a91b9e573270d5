#include "codecs/jpeg.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "base/decode_bound.hpp"
#include "base/parallel.hpp"
#include "codecs/exif.hpp"
#include "codecs/internal/text.hpp"
#include "codecs/limits.hpp"
#include "raw/ljpeg.hpp"

namespace codecs::jpeg {
namespace {

constexpr sniff::Format kJpeg = sniff::Format::Jpeg;
constexpr std::string_view kXmpSignature("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view kIsoSignature("urn:iso:std:iso:ts:21496:-1\0", 28);
constexpr char kTruncated[] = "truncated: the image data doesn't end with an end-of-image marker";

Error malformed(std::string message) { return Error::malformed(kJpeg, std::move(message)); }

bool begins(Bytes body, std::string_view magic) {
  return body.size() >= magic.size() && std::memcmp(body.data(), magic.data(), magic.size()) == 0;
}

// Walk: the markers, and whether a segment length below 2 was stepped over.
struct Walk {
  Markers markers;
  bool bad_length = false;
};

// walk collects the markers; a segment length below 2 is stepped over as
// libjpeg does, and reported in the result. None without a start of image.
std::optional<Walk> walk(Bytes d) {
  if (d.size() < 2 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
  Walk w;
  Markers& m = w.markers;
  struct Chunk {
    std::uint8_t seq;
    Bytes payload;
  };
  std::vector<Chunk> chunks;
  if (d.size() >= 6) {
    std::size_t i = 2;
    while (i + 4 <= d.size()) {
      if (d[i] != 0xFF) {
        ++i;
        continue;
      }
      const std::uint8_t marker = d[i + 1];
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      // FF 00 is no marker (a stuffed byte in damaged data): step over it
      // as libjpeg does, rather than read a length.
      if (marker == 0x00 || marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        i += 2;
        continue;
      }
      if (marker == 0xD9) break;
      if (marker == 0xDA) {
        m.scan_components = i + 4 < d.size() ? d[i + 4] : 0;
        m.scan_at = i;
        break;
      }
      const std::size_t length = std::size_t{d[i + 2]} << 8 | d[i + 3];
      if (length < 2) {
        w.bad_length = true;
        i += 2;
        continue;
      }
      const std::size_t body_end = std::min(i + 2 + length, d.size());
      const Bytes body = d.subspan(i + 4, body_end - (i + 4));
      if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        if (body.size() >= 6 && m.components == 0) {
          m.precision = body[0];
          m.height = std::uint32_t{body[1]} << 8 | body[2];
          m.width = std::uint32_t{body[3]} << 8 | body[4];
          m.components = body[5];
          m.sof_marker = marker;
          // The components' sampling factors: each component's share of
          // the frame's blocks.
          std::uint32_t h_max = 1, v_max = 1, units = 0;
          for (std::size_t c = 0; c < m.components && 6 + 3 * c + 1 < body.size(); ++c) {
            const std::uint32_t h = std::max(body[6 + 3 * c + 1] >> 4, 1), v = std::max(body[6 + 3 * c + 1] & 15, 1);
            h_max = std::max(h_max, h);
            v_max = std::max(v_max, v);
            units += h * v;
          }
          m.sampled_units = units;
          m.max_units = h_max * v_max;
        }
      } else if (marker == 0xE1 && body.size() >= 6) {
        if (begins(body, std::string_view("Exif\0\0", 6))) {
          if (!m.exif) {
            m.exif.emplace(body.begin() + 6, body.end());
            m.exif_offset = i + 10;
          }
        } else if (body.size() >= kXmpSignature.size() && begins(body, kXmpSignature) && !m.xmp) {
          m.xmp = internal::xmp_text(body.subspan(kXmpSignature.size()));
        }
      } else if (marker == 0xE2) {
        if (body.size() >= 14 && begins(body, std::string_view("ICC_PROFILE\0", 12))) {
          chunks.push_back({body[12], body.subspan(14)});
        } else if (body.size() >= 4 && begins(body, std::string_view("MPF\0", 4))) {
          if (!m.mpf) {
            m.mpf.emplace(body.begin() + 4, body.end());
            m.mpf_offset = i + 8;
          }
        } else if (body.size() >= kIsoSignature.size() && begins(body, kIsoSignature) && !m.iso_gain_map) {
          m.iso_gain_map.emplace(body.begin() + static_cast<std::ptrdiff_t>(kIsoSignature.size()), body.end());
        }
      } else if (marker == 0xEE && body.size() >= 5 && begins(body, "Adobe")) {
        if (body.size() >= 12) m.adobe_transform = body[11];
      }
      i += 2 + length;
    }
  }
  if (!chunks.empty()) {
    std::stable_sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.seq < b.seq; });
    std::vector<std::uint8_t> icc;
    for (const Chunk& c : chunks) icc.insert(icc.end(), c.payload.begin(), c.payload.end());
    m.icc = std::move(icc);
  }
  return w;
}

// walk_or_error: the markers, or "missing SOI"; with `strict` a segment
// length below 2 is "bad segment length".
std::expected<Markers, Error> walk_or_error(Bytes d, bool strict) {
  auto w = walk(d);
  if (!w) return std::unexpected(malformed("missing SOI"));
  if (strict && w->bad_length) return std::unexpected(malformed("bad segment length"));
  return std::move(w->markers);
}

// has_end_of_image scans the segments and entropy-coded data from offset 2
// for an end-of-image marker.
std::expected<void, Error> check_end_of_image(Bytes d) {
  std::size_t i = 2;
  while (i < d.size()) {
    const void* ff = std::memchr(d.data() + i, 0xFF, d.size() - i);
    if (ff == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - d.data());
    if (i + 1 >= d.size()) break;
    const std::uint8_t m = d[i + 1];
    if (m == 0x00 || m == 0x01) {
      i += 2;
    } else if (m == 0xFF) {
      i += 1;
    } else if (m == 0xD9) {
      return {};
    } else if (m >= 0xD0 && m <= 0xD8) {
      i += 2;
    } else {
      if (i + 4 > d.size()) return std::unexpected(malformed(kTruncated));
      const std::size_t length = std::size_t{d[i + 2]} << 8 | d[i + 3];
      if (length < 2) return std::unexpected(malformed("bad segment length"));
      i += 2 + length;
    }
  }
  return std::unexpected(malformed(kTruncated));
}

// ---- libjpeg

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool ended_early = false;  // the data ran out before the picture did
  // Why the watch stopped the decode (the text then stands for the
  // library's own): a refusal, or its work's cancel.
  enum class Stopped : std::uint8_t { no, refused, cancelled } stopped = Stopped::no;
  char refusal[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (err->stopped != ErrorManager::Stopped::no) std::memcpy(err->message, err->refusal, JMSG_LENGTH_MAX);
  else (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// kMaxScans: the most scans a progressive frame may have. A picture needs
// a few dozen at most (one per band of coefficients and bit of each
// component); a file of thousands repeats them to make every reader read
// the whole picture again for each (as libjpeg-turbo's own tools refuse
// such files past a limit of their user's).
constexpr int kMaxScans = 500;

// Watch: libjpeg's progress monitor, called as the decoder goes through
// the input (a row of blocks at a time): a frame of more scans than
// kMaxScans, a decode past its processor-time allowance or one whose work
// was cancelled is stopped through the error exit.
struct Watch {
  jpeg_progress_mgr pub;
  base::decode_bound::Bound* bound = nullptr;
};

void stop_with(j_common_ptr cinfo, ErrorManager::Stopped why, const char* text) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  err->stopped = why;
  std::snprintf(err->refusal, JMSG_LENGTH_MAX, "%s", text);
  (*cinfo->err->error_exit)(cinfo);
}

void on_progress(j_common_ptr cinfo) {
  auto* watch = reinterpret_cast<Watch*>(cinfo->progress);
  if (!cinfo->is_decompressor) return;
  const auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    char text[JMSG_LENGTH_MAX];
    std::snprintf(text, sizeof text, "more than %d scans", kMaxScans);
    stop_with(cinfo, ErrorManager::Stopped::refused, text);
  }
  if (!watch->bound) return;
  const std::optional<base::decode_bound::Stop> stop = watch->bound->stop();
  if (!stop) return;
  char text[JMSG_LENGTH_MAX];
  {
    const std::string reason = stop->reason();
    std::snprintf(text, sizeof text, "%s", reason.c_str());
  }  // nothing with a destructor lives past here: the exit jumps
  stop_with(cinfo, stop->cancelled ? ErrorManager::Stopped::cancelled : ErrorManager::Stopped::refused, text);
}

// Warnings (corrupt data the decoder steps over, a premature end) are not
// failures: the decoder fills what it cannot read and goes on. They are
// counted, and a premature end is noted: the picture is then only partly
// the file's.
void on_message(j_common_ptr) {}

void on_emit(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (err->pub.msg_code == JWRN_JPEG_EOF) err->ended_early = true;
  ++err->pub.num_warnings;
}

struct Request {
  J_COLOR_SPACE out_space = JCS_RGB;
  unsigned scale_num = 8;
  bool invert_adobe_cmyk = false;
};

// The set-up both decoders share: errors jump back to the caller's setjmp
// (hooked before it, the decoder made after it), memory kept within the
// budget, and the request's colour space and scale.
void hook_errors(jpeg_decompress_struct& cinfo, ErrorManager& err) {
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_error;
  err.pub.output_message = on_message;
  err.pub.emit_message = on_emit;
}

void create_decoder(jpeg_decompress_struct& cinfo) {
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(limits::memory_budget(), 0x7FFFFFFF));
}

void apply_request(jpeg_decompress_struct& cinfo, const Request& req) {
  cinfo.out_color_space = req.out_space;
  cinfo.scale_num = req.scale_num;
  cinfo.scale_denom = 8;
  jpeg_calc_output_dimensions(&cinfo);
}

struct Output {
  unsigned width = 0;
  unsigned height = 0;
  int components = 0;
  bool adobe = false;
  bool failed_alloc = false;
  unsigned rows = 0;  // rows the decoder wrote
  bool ended_early = false;  // the data ran out before the last row
  ErrorManager::Stopped stopped = ErrorManager::Stopped::no;
};

// run_libjpeg decodes into the buffer `alloc` returns for (width, height,
// components); nullptr from alloc stops the decode. Only plain values live
// in this frame, so libjpeg's error jump skips no destructor. Returns false
// on an error, leaving the decoder's text in `message`.
template <class Alloc>
bool run_libjpeg(Bytes d, const Request& req, Output* out, char* message, Alloc& alloc, Watch& watch) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  err.message[0] = '\0';
  hook_errors(cinfo, err);
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, JMSG_LENGTH_MAX);
    out->stopped = err.stopped;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  create_decoder(cinfo);
  watch.pub.progress_monitor = on_progress;
  cinfo.progress = &watch.pub;
  jpeg_mem_src(&cinfo, d.data(), static_cast<unsigned long>(d.size()));
  jpeg_read_header(&cinfo, TRUE);
  apply_request(cinfo, req);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->components = cinfo.output_components;
  out->adobe = cinfo.saw_Adobe_marker;
  unsigned char* pixels = alloc(cinfo.output_width, cinfo.output_height, cinfo.output_components);
  if (pixels == nullptr) {
    out->failed_alloc = true;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_start_decompress(&cinfo);
  const std::size_t stride = std::size_t{cinfo.output_width} * static_cast<std::size_t>(cinfo.output_components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels + static_cast<std::size_t>(cinfo.output_scanline) * stride;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
  }
  out->rows = cinfo.output_scanline;
  out->ended_early = err.ended_early;
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// ---- restart-interval bands
//
// A single-scan baseline frame whose restart intervals are whole MCU rows
// decodes in bands on the pool: each band is handed to its own decoder as a
// frame of its own (the headers, its intervals with the restart markers
// renumbered from 0, an end-of-image marker). Where chroma is subsampled
// vertically, a band also takes the interval above it (skipped, so the
// upsampling sees the same rows above) and the one below (read only as far
// as the upsampling needs), so every row is the one a whole decode gives.
// Anything the decoder warns about sends the file back to the whole decode.

struct Intervals {
  std::size_t header_end = 0;  // first byte of entropy-coded data
  std::size_t sof_height = 0;  // offset of the frame header's height field
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t components = 0;
  std::uint32_t mcu_height = 8;         // in samples
  std::uint32_t rows_per_interval = 0;  // MCU rows
  bool vertical_context = false;        // a component subsampled vertically
  std::vector<std::size_t> starts;      // each interval's first byte
  std::vector<std::size_t> ends;        // the marker that ends each interval
};

std::optional<Intervals> find_intervals(Bytes d) {
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
  Intervals v;
  std::uint32_t restart = 0;
  std::uint32_t hmax = 1, vmax = 1, vmin = 4;
  bool frame = false;
  std::size_t i = 2;
  for (;;) {
    if (i + 4 > d.size() || d[i] != 0xFF) return std::nullopt;
    const std::uint8_t marker = d[i + 1];
    if (marker == 0xFF) {
      ++i;
      continue;
    }
    const std::size_t length = std::size_t{d[i + 2]} << 8 | d[i + 3];
    if (length < 2 || i + 2 + length > d.size()) return std::nullopt;
    const Bytes body = d.subspan(i + 4, length - 2);
    if (marker == 0xC0 || marker == 0xC1) {
      if (frame || body.size() < 6 || body[0] != 8) return std::nullopt;
      v.height = std::uint32_t{body[1]} << 8 | body[2];
      v.width = std::uint32_t{body[3]} << 8 | body[4];
      v.components = body[5];
      if ((v.components != 1 && v.components != 3) || body.size() < 6 + 3 * std::size_t{v.components}) return std::nullopt;
      if (v.components == 3) {
        for (std::size_t c = 0; c < 3; ++c) {
          const std::uint32_t h = body[7 + 3 * c] >> 4, vv = body[7 + 3 * c] & 15;
          if (h < 1 || h > 4 || vv < 1 || vv > 4) return std::nullopt;
          hmax = std::max(hmax, h);
          vmax = std::max(vmax, vv);
          vmin = std::min(vmin, vv);
        }
      }
      v.sof_height = i + 5;
      frame = true;
    } else if ((marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xCC) || marker == 0xD9 ||
               (marker >= 0xD0 && marker <= 0xD8) || marker == 0xDC || marker == 0x00 || marker == 0x01) {
      return std::nullopt;
    } else if (marker == 0xDD) {
      if (body.size() < 2) return std::nullopt;
      restart = std::uint32_t{body[0]} << 8 | body[1];
    } else if (marker == 0xDA) {
      if (!frame || body.empty() || body[0] != v.components) return std::nullopt;
      v.header_end = i + 2 + length;
      break;
    }
    i += 2 + length;
  }
  if (v.width == 0 || v.height == 0 || restart == 0) return std::nullopt;
  const std::uint32_t mcu_width = v.components == 1 ? 8 : 8 * hmax;
  v.mcu_height = v.components == 1 ? 8 : 8 * vmax;
  v.vertical_context = v.components == 3 && vmin != vmax;
  const std::uint32_t mcu_cols = (v.width + mcu_width - 1) / mcu_width;
  const std::uint32_t mcu_rows = (v.height + v.mcu_height - 1) / v.mcu_height;
  if (restart % mcu_cols != 0) return std::nullopt;
  v.rows_per_interval = restart / mcu_cols;
  const std::size_t count = (mcu_rows + v.rows_per_interval - 1) / v.rows_per_interval;
  v.starts.reserve(count);
  v.ends.reserve(count);
  v.starts.push_back(v.header_end);
  i = v.header_end;
  for (;;) {
    const void* ff = std::memchr(d.data() + i, 0xFF, d.size() - i);
    if (ff == nullptr) return std::nullopt;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - d.data());
    if (i + 1 >= d.size()) return std::nullopt;
    const std::uint8_t m = d[i + 1];
    if (m == 0x00) {
      i += 2;
    } else if (m == 0xFF) {
      i += 1;
    } else if (m >= 0xD0 && m <= 0xD7) {
      if (m != 0xD0 + (v.ends.size() & 7) || v.starts.size() == count) return std::nullopt;
      v.ends.push_back(i);
      v.starts.push_back(i + 2);
      i += 2;
    } else if (m == 0xD9) {
      v.ends.push_back(i);
      break;
    } else {
      return std::nullopt;
    }
  }
  if (v.starts.size() != count) return std::nullopt;
  return v;
}

// Band: intervals [a, b) as a frame of their own, in pieces: the file's
// headers around a height of the band's own, each interval's data, and the
// restart markers renumbered from 0 (the last an end-of-image marker). No
// byte of the file is copied.
struct Band {
  std::array<std::uint8_t, 2> height{};
  std::vector<std::array<std::uint8_t, 2>> markers;
  std::vector<Bytes> pieces;
};

void make_band(Bytes d, const Intervals& v, std::size_t a, std::size_t b, Band& band) {
  const std::uint64_t top = std::uint64_t{a} * v.rows_per_interval * v.mcu_height;
  const std::uint64_t bottom = std::min<std::uint64_t>(v.height, std::uint64_t{b} * v.rows_per_interval * v.mcu_height);
  const std::uint64_t h = bottom - top;
  band.height = {static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
  band.markers.resize(b - a);
  band.pieces.clear();
  band.pieces.reserve(3 + 2 * (b - a));
  band.pieces.push_back(d.subspan(0, v.sof_height));
  band.pieces.push_back(Bytes(band.height));
  band.pieces.push_back(d.subspan(v.sof_height + 2, v.header_end - v.sof_height - 2));
  for (std::size_t j = a; j < b; ++j) {
    band.pieces.push_back(d.subspan(v.starts[j], v.ends[j] - v.starts[j]));
    auto& m = band.markers[j - a];
    m = {0xFF, j + 1 < b ? static_cast<std::uint8_t>(0xD0 + ((j - a) & 7)) : std::uint8_t{0xD9}};
    band.pieces.push_back(Bytes(m));
  }
}

// PieceSource feeds the decoder a band's pieces one after another; past
// the last one it gives end-of-image markers and notes the overrun.
struct PieceSource {
  jpeg_source_mgr pub;
  const Bytes* pieces = nullptr;
  std::size_t count = 0;
  std::size_t next = 0;
  bool overrun = false;
};

constexpr JOCTET kEndOfImage[2] = {0xFF, 0xD9};

void piece_init(j_decompress_ptr) {}

boolean piece_fill(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<PieceSource*>(cinfo->src);
  while (src->next < src->count && src->pieces[src->next].empty()) ++src->next;
  if (src->next < src->count) {
    const Bytes piece = src->pieces[src->next++];
    src->pub.next_input_byte = piece.data();
    src->pub.bytes_in_buffer = piece.size();
  } else {
    src->overrun = true;
    src->pub.next_input_byte = kEndOfImage;
    src->pub.bytes_in_buffer = 2;
  }
  return TRUE;
}

void piece_skip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto* src = reinterpret_cast<PieceSource*>(cinfo->src);
  auto n = static_cast<std::size_t>(count);
  while (n > src->pub.bytes_in_buffer) {
    n -= src->pub.bytes_in_buffer;
    piece_fill(cinfo);
  }
  src->pub.next_input_byte += n;
  src->pub.bytes_in_buffer -= n;
}

void piece_term(j_decompress_ptr) {}

// run_band decodes a band's frame, skips its first `skip` output rows and
// writes the next `rows` rows from `out` on. False on an error, a warning or
// any other size than `width` x `components`.
bool run_band(const Band& band, const Request& req, unsigned width, int components, unsigned skip, unsigned rows,
              unsigned char* out) {
  jpeg_decompress_struct cinfo;
  PieceSource src;
  ErrorManager err;
  hook_errors(cinfo, err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  create_decoder(cinfo);
  src.pub.init_source = piece_init;
  src.pub.fill_input_buffer = piece_fill;
  src.pub.skip_input_data = piece_skip;
  src.pub.resync_to_restart = jpeg_resync_to_restart;
  src.pub.term_source = piece_term;
  src.pub.bytes_in_buffer = 0;
  src.pub.next_input_byte = nullptr;
  src.pieces = band.pieces.data();
  src.count = band.pieces.size();
  cinfo.src = &src.pub;
  jpeg_read_header(&cinfo, TRUE);
  apply_request(cinfo, req);
  bool ok = cinfo.output_width == width && cinfo.output_components == components &&
            std::uint64_t{skip} + rows <= cinfo.output_height;
  if (ok) {
    jpeg_start_decompress(&cinfo);
    if (skip > 0) ok = jpeg_skip_scanlines(&cinfo, skip) == skip;
    const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(components);
    for (unsigned r = 0; ok && r < rows; ++r) {
      JSAMPROW row = out + std::size_t{r} * stride;
      ok = jpeg_read_scanlines(&cinfo, &row, 1) == 1;
    }
    ok = ok && err.pub.num_warnings == 0 && !src.overrun;
    jpeg_abort_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

// decode_bands: the banded decode, or none where the file does not allow
// it or a band did not decode cleanly.
std::optional<convert::Buf> decode_bands(Bytes d, const Request& req, convert::ColorModel model, int components,
                                         std::uint64_t min_pixels) {
  if (model == convert::ColorModel::Cmyk || d.size() > 0xFFFFFFFFu) return std::nullopt;
  auto v = find_intervals(d);
  if (!v || (v->components == 1) != (components == 1) || std::uint64_t{v->width} * v->height < min_pixels)
    return std::nullopt;
  const std::size_t count = v->starts.size();
  // A band with margins skips one interval and reads into another: worth it
  // from four intervals on.
  const std::size_t per_band_min = v->vertical_context ? 4 : 1;
  const std::size_t bands = std::min(2 * std::max<std::size_t>(base::thread_count(), 2), count / per_band_min);
  if (bands < 2) return std::nullopt;
  const std::uint32_t s = req.scale_num;
  const std::uint32_t width = static_cast<std::uint32_t>((std::uint64_t{v->width} * s + 7) / 8);
  const std::uint32_t height = static_cast<std::uint32_t>((std::uint64_t{v->height} * s + 7) / 8);
  if (!limits::check_memory(width, height, static_cast<std::uint64_t>(components))) return std::nullopt;
  // Output rows of one interval: a whole number, as the MCU height is a
  // multiple of 8.
  const std::uint64_t interval_rows = std::uint64_t{v->rows_per_interval} * v->mcu_height * s / 8;
  const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(components);
  raster::Pixels<std::uint8_t> samples(std::uint64_t{width} * height * static_cast<std::uint64_t>(components));
  std::atomic<bool> failed{false};
  base::parallel_for_each(bands, [&](std::size_t band) {
    if (failed.load(std::memory_order_relaxed)) return;
    const std::size_t i0 = count * band / bands, i1 = count * (band + 1) / bands;
    const std::size_t a = v->vertical_context && i0 > 0 ? i0 - 1 : i0;
    const std::size_t b = v->vertical_context && i1 < count ? i1 + 1 : i1;
    const std::uint64_t first = i0 * interval_rows;
    const std::uint64_t last = std::min<std::uint64_t>(height, i1 * interval_rows);
    Band piece;
    make_band(d, *v, a, b, piece);
    if (!run_band(piece, req, width, components, static_cast<unsigned>((i0 - a) * interval_rows),
                  static_cast<unsigned>(last - first), samples.data() + first * stride))
      failed = true;
  });
  if (failed) return std::nullopt;
  convert::Buf buf;
  buf.samples = std::move(samples);
  buf.width = width;
  buf.height = height;
  buf.model = model;
  buf.bit_depth = 8;
  return buf;
}

std::expected<convert::Buf, Error> libjpeg_decode(Bytes d, const Request& req, convert::ColorModel model,
                                                  int want_components) {
  if (d.size() > 0xFFFFFFFFu) return std::unexpected(malformed("file too large"));
  // Small frames, or a pool of one thread, decode whole.
  if (d.size() >= (std::size_t{1} << 16) && base::thread_count() > 1)
    if (auto banded = decode_bands(d, req, model, want_components, std::uint64_t{1} << 20))
      return std::move(*banded);
  raster::Pixels<std::uint8_t> samples;
  std::optional<Error> refused;
  auto alloc = [&](unsigned w, unsigned h, int c) -> unsigned char* {
    if (c != want_components) {
      refused = malformed("unexpected output layout");
      return nullptr;
    }
    // The decode's reservation counts what follows; the samples themselves
    // must fit the budget whatever the header said.
    if (auto ok = limits::check_memory(w, h, static_cast<std::uint64_t>(c)); !ok) {
      refused = ok.error();
      return nullptr;
    }
    // Left unwritten: the decoder writes every row, and the rows of a
    // decode that stops early are cleared below.
    samples = raster::Pixels<std::uint8_t>(std::uint64_t{w} * h * static_cast<std::uint64_t>(c));
    return samples.data();
  };
  Output out;
  char message[JMSG_LENGTH_MAX];
  message[0] = '\0';
  // The decode's processor time is bounded by the pixels its header
  // declares (a frame of repeated scans asks far more), and its work's
  // cancel ends it.
  const auto frame = parse_markers(d);
  base::decode_bound::Bound bound(frame ? std::uint64_t{frame->width} * frame->height : 0);
  Watch watch;
  watch.bound = &bound;
  if (!run_libjpeg(d, req, &out, message, alloc, watch)) {
    if (out.failed_alloc && refused) return std::unexpected(*refused);
    if (out.stopped == ErrorManager::Stopped::cancelled) return std::unexpected(Error::cancelled());
    if (out.stopped == ErrorManager::Stopped::refused) return std::unexpected(Error::refused(kJpeg, message));
    return std::unexpected(malformed(message[0] ? message : "decoder failed"));
  }
  if (out.width == 0 || out.height == 0) return std::unexpected(malformed("no info"));
  if (samples.size() < std::uint64_t{out.width} * out.height * static_cast<std::uint64_t>(out.components))
    return std::unexpected(malformed("short output"));
  const std::uint64_t stride = std::uint64_t{out.width} * static_cast<std::uint64_t>(out.components);
  if (out.rows < out.height)
    std::fill(samples.begin() + static_cast<std::ptrdiff_t>(std::uint64_t{out.rows} * stride), samples.end(),
              std::uint8_t{0});
  if (model == convert::ColorModel::Cmyk && out.adobe && req.invert_adobe_cmyk) {
    raster::par_rows(std::span<std::uint8_t>(samples), 1 << 20, [](std::uint64_t, std::span<std::uint8_t> part) {
      for (std::uint8_t& v : part) v = static_cast<std::uint8_t>(255 - v);
    });
  }
  convert::Buf buf;
  buf.samples = std::move(samples);
  buf.width = out.width;
  buf.height = out.height;
  buf.model = model;
  buf.bit_depth = 8;
  buf.partial = out.ended_early || out.rows < out.height;
  return buf;
}

std::expected<convert::Buf, Error> decode_lossless(Bytes d, std::uint32_t width, std::uint32_t height) {
  auto info = raw::ljpeg::frame_info(d);
  if (!info) return std::unexpected(malformed(info.error().message()));
  const std::size_t c = info->components;
  if (c != 1 && c != 3 && c != 4) return std::unexpected(malformed(std::to_string(c) + " colour components"));
  const bool wide = info->precision > 8;
  if (auto ok = limits::check_memory(width, height, c * (wide ? 2 : 1) + c * 2 + 12); !ok)
    return std::unexpected(ok.error());
  auto frame = raw::ljpeg::decode(d, std::uint64_t{width} * height * c);
  if (!frame) return std::unexpected(malformed(frame.error().message()));
  const std::uint64_t n = std::uint64_t{frame->width} * frame->height * frame->components;
  if (frame->samples.size() < n || frame->width == 0 || frame->height == 0)
    return std::unexpected(malformed("short output"));
  convert::Buf buf;
  buf.width = frame->width;
  buf.height = frame->height;
  buf.model = c == 1 ? convert::ColorModel::Gray : (c == 3 ? convert::ColorModel::Rgb : convert::ColorModel::Cmyk);
  const std::uint32_t max = (1u << frame->precision) - 1;
  if (wide) {
    raster::Pixels<std::uint16_t> s(n);
    for (std::uint64_t i = 0; i < n; ++i)
      s[i] = static_cast<std::uint16_t>((std::min<std::uint32_t>(frame->samples[i], max) * 65535u + max / 2) / max);
    buf.samples = std::move(s);
    buf.bit_depth = 16;
  } else {
    raster::Pixels<std::uint8_t> s(n);
    for (std::uint64_t i = 0; i < n; ++i)
      s[i] = static_cast<std::uint8_t>((std::min<std::uint32_t>(frame->samples[i], max) * 255u + max / 2) / max);
    buf.samples = std::move(s);
    buf.bit_depth = 8;
  }
  return buf;
}

}  // namespace

std::optional<Markers> parse_markers(Bytes data) {
  auto w = walk(data);
  if (!w || w->bad_length) return std::nullopt;
  return std::move(w->markers);
}

std::expected<void, Error> scan_holds(const Markers& m, std::uint64_t file_size) {
  if (m.scan_components == 0 || m.scan_at == 0 || m.width == 0 || m.height == 0) return {};
  const std::uint64_t blocks = (std::uint64_t{m.width} + 7) / 8 * ((std::uint64_t{m.height} + 7) / 8);
  const std::uint64_t least = blocks / std::max<std::uint32_t>(m.max_units, 1);
  const std::uint64_t held = file_size > m.scan_at ? file_size - m.scan_at : 0;
  if (held >= least / 8) return {};
  return std::unexpected(Error::cannot_hold(kJpeg, held, m.width, m.height));
}

std::expected<Dims, Error> header(Bytes data) {
  auto m = walk_or_error(data, true);
  if (!m) return std::unexpected(m.error());
  if (m->components == 0) return std::unexpected(malformed("no frame header"));
  if (m->width == 0 || m->height == 0) return std::unexpected(malformed("zero dimension"));
  if (std::uint64_t{m->width} * m->height > kMaxPixels) return std::unexpected(Error::too_large(m->width, m->height));
  if (m->sof_marker < 0xC0 || m->sof_marker > 0xC3)
    return std::unexpected(Error::unsupported(kJpeg, "arithmetic-coded or hierarchical JPEG"));
  if (m->components != 1 && m->components != 3 && m->components != 4)
    return std::unexpected(malformed(std::to_string(m->components) + " colour components"));
  if (m->scan_components == 0) return std::unexpected(malformed(kTruncated));
  if (auto ok = check_end_of_image(data); !ok) return std::unexpected(ok.error());
  Dims out{m->width, m->height, 1};
  if (m->exif)
    if (auto o = exif::summarize(*m->exif).orientation) out.orientation = *o;
  return out;
}

unsigned dct_scale(std::uint32_t width, std::uint32_t height, Reduction requested) {
  for (unsigned n : {1u, 2u, 4u}) {
    const std::uint64_t sw = (std::uint64_t{width} * n - 1) / 8 + 1;
    const std::uint64_t sh = (std::uint64_t{height} * n - 1) / 8 + 1;
    if (sw >= requested.width || sh >= requested.height) return n;
  }
  return 8;
}

std::optional<convert::Buf> decode_banded(Bytes data, unsigned scale) {
  auto m = parse_markers(data);
  if (!m || (m->components != 1 && m->components != 3)) return std::nullopt;
  Request req;
  req.scale_num = scale;
  if (m->components == 1) {
    req.out_space = JCS_GRAYSCALE;
    return decode_bands(data, req, convert::ColorModel::Gray, 1, 0);
  }
  return decode_bands(data, req, convert::ColorModel::Rgb, 3, 0);
}

std::expected<convert::Buf, Error> decode_fast(Bytes data, std::uint8_t components) {
  Request req;
  req.out_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  const convert::ColorModel model = components == 1 ? convert::ColorModel::Gray : convert::ColorModel::Rgb;
  return libjpeg_decode(data, req, model, components == 1 ? 1 : 3);
}

std::expected<convert::Buf, Error> decode_general(Bytes data, std::uint32_t width, std::uint32_t height,
                                                  std::optional<Reduction> reduction) {
  auto m = walk_or_error(data, false);
  if (!m) return std::unexpected(m.error());
  if (m->sof_marker == 0xC3) return decode_lossless(data, width, height);
  if (m->precision > 8)
    return std::unexpected(Error::unsupported(kJpeg, std::to_string(m->precision) + "-bit JPEG"));
  Request req;
  convert::ColorModel model = convert::ColorModel::Rgb;
  int components = 3;
  if (m->components == 1) {
    req.out_space = JCS_GRAYSCALE;
    model = convert::ColorModel::Gray;
    components = 1;
  } else if (m->components == 4) {
    req.out_space = JCS_CMYK;
    req.invert_adobe_cmyk = true;
    model = convert::ColorModel::Cmyk;
    components = 4;
  }
  if (reduction) {
    const double t = std::min({static_cast<double>(reduction->width) / width,
                               static_cast<double>(reduction->height) / height, 1.0});
    const Reduction wanted{static_cast<std::uint32_t>(std::min(std::ceil(width * t), 65535.0)),
                           static_cast<std::uint32_t>(std::min(std::ceil(height * t), 65535.0))};
    req.scale_num = dct_scale(width, height, wanted);
  }
  return libjpeg_decode(data, req, model, components);
}

namespace {

// reserve: what the decode holds at once: the samples at the scale the
// decoder reads them (lossless frames at their precision, beside their
// 8- or 16-bit copy), the whole image's coefficients where the scans must
// all be read before any row comes out (progressive or non-interleaved
// data: two bytes a coefficient, sixty-four a block of every component,
// counted at full resolution), then finish.
std::expected<limits::SharedHold, Error> reserve(const Markers& m, std::optional<Reduction> reduction,
                                                 const DecodeOptions& options) {
  const std::uint64_t components = m.components;
  std::uint64_t w = m.width, h = m.height, sample_bytes = 1, decoder = 0;
  const bool lossless = m.sof_marker == 0xC3;
  if (lossless) {
    sample_bytes = m.precision > 8 ? 2 : 1;
    decoder = w * h * components * (2 + sample_bytes);
  } else {
    if (reduction) {
      const double t = std::min({static_cast<double>(reduction->width) / w, static_cast<double>(reduction->height) / h, 1.0});
      const Reduction wanted{static_cast<std::uint32_t>(std::min(std::ceil(static_cast<double>(w) * t), 65535.0)),
                             static_cast<std::uint32_t>(std::min(std::ceil(static_cast<double>(h) * t), 65535.0))};
      const unsigned n = dct_scale(m.width, m.height, wanted);
      w = (w * n + 7) / 8;
      h = (h * n + 7) / 8;
    }
    const bool buffered = m.sof_marker == 0xC2 || m.scan_components < m.components;
    // Every component's blocks of 64 two-byte coefficients at its own
    // sampling, the frame padded to whole MCUs (at most 32 pixels).
    const std::uint64_t blocks = (std::uint64_t{m.width} + 31) / 32 * 4 * ((std::uint64_t{m.height} + 31) / 32 * 4);
    const std::uint64_t units = m.max_units ? m.sampled_units : components;
    const std::uint64_t coefficients = buffered ? blocks * 128 * units / std::max<std::uint32_t>(m.max_units, 1) : 0;
    decoder = coefficients + w * h * components;
  }
  convert::Plan plan;
  plan.width = w;
  plan.height = h;
  plan.model = components == 1 ? convert::ColorModel::Gray
                               : (components == 4 ? convert::ColorModel::Cmyk : convert::ColorModel::Rgb);
  plan.sample_bytes = sample_bytes;
  if (m.icc) plan.icc = std::span<const std::uint8_t>(*m.icc);
  return convert::reserve(plan, options, decoder, m.width, m.height);
}

}  // namespace

std::expected<Decoded, Error> decode_with_fallback(Bytes data, const DecodeOptions& options,
                                                   std::optional<space::NamedSpace> hint) {
  auto m = walk_or_error(data, false);
  if (!m) return std::unexpected(m.error());
  if (m->components == 0) return std::unexpected(malformed("no frame header"));
  if (m->width == 0 || m->height == 0) return std::unexpected(malformed("zero dimension"));
  if (std::uint64_t{m->width} * m->height > options.max_pixels)
    return std::unexpected(Error::too_large(m->width, m->height));

  std::optional<Reduction> reduction;
  if (options.max_size) {
    const auto [bw, bh] = *options.max_size;
    const std::uint64_t w2 = std::min<std::uint64_t>(std::uint64_t{bw} * 2, 0xFFFFFFFFu);
    const std::uint64_t h2 = std::min<std::uint64_t>(std::uint64_t{bh} * 2, 0xFFFFFFFFu);
    if (bw != 0 && bh != 0 && (m->width >= w2 || m->height >= h2)) reduction = Reduction{bw, bh};
  }
  const bool sequential = m->sof_marker == 0xC0 || m->sof_marker == 0xC1;
  const bool general = (sequential && m->scan_components < m->components) || m->components == 4 ||
                       reduction.has_value() || m->precision > 8 || m->sof_marker == 0xC3;
  auto hold = reserve(*m, reduction, options);
  if (!hold) return std::unexpected(hold.error());
  auto buf = general ? decode_general(data, m->width, m->height, reduction) : decode_fast(data, m->components);
  if (!buf) return std::unexpected(buf.error());

  convert::Meta meta;
  if (hint && !m->exif && !m->icc) meta.declared_space = space::SourceSpace::from_named(*hint, 1);
  meta.icc = std::move(m->icc);
  meta.exif = std::move(m->exif);
  if (m->xmp) meta.xmp = std::vector<std::uint8_t>(m->xmp->begin(), m->xmp->end());
  return convert::finish(kJpeg, std::move(*buf), std::move(meta), m->width, m->height, options, std::move(*hold));
}

}  // namespace codecs::jpeg
