#include "codecs/jxl.hpp"

#include <jxl/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "codecs/convert.hpp"
#include "codecs/internal/hdr.hpp"
#include "raw/jxl_extent.hpp"
#include "codecs/internal/jxl_runner.hpp"
#include "raw/jxl_library.hpp"
#include "codecs/internal/text.hpp"
#include "codecs/limits.hpp"
#include "color/space.hpp"

namespace codecs::jxl {
namespace {

using sniff::Format;

constexpr std::size_t kWindow = 4096;
// kMaxBox: the largest Exif or XML box kept.
constexpr std::size_t kMaxBox = std::size_t{64} << 20;

Error malformed(std::string text) { return Error::malformed(Format::Jxl, std::move(text)); }

struct DecoderDeleter {
  void operator()(JxlDecoder* d) const { raw::jxl_functions().JxlDecoderDestroy(d); }
};
using Decoder = std::unique_ptr<JxlDecoder, DecoderDeleter>;

// Feeder hands the file to the decoder through one fixed window; bytes the
// decoder did not consume move to the front of the window.
class Feeder {
 public:
  explicit Feeder(Bytes data) : data_(data) {}

  // refill gives the decoder the waiting bytes and as many new ones as fit;
  // false when nothing new could be added.
  bool refill(JxlDecoder* dec) {
    const std::size_t waiting = fed_ ? raw::jxl_functions().JxlDecoderReleaseInput(dec) : 0;
    fed_ = false;
    if (waiting > 0 && waiting != held_) std::memmove(window_.data(), window_.data() + held_ - waiting, waiting);
    held_ = waiting;
    const std::size_t add = std::min(kWindow - held_, data_.size() - next_);
    if (add == 0) return false;
    std::memcpy(window_.data() + held_, data_.data() + next_, add);
    next_ += add;
    held_ += add;
    fed_ = raw::jxl_functions().JxlDecoderSetInput(dec, window_.data(), held_) == JXL_DEC_SUCCESS;
    return fed_;
  }
  bool ended() const { return next_ == data_.size(); }

 private:
  Bytes data_;
  std::size_t next_ = 0;
  std::size_t held_ = 0;
  bool fed_ = false;
  std::array<std::uint8_t, kWindow> window_{};
};

// Displayed: the header facts the decoder needs.
struct Displayed {
  JxlBasicInfo info{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::expected<Displayed, Error> displayed(JxlDecoder* dec, std::uint64_t max_pixels) {
  Displayed d;
  if (raw::jxl_functions().JxlDecoderGetBasicInfo(dec, &d.info) != JXL_DEC_SUCCESS) return std::unexpected(malformed("invalid image header"));
  d.width = d.info.xsize;
  d.height = d.info.ysize;
  if (d.info.orientation >= JXL_ORIENT_TRANSPOSE) std::swap(d.width, d.height);
  if (d.width == 0 || d.height == 0) return std::unexpected(malformed("zero dimension"));
  if (std::uint64_t{d.width} * d.height > max_pixels) return std::unexpected(Error::too_large(d.width, d.height));
  return d;
}

Decoder make_decoder(int events) {
  Decoder dec(raw::jxl_functions().JxlDecoderCreate(nullptr));
  if (!dec) return dec;
  if (raw::jxl_functions().JxlDecoderSubscribeEvents(dec.get(), events) != JXL_DEC_SUCCESS) return nullptr;
  return dec;
}

// Box collects the first Exif box and the first XML box.
struct Boxes {
  std::optional<std::vector<std::uint8_t>> exif, xml;
  std::vector<std::uint8_t>* open = nullptr;
  std::vector<std::uint8_t> buffer;

  void close(JxlDecoder* dec) {
    if (open == nullptr) return;
    const std::size_t unused = raw::jxl_functions().JxlDecoderReleaseBoxBuffer(dec);
    buffer.resize(buffer.size() - std::min(unused, buffer.size()));
    *open = std::move(buffer);
    open = nullptr;
    buffer.clear();
  }
  bool start(JxlDecoder* dec) {
    JxlBoxType type;
    if (raw::jxl_functions().JxlDecoderGetBoxType(dec, type, JXL_TRUE) != JXL_DEC_SUCCESS) return true;
    std::optional<std::vector<std::uint8_t>>* slot = nullptr;
    if (std::memcmp(type, "Exif", 4) == 0 && !exif) slot = &exif;
    if (std::memcmp(type, "xml ", 4) == 0 && !xml) slot = &xml;
    if (slot == nullptr) return true;
    slot->emplace();
    open = &**slot;
    buffer.assign(4096, 0);
    return raw::jxl_functions().JxlDecoderSetBoxBuffer(dec, buffer.data(), buffer.size()) == JXL_DEC_SUCCESS;
  }
  bool grow(JxlDecoder* dec) {
    if (open == nullptr || buffer.size() >= kMaxBox) return false;
    const std::size_t unused = raw::jxl_functions().JxlDecoderReleaseBoxBuffer(dec);
    const std::size_t used = buffer.size() - std::min(unused, buffer.size());
    buffer.resize(buffer.size() * 2);
    return raw::jxl_functions().JxlDecoderSetBoxBuffer(dec, buffer.data() + used, buffer.size() - used) == JXL_DEC_SUCCESS;
  }
};

// Encoding: how the rendered samples become linear Rec. 2020.
struct Encoding {
  bool icc_managed = false;  // an ICC profile describes the samples
  bool xyb_linear = false;   // libjxl renders linear sRGB primaries
  float scale = 1.0f;
  JxlColorEncoding stored{};  // the samples' own encoding otherwise
};

color::Xy xy(const double v[2]) { return {v[0], v[1]}; }

// to_rec2020: the matrix from the stored primaries and white.
color::Mat3 to_rec2020(const JxlColorEncoding& e) {
  color::RgbSpace s = color::RgbSpace::SRGB;
  switch (e.primaries) {
    case JXL_PRIMARIES_2100: s = color::RgbSpace::REC2020; break;
    case JXL_PRIMARIES_P3: s = color::RgbSpace::DISPLAY_P3; break;
    case JXL_PRIMARIES_CUSTOM:
      s.red = xy(e.primaries_red_xy);
      s.green = xy(e.primaries_green_xy);
      s.blue = xy(e.primaries_blue_xy);
      break;
    default: break;
  }
  switch (e.white_point) {
    case JXL_WHITE_POINT_E: s.white = {1.0 / 3.0, 1.0 / 3.0}; break;
    case JXL_WHITE_POINT_DCI: s.white = {0.314, 0.351}; break;
    case JXL_WHITE_POINT_CUSTOM: s.white = xy(e.white_point_xy); break;
    default: break;
  }
  return s.to_space(color::RgbSpace::REC2020);
}

// Linear turns a rendered pixel (colour channels first) into linear light
// in the working primaries.
struct Linear {
  color::Mat3F m{};
  bool matrix = false;
  space::Trc curve = space::Trc::linear();
  bool pq = false, hlg = false, identity = true;
  float scale = 1.0f;
  std::uint32_t colour = 3;

  static Linear of(const Encoding& enc, std::uint32_t colour) {
    Linear l;
    l.colour = colour;
    l.scale = enc.scale;
    if (enc.xyb_linear) {
      l.matrix = colour == 3;
      l.m = color::RgbSpace::SRGB.to_space(color::RgbSpace::REC2020).to_f32();
    } else {
      const JxlColorEncoding& e = enc.stored;
      l.matrix = colour == 3 && !(e.primaries == JXL_PRIMARIES_2100 && e.white_point == JXL_WHITE_POINT_D65);
      if (l.matrix) l.m = to_rec2020(e).to_f32();
      switch (e.transfer_function) {
        case JXL_TRANSFER_FUNCTION_709: l.curve = space::Trc::rec709(); break;
        case JXL_TRANSFER_FUNCTION_LINEAR: break;
        case JXL_TRANSFER_FUNCTION_PQ: l.pq = true; break;
        case JXL_TRANSFER_FUNCTION_HLG: l.hlg = true; break;
        case JXL_TRANSFER_FUNCTION_DCI: l.curve = space::Trc::gamma(2.6f); break;
        case JXL_TRANSFER_FUNCTION_GAMMA:
          l.curve = e.gamma > 0.0 ? space::Trc::gamma(static_cast<float>(1.0 / e.gamma)) : space::Trc::srgb();
          break;
        default: l.curve = space::Trc::srgb(); break;
      }
    }
    l.identity = l.curve.is_identity() && !l.pq && !l.hlg;
    return l;
  }

  raster::Rgb operator()(const float* p) const {
    std::array<float, 3> v{p[0], colour == 3 ? p[1] : p[0], colour == 3 ? p[2] : p[0]};
    if (hlg) {
      v = internal::hlg_linear(v);
    } else if (pq) {
      for (float& c : v) c = internal::pq_linear(c);
    } else if (!identity) {
      for (float& c : v) c = curve.to_linear(c);
    }
    if (matrix) {
      const std::array<float, 3> s = v;
      for (int r = 0; r < 3; ++r) v[r] = (m[r][0] * s[0] + m[r][1] * s[1]) + m[r][2] * s[2];
    }
    // A grey picture's one channel stands for all three.
    if (colour == 1) return {v[0] * scale, v[0] * scale, v[0] * scale};
    return {v[0] * scale, v[1] * scale, v[2] * scale};
  }
};

// Rows: where libjxl's output rows go, written as they come on its
// threads (each row segment once): the linear picture and its alpha.
struct Rows {
  Linear linear;
  raster::Rgb* rgb = nullptr;
  float* alpha = nullptr;
  std::size_t width = 0;
  std::uint32_t channels = 3;

  static void take(void* opaque, std::size_t x, std::size_t y, std::size_t n, const void* pixels) {
    const auto& r = *static_cast<const Rows*>(opaque);
    const float* p = static_cast<const float*>(pixels);
    const std::size_t at = y * r.width + x;
    for (std::size_t i = 0; i < n; ++i, p += r.channels) {
      r.rgb[at + i] = r.linear(p);
      if (r.alpha) r.alpha[at + i] = p[r.linear.colour];
    }
  }
};

// linear_srgb: the encoding an XYB picture is rendered in, a grey one too
// (libjxl renders XYB into RGB a row at a time, but into grey only through
// a whole frame of its own, sixteen bytes a pixel more).
JxlColorEncoding linear_srgb() { return raw::jxl_linear_srgb(); }

// library_bytes: what libjxl holds beside the picture as it decodes, its
// rows taken as they come: pictures kept in their own colours (lossless
// ones among them) four and a quarter bytes a sample; lossy (XYB) ones a
// byte and a half as VarDCT codes them, six and a half as the modular
// coding does, which libjxl does not tell before it decodes: a small
// picture is reserved for the modular coding, a large one for the VarDCT
// coding that lossy pictures have but for a rare few (their decode may
// pass its reservation by five bytes a sample). XYB has three channels
// whatever the picture had: a grey lossy picture (a black-and-white photo)
// is coded, and rendered, in all three.
std::uint64_t library_bytes(const JxlBasicInfo& info) {
  const std::uint64_t pixels = std::uint64_t{info.xsize} * info.ysize;
  const std::uint64_t samples = pixels * (std::uint64_t{info.num_color_channels} + info.num_extra_channels);
  if (info.uses_original_profile) return samples * 17 / 4;
  const std::uint64_t xyb = pixels * (3 + std::uint64_t{info.num_extra_channels}) * 3 / 2;
  return std::max(xyb, std::min(samples * 13 / 2, std::uint64_t{64} << 20));
}

// colour_encoding settles how the samples will be rendered, once the
// colour encoding is known.
std::expected<Encoding, Error> colour_encoding(JxlDecoder* dec, const JxlBasicInfo& info,
                                               std::optional<std::vector<std::uint8_t>>& icc) {
  Encoding enc;
  const bool xyb = !info.uses_original_profile;
  JxlColorEncoding original{};
  const bool encoded = raw::jxl_functions().JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                                          &original) == JXL_DEC_SUCCESS;
  if (!encoded) {
    std::size_t size = 0;
    if (raw::jxl_functions().JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &size) != JXL_DEC_SUCCESS ||
        size == 0)
      return std::unexpected(malformed("invalid colour encoding"));
    icc.emplace(size);
    if (raw::jxl_functions().JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, icc->data(), size) !=
        JXL_DEC_SUCCESS)
      return std::unexpected(malformed("invalid colour encoding"));
    if (!xyb) {
      enc.icc_managed = true;
      return enc;
    }
  }
  if (xyb) {
    const JxlColorEncoding want = linear_srgb();
    if (raw::jxl_functions().JxlDecoderSetPreferredColorProfile(dec, &want) != JXL_DEC_SUCCESS)
      return std::unexpected(malformed("cannot render in linear light"));
    enc.xyb_linear = true;
    // Linear output has 1.0 at the intensity target; HDR keeps 203 cd/m^2.
    if (encoded && (original.transfer_function == JXL_TRANSFER_FUNCTION_PQ ||
                    original.transfer_function == JXL_TRANSFER_FUNCTION_HLG) &&
        info.intensity_target > 0.0f)
      enc.scale = info.intensity_target / 203.0f;
    return enc;
  }
  // Stored in its own encoding: libjxl renders it as stored.
  JxlColorEncoding data{};
  if (raw::jxl_functions().JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &data) != JXL_DEC_SUCCESS)
    data = original;
  enc.stored = data;
  return enc;
}

// linear_plan: the plan of a picture made in linear light (no samples
// handed over: the rows go straight into it).
convert::Plan linear_plan(const Displayed& d, std::uint32_t colour, bool alpha) {
  convert::Plan plan;
  plan.width = d.width;
  plan.height = d.height;
  plan.model = colour == 1 ? convert::ColorModel::Gray : convert::ColorModel::Rgb;
  plan.alpha = alpha ? 1 : 0;
  plan.sample_bytes = 0;
  plan.linear_space = true;
  return plan;
}

std::optional<std::vector<std::uint8_t>> exif_payload(const std::vector<std::uint8_t>& box) {
  if (box.size() < 4) return std::nullopt;
  const std::uint32_t offset = std::uint32_t{box[0]} << 24 | std::uint32_t{box[1]} << 16 |
                               std::uint32_t{box[2]} << 8 | box[3];
  if (offset > box.size() - 4) return std::nullopt;
  return std::vector<std::uint8_t>(box.begin() + 4 + offset, box.end());
}

// landmarks: where libjxl stands once it has read the codestream's headers
// and once it has read the first picture's frame header and table of
// contents, nothing decoded (it passes over frames it is not asked for).
std::optional<raw::jxl_extent::Landmarks> landmarks(Bytes data) {
  Decoder dec = make_decoder(JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME);
  if (!dec || raw::jxl_functions().JxlDecoderSetInput(dec.get(), data.data(), data.size()) != JXL_DEC_SUCCESS)
    return std::nullopt;
  // The input stays open (once closed it cannot be given again): a file
  // that ends before the first frame's table does leaves libjxl asking
  // for more.
  const auto taken = [&] {
    const std::size_t left = raw::jxl_functions().JxlDecoderReleaseInput(dec.get());
    const std::size_t at = data.size() - std::min(left, data.size());
    raw::jxl_functions().JxlDecoderSetInput(dec.get(), data.data() + at, data.size() - at);
    return std::uint64_t{at};
  };
  std::optional<std::uint64_t> frames;
  for (int event = 0; event < 2; ++event) {
    const JxlDecoderStatus s = raw::jxl_functions().JxlDecoderProcessInput(dec.get());
    if (s == JXL_DEC_COLOR_ENCODING && !frames) {
      frames = taken();
    } else if (s == JXL_DEC_FRAME && frames) {
      return raw::jxl_extent::Landmarks{*frames, taken()};
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ends_before_its_picture: the codestream ends before the last section of
// the first picture it shows (a half-downloaded file).
bool ends_before_its_picture(Bytes data) {
  const auto reach = extent(data);
  return reach && reach->ends_short();
}

}  // namespace

std::optional<raw::jxl_extent::Extent> extent(Bytes data) {
  if (!raw::jxl_library()) return std::nullopt;
  if (const auto seen = landmarks(data)) return raw::jxl_extent::extent(data, seen);
  // libjxl found no frame: the codestream may end inside the first one's
  // header or table of contents, which this reading tells on its own.
  return raw::jxl_extent::extent(data);
}

// The header is read, and then the first frame's header and its table of
// contents, whose sections are skipped unread: a file that ends before the
// first frame's sections do (a header of millions of pixels over a few
// bytes among them) cannot be decoded and is refused as such, before
// anything of the picture is decoded or allocated.
std::expected<Dims, Error> header(Bytes data) {
  if (!raw::jxl_library()) return std::unexpected(Error::unsupported(Format::Jxl, raw::kJxlMissing));
  Decoder dec = make_decoder(JXL_DEC_BASIC_INFO | JXL_DEC_FRAME);
  if (!dec) return std::unexpected(malformed("decoder unavailable"));
  // The whole file at once: when the decoder asks for more, nothing follows.
  if (raw::jxl_functions().JxlDecoderSetInput(dec.get(), data.data(), data.size()) != JXL_DEC_SUCCESS)
    return std::unexpected(malformed("reader ended before parsing image header"));
  std::optional<Dims> dims;
  bool framed = false, closed = false;
  for (;;) {
    switch (raw::jxl_functions().JxlDecoderProcessInput(dec.get())) {
      case JXL_DEC_BASIC_INFO: {
        auto d = displayed(dec.get(), kMaxPixels);
        if (!d) return std::unexpected(d.error());
        dims = Dims{d->width, d->height, 1};
        break;
      }
      case JXL_DEC_FRAME:
        // A second frame begins where the first ended.
        if (framed) return *dims;
        framed = true;
        break;
      case JXL_DEC_SUCCESS:
        if (dims && framed) return *dims;
        return std::unexpected(malformed("file ends inside the image data"));
      case JXL_DEC_NEED_MORE_INPUT:
        if (!dims) return std::unexpected(malformed("reader ended before parsing image header"));
        if (closed) return std::unexpected(malformed("file ends inside the image data"));
        // The decoder then says whether what it waits for is missing.
        raw::jxl_functions().JxlDecoderCloseInput(dec.get());
        closed = true;
        break;
      case JXL_DEC_ERROR:
        if (!dims) return std::unexpected(malformed("invalid image header"));
        return std::unexpected(malformed(closed ? "file ends inside the image data" : "invalid frame data"));
      default:
        if (!dims) return std::unexpected(malformed("reader ended before parsing image header"));
        return std::unexpected(malformed("file ends inside the image data"));
    }
  }
}

std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options) {
  if (!raw::jxl_library()) return std::unexpected(Error::unsupported(Format::Jxl, raw::kJxlMissing));
  Decoder dec = make_decoder(JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE | JXL_DEC_BOX);
  if (!dec) return std::unexpected(malformed("decoder unavailable"));
  raw::jxl_functions().JxlDecoderSetParallelRunner(dec.get(), internal::jxl_runner, nullptr);
  raw::jxl_functions().JxlDecoderSetDecompressBoxes(dec.get(), JXL_TRUE);
  raw::jxl_functions().JxlDecoderSetUnpremultiplyAlpha(dec.get(), JXL_TRUE);

  Feeder feed(data);
  std::optional<Displayed> shown;
  Encoding enc;
  convert::Meta meta;
  Boxes boxes;
  // The samples as libjxl renders them, for a picture an ICC profile
  // describes (the colour library converts them); every other picture is
  // made in linear light straight from the rendered rows.
  raster::Pixels<float> pixels;
  raster::Image<raster::Rgb> picture;
  std::optional<raster::Image<float>> alpha_plane;
  Rows rows;
  limits::SharedHold hold;
  std::uint64_t library = 0;
  std::uint32_t colour = 3, rendered = 3, channels = 3;
  bool alpha = false, frame_done = false, closed = false;
  if (!feed.refill(dec.get())) return std::unexpected(malformed("reader ended before parsing image header"));
  // Between the decoder's steps (a window of input, a group of rows) its
  // processor time is looked at, and its work's cancel.
  base::decode_bound::Bound bound(0);
  for (bool running = true; running;) {
    if (auto stop = bound.stop()) return std::unexpected(limits::stopped(Format::Jxl, *stop));
    const JxlDecoderStatus status = raw::jxl_functions().JxlDecoderProcessInput(dec.get());
    switch (status) {
      case JXL_DEC_BASIC_INFO: {
        auto d = displayed(dec.get(), options.max_pixels);
        if (!d) return std::unexpected(d.error());
        if (ends_before_its_picture(data)) return std::unexpected(malformed("file ends inside the image data"));
        shown = *d;
        bound = base::decode_bound::Bound(std::uint64_t{d->width} * d->height);
        colour = d->info.num_color_channels == 1 ? 1 : 3;
        rendered = d->info.uses_original_profile ? colour : 3;
        for (std::uint32_t k = 0; k < d->info.num_extra_channels; ++k) {
          JxlExtraChannelInfo ec;
          if (raw::jxl_functions().JxlDecoderGetExtraChannelInfo(dec.get(), k, &ec) == JXL_DEC_SUCCESS && ec.type == JXL_CHANNEL_ALPHA)
            alpha = true;
        }
        channels = rendered + (alpha ? 1 : 0);
        // The linear picture and its alpha, beside the library's own frame
        // of every channel as it decodes; then its reduction.
        const convert::Plan plan = linear_plan(*d, colour, alpha);
        // What libjxl holds beside it.
        library = library_bytes(d->info);
        auto held = convert::reserve(plan, options, library + convert::peak(plan, {}), d->width, d->height);
        if (!held) return std::unexpected(held.error());
        hold = std::move(*held);
        break;
      }
      case JXL_DEC_COLOR_ENCODING: {
        auto e = colour_encoding(dec.get(), shown->info, meta.icc);
        if (!e) return std::unexpected(e.error());
        enc = *e;
        if (enc.icc_managed) {
          // The rendered samples beside the library's frame, then the colour
          // library's picture beside them.
          convert::Plan plan = linear_plan(*shown, colour, alpha);
          plan.sample_bytes = 4;
          plan.linear_space = false;
          plan.icc = std::span<const std::uint8_t>(*meta.icc);
          hold.reset();
          auto held = convert::reserve(plan, options, plan.samples() + library, shown->width, shown->height);
          if (!held) return std::unexpected(held.error());
          hold = std::move(*held);
        }
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        if (frame_done) {
          if (raw::jxl_functions().JxlDecoderSkipCurrentFrame(dec.get()) != JXL_DEC_SUCCESS)
            return std::unexpected(malformed("invalid frame data"));
          break;
        }
        const JxlPixelFormat format{channels, JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
        std::size_t size = 0;
        if (raw::jxl_functions().JxlDecoderImageOutBufferSize(dec.get(), &format, &size) != JXL_DEC_SUCCESS ||
            size != std::uint64_t{shown->width} * shown->height * channels * sizeof(float))
          return std::unexpected(malformed("invalid frame data"));
        if (enc.icc_managed) {
          pixels = raster::Pixels<float>(size / sizeof(float));
          if (raw::jxl_functions().JxlDecoderSetImageOutBuffer(dec.get(), &format, pixels.data(), size) != JXL_DEC_SUCCESS)
            return std::unexpected(malformed("invalid frame data"));
          break;
        }
        // Every pixel is written by the rows libjxl hands over.
        picture = raster::Image<raster::Rgb>::uninitialized(shown->width, shown->height);
        if (alpha) alpha_plane = raster::Image<float>::uninitialized(shown->width, shown->height);
        rows.linear = Linear::of(enc, rendered);
        rows.rgb = picture.pixels.data();
        rows.alpha = alpha ? alpha_plane->pixels.data() : nullptr;
        rows.width = shown->width;
        rows.channels = channels;
        if (raw::jxl_functions().JxlDecoderSetImageOutCallback(dec.get(), &format, &Rows::take, &rows) != JXL_DEC_SUCCESS)
          return std::unexpected(malformed("invalid frame data"));
        break;
      }
      case JXL_DEC_FULL_IMAGE: frame_done = true; break;
      case JXL_DEC_BOX:
        boxes.close(dec.get());
        if (!boxes.start(dec.get())) return std::unexpected(malformed("invalid metadata box"));
        break;
      case JXL_DEC_BOX_NEED_MORE_OUTPUT:
        if (!boxes.grow(dec.get())) return std::unexpected(malformed("metadata box too large"));
        break;
      case JXL_DEC_NEED_MORE_INPUT:
        if (feed.refill(dec.get())) break;
        if (!shown) return std::unexpected(malformed("reader ended before parsing image header"));
        if (!frame_done) return std::unexpected(malformed("file ends inside the image data"));
        if (closed) {
          running = false;
          break;
        }
        raw::jxl_functions().JxlDecoderCloseInput(dec.get());
        closed = true;
        break;
      case JXL_DEC_SUCCESS: running = false; break;
      case JXL_DEC_ERROR:
        return std::unexpected(malformed(!shown ? "invalid image header" : frame_done ? "invalid metadata box"
                                                                                      : "invalid frame data"));
      default: break;
    }
  }
  boxes.close(dec.get());
  if (!shown || !frame_done) return std::unexpected(malformed("file ends inside the image data"));
  if (boxes.exif) meta.exif = exif_payload(*boxes.exif);
  if (boxes.xml) {
    const std::string text = internal::xmp_text(*boxes.xml);
    meta.xmp = std::vector<std::uint8_t>(text.begin(), text.end());
  }
  dec.reset();

  meta.orientation = 1;
  const auto model = colour == 1 ? convert::ColorModel::Gray : convert::ColorModel::Rgb;
  const auto depth = static_cast<std::uint8_t>(std::min<std::uint32_t>(shown->info.bits_per_sample, 32));
  if (!enc.icc_managed) {
    meta.linear_space = space::SourceSpace::from_named(space::NamedSpace::Rec2020, convert::kSignalled);
    convert::Picture made{std::move(picture), std::move(alpha_plane), model, depth, false};
    auto out = convert::finish_linear(Format::Jxl, std::move(made), std::move(meta), shown->width, shown->height,
                                      options, std::move(hold));
    if (out) out->float_samples = shown->info.exponent_bits_per_sample > 0;
    return out;
  }
  convert::Buf buf;
  buf.samples = std::move(pixels);
  buf.width = shown->width;
  buf.height = shown->height;
  buf.alpha = alpha ? 1 : 0;
  buf.model = model;
  buf.bit_depth = depth;
  auto out = convert::finish(Format::Jxl, std::move(buf), std::move(meta), shown->width, shown->height, options,
                             std::move(hold));
  if (out) out->float_samples = shown->info.exponent_bits_per_sample > 0;
  return out;
}

std::expected<void, Error> frame_complete(Bytes data) {
  if (!raw::jxl_library()) return std::unexpected(Error::unsupported(Format::Jxl, raw::kJxlMissing));
  Decoder dec = make_decoder(JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE);
  if (!dec) return std::unexpected(malformed("decoder unavailable"));
  raw::jxl_functions().JxlDecoderSetParallelRunner(dec.get(), internal::jxl_runner, nullptr);
  if (raw::jxl_functions().JxlDecoderSetInput(dec.get(), data.data(), data.size()) != JXL_DEC_SUCCESS)
    return std::unexpected(malformed("reader ended before parsing image header"));
  raw::jxl_functions().JxlDecoderCloseInput(dec.get());
  const auto cut = [] { return std::unexpected(malformed("file ends inside the image data")); };
  limits::SharedHold hold;
  JxlBasicInfo info{};
  std::uint32_t channels = 3;
  for (;;) {
    switch (raw::jxl_functions().JxlDecoderProcessInput(dec.get())) {
      case JXL_DEC_BASIC_INFO: {
        if (raw::jxl_functions().JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS)
          return std::unexpected(malformed("invalid image header"));
        if (ends_before_its_picture(data)) return cut();
        // Rendered as the decode renders it (an XYB picture in RGB), so
        // that libjxl holds what the decode's reservation counts for it.
        const std::uint32_t colour = info.uses_original_profile && info.num_color_channels == 1 ? 1 : 3;
        channels = colour + (info.alpha_bits > 0 ? 1 : 0);
        auto held = limits::reserve(info.xsize, info.ysize, library_bytes(info));
        if (!held) return {};
        hold = std::move(*held);
        break;
      }
      case JXL_DEC_COLOR_ENCODING:
        if (!info.uses_original_profile) {
          const JxlColorEncoding want = linear_srgb();
          (void)raw::jxl_functions().JxlDecoderSetPreferredColorProfile(dec.get(), &want);
        }
        break;
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        const JxlPixelFormat format{channels, JXL_TYPE_FLOAT, JXL_NATIVE_ENDIAN, 0};
        const auto drop = [](void*, std::size_t, std::size_t, std::size_t, const void*) {};
        if (raw::jxl_functions().JxlDecoderSetImageOutCallback(dec.get(), &format, drop, nullptr) != JXL_DEC_SUCCESS)
          return std::unexpected(malformed("invalid frame data"));
        break;
      }
      case JXL_DEC_FULL_IMAGE:
      case JXL_DEC_SUCCESS: return {};
      case JXL_DEC_ERROR:
      case JXL_DEC_NEED_MORE_INPUT: return cut();
      default: break;
    }
  }
}

}  // namespace codecs::jxl
