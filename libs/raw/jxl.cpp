/*
 * Decodes one JPEG XL tile of a raw into 16-bit integer or float samples through a libjxl found at
 * run time. open sets up a decoder with a capped allocator, checks the stream's header against the
 * tile's geometry and sample type, picks a colour conversion and stops at the first frame. decode
 * then takes over the opened tile, renders its pixels as floats, converts them and lays them out
 * at the full tile size. The OpenedTile carries the decoder and what was learnt from the header
 * between the two, and decode_tile runs both in turn.
 */
#include "raw/jxl.hpp"

#include <jxl/decode.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "raw/jxl_extent.hpp"
#include "raw/jxl_library.hpp"

namespace raw::jxl {

namespace {

constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

// Budget is the memory manager of one decoder: allocations beyond the
// budget fail, which the decoder reports as an error.
struct Budget {
  std::size_t limit = 0;
  // Payload bytes now handed out; budget_alloc keeps this at or below limit, so limit - used
  // cannot wrap.
  std::size_t used = 0;
  // Set by a failed allocation and not cleared again, so that failure can tell a memory refusal
  // from a bad stream.
  bool exceeded = false;
};

constexpr std::size_t kHeader = 16;  // keeps the payload aligned

void* budget_alloc(void* opaque, std::size_t size) {
  auto* b = static_cast<Budget*>(opaque);
  // The second test keeps size + kHeader from wrapping. The header itself is not charged to the
  // budget.
  if (size > b->limit - b->used || size > kMaxSize - kHeader) {
    b->exceeded = true;
    return nullptr;
  }
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (!p) {
    b->exceeded = true;
    return nullptr;
  }
  // The size goes in front of the payload because budget_free is given only the address and must
  // know how much to give back.
  std::memcpy(p, &size, sizeof size);
  b->used += size;
  return p + kHeader;
}

void budget_free(void* opaque, void* address) {
  if (!address) return;
  auto* b = static_cast<Budget*>(opaque);
  auto* p = static_cast<unsigned char*>(address) - kHeader;
  std::size_t size;
  std::memcpy(&size, p, sizeof size);
  b->used -= size;
  std::free(p);
}

// Saturating at the largest size_t keeps a huge tile geometry from wrapping round to a tiny
// budget.
std::size_t sat_mul(std::size_t a, std::size_t b) { return a != 0 && b > kMaxSize / a ? kMaxSize : a * b; }
std::size_t sat_add(std::size_t a, std::size_t b) { return a > kMaxSize - b ? kMaxSize : a + b; }

const Primaries kSrgb{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
const Primaries kP3{{0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06}};
const Primaries kBt2100{{0.708, 0.292}, {0.17, 0.797}, {0.131, 0.046}};

RawError lossy(const char* what) { return RawError::unsupported(std::string("lossy JPEG XL tile with ") + what); }

}  // namespace

// The state between open and decode. The manager points at the budget member, so the object must
// stay at one address; it lives on the heap and only its owning pointer moves.
class OpenedTile {
 public:
  Budget budget;
  JxlMemoryManager manager{};
  JxlDecoder* dec = nullptr;
  JxlBasicInfo info{};
  std::size_t planes = 1;
  // What a rendered 1.0 becomes as an integer sample; 0 for a float tile, which does not use it.
  float scale = 0;
  Conversion conversion;
  // Left false when the stream ends before a frame; open still succeeds then, and decode reports
  // the error.
  bool has_frame = false;

  ~OpenedTile() {
    // Runs before the members go, which matters because the decoder frees its memory through
    // budget.
    if (dec) raw::jxl_functions().JxlDecoderDestroy(dec);
  }
  // message of a decoder failure.
  std::string failure(const char* what) const {
    return budget.exceeded ? std::string("memory budget of ") + std::to_string(budget.limit) + " bytes exceeded"
                           : std::string(what);
  }
};

void OpenedTileDeleter::operator()(OpenedTile* t) const { delete t; }

float scale(const OpenedTile& tile) { return tile.scale; }
const Conversion& conversion(const OpenedTile& tile) { return tile.conversion; }

RawError corrupt(const std::string& message) { return RawError::corrupt("JPEG XL tile: " + message); }

// Builds the row-major matrix from linear RGB to XYZ. Each column starts as a primary's XYZ at Y =
// 1 (sRGB red: 0.64 / 0.33 = 1.939, 1, 0.03 / 0.33 = 0.091), then is scaled so that RGB (1, 1, 1)
// lands on the D65 white. Every y must be nonzero.
std::array<double, 9> rgb_to_xyz(const Primaries& p) {
  const Xy xy[3] = {p.red, p.green, p.blue};
  std::array<double, 9> m{};
  for (int c = 0; c < 3; ++c) {
    m[0 * 3 + c] = xy[c].x / xy[c].y;
    m[1 * 3 + c] = 1.0;
    m[2 * 3 + c] = (1.0 - xy[c].x - xy[c].y) / xy[c].y;
  }
  const double white[3] = {0.9504559270516716, 1.0, 1.0890577507598784};
  auto inv = inverse(m);
  double s[3];
  for (int r = 0; r < 3; ++r) s[r] = inv[r * 3] * white[0] + inv[r * 3 + 1] * white[1] + inv[r * 3 + 2] * white[2];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r * 3 + c] *= s[c];
  return m;
}

// The adjugate divided by the determinant. A zero determinant is not tested here: the division
// yields infinities or NaN, which output_for looks for in its final matrix.
std::array<double, 9> inverse(const std::array<double, 9>& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  return {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
          (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
          (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

// Row-major product a·b; applied to a column vector, it applies b first and a second.
std::array<double, 9> mul(const std::array<double, 9>& a, const std::array<double, 9>& b) {
  std::array<double, 9> out{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += a[r * 3 + k] * b[k * 3 + c];
      out[r * 3 + c] = s;
    }
  return out;
}

// Picks how rendered pixels become the tile's samples. Kind 2 takes them as they come, kind 0
// takes linear sRGB output unchanged, and kind 1 passes linear sRGB output through a matrix to the
// declared primaries.
std::expected<Conversion, RawError> output_for(bool perceptual, const ColorEncoding& e, std::size_t planes,
                                               float intensity_target) {
  // A stream that keeps its original profile needs no conversion, so none of the colour checks
  // below apply to it.
  if (!perceptual) return Conversion{2, {}};
  if (planes != 3) return std::unexpected(lossy("a single colour plane"));
  if (e.icc) return std::unexpected(lossy("an ICC profile instead of a colour encoding"));
  if (e.space != ColorEncoding::Space::Rgb || !e.linear)
    return std::unexpected(lossy("a declared encoding that is not linear RGB"));
  if (!e.d65) return std::unexpected(lossy("a white point other than D65"));
  if (intensity_target > 255.0f) return std::unexpected(lossy("an intensity target above 255 nits"));
  if (e.primaries == ColorEncoding::Named::Srgb) return Conversion{0, {}};
  Primaries p = e.primaries == ColorEncoding::Named::P3       ? kP3
                : e.primaries == ColorEncoding::Named::Bt2100 ? kBt2100
                                                              : e.custom;
  // rgb_to_xyz divides by each y. Written as a negated test, this refuses NaN too.
  if (e.primaries == ColorEncoding::Named::Custom && !(p.red.y > 0 && p.green.y > 0 && p.blue.y > 0))
    return std::unexpected(lossy("invalid primaries"));
  // Read from the right: linear sRGB to XYZ, then XYZ to the declared primaries. Both sides share
  // the D65 white, so white stays white.
  auto m = mul(inverse(rgb_to_xyz(p)), rgb_to_xyz(kSrgb));
  Conversion c{1, {}};
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(m[i])) return std::unexpected(lossy("degenerate primaries"));
    c.matrix[i] = static_cast<float>(m[i]);
  }
  return c;
}

// Reads the header and stops at the first frame, before any pixels are rendered. The decoder reads
// the tile's bytes in place, so they must stay valid until decode has finished.
std::expected<OpenedTilePtr, RawError> open(Bytes tile, const TileGeometry& g, bool is_float) {
  if (!jxl_library()) return std::unexpected(RawError::unsupported(kJxlMissing));
  const std::size_t spp = g.samples_per_pixel;
  if (spp != 1 && spp != 3)
    return std::unexpected(RawError::unsupported("JPEG XL with " + std::to_string(spp) + " samples per pixel"));
  if ((is_float && g.bits_per_sample != 16) || (!is_float && (g.bits_per_sample < 8 || g.bits_per_sample > 16)))
    return std::unexpected(RawError::unsupported("JPEG XL with " + std::to_string(g.bits_per_sample) + "-bit " +
                                                 (is_float ? "float" : "integer") + " samples"));
  OpenedTilePtr t(new OpenedTile);
  std::size_t pixels = sat_mul(g.width, g.height);
  // A 256×256 tile of 3 samples gets 65536 × 3 × 16 + 65536 = 3211264 bytes. With 1 sample, the
  // extra 32 bytes a pixel below bring it to the same figure.
  t->budget.limit = sat_add(sat_mul(sat_mul(pixels, spp), 16), 65536);
  // Grey tiles get room for the decoder's colour planes too.
  if (spp == 1) t->budget.limit = sat_add(t->budget.limit, sat_mul(pixels, 32));
  t->manager.opaque = &t->budget;
  t->manager.alloc = budget_alloc;
  t->manager.free = budget_free;
  t->dec = raw::jxl_functions().JxlDecoderCreate(&t->manager);
  if (!t->dec) return std::unexpected(corrupt(t->failure("cannot create a decoder")));
  // Events must be subscribed to before the first JxlDecoderProcessInput. Keeping the orientation
  // leaves it visible in the basic info, where a rotated tile can be refused.
  if (raw::jxl_functions().JxlDecoderSetKeepOrientation(t->dec, JXL_TRUE) != JXL_DEC_SUCCESS ||
      raw::jxl_functions().JxlDecoderSubscribeEvents(t->dec, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME |
                                            JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
      raw::jxl_functions().JxlDecoderSetInput(t->dec, tile.data(), tile.size()) != JXL_DEC_SUCCESS)
    return std::unexpected(corrupt(t->failure("decoder set-up failed")));
  raw::jxl_functions().JxlDecoderCloseInput(t->dec);

  // Header: basic info and colour encoding.
  bool have_info = false;
  ColorEncoding enc;
  // Basic info arrives first and the loop goes on; the colour encoding event ends it.
  while (true) {
    JxlDecoderStatus s = raw::jxl_functions().JxlDecoderProcessInput(t->dec);
    if (s == JXL_DEC_ERROR) return std::unexpected(corrupt(t->failure("invalid stream")));
    if (s == JXL_DEC_NEED_MORE_INPUT)
      return std::unexpected(corrupt(t->failure(have_info ? "stream ends inside its header" : "stream ends before its header")));
    if (s == JXL_DEC_SUCCESS) return std::unexpected(corrupt("stream without a frame"));
    if (s == JXL_DEC_BASIC_INFO) {
      if (raw::jxl_functions().JxlDecoderGetBasicInfo(t->dec, &t->info) != JXL_DEC_SUCCESS)
        return std::unexpected(corrupt(t->failure("unreadable basic info")));
      have_info = true;
    } else if (s == JXL_DEC_COLOR_ENCODING) {
      JxlColorEncoding ce;
      std::memset(&ce, 0, sizeof ce);
      if (raw::jxl_functions().JxlDecoderGetColorAsEncodedProfile(t->dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &ce) ==
          JXL_DEC_SUCCESS) {
        // The decoder leaves fields that do not apply (the primaries of a
        // grey encoding) as they come; read them as plain numbers.
        auto number = [](const auto& field) {
          std::underlying_type_t<std::decay_t<decltype(field)>> v;
          std::memcpy(&v, &field, sizeof v);
          return static_cast<long long>(v);
        };
        const long long space = number(ce.color_space), white = number(ce.white_point);
        const long long transfer = number(ce.transfer_function), primaries = number(ce.primaries);
        enc.icc = false;
        enc.space = space == JXL_COLOR_SPACE_RGB    ? ColorEncoding::Space::Rgb
                    : space == JXL_COLOR_SPACE_GRAY ? ColorEncoding::Space::Grey
                                                    : ColorEncoding::Space::Other;
        enc.d65 = white == JXL_WHITE_POINT_D65;
        enc.linear = transfer == JXL_TRANSFER_FUNCTION_LINEAR;
        if (primaries == JXL_PRIMARIES_SRGB) {
          enc.primaries = ColorEncoding::Named::Srgb;
        } else if (primaries == JXL_PRIMARIES_P3) {
          enc.primaries = ColorEncoding::Named::P3;
        } else if (primaries == JXL_PRIMARIES_2100) {
          enc.primaries = ColorEncoding::Named::Bt2100;
        } else {
          enc.primaries = ColorEncoding::Named::Custom;
          enc.custom = {{ce.primaries_red_xy[0], ce.primaries_red_xy[1]},
                        {ce.primaries_green_xy[0], ce.primaries_green_xy[1]},
                        {ce.primaries_blue_xy[0], ce.primaries_blue_xy[1]}};
        }
      } else {
        // No encoding could be had, so the colour is treated as described by an ICC profile.
        // output_for refuses that for a perceptual stream.
        enc.icc = true;
      }
      break;
    }
  }
  if (!have_info) return std::unexpected(corrupt("stream ends before its header"));

  const JxlBasicInfo& info = t->info;
  std::size_t sw = info.xsize, sh = info.ysize;
  // Orientations from 5 up swap the axes, so the displayed size is what gets compared. A rotated
  // tile of the right size is then refused for its orientation, not its size.
  if (info.orientation >= 5) std::swap(sw, sh);
  // An edge tile may be coded whole or cropped to the image: with 256-wide tiles and 232 columns
  // inside, widths 256 and 232 both pass, each only with its matching height.
  if (!((sw == g.width && sh == g.height) || (sw == g.columns_inside && sh == g.rows_inside)))
    return std::unexpected(RawError::corrupt(
        "JPEG XL tile is " + std::to_string(sw) + "\xC3\x97" + std::to_string(sh) + ", expected " +
        std::to_string(g.width) + "\xC3\x97" + std::to_string(g.height) + " (or " + std::to_string(g.columns_inside) +
        "\xC3\x97" + std::to_string(g.rows_inside) + " at the image edge)"));
  if (info.orientation != JXL_ORIENT_IDENTITY)
    return std::unexpected(RawError::corrupt("JPEG XL tile with a non-identity orientation"));
  // A grey encoding says there is one plane; with an ICC profile only the channel count can tell.
  t->planes = (!enc.icc && enc.space == ColorEncoding::Space::Grey) || (enc.icc && info.num_color_channels == 1) ? 1 : 3;
  if (t->planes != spp)
    return std::unexpected(RawError::corrupt("JPEG XL tile has " + std::to_string(t->planes) +
                                             " colour planes, the IFD " + std::to_string(spp) + " samples per pixel"));
  const bool float_stream = info.exponent_bits_per_sample > 0;
  const std::uint32_t b = info.bits_per_sample;
  if (float_stream && is_float) {
    t->scale = 0;
  } else if (!float_stream && !is_float && b >= 1 && b <= 16) {
    // The stream's own depth sets the scale, not the IFD's: 12 bits give 4095. The limit of 16
    // keeps the result within a 16-bit sample.
    t->scale = static_cast<float>((1u << b) - 1);
  } else {
    std::string depth = std::to_string(b) + "-bit " + (float_stream ? "float" : "integer");
    return std::unexpected(RawError::corrupt("JPEG XL tile sample type " + depth + " does not match the IFD"));
  }
  auto conv = output_for(!info.uses_original_profile, enc, t->planes, info.intensity_target);
  if (!conv) return std::unexpected(conv.error());
  t->conversion = *conv;
  if (t->conversion.kind != 2) {
    // Has to be requested after the colour encoding event and before the pixels are rendered;
    // kinds 0 and 1 both count on linear sRGB output.
    const JxlColorEncoding linear = raw::jxl_linear_srgb();
    if (raw::jxl_functions().JxlDecoderSetPreferredColorProfile(t->dec, &linear) != JXL_DEC_SUCCESS)
      return std::unexpected(corrupt(t->failure("cannot request linear sRGB output")));
  }
  // First frame header.
  while (true) {
    JxlDecoderStatus s = raw::jxl_functions().JxlDecoderProcessInput(t->dec);
    if (s == JXL_DEC_FRAME) {
      // A stream cut short inside its frame (libjxl would pass over the
      // missing sections) is refused before anything of it is decoded.
      if (const auto reach = raw::jxl_extent::extent(tile); reach && reach->ends_short())
        return std::unexpected(corrupt("invalid frame data"));
      // Also reached when extent gives no result; a damaged frame then shows up while decode
      // renders it.
      t->has_frame = true;
      break;
    }
    if (s == JXL_DEC_ERROR) return std::unexpected(corrupt(t->failure("invalid stream")));
    if (s == JXL_DEC_NEED_MORE_INPUT || s == JXL_DEC_SUCCESS) break;
  }
  return t;
}

// Takes the tile over, so the decoder and its memory go when this returns. g and is_float must be
// the ones open was given, since its checks and the scale rest on them.
std::expected<tiffraw::ChunkPx, RawError> decode(OpenedTilePtr t, const TileGeometry& g, bool is_float) {
  if (!t->has_frame) return std::unexpected(corrupt("no complete frame"));
  const std::size_t rw = t->info.xsize, rh = t->info.ysize, channels = t->planes;
  const std::size_t spp = g.samples_per_pixel;
  // The rendered picture may be smaller than the tile but never larger, which keeps the writes
  // below inside out.
  if (rw == 0 || rh == 0 || rw > g.width || rh > g.height || channels < spp)
    return std::unexpected(corrupt("rendered " + std::to_string(rw) + "\xC3\x97" + std::to_string(rh) + "\xC3\x97" +
                                   std::to_string(channels) + ", expected " + std::to_string(g.width) + "\xC3\x97" +
                                   std::to_string(g.height) + "\xC3\x97" + std::to_string(spp)));
  // Interleaved floats in native byte order; the alignment of 0 means rows without padding, as
  // pixel's indexing expects.
  JxlPixelFormat format{static_cast<std::uint32_t>(channels), JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
  std::vector<float> rendered;
  while (true) {
    JxlDecoderStatus s = raw::jxl_functions().JxlDecoderProcessInput(t->dec);
    if (s == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      std::size_t size = 0;
      // The decoder will write size bytes, so this must equal what rendered is about to hold.
      if (raw::jxl_functions().JxlDecoderImageOutBufferSize(t->dec, &format, &size) != JXL_DEC_SUCCESS ||
          size != rw * rh * channels * sizeof(float))
        return std::unexpected(corrupt(t->failure("unexpected output size")));
      rendered.assign(rw * rh * channels, 0.0f);
      if (raw::jxl_functions().JxlDecoderSetImageOutBuffer(t->dec, &format, rendered.data(), size) != JXL_DEC_SUCCESS)
        return std::unexpected(corrupt(t->failure("cannot set the output buffer")));
    } else if (s == JXL_DEC_FULL_IMAGE) {
      break;
    } else if (s == JXL_DEC_ERROR) {
      return std::unexpected(corrupt(t->failure("invalid frame data")));
    } else if (s == JXL_DEC_NEED_MORE_INPUT || s == JXL_DEC_SUCCESS) {
      return std::unexpected(corrupt("no complete frame"));
    }
  }
  if (rendered.empty()) return std::unexpected(corrupt("no complete frame"));
  const std::size_t n = g.width * g.height * spp;
  const Conversion& conv = t->conversion;
  // One output sample: for kind 1, row k of the matrix times the pixel's RGB; otherwise plane k as
  // rendered.
  auto pixel = [&](std::size_t r, std::size_t c, std::size_t k) -> float {
    const float* p = rendered.data() + (r * rw + c) * channels;
    if (conv.kind == 1 && channels >= 3)
      return conv.matrix[k * 3] * p[0] + conv.matrix[k * 3 + 1] * p[1] + conv.matrix[k * 3 + 2] * p[2];
    return p[k];
  };
  if (is_float) {
    // Rendered rows are rw pixels apart, output rows g.width. For a tile cropped from 256 to 232
    // columns, columns 232 to 255 keep the 0 they are filled with here, as do missing rows.
    std::vector<float> out(n, 0.0f);
    for (std::size_t r = 0; r < rh; ++r)
      for (std::size_t c = 0; c < rw; ++c)
        for (std::size_t k = 0; k < spp; ++k) out[(r * g.width + c) * spp + k] = pixel(r, c, k);
    return out;
  }
  std::vector<std::uint16_t> out(n, 0);
  const float sc = t->scale;
  for (std::size_t r = 0; r < rh; ++r)
    for (std::size_t c = 0; c < rw; ++c)
      for (std::size_t k = 0; k < spp; ++k) {
        out[(r * g.width + c) * spp + k] = integer_sample(pixel(r, c, k), sc);
      }
  return out;
}

// Scales, rounds and clamps to 16 bits: 0.5 at scale 4095 is 2047.5 and gives 2048. The negated
// test sends NaN to 0 along with negative values, so the cast only sees numbers in range.
std::uint16_t integer_sample(float value, float scale) {
  const double q = std::round(static_cast<double>(value * scale));  // halves away from zero
  return !(q > 0) ? 0 : q >= 65535 ? 65535 : static_cast<std::uint16_t>(q);
}

std::expected<tiffraw::ChunkPx, RawError> decode_tile(Bytes tile, const TileGeometry& g, bool is_float) {
  auto t = open(tile, g, is_float);
  if (!t) return std::unexpected(t.error());
  // The move hands the decoder to decode, so t must not be used afterwards.
  return decode(std::move(*t), g, is_float);
}

}  // namespace raw::jxl
