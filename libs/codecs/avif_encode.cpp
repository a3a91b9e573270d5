// AVIF writing through libavif with the AV1 encoder of libaom.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/panic.hpp"
#include "codecs/encode.hpp"
#include "codecs/internal/avif_library.hpp"

namespace codecs::encode {
namespace {

Error fail(std::string message) { return Error::encode(std::move(message)); }

// lib: libavif, once an entry point found it loaded.
const internal::AvifLibrary& lib() {
  const internal::AvifLibrary* l = internal::avif_library();
  if (!l) base::panic("codecs::encode: libavif used before it was loaded");
  return *l;
}

struct ImageDeleter {
  void operator()(avifImage* i) const { lib().image_destroy(i); }
};
struct EncoderDeleter {
  void operator()(avifEncoder* e) const { lib().encoder_destroy(e); }
};
using Image = std::unique_ptr<avifImage, ImageDeleter>;

// The clamp matters for saturated colours: full blue in avif_10bit gives a Cb of about 1023.5,
// which can round to 1024, one more than ten bits hold.
std::uint16_t round10(float v) { return static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0f, 1023.0f)); }

// quantizer63: the encoder library counts quantizers 0..63.
int quantizer63(std::uint8_t quality) { return (avif_quantizer(quality) * 63 + 127) / 255; }

// The icc flag lets the HDR path leave the profile out: its colour is described by the primaries
// and transfer fields set on the image.
void attach(avifImage* image, const EncodeMeta& meta, bool icc) {
  if (meta.exif) lib().image_set_metadata_exif(image, meta.exif->data(), meta.exif->size());
  if (meta.xmp) lib().image_set_metadata_xmp(image, meta.xmp->data(), meta.xmp->size());
  if (icc && meta.icc) lib().image_set_profile_icc(image, meta.icc->data(), meta.icc->size());
}

// Encodes a filled image to a whole AVIF file. av1_prefix changes only the wording of errors, not
// the encoding.
std::expected<std::vector<std::uint8_t>, Error> write(avifImage* image, std::uint8_t quality, std::uint8_t speed,
                                                      bool av1_prefix) {
  std::unique_ptr<avifEncoder, EncoderDeleter> encoder(lib().encoder_create());
  if (!encoder) return std::unexpected(fail(av1_prefix ? "AV1: encoder unavailable" : "encoder unavailable"));
  const int q = quantizer63(quality);
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  // Equal minimum and maximum pin the encoder to one quantizer, for colour and alpha alike.
  // Quality 80 gives 121 from avif_quantizer, and (121 * 63 + 127) / 255 makes that 30.
  encoder->minQuantizer = q;
  encoder->maxQuantizer = q;
  encoder->minQuantizerAlpha = q;
  encoder->maxQuantizerAlpha = q;
  encoder->speed = std::clamp<int>(speed, 1, 10);
  avifRWData out = AVIF_DATA_EMPTY;
  const avifResult r = lib().encoder_write(encoder.get(), image, &out);
  if (r != AVIF_RESULT_OK) {
    lib().rw_data_free(&out);
    return std::unexpected(fail(std::string(av1_prefix ? "AV1: " : "") + lib().result_to_string(r)));
  }
  // The output buffer belongs to libavif and must go back through rw_data_free, so the bytes are
  // copied out first; the failure path above frees it as well.
  std::vector<std::uint8_t> bytes(out.data, out.data + out.size);
  lib().rw_data_free(&out);
  return bytes;
}

// Builds a full-range 4:4:4 image from w * h row-major Y, Cb, Cr triples already scaled to
// 0..1023. A null result means that the image or its planes could not be allocated. The caller
// sets the matrix coefficients, since only it knows how the triples were made.
Image planes10(std::uint32_t w, std::uint32_t h, const std::vector<std::array<std::uint16_t, 3>>& ycc,
               const std::vector<std::uint16_t>* alpha) {
  Image image(lib().image_create(static_cast<int>(w), static_cast<int>(h), 10, AVIF_PIXEL_FORMAT_YUV444));
  if (!image) return image;
  image->yuvRange = AVIF_RANGE_FULL;
  if (lib().image_allocate_planes(image.get(), alpha ? AVIF_PLANES_ALL : AVIF_PLANES_YUV) != AVIF_RESULT_OK) return {};
  for (std::uint32_t y = 0; y < h; ++y)
    for (int c = 0; c < 3; ++c) {
      // Row strides are in bytes and may include padding, so the offset is added before the cast
      // to 16-bit samples.
      auto* row = reinterpret_cast<std::uint16_t*>(image->yuvPlanes[c] + y * image->yuvRowBytes[c]);
      for (std::uint32_t x = 0; x < w; ++x) row[x] = ycc[std::size_t{y} * w + x][c];
    }
  if (alpha)
    for (std::uint32_t y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<std::uint16_t*>(image->alphaPlane + y * image->alphaRowBytes);
      for (std::uint32_t x = 0; x < w; ++x) row[x] = (*alpha)[std::size_t{y} * w + x];
    }
  return image;
}

// ---- the content light level box
//
// The encoder library writes no "clli" property; it is added to the item
// properties of the primary image afterwards: the box goes at the end of
// "ipco", an association at the end of the primary item's "ipma" entry, the
// enclosing sizes grow, and the item locations that point past the
// insertion move by the bytes inserted.

std::uint32_t be(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}
// Writes the low n bytes of v, most significant first, over bytes that already exist; the vector
// doesn't grow.
void put_be(std::vector<std::uint8_t>& b, std::size_t at, std::size_t n, std::uint64_t v) {
  for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

// Boxes are kept as offsets into the file, not pointers, and stay right only until bytes are
// inserted before them.
struct Box {
  std::size_t at = 0;    // start of the box
  std::size_t size = 0;  // whole box
  std::string type;
};

// children lists the boxes in [from, to); none when one does not fit.
std::optional<std::vector<Box>> children(std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
  std::vector<Box> out;
  while (from + 8 <= to) {
    const std::size_t size = be(b, from, 4);
    // A size below 8 can't cover the header and would stall the loop at 0. This also turns away
    // the special sizes 0 (to the end of the file) and 1 (64-bit size follows).
    if (size < 8 || size > to - from) return std::nullopt;
    out.push_back({from, size, std::string(b.begin() + static_cast<std::ptrdiff_t>(from + 4),
                                           b.begin() + static_cast<std::ptrdiff_t>(from + 8))});
    from += size;
  }
  return out;
}

// Returns the first match as a pointer into the vector, which must therefore outlive it, or null.
const Box* find(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

// Works on its own copy of the file, so giving up halfway leaves no half-patched result. Offsets
// are all gathered from the old layout, fields are then overwritten in place, and bytes are
// inserted last, because an insertion shifts what lies behind it.
std::optional<std::vector<std::uint8_t>> with_clli(std::vector<std::uint8_t> f, std::uint16_t max_cll,
                                                   std::uint16_t max_fall) {
  const auto top = children(f, 0, f.size());
  if (!top) return std::nullopt;
  const Box* meta = find(*top, "meta");
  if (!meta) return std::nullopt;
  // "meta" has four bytes of version and flags after its 8-byte header, so its children start at
  // 12; "iprp" and "ipco" are plain boxes whose children start at 8.
  const auto in_meta = children(f, meta->at + 12, meta->at + meta->size);
  if (!in_meta) return std::nullopt;
  const Box* pitm = find(*in_meta, "pitm");
  const Box* iloc = find(*in_meta, "iloc");
  const Box* iprp = find(*in_meta, "iprp");
  if (!pitm || !iloc || !iprp) return std::nullopt;
  const auto in_iprp = children(f, iprp->at + 8, iprp->at + iprp->size);
  if (!in_iprp) return std::nullopt;
  const Box* ipco = find(*in_iprp, "ipco");
  const Box* ipma = find(*in_iprp, "ipma");
  // The insertions at the end rely on "ipma" lying behind "ipco"; any other order of these boxes
  // is refused.
  if (!ipco || !ipma || iloc->at > ipco->at || ipco->at > ipma->at) return std::nullopt;
  const auto props = children(f, ipco->at + 8, ipco->at + ipco->size);
  if (!props) return std::nullopt;
  // Associations number the properties from 1 in "ipco" order, so the box appended there gets the
  // old count plus one.
  const std::uint32_t index = static_cast<std::uint32_t>(props->size()) + 1;
  const std::uint32_t primary = f[pitm->at + 8] == 0 ? be(f, pitm->at + 12, 2) : be(f, pitm->at + 12, 4);

  // Find the primary item's ipma entry.
  const std::uint8_t ipma_version = f[ipma->at + 8];
  // The low flag bit selects two-byte associations. One-byte ones have seven bits for the index,
  // the eighth marking a property as essential, hence the limit of 127.
  const bool wide = (be(f, ipma->at + 9, 3) & 1) != 0;
  if (!wide && index > 127) return std::nullopt;
  std::size_t p = ipma->at + 12;
  const std::uint32_t entries = be(f, p, 4);
  p += 4;
  std::optional<std::size_t> count_at, insert_at;
  for (std::uint32_t e = 0; e < entries; ++e) {
    const std::size_t id_size = ipma_version < 1 ? 2 : 4;
    if (p + id_size + 1 > ipma->at + ipma->size) return std::nullopt;
    const std::uint32_t id = be(f, p, id_size);
    const std::size_t n = f[p + id_size];
    // With two-byte ids and one-byte associations, an entry at 100 with three associations has its
    // count at 102 and ends at 106, where the new one goes.
    const std::size_t after = p + id_size + 1 + n * (wide ? 2 : 1);
    if (after > ipma->at + ipma->size) return std::nullopt;
    if (id == primary) {
      count_at = p + id_size;
      insert_at = after;
    }
    p = after;
  }
  // The association count is a single byte, so an entry with 255 can't take another. A primary
  // item without an entry is refused too.
  if (!count_at || f[*count_at] == 255) return std::nullopt;
  const std::vector<std::uint8_t> association =
      wide ? std::vector<std::uint8_t>{static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)}
           : std::vector<std::uint8_t>{static_cast<std::uint8_t>(index)};
  // A plain box without version or flags: 8 bytes of header and two big-endian 16-bit values, 12
  // bytes in all.
  const std::vector<std::uint8_t> clli{0,
                                       0,
                                       0,
                                       12,
                                       'c',
                                       'l',
                                       'l',
                                       'i',
                                       static_cast<std::uint8_t>(max_cll >> 8),
                                       static_cast<std::uint8_t>(max_cll),
                                       static_cast<std::uint8_t>(max_fall >> 8),
                                       static_cast<std::uint8_t>(max_fall)};
  // 13 bytes with a one-byte association, 14 with a two-byte one.
  const std::size_t delta = clli.size() + association.size();
  const std::size_t meta_end = meta->at + meta->size;

  // Item locations that point past the metadata move by delta.
  {
    const std::size_t at = iloc->at + 8;
    const std::uint8_t version = f[at];
    std::size_t q = at + 4;
    // The field widths are packed as half bytes: 0x44 means 4-byte offsets and 4-byte lengths. The
    // index width exists only in versions 1 and 2.
    const std::size_t offset_size = f[q] >> 4, length_size = f[q] & 15, base_size = f[q + 1] >> 4,
                      index_size = (version == 1 || version == 2) ? (f[q + 1] & 15) : 0;
    q += 2;
    const std::size_t count_size = version < 2 ? 2 : 4;
    const std::uint32_t items = be(f, q, count_size);
    q += count_size;
    const std::size_t end = iloc->at + iloc->size;
    for (std::uint32_t i = 0; i < items; ++i) {
      q += version < 2 ? 2 : 4;  // item id
      std::uint32_t method = 0;
      // Only construction method 0 counts offsets from the start of the file. The other methods
      // count from places inside the metadata or other items, so their offsets stay as they are.
      if (version == 1 || version == 2) {
        method = be(f, q, 2) & 15;
        q += 2;
      }
      q += 2;  // data reference index
      if (q + base_size + 2 > end) return std::nullopt;
      const std::size_t base_at = q;
      const std::uint64_t base = base_size ? be(f, q, base_size) : 0;
      q += base_size;
      const std::uint32_t extents = be(f, q, 2);
      q += 2;
      // A base that already points past the metadata moves once and carries its extents along.
      if (method == 0 && base_size && base >= meta_end) put_be(f, base_at, base_size, base + delta);
      for (std::uint32_t x = 0; x < extents; ++x) {
        q += index_size;
        if (q + offset_size + length_size > end) return std::nullopt;
        const std::uint64_t off = offset_size ? be(f, q, offset_size) : 0;
        // Moves an extent only if its base didn't move, or the shift would count twice. With
        // meta_end 300 and delta 13, base 0 and offset 320 become 0 and 333, while base 300 and
        // offset 20 become 313 and 20.
        if (method == 0 && offset_size && base + off >= meta_end && !(base_size && base >= meta_end))
          put_be(f, q, offset_size, off + delta);
        q += offset_size + length_size;
      }
    }
  }
  // Sizes, then the insertions (the later one first).
  f[*count_at] = static_cast<std::uint8_t>(f[*count_at] + 1);
  // "ipma" and "ipco" each grow by their own insertion, while "iprp" and "meta" enclose both and
  // grow by delta.
  put_be(f, ipma->at, 4, ipma->size + association.size());
  put_be(f, ipco->at, 4, ipco->size + clli.size());
  put_be(f, iprp->at, 4, iprp->size + delta);
  put_be(f, meta->at, 4, meta->size + delta);
  // Inserting into "ipma" first leaves the end of "ipco", used on the next line, where it was
  // measured.
  f.insert(f.begin() + static_cast<std::ptrdiff_t>(*insert_at), association.begin(), association.end());
  f.insert(f.begin() + static_cast<std::ptrdiff_t>(ipco->at + ipco->size), clli.begin(), clli.end());
  return f;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> add_content_light_level(std::vector<std::uint8_t> file,
                                                                        std::uint16_t max_cll,
                                                                        std::uint16_t max_fall) {
  auto out = with_clli(std::move(file), max_cll, max_fall);
  if (!out) return std::unexpected(fail("HDR AVIF: unexpected container layout"));
  return std::move(*out);
}

// Maps quality 1..100 (others are clamped) to a quantizer 0..255 that falls as quality rises, in
// three straight pieces that meet or nearly meet at 0.25 and 0.82. Quality 100 gives 0, 90 gives
// 66, 50 gives 159 and 20 gives 204.
std::uint8_t avif_quantizer(std::uint8_t quality) {
  const float m = static_cast<float>(std::clamp<int>(quality, 1, 100)) / 100.0f;
  float l;
  if (m >= 0.82f) {
    l = (1.0f - m) * 2.6f;
  } else if (m > 0.25f) {
    l = 0.875f - 0.5f * m;
  } else {
    l = 1.0f - m;
  }
  return static_cast<std::uint8_t>(std::clamp(std::round(l * 255.0f), 0.0f, 255.0f));
}

// Converts interleaved 16-bit samples of one to four channels to full-range 10-bit BT.601 YCbCr.
// Two and four channels end in alpha.
Planes10 avif_10bit(std::span<const std::uint16_t> s, std::size_t pixels, std::uint8_t channels) {
  Planes10 out;
  out.ycbcr.resize(pixels);
  const bool has_alpha = channels == 2 || channels == 4;
  bool translucent = false;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint16_t* p = s.data() + i * channels;
    const bool grey = channels <= 2;
    // The factor is 1023 / 65535, which takes full 16-bit range to full 10-bit range.
    const float r = p[0] * 0.01560998f;
    const float g = (grey ? p[0] : p[1]) * 0.01560998f;
    const float b = (grey ? p[0] : p[2]) * 0.01560998f;
    const float y = 0.299f * r + 0.587f * g + 0.114f * b;
    // The chroma factors are 0.5 / (1 - 0.114) and 0.5 / (1 - 0.299), which spread each difference
    // over half the range either side of 512. Grey pixels land on 512 in both.
    out.ycbcr[i] = {round10(y), round10((b - y) * 0.5643341f + 512.0f), round10((r - y) * 0.7132668f + 512.0f)};
    if (has_alpha && p[channels - 1] < 65535) translucent = true;
  }
  // Alpha is filled in only if some pixel is not fully opaque; otherwise it stays empty and
  // encode_avif writes no alpha plane.
  if (translucent) {
    out.alpha.emplace(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
      // The same 1023 / 65535 scaling in fixed point with 43 fraction bits, plus about one half
      // for rounding: 65535 gives 1023 and 32768 gives 512. The largest product is near 9e15, well
      // within 64 bits.
      const std::uint64_t a = s[i * channels + channels - 1];
      (*out.alpha)[i] = static_cast<std::uint16_t>((a * 137306831871ull + 4397979432959ull) >> 43);
    }
  }
  return out;
}

// Applies the gain to linear light, clamps it to 0..1 and encodes it with the HLG curve. The
// square-root and logarithmic parts meet at 1/12, where both give 0.5, and an input of 1 gives 1.
std::array<float, 3> hlg_signal(const std::array<float, 3>& rgb, float gain) {
  std::array<float, 3> out;
  for (int k = 0; k < 3; ++k) {
    const float e = std::clamp(rgb[k] * gain, 0.0f, 1.0f);
    const double ed = e;
    double v = ed <= 1.0 / 12.0 ? std::sqrt(3.0 * ed) : 0.17883277 * std::log(12.0 * ed - 0.28466892) + 0.55991073;
    v = std::clamp(v, 0.0, 1.0);
    out[k] = static_cast<float>(v);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> encode_avif(const EncodeImage& image, std::uint8_t quality,
                                                            std::uint8_t speed, const EncodeMeta& meta) {
  if (auto ok = image.validate(); !ok) return std::unexpected(ok.error());
  if (!internal::avif_library()) return std::unexpected(fail(internal::kAvifMissing));
  const std::size_t n = std::size_t{image.width} * image.height;
  // Float samples are refused here; encode_avif_hdr is the entry point that takes them.
  if (std::holds_alternative<std::span<const float>>(image.samples))
    return std::unexpected(fail("AVIF encoder needs 8- or 16-bit samples"));
  Image avif;
  if (const auto* s8 = std::get_if<std::span<const std::uint8_t>>(&image.samples)) {
    std::vector<std::uint8_t> rgba(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = s8->data() + i * image.channels;
      const bool grey = image.channels <= 2;
      rgba[4 * i] = p[0];
      rgba[4 * i + 1] = grey ? p[0] : p[1];
      rgba[4 * i + 2] = grey ? p[0] : p[2];
      rgba[4 * i + 3] = (image.channels == 2 || image.channels == 4) ? p[image.channels - 1] : 255;
    }
    avif.reset(lib().image_create(static_cast<int>(image.width), static_cast<int>(image.height), 8,
                               AVIF_PIXEL_FORMAT_YUV444));
    if (!avif) return std::unexpected(fail("out of memory"));
    // The range has to be set before the conversion below, which reads it from the image.
    avif->yuvRange = AVIF_RANGE_FULL;
    avifRGBImage rgb;
    lib().rgb_image_set_defaults(&rgb, avif.get());
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.pixels = rgba.data();
    rgb.rowBytes = image.width * 4;
    if (const avifResult r = lib().image_rgb_to_yuv(avif.get(), &rgb); r != AVIF_RESULT_OK)
      return std::unexpected(fail(lib().result_to_string(r)));
  } else {
    const auto& s16 = std::get<std::span<const std::uint16_t>>(image.samples);
    const Planes10 planes = avif_10bit(s16, n, image.channels);
    avif = planes10(image.width, image.height, planes.ycbcr, planes.alpha ? &*planes.alpha : nullptr);
    if (!avif) return std::unexpected(fail("out of memory"));
    // Must name the matrix avif_10bit used (0.299, 0.587, 0.114), or readers would decode wrong
    // colours.
    avif->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;
  }
  attach(avif.get(), meta, true);
  return write(avif.get(), quality, speed, false);
}

// Takes linear RGB, three floats a pixel with 1.0 as 203 cd/m^2, and labels it BT.2020 without
// converting primaries, so the samples must already be in that space. A transfer of 1 selects HLG,
// any other value PQ.
std::expected<std::vector<std::uint8_t>, Error> encode_avif_hdr(std::uint32_t width, std::uint32_t height,
                                                                std::span<const float> samples, std::uint8_t quality,
                                                                std::uint8_t speed, const EncodeMeta& meta,
                                                                std::uint8_t transfer) {
  std::uint64_t n = std::uint64_t{width} * height, three = 0;
  // Rejects empty pictures and checks the multiplication by three before the buffer length is
  // compared with it.
  if (n == 0 || __builtin_mul_overflow(n, 3, &three) || samples.size() < three)
    return std::unexpected(fail("HDR AVIF: sample buffer too short"));
  if (!internal::avif_library()) return std::unexpected(fail(internal::kAvifMissing));
  const bool hlg = transfer == 1;
  std::vector<std::array<std::uint16_t, 3>> ycc(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::array<float, 3> signal;
    if (hlg) {
      std::array<float, 3> e;
      for (int k = 0; k < 3; ++k) {
        const float v = samples[3 * i + k];
        // Scales to a 1000 cd/m^2 peak, so 1.0 becomes 0.203. Negative and non-finite samples
        // become 0.
        e[k] = std::isfinite(v) ? std::max(v, 0.0f) * 0.203f : 0.0f;
      }
      const float ys = std::min(0.2627f * e[0] + 0.678f * e[1] + 0.0593f * e[2], 1.0f);
      // The exponent -1/6 undoes the HLG system gamma of 1.2 on luminance, which keeps the ratios
      // between channels. White at 1.0 has ys 0.203 and gain about 1.304, and is coded as about
      // 0.75. Black needs its own case, as the power would be infinite.
      const float gain = ys > 0.0f ? std::pow(ys, -0.1666667f) : 0.0f;
      signal = hlg_signal(e, gain);
    } else {
      for (int k = 0; k < 3; ++k) {
        const float v = samples[3 * i + k];
        signal[k] = pq(std::isfinite(v) ? std::max(v, 0.0f) * 203.0f : 0.0f);
      }
    }
    const float y = 0.2627f * signal[0] + 0.678f * signal[1] + 0.0593f * signal[2];
    // The divisors are 2 * (1 - 0.0593) and 2 * (1 - 0.2627), which bring the differences to
    // -0.5..0.5 before they are centred on 0.5.
    const float cb = (signal[2] - y) / 1.8814f + 0.5f;
    const float cr = (signal[0] - y) / 1.4746f + 0.5f;
    ycc[i] = {round10(y * 1023.0f), round10(cb * 1023.0f), round10(cr * 1023.0f)};
  }
  Image avif = planes10(width, height, ycc, nullptr);
  if (!avif) return std::unexpected(fail("AV1: out of memory"));
  avif->colorPrimaries = AVIF_COLOR_PRIMARIES_BT2020;
  avif->transferCharacteristics =
      hlg ? AVIF_TRANSFER_CHARACTERISTICS_HLG : AVIF_TRANSFER_CHARACTERISTICS_SMPTE2084;
  avif->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT2020_NCL;
  attach(avif.get(), meta, false);
  auto bytes = write(avif.get(), quality, speed, true);
  // Light levels are added to PQ files only. HLG files, and errors from the encoder, are returned
  // as they are.
  if (!bytes || hlg) return bytes;
  // Measured on the linear samples passed in, not on the rounded 10-bit planes.
  const LightLevels levels = light_levels(samples, n);
  return add_content_light_level(std::move(*bytes), static_cast<std::uint16_t>(levels.max_cll),
                                 static_cast<std::uint16_t>(levels.max_fall));
}

}  // namespace codecs::encode
