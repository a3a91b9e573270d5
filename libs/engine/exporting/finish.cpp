// Finishing and encoding exports: the metadata an exported file carries,
// output sharpening, the colour space of the picture, and the encoder
// call of every format.
#include <algorithm>
#include <cmath>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "catalog/catalog.hpp"
#include "codecs/gainmap.hpp"
#include "codecs/icc.hpp"
#include "codecs/psd.hpp"
#include "codecs/space.hpp"
#include "color/transfer.hpp"
#include "engine/exporting/run.hpp"
#include "engine/sidecars/write.hpp"
#include "engine/exporting/watermark.hpp"
#include "meta/exif.hpp"
#include "meta/xmp.hpp"
#include "raw/dngwrite.hpp"

namespace engine::exports {
namespace {

using pipeline::output::OutputSpace;
using Bytes = std::vector<std::uint8_t>;

// A string that is empty or holds nothing but spaces and the characters from tab to carriage
// return gives nullopt, so a blank catalog field stays unset in the metadata. Any other string
// comes back whole: " a " keeps both of its spaces.
std::optional<std::string> text_field(const std::string& s) {
  for (char c : s) {
    if (!(c == ' ' || (c >= '\t' && c <= '\r'))) return s;
  }
  return std::nullopt;
}

// The cast goes by number alone, so the enumerators of OutputSpace and NamedSpace must keep the
// same values. Reordering one enum without the other would attach the wrong profile to a picture
// and still compile.
codecs::space::NamedSpace named(OutputSpace s) { return static_cast<codecs::space::NamedSpace>(static_cast<std::uint8_t>(s)); }

// Owns the buffers that an EncodeMeta only points into. Callers keep it in a named local until the
// encoder has returned.
struct Embedded {
  Bytes icc;
  std::optional<Bytes> exif;
  std::optional<std::string> xmp;
  std::uint16_t ppi = 240;

  // The result holds spans into this object's own members, so it is valid only while the object
  // lives and its buffers stay unchanged. An absent EXIF block or XMP packet leaves that field of
  // EncodeMeta at its default.
  codecs::encode::EncodeMeta view() const {
    codecs::encode::EncodeMeta m;
    m.icc = std::span<const std::uint8_t>(icc);
    if (exif) m.exif = std::span<const std::uint8_t>(*exif);
    if (xmp) m.xmp = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(xmp->data()), xmp->size());
    m.ppi = ppi;
    return m;
  }
};

// kMostJpegExif: the largest EXIF block one JPEG APP1 segment holds.
constexpr std::size_t kMostJpegExif = 65527;

// embedded: the profile, EXIF block, XMP packet and resolution of a file
// whose picture is `width` × `height` in `space`. A JPEG's EXIF block must
// fit one segment: when the caption makes it larger, the block leaves the
// caption to the XMP packet (which holds it whole, in extended XMP where
// it needs to).
Embedded embedded(Bytes icc, const ExportOptions& options, const std::optional<meta::Metadata>& meta,
                  std::uint64_t width, std::uint64_t height, OutputSpace space) {
  Embedded e;
  e.icc = std::move(icc);
  if (meta) {
    const bool jpeg = options.format == ExportFormat::Jpeg;
    meta::exif::Picture picture;
    // Clamped rather than just cast: a width of 2^32 + 1 would otherwise wrap to 1.
    picture.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(width, 0xFFFFFFFFu));
    picture.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(height, 0xFFFFFFFFu));
    picture.ppi = options.ppi;
    picture.srgb = space == OutputSpace::Srgb;
    picture.jpeg = jpeg;
    Bytes exif = meta::exif::write_exif(*meta, picture);
    if (jpeg && exif.size() > kMostJpegExif) {
      // The caption is dropped from a copy because `*meta` is still needed whole for the XMP
      // packet below.
      meta::Metadata shorter = *meta;
      shorter.caption.reset();
      exif = meta::exif::write_exif(shorter, picture);
    }
    // An empty result leaves the optional unset, so view() passes on no block instead of one of
    // zero length.
    if (!exif.empty()) e.exif = std::move(exif);
    std::string xmp = meta::xmp::write_xmp(*meta, std::nullopt);
    if (!xmp.empty()) e.xmp = std::move(xmp);
  }
  // Set outside the metadata branch: a file exported without metadata still carries its
  // resolution, and its profile too.
  e.ppi = options.ppi;
  return e;
}

// Display P3 gives 1, Rec. 2020 gives 2 and every other space gives 0. Code 3 never comes from
// here: encode_deep passes it directly for float samples.
std::uint8_t jxl_colour(OutputSpace s) {
  return s == OutputSpace::DisplayP3 ? 1 : s == OutputSpace::Rec2020 ? 2 : 0;
}

codecs::jxl_encode::JxlOptions jxl_options(const ExportOptions& o, std::uint8_t colour) {
  codecs::jxl_encode::JxlOptions j;
  j.lossless = o.jxl_lossless;
  j.effort = o.jxl_effort;
  j.progressive = o.jxl_progressive;
  j.colour = colour;
  j.quality = o.quality;
  return j;
}

std::string limit_text(std::uint32_t kb) { return "cannot fit within " + std::to_string(kb) + " KB"; }

// size_search: the highest quality up to `quality` whose encoding fits
// `limit_kb`, every trial with 4:2:0 chroma.
std::expected<Bytes, std::string> size_search(std::uint8_t quality, std::uint32_t limit_kb,
                                              const std::function<std::expected<Bytes, std::string>(std::uint8_t)>& enc) {
  // Trials start at quality 1, so a quality of 0 leaves nothing to try and is refused without
  // calling the encoder.
  if (quality == 0) return std::unexpected(limit_text(limit_kb));
  // Widened to 64 bits before the multiplication, which could overflow 32 bits for a large limit.
  // A KB is 1024 bytes here, so 500 KB allows 512000 bytes.
  const std::uint64_t limit = static_cast<std::uint64_t>(limit_kb) * 1024;
  int lo = 1, hi = quality;
  std::optional<Bytes> best;
  // Binary search, which relies on the size growing with the quality. With quality 90 the first
  // trial is 45; if it fits, the range becomes 46 to 90 and the next trial is 68; if that is too
  // large, the range becomes 46 to 67. Quality 90 needs at most seven encodings.
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    auto bytes = enc(static_cast<std::uint8_t>(mid));
    // An encoder error ends the search at once, even if an earlier trial already fitted.
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() <= limit) {
      // `lo` has moved past every quality that fitted before, so this one is higher than the one
      // it replaces.
      best = std::move(*bytes);
      lo = mid + 1;
    } else {
      if (mid == 1) break;
      hi = mid - 1;
    }
  }
  // Reached without a result when even the lowest trial was larger than the limit.
  if (!best) return std::unexpected(limit_text(limit_kb));
  return std::move(*best);
}

// Turns a codec error into its message text, so that every encoder call can be returned directly
// from functions whose error type is a string.
template <class T>
std::expected<T, std::string> codec(std::expected<T, codecs::Error> r) {
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

}  // namespace

// ---- metadata

std::optional<meta::Metadata> export_metadata(const catalog::model::Photo& photo, const catalog::Catalog& catalog,
                                              const ExportOptions& options) {
  // nullopt is not the same as an empty Metadata: it makes embedded() skip both the EXIF block and
  // the XMP packet.
  if (options.metadata == MetadataPolicy::None) return std::nullopt;
  const auto& m = photo.meta;
  meta::Metadata out;
  out.software = std::string(sidecar::kSoftware);
  out.copyright = text_field(m.copyright);
  if (m.copyright_status == catalog::model::CopyrightStatus::Copyrighted) out.copyright_marked = true;
  if (m.copyright_status == catalog::model::CopyrightStatus::PublicDomain) out.copyright_marked = false;
  out.usage_terms = text_field(m.usage_terms);
  out.copyright_url = text_field(m.copyright_url);
  out.creator = text_field(m.creator);
  out.orientation = 0;
  // The policies build on each other through early returns, so the place of an assignment decides
  // who exports it. Rights fields come before this return, descriptive fields before the
  // AllExceptCamera return, and camera fields after it. A new field must go into the right
  // section.
  if (options.metadata == MetadataPolicy::Copyright) return out;
  out.title = text_field(m.title);
  out.caption = text_field(m.caption);
  out.alt_text = text_field(m.alt_text);
  out.extended_description = text_field(m.extended_description);
  if (!options.remove_location) {
    out.location = text_field(m.location);
    out.city = text_field(m.city);
    out.state = text_field(m.state);
    out.country = text_field(m.country);
    if (m.gps) out.gps = meta::Gps{m.gps->first, m.gps->second, std::nullopt};
  }
  auto kw = catalog.export_keywords(m.keywords);
  out.keywords = std::move(kw.flat);
  out.hierarchical_keywords = std::move(kw.hierarchical);
  if (photo.captured) out.captured = meta::datetime::DateTime::parse_iso(*photo.captured);
  // A rating of 0 is left unset instead of being written as an explicit zero.
  if (photo.rating != 0) out.rating = static_cast<std::int8_t>(photo.rating);
  if (options.metadata == MetadataPolicy::AllExceptCamera) return out;
  out.make = text_field(m.make);
  out.model = text_field(m.model);
  out.lens_model = text_field(m.lens);
  if (m.focal_mm) out.focal_mm = static_cast<double>(*m.focal_mm);
  if (m.aperture) out.f_number = static_cast<double>(*m.aperture);
  // The catalog keeps the shutter speed as text, so it is parsed into seconds here.
  out.exposure_time = catalog::model::parse_shutter_seconds(m.shutter);
  out.iso = m.iso;
  return out;
}

// Builds the full sidecar record first and then cuts it down to the metadata policy. Location
// removal is left to sidecar_record, so it applies under every policy. Unlike export_metadata, the
// None policy still yields a packet, because the settings have to travel.
std::string export_packet(const catalog::model::Photo& photo, const catalog::Catalog& catalog,
                          const ExportOptions& options) {
  sidecar::SidecarRecord r = sidecar::sidecar_record(photo, catalog, options.remove_location);
  if (options.metadata == MetadataPolicy::All || options.metadata == MetadataPolicy::AllExceptCamera) return r.text();
  // The develop settings always travel: they are what the copy is for.
  std::erase_if(r.extras, [](const auto& kv) { return kv.first != "settings"; });
  if (options.metadata == MetadataPolicy::None) {
    r.metadata = meta::Metadata{};
    return r.text();
  }
  // This is a reference into `r`, not a copy, so `rights` must be filled completely before it is
  // moved over `r.metadata` below.
  const meta::Metadata& all = r.metadata;
  meta::Metadata rights;
  rights.software = all.software;
  rights.copyright = all.copyright;
  rights.copyright_marked = all.copyright_marked;
  rights.usage_terms = all.usage_terms;
  rights.copyright_url = all.copyright_url;
  rights.creator = all.creator;
  rights.orientation = all.orientation;
  r.metadata = std::move(rights);
  return r.text();
}

// ---- sharpening

std::optional<std::vector<Rgb>> unsharp(std::size_t width, std::size_t height, std::span<const Rgb> pixels,
                                        SharpenFor sharpen, SharpenAmount amount) {
  // nullopt tells the caller to keep its pixels as they are; it does not signal an error.
  if (sharpen == SharpenFor::None) return std::nullopt;
  // The blur window is 2r + 1 pixels wide: five for matte paper, three for the other targets.
  const int r = sharpen == SharpenFor::Matte ? 2 : 1;
  const float base = sharpen == SharpenFor::Screen ? 0.35f : sharpen == SharpenFor::Matte ? 0.6f : 0.5f;
  const float mult = amount == SharpenAmount::Low ? 0.6f : amount == SharpenAmount::High ? 1.5f : 1.0f;
  // Strength is target times amount: Matte at High gives 0.6 × 1.5 = 0.9, Screen at Low gives 0.35
  // × 0.6 = 0.21.
  const float a = base * mult;
  // The test on the span's size protects the indexing by `y * width + x` below. Pictures of one or
  // two pixels in either direction are left unsharpened.
  if (width <= 2 || height <= 2 || pixels.size() < width * height) return std::nullopt;
  const float n = static_cast<float>(2 * r + 1);
  // The box blur is split into a horizontal pass into `h` and a vertical pass over `h`. At radius
  // 2 that reads 5 + 5 samples per pixel instead of the 25 of a square window.
  std::vector<Rgb> h(width * height);
  // Each task writes only its own rows of `h`, so no lock is needed. The vertical pass reads rows
  // beyond its own range, so it relies on this call having finished every row before it starts.
  base::parallel_for(height, 16, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        Rgb sum{0, 0, 0};
        for (int d = -r; d <= r; ++d) {
          // Signed arithmetic, because x = 0 with d = -1 would wrap round in size_t. Clamping
          // repeats the edge pixel, so the sum always has 2r + 1 terms and dividing by `n` stays
          // right at the borders.
          const auto xx = static_cast<std::size_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(x) + d, 0,
                                                                            static_cast<std::int64_t>(width) - 1));
          const Rgb& p = pixels[y * width + xx];
          for (int c = 0; c < 3; ++c) sum[c] += p[c];
        }
        for (int c = 0; c < 3; ++c) h[y * width + x][c] = sum[c] / n;
      }
    }
  });
  std::vector<Rgb> out(width * height);
  base::parallel_for(height, 16, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        Rgb sum{0, 0, 0};
        for (int d = -r; d <= r; ++d) {
          const auto yy = static_cast<std::size_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(y) + d, 0,
                                                                            static_cast<std::int64_t>(height) - 1));
          const Rgb& p = h[yy * width + x];
          for (int c = 0; c < 3; ++c) sum[c] += p[c];
        }
        const Rgb& p = pixels[y * width + x];
        // Adds back the difference from the blur: a sample of 100 over a blurred 90 with strength
        // 0.5 becomes 105, while a flat area keeps its value. The result may leave the sample
        // range, so the callers clamp it.
        for (int c = 0; c < 3; ++c) out[y * width + x][c] = p[c] + a * (p[c] - sum[c] / n);
      }
    }
  });
  return out;
}

namespace {
float round_away(float v) { return std::trunc(v + std::copysign(0.49999997f, v)); }
}  // namespace

// Sharpens the 8-bit code values directly, without converting them to linear light. Only the first
// three channels are copied out and back, so alpha keeps its value.
void output_sharpen(raster::Image<raster::Rgba8>& image, SharpenFor sharpen, SharpenAmount amount) {
  if (sharpen == SharpenFor::None) return;
  const std::size_t n = image.width * image.height;
  std::vector<Rgb> px(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) px[i][c] = image.pixels[i][c];
  }
  auto out = unsharp(image.width, image.height, px, sharpen, amount);
  if (!out) return;
  for (std::size_t i = 0; i < n; ++i) {
    // The clamp must come before the cast, since converting a float outside the range of uint8_t
    // is undefined behaviour.
    for (int c = 0; c < 3; ++c)
      image.pixels[i][c] = static_cast<std::uint8_t>(std::clamp(round_away((*out)[i][c]), 0.0f, 255.0f));
  }
}

void output_sharpen_deep(pipeline::output::DeepImage& image, SharpenFor sharpen, SharpenAmount amount) {
  if (sharpen == SharpenFor::None) return;
  // One body serves both sample types. The samples keep their own scale, which works because
  // unsharp only adds a fraction of a difference and knows nothing of the maximum value.
  std::visit(
      [&](auto& samples) {
        using T = typename std::remove_cvref_t<decltype(samples)>::value_type;
        // Samples are interleaved, three to a pixel with no alpha: 12 samples make 4 pixels.
        const std::size_t n = samples.size() / 3;
        std::vector<Rgb> px(n);
        for (std::size_t i = 0; i < n; ++i) {
          for (int c = 0; c < 3; ++c) px[i][c] = static_cast<float>(samples[i * 3 + c]);
        }
        auto out = unsharp(image.width, image.height, px, sharpen, amount);
        if (!out) return;
        for (std::size_t i = 0; i < n; ++i) {
          for (int c = 0; c < 3; ++c) {
            const float v = (*out)[i][c];
            // Float samples are cut off only below zero, so highlights above 1.0 survive. The
            // 16-bit samples are rounded and clamped at both ends.
            if constexpr (std::is_same_v<T, float>) {
              samples[i * 3 + c] = std::max(v, 0.0f);
            } else {
              samples[i * 3 + c] = static_cast<T>(std::clamp(round_away(v), 0.0f, 65535.0f));
            }
          }
        }
      },
      image.pixels);
}

// ---- colour

OutputSpace effective_space(const ExportOptions& o) {
  // Encoders tag the file with this space, so it must match the space the 8-bit picture was
  // rendered in. Formats handled by the default branch take the chosen space and ignore `hdr`.
  switch (o.format) {
    case ExportFormat::Png: return o.hdr ? OutputSpace::Rec2020 : o.color_space;
    // The chosen colour space plays no part for AVIF; only the HDR switch does.
    case ExportFormat::Avif: return o.hdr ? OutputSpace::Rec2020 : OutputSpace::Srgb;
    case ExportFormat::Jxl:
      if (o.hdr) return OutputSpace::Rec2020;
      // jxl_colour has no code of its own for these two spaces, so lossy JPEG XL moves to the wide
      // Rec. 2020 instead. Lossless keeps the chosen space.
      if (!o.jxl_lossless && (o.color_space == OutputSpace::AdobeRgb || o.color_space == OutputSpace::ProPhoto))
        return OutputSpace::Rec2020;
      return o.color_space;
    default: return o.color_space;
  }
}

std::array<std::uint8_t, 3> srgb8_in(OutputSpace space, std::array<std::uint8_t, 3> colour) {
  // Returning early keeps sRGB bytes exact, with no rounding from a decode and encode.
  if (space == OutputSpace::Srgb) return colour;
  const auto& lut = color::transfer::dec_lut();
  // The matrix works on linear light, so the bytes are first decoded through the table and the
  // result is encoded with the target space's own curve.
  const color::Mat3 m = codecs::space::record(codecs::space::NamedSpace::Srgb).to_space(codecs::space::record(named(space)));
  const std::array<float, 3> lin{lut[colour[0]], lut[colour[1]], lut[colour[2]]};
  const auto trc = pipeline::output::OutputTrc::of(space);
  std::array<std::uint8_t, 3> out{};
  for (int r = 0; r < 3; ++r) {
    float v = 0.0f;
    for (int c = 0; c < 3; ++c) v += static_cast<float>(m[r][c]) * lin[c];
    // Adding 0.5 before the truncating cast rounds to nearest: an encoded 0.5 gives 127.5 + 0.5 =
    // 128.
    const float e = trc.encode(v) * 255.0f + 0.5f;
    out[r] = static_cast<std::uint8_t>(std::clamp(e, 0.0f, 255.0f));
  }
  return out;
}

// ---- finishing

namespace {
// watermark_in: the watermark with its colour expressed in the picture's
// space.
Watermark watermark_in(const Watermark& w, OutputSpace space) {
  // Works on a copy because the options are shared and their colour must stay in sRGB, ready for
  // the next picture.
  Watermark out = w;
  out.color = srgb8_in(space, w.color);
  out.output_space = static_cast<std::uint8_t>(space);
  return out;
}
}  // namespace

// Sharpening comes first, so the watermark itself is never sharpened. A
// watermark graphic that cannot be drawn refuses the picture.
std::expected<raster::Image<raster::Rgba8>, std::string> finish_8bit(const raster::Image<raster::Rgba8>& picture,
                                                                     const ExportOptions& options) {
  // The caller's picture stays untouched; every change is made to this copy.
  raster::Image<raster::Rgba8> out = picture;
  output_sharpen(out, options.sharpen, options.sharpen_amount);
  if (options.watermark) {
    if (auto drawn = blend_watermark(out, watermark_in(*options.watermark, effective_space(options)), 1.0f); !drawn)
      return std::unexpected(logo_refusal(drawn.error()));
  }
  return out;
}

std::expected<pipeline::output::DeepImage, std::string> finish_deep(const pipeline::output::DeepImage& picture,
                                                                    const ExportOptions& options) {
  pipeline::output::DeepImage out = picture;
  output_sharpen_deep(out, options.sharpen, options.sharpen_amount);
  if (options.watermark) {
    // The colour space comes from the deep picture itself, whereas finish_8bit derives it from the
    // options.
    if (auto drawn = draw_watermark_deep(out, watermark_in(*options.watermark, out.space)); !drawn)
      return std::unexpected(logo_refusal(drawn.error()));
  }
  return out;
}

// ---- encoding

std::expected<Bytes, std::string> encode_with_metadata(const raster::Image<raster::Rgba8>& picture,
                                                       const ExportOptions& options,
                                                       const std::optional<meta::Metadata>& meta) {
  // The picture is encoded as it is unless output sharpening or a
  // watermark changes it.
  std::optional<raster::Image<raster::Rgba8>> changed;
  // Skipping finish_8bit here saves a full copy of the picture in the plain case.
  if (options.sharpen != SharpenFor::None || options.watermark) {
    auto finished = finish_8bit(picture, options);
    if (!finished) return std::unexpected(std::move(finished.error()));
    changed = std::move(*finished);
  }
  const raster::Image<raster::Rgba8>& finished = changed ? *changed : picture;
  const OutputSpace space = effective_space(options);
  const Embedded emb = embedded(codecs::icc::write_named(named(space)), options, meta, finished.width, finished.height, space);
  const auto em = emb.view();
  const auto image = codecs::encode::EncodeImage::rgba8(finished);
  using F = ExportFormat;
  switch (options.format) {
    case F::Jpeg:
      // The metadata goes into every trial, so it counts towards the size limit. Without a limit
      // there is one encoding, with chroma setting 0 instead of the 2 used in the search.
      if (options.limit_kb) {
        return size_search(options.quality, *options.limit_kb,
                           [&](std::uint8_t q) { return codec(codecs::encode::encode_jpeg(image, q, 2, em)); });
      }
      return codec(codecs::encode::encode_jpeg(image, options.quality, 0, em));
    case F::Png: return codec(codecs::encode::encode_png(image, em));
    case F::Tiff: return codec(codecs::encode::encode_tiff(image, options.tiff_compression, em));
    case F::Psd: return codec(codecs::encode::encode_psd(image, em));
    case F::Webp: return codec(codecs::encode::encode_webp_lossless(image, em));
    case F::Avif: return codec(codecs::encode::encode_avif(image, options.quality, 8, em));
    case F::Jxl:
      return codec(codecs::jxl_encode::encode_jxl(image, jxl_options(options, jxl_colour(space)), em));
    case F::RenderedDng: return std::unexpected(std::string("Render to DNG needs a float render"));
    case F::Original:
    case F::Dng: break;
  }
  // Original and Dng end up here. The switch names every case it handles and has no default, so a
  // compiler can warn when a format is added.
  return std::unexpected(std::string(internal_name(options.format)) + " export does not encode pixels");
}

std::expected<Bytes, std::string> encode_deep(const pipeline::output::DeepImage& picture, const ExportOptions& options,
                                              const std::optional<meta::Metadata>& meta) {
  const auto done = finish_deep(picture, options);
  if (!done) return std::unexpected(done.error());
  const auto& finished = *done;
  const OutputSpace s = finished.space;
  const auto* floats = std::get_if<std::vector<float>>(&finished.pixels);
  const auto* shorts = std::get_if<std::vector<std::uint16_t>>(&finished.pixels);
  // Float samples get a profile with gamma 1.0, meaning linear light in the primaries of the
  // space. 16-bit samples are already encoded and get the named profile.
  Bytes icc = floats ? codecs::icc::write_matrix_trc(codecs::space::record(named(s)), codecs::space::Trc::gamma(1.0f))
                     : codecs::icc::write_named(named(s));
  const Embedded emb = embedded(std::move(icc), options, meta, finished.width, finished.height, s);
  const auto em = emb.view();
  const auto w = static_cast<std::uint32_t>(finished.width), h = static_cast<std::uint32_t>(finished.height);
  codecs::encode::EncodeImage image;
  // Anything that is not float is taken to be 16-bit and `shorts` is dereferenced unchecked, so a
  // third sample type in DeepImage would need its own branch here. The image only views the
  // samples, which stay owned by `done`.
  if (floats) image.samples = std::span<const float>(*floats);
  else image.samples = std::span<const std::uint16_t>(*shorts);
  image.width = w;
  image.height = h;
  image.channels = 3;
  auto eight_bit_only = [&] {
    return std::unexpected(std::string(internal_name(options.format)) + " export is 8-bit only");
  };
  using F = ExportFormat;
  switch (options.format) {
    case F::Png:
      // The PQ encoder is used only for float samples in Rec. 2020. Everything else, float in
      // another space included, goes through the ordinary PNG encoder.
      if (floats && s == OutputSpace::Rec2020) return codec(codecs::encode::encode_png_pq(w, h, *floats, em));
      return codec(codecs::encode::encode_png(image, em));
    case F::Tiff: return codec(codecs::encode::encode_tiff(image, options.tiff_compression, em));
    case F::Psd: return codec(codecs::encode::encode_psd(image, em));
    case F::Avif:
      // The HDR encoder has the same condition as for PNG. The last argument is 1 for HLG and 0
      // for any other transfer choice.
      if (floats && s == OutputSpace::Rec2020)
        return codec(codecs::encode::encode_avif_hdr(w, h, *floats, options.quality, 8, em,
                                                     options.hdr_transfer == HdrCurve::Hlg ? 1 : 0));
      return codec(codecs::encode::encode_avif(image, options.quality, 8, em));
    case F::Jxl:
      if (floats) {
        // Float samples are accepted for JPEG XL in Rec. 2020 only, and go out with colour code 3.
        if (s != OutputSpace::Rec2020) return eight_bit_only();
        return codec(codecs::jxl_encode::encode_jxl(image, jxl_options(options, 3), em));
      }
      return codec(codecs::jxl_encode::encode_jxl(image, jxl_options(options, jxl_colour(s)), em));
    case F::RenderedDng: {
      if (!floats) return eight_bit_only();
      // The writer takes a Metadata by value of the expression, so an export without metadata
      // hands it an empty one. The XMP packet is the one embedded() built, and is absent in that
      // case.
      auto r = raw::dngwrite::write_rendered_dng(w, h, *floats, codecs::space::record(named(s)),
                                                 meta ? *meta : meta::Metadata{}, emb.xmp);
      if (!r) return std::unexpected(r.error().message());
      return std::move(*r);
    }
    default: return eight_bit_only();
  }
}

std::expected<Bytes, std::string> encode_rendered(const pipeline::Rendered& rendered, const ExportOptions& options,
                                                  const std::optional<meta::Metadata>& meta) {
  // Without a deep render the 8-bit picture is used whatever depth the options ask for.
  if (!rendered.deep) return encode_with_metadata(rendered.image, options, meta);
  const auto d = options.bit_depth;
  bool deep = false;
  switch (options.format) {
    // The depths that count as deep differ by format: 10 selects the deep path for AVIF and JPEG
    // XL but not for PNG, and TIFF and PSD go deep for anything other than 8.
    case ExportFormat::Png: deep = options.hdr || d == 16 || d == 32; break;
    case ExportFormat::Tiff:
    case ExportFormat::Psd: deep = d != 8; break;
    case ExportFormat::Avif:
    case ExportFormat::Jxl: deep = options.hdr || d == 10 || d == 16 || d == 32; break;
    case ExportFormat::RenderedDng: deep = true; break;
    default: deep = false;
  }
  return deep ? encode_deep(*rendered.deep, options, meta) : encode_with_metadata(rendered.image, options, meta);
}

// Must run before take or take_at. The return value is the number of rows the caller should
// deliver in one strip.
std::uint64_t JpegRows::start(std::uint64_t width, std::uint64_t height) {
  // JPEG stores width and height in 16 bits each, hence the upper bound of 65535.
  if (width == 0 || height == 0 || width > 65535 || height > 65535)
    base::panic("JpegRows: a picture of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
  width_ = width;
  height_ = height;
  encoder_.emplace(width, height, 4, quality_, 0);
  // A strip is one band: finished and coded by one task.
  return encoder_->band_rows();
}

void JpegRows::take(std::span<const raster::Rgba8> rows) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rows.data()), rows.size() * 4);
  // The test of `encoder_` comes first, so nothing is divided by `width_` before start has set it.
  // The count passed on is in rows: 8000 pixels at width 1000 are 8 rows.
  if (!encoder_ || !encoder_->add(bytes, rows.size() / width_)) base::panic("JpegRows: rows out of step");
}

// Takes a strip by its position instead of in sequence. The strip must begin on a band boundary:
// with bands of 16 rows, first row 32 is band 2, while first row 40 panics.
void JpegRows::take_at(std::uint64_t first_row, std::span<const raster::Rgba8> rows) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(rows.data()), rows.size() * 4);
  if (!encoder_ || first_row % encoder_->band_rows() != 0 || !encoder_->add_band(first_row / encoder_->band_rows(), bytes))
    base::panic("JpegRows: a strip that is not a band");
}

// True only when the file can be coded row by row. A size limit needs repeated encodings,
// sharpening needs neighbouring rows, a watermark is drawn on the whole picture, and HDR needs a
// second render.
bool streams_jpeg(const ExportOptions& o) {
  return o.format == ExportFormat::Jpeg && !o.hdr && !o.limit_kb && o.sharpen == SharpenFor::None && !o.watermark;
}

std::expected<Bytes, std::string> encode_jpeg_rows(JpegRows&& rows, const ExportOptions& options,
                                                   const std::optional<meta::Metadata>& meta) {
  // The metadata as encode_with_metadata embeds it.
  const Embedded emb = embedded(codecs::icc::write_named(named(effective_space(options))), options, meta, rows.width_,
                                rows.height_, effective_space(options));
  auto segments = codec(codecs::encode::jpeg_app_segments(emb.view()));
  if (!segments) return std::unexpected(segments.error());
  // Either sign of a full picture is enough: the next row has reached the height, or the encoder
  // reports itself complete. Rows that were never started are refused as well.
  if (!rows.encoder_ || (rows.encoder_->next_row() != rows.height_ && !rows.encoder_->complete()))
    return std::unexpected(std::string("the render stopped before the picture's last row"));
  // finish is called on an rvalue, so the encoder is used up and `rows` must not be fed again.
  return std::move(*rows.encoder_).finish(*segments);
}

std::expected<Bytes, std::string> encode_gain_map_jpeg(const raster::Image<raster::Rgba8>& sdr,
                                                       const pipeline::output::DeepImage& hdr,
                                                       const ExportOptions& options,
                                                       const std::optional<meta::Metadata>& meta) {
  // Both renders are finished with the same options. A watermark or sharpening in only one of them
  // would enter the gain map as a difference in brightness.
  const auto base_done = finish_8bit(sdr, options);
  if (!base_done) return std::unexpected(base_done.error());
  const auto high_done = finish_deep(hdr, options);
  if (!high_done) return std::unexpected(high_done.error());
  const auto& base = *base_done;
  const auto& high = *high_done;
  const auto* floats = std::get_if<std::vector<float>>(&high.pixels);
  if (!floats) return std::unexpected(std::string("HDR export needs a float HDR render"));
  const std::size_t n = base.width * base.height;
  // Checked before the loop below, which uses one index for both pictures.
  if (high.width != base.width || high.height != base.height || floats->size() < n * 3)
    return std::unexpected(std::string("HDR and SDR renders differ in size"));
  const OutputSpace s = effective_space(options);
  const auto trc = pipeline::output::OutputTrc::of(s);
  // An 8-bit sample has only 256 possible values, so the curve is evaluated once for each and then
  // looked up.
  std::array<float, 256> dec{};
  for (int i = 0; i < 256; ++i) dec[i] = trc.decode(static_cast<float>(i) / 255.0f);
  std::vector<codecs::gainmap::Rgb> lin(n), hi(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      lin[i][c] = dec[base.pixels[i][c]];
      // The HDR samples are used as they are, so they must already be linear light, like the
      // decoded SDR samples beside them.
      hi[i][c] = (*floats)[i * 3 + c];
    }
  }
  const auto luma = pipeline::output::luma(s);
  codecs::gainmap::GainMapOptions gopts;
  auto map = codecs::gainmap::compute(lin, hi, base.width, base.height, {luma[0], luma[1], luma[2]}, gopts);
  if (!map) return std::unexpected(map.error().message());
  const Embedded emb = embedded(codecs::icc::write_named(named(s)), options, meta, base.width, base.height, s);
  const auto em = emb.view();
  const auto image = codecs::encode::EncodeImage::rgba8(base);
  // The gain map is computed once and reused; only the encoding is repeated for each quality. The
  // size compared with the limit is that of the whole result, map included.
  auto encode = [&](std::uint8_t q, std::uint8_t chroma) {
    return codec(codecs::gainmap::encode_jpeg(image, map->first, map->second, q, chroma, em));
  };
  if (options.limit_kb) {
    return size_search(options.quality, *options.limit_kb, [&](std::uint8_t q) { return encode(q, 2); });
  }
  return encode(options.quality, 0);
}

}  // namespace engine::exports
