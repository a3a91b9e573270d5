/*
 * Turns an image's samples and metadata into a JPEG XL file in memory through libjxl, which is
 * reached by way of a function table. Samples are first gathered into one interleaved buffer of
 * three or four channels, 8 or 16 bits wide, and grey is repeated into red, green and blue. The
 * encoder is then set up in a fixed order: basic info, colour, frame settings, metadata boxes,
 * pixels, and closing the input. Only after that is the output drained into a growing buffer.
 * Failures come back as an Error.
 */
#include "codecs/jxl_encode.hpp"

#include <jxl/encode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "codecs/internal/jxl_runner.hpp"
#include "raw/jxl_library.hpp"

namespace codecs::jxl_encode {
namespace {

Error fail(std::string message) { return Error::encode(std::move(message)); }

std::string error_text(JxlEncoderError e) {
  switch (e) {
    case JXL_ENC_ERR_OOM: return "out of memory";
    case JXL_ENC_ERR_JBRD: return "JPEG reconstruction data";
    case JXL_ENC_ERR_BAD_INPUT: return "bad input";
    case JXL_ENC_ERR_NOT_SUPPORTED: return "not supported";
    case JXL_ENC_ERR_API_USAGE: return "wrong use of the encoder";
    default: return "encoding failed";
  }
}

struct EncoderDeleter {
  void operator()(JxlEncoder* e) const { raw::jxl_functions().JxlEncoderDestroy(e); }
};

}  // namespace

// Only ASCII capitals are folded, so the locale plays no part: "FAST" gives Fast. Nothing is
// trimmed, and an empty or unknown word gives nullopt.
std::optional<JxlEffort> parse_effort(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "fast") return JxlEffort::Fast;
  if (lower == "normal") return JxlEffort::Normal;
  return std::nullopt;
}

// Maps quality to libjxl's distance, where smaller is closer to the source. The upper branch is
// linear: 100 gives 0.1, 90 gives 1.0 and 30 gives 6.4. Below 30 the distance grows exponentially:
// 20 gives 6.4 + 2.5^2 / 6.25 = 7.4.
float distance(std::uint8_t quality) {
  const float q = static_cast<float>(std::clamp<int>(quality, 1, 100));
  if (q >= 30.0f) return 0.1f + (100.0f - q) * 0.09f;
  return 6.4f + std::pow(2.5f, (30.0f - q) / 5.0f) / 6.25f;
}

std::expected<std::vector<std::uint8_t>, Error> encode_jxl(const encode::EncodeImage& image, const JxlOptions& o,
                                                           const encode::EncodeMeta& meta) {
  // The loops below index the samples without bounds checks, so they rely on this validation
  // having passed.
  if (auto ok = image.validate(); !ok) return std::unexpected(ok.error());
  // Has to come before the first use of raw::jxl_functions().
  if (!raw::jxl_library()) return std::unexpected(fail(raw::kJxlMissing));
  const std::size_t n = std::size_t{image.width} * image.height;
  // Any colour code other than 0, 2 or 3 is treated as 1, P3 primaries with the sRGB curve. For
  // integer samples the code only labels the values; they are not converted.
  const std::uint8_t code = (o.colour == 0 || o.colour == 2 || o.colour == 3) ? o.colour : 1;
  const bool has_alpha = image.channels == 2 || image.channels == 4;
  const bool grey = image.channels <= 2;

  // Pixels: three or four values of 8 or 16 bits.
  std::vector<std::uint8_t> p8;
  std::vector<std::uint16_t> p16;
  bool alpha = false;
  bool wide = false;
  if (const auto* s = std::get_if<std::span<const std::uint8_t>>(&image.samples)) {
    // Alpha is kept only if some pixel is below 255. The scan stops at the first one, and a fully
    // opaque image is written with three channels.
    for (std::size_t i = 0; has_alpha && !alpha && i < n; ++i) alpha = (*s)[i * image.channels + image.channels - 1] < 255;
    const std::size_t k = alpha ? 4 : 3;
    p8.resize(n * k);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = s->data() + i * image.channels;
      p8[k * i] = p[0];
      p8[k * i + 1] = grey ? p[0] : p[1];
      p8[k * i + 2] = grey ? p[0] : p[2];
      if (alpha) p8[k * i + 3] = p[image.channels - 1];
    }
  } else {
    wide = true;
    // Held as four channels first, since whether alpha is needed is known only after every pixel
    // has been converted.
    std::vector<std::array<std::uint16_t, 4>> px(n);
    if (const auto* s16 = std::get_if<std::span<const std::uint16_t>>(&image.samples)) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t* p = s16->data() + i * image.channels;
        px[i] = {p[0], grey ? p[0] : p[1], grey ? p[0] : p[2], has_alpha ? p[image.channels - 1] : std::uint16_t{65535}};
      }
    } else {
      if (code != 3) return std::unexpected(fail("JPEG XL float samples are written as HDR (Rec. 2020 PQ) only"));
      const auto& f = std::get<std::span<const float>>(image.samples);
      // Linear light with 1.0 = 203 cd/m^2 becomes a 16-bit PQ code. An input of 1.0 gives y =
      // 0.0203, so encode::pq receives 203; inputs above about 49.26 are held at 10000. Negative,
      // NaN and infinite values become 0, which also keeps the integer cast defined.
      auto pq16 = [](float v) {
        const float y = std::isfinite(v) ? std::min(std::max(v, 0.0f) * 203.0f / 10000.0f, 1.0f) : 0.0f;
        return static_cast<std::uint16_t>(std::clamp(std::round(encode::pq(y * 10000.0f) * 65535.0f), 0.0f, 65535.0f));
      };
      for (std::size_t i = 0; i < n; ++i) {
        const float* p = f.data() + i * image.channels;
        const std::uint16_t r = pq16(p[0]);
        std::uint16_t a = 65535;
        // Alpha is scaled linearly, without PQ: 0.5 becomes 32768. A non-finite alpha leaves the
        // pixel opaque.
        if (has_alpha && std::isfinite(p[image.channels - 1]))
          a = static_cast<std::uint16_t>(std::round(std::clamp(p[image.channels - 1], 0.0f, 1.0f) * 65535.0f));
        px[i] = {r, grey ? r : pq16(p[1]), grey ? r : pq16(p[2]), a};
      }
    }
    // Tested after rounding, so a float alpha just under 1.0 that rounds to 65535 counts as
    // opaque.
    for (std::size_t i = 0; !alpha && i < n; ++i) alpha = px[i][3] < 65535;
    const std::size_t k = alpha ? 4 : 3;
    p16.resize(n * k);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < k; ++c) p16[k * i + c] = px[i][c];
  }

  std::unique_ptr<JxlEncoder, EncoderDeleter> enc(raw::jxl_functions().JxlEncoderCreate(nullptr));
  if (!enc) return std::unexpected(fail("JPEG XL: encoder unavailable"));
  // Reads the encoder's latest error, so it must be called straight after the failing call, while
  // enc is still alive.
  auto err = [&] { return fail("JPEG XL: " + error_text(raw::jxl_functions().JxlEncoderGetError(enc.get()))); };
  raw::jxl_functions().JxlEncoderSetParallelRunner(enc.get(), internal::jxl_runner, nullptr);
  const bool boxes = meta.exif || meta.xmp;
  if (boxes && raw::jxl_functions().JxlEncoderUseBoxes(enc.get()) != JXL_ENC_SUCCESS) return std::unexpected(err());

  JxlBasicInfo info;
  raw::jxl_functions().JxlEncoderInitBasicInfo(&info);
  info.xsize = image.width;
  info.ysize = image.height;
  info.bits_per_sample = wide ? 16 : 8;
  info.num_color_channels = 3;
  info.num_extra_channels = alpha ? 1 : 0;
  info.alpha_bits = alpha ? info.bits_per_sample : 0;
  // Lossless needs the samples kept in their own colour encoding; with JXL_FALSE libjxl stores
  // them as XYB, which suits lossy coding only.
  info.uses_original_profile = o.lossless ? JXL_TRUE : JXL_FALSE;
  // Matches the PQ scale, whose full code value stands for 10000 cd/m^2.
  if (code == 3) info.intensity_target = 10000.0f;
  if (raw::jxl_functions().JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS) return std::unexpected(err());

  bool profile_set = false;
  // The ICC profile is used for lossless output only. If libjxl refuses it, profile_set stays
  // false and the encoding chosen by the colour code is written instead.
  if (o.lossless && meta.icc && !meta.icc->empty())
    profile_set = raw::jxl_functions().JxlEncoderSetICCProfile(enc.get(), meta.icc->data(), meta.icc->size()) == JXL_ENC_SUCCESS;
  if (!profile_set) {
    JxlColorEncoding c{};
    c.color_space = JXL_COLOR_SPACE_RGB;
    c.white_point = JXL_WHITE_POINT_D65;
    c.rendering_intent = JXL_RENDERING_INTENT_RELATIVE;
    switch (code) {
      case 0: c.primaries = JXL_PRIMARIES_SRGB; c.transfer_function = JXL_TRANSFER_FUNCTION_SRGB; break;
      case 1: c.primaries = JXL_PRIMARIES_P3; c.transfer_function = JXL_TRANSFER_FUNCTION_SRGB; break;
      case 2: c.primaries = JXL_PRIMARIES_2100; c.transfer_function = JXL_TRANSFER_FUNCTION_709; break;
      default: c.primaries = JXL_PRIMARIES_2100; c.transfer_function = JXL_TRANSFER_FUNCTION_PQ; break;
    }
    if (raw::jxl_functions().JxlEncoderSetColorEncoding(enc.get(), &c) != JXL_ENC_SUCCESS) return std::unexpected(err());
  }

  // The settings belong to the encoder and are freed with it, so they need no deleter.
  JxlEncoderFrameSettings* settings = raw::jxl_functions().JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  if (settings == nullptr) return std::unexpected(err());
  // Quality has no effect on a lossless image.
  if (o.lossless) {
    if (raw::jxl_functions().JxlEncoderSetFrameLossless(settings, JXL_TRUE) != JXL_ENC_SUCCESS) return std::unexpected(err());
  } else if (raw::jxl_functions().JxlEncoderSetFrameDistance(settings, distance(o.quality)) != JXL_ENC_SUCCESS) {
    return std::unexpected(err());
  }
  raw::jxl_functions().JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, o.effort == JxlEffort::Fast ? 3 : 7);
  if (o.progressive) {
    raw::jxl_functions().JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_PROGRESSIVE_DC, 1);
    raw::jxl_functions().JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_QPROGRESSIVE_AC, 1);
  }
  if (meta.exif) {
    // The Exif box starts with the offset of the TIFF header (0 here).
    std::vector<std::uint8_t> exif{0, 0, 0, 0};
    exif.insert(exif.end(), meta.exif->begin(), meta.exif->end());
    if (raw::jxl_functions().JxlEncoderAddBox(enc.get(), "Exif", exif.data(), exif.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
      return std::unexpected(err());
  }
  // Box types are exactly four characters, hence the trailing space in "xml ". JXL_FALSE stores
  // the box uncompressed.
  if (meta.xmp && raw::jxl_functions().JxlEncoderAddBox(enc.get(), "xml ", meta.xmp->data(), meta.xmp->size(), JXL_FALSE) != JXL_ENC_SUCCESS)
    return std::unexpected(err());
  if (boxes) raw::jxl_functions().JxlEncoderCloseBoxes(enc.get());

  // The 16-bit samples are in the machine's own byte order, and an alignment of 0 means rows are
  // packed without padding.
  const JxlPixelFormat format{alpha ? 4u : 3u, wide ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  const void* data = wide ? static_cast<const void*>(p16.data()) : static_cast<const void*>(p8.data());
  // libjxl wants the size in bytes, so the count of 16-bit values is doubled.
  const std::size_t size = wide ? p16.size() * 2 : p8.size();
  if (raw::jxl_functions().JxlEncoderAddImageFrame(settings, &format, data, size) != JXL_ENC_SUCCESS) return std::unexpected(err());
  // Must precede the output loop: it tells libjxl that the frame just added is the last, so the
  // stream can be finished.
  raw::jxl_functions().JxlEncoderCloseInput(enc.get());

  std::vector<std::uint8_t> out(64 * 1024);
  std::uint8_t* next = out.data();
  std::size_t avail = out.size();
  for (;;) {
    const JxlEncoderStatus s = raw::jxl_functions().JxlEncoderProcessOutput(enc.get(), &next, &avail);
    if (s == JXL_ENC_SUCCESS) break;
    if (s != JXL_ENC_NEED_MORE_OUTPUT) return std::unexpected(err());
    // Resizing may move the buffer, so the written length is saved first and next is rebuilt from
    // it. If all of the first 65536 bytes are used, the buffer grows to 131072 and avail becomes
    // 65536.
    const std::size_t used = static_cast<std::size_t>(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + used;
    avail = out.size() - used;
  }
  // Cuts the unused tail, leaving exactly the bytes libjxl wrote.
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

}  // namespace codecs::jxl_encode
