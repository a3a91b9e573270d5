/*
 * Works out an image file's format from its bytes and hands them to that format's row in a
 * constant table of readers. The guarded entry points first settle the format, then run the
 * unguarded dispatch inside internal::guarded, so a fault in a reader comes back as an error
 * naming the format. Header reads use the row's header function, or a small decode where the row
 * has none.
 */
#include "codecs/codecs.hpp"

#include <array>

#include "codecs/avif.hpp"
#include "codecs/internal/guard.hpp"
#include "codecs/heif_codec.hpp"
#include "codecs/jpeg.hpp"
#include "codecs/jxl.hpp"
#include "codecs/other.hpp"
#include "codecs/png_codec.hpp"
#include "codecs/psd.hpp"
#include "codecs/sniff.hpp"
#include "codecs/tiff_codec.hpp"
#include "codecs/webp.hpp"

namespace codecs {
namespace {

using sniff::Format;

std::expected<Decoded, Error> jpeg_decode(Bytes b, const DecodeOptions& o) {
  // No colour space hint: a whole file is taken as it describes itself.
  return jpeg::decode_with_fallback(b, o, std::nullopt);
}
std::expected<Decoded, Error> gif_decode(Bytes b, const DecodeOptions& o) { return other::decode(b, Format::Gif, o); }
std::expected<Decoded, Error> bmp_decode(Bytes b, const DecodeOptions& o) { return other::decode(b, Format::Bmp, o); }

// Raws keep a row so that a recognised raw file gets an error naming its kind, not the one for
// unrecognised data.
std::expected<Decoded, Error> raw_tiff_decode(Bytes, const DecodeOptions&) {
  return std::unexpected(Error::unsupported(Format::RawTiffLike, "camera raw: decode with ombrevalis-raw"));
}
std::expected<Decoded, Error> raw_other_decode(Bytes, const DecodeOptions&) {
  return std::unexpected(Error::unsupported(Format::RawOther, "camera raw: decode with ombrevalis-raw"));
}

// The row's position must equal the numeric value of its Format, because reader() indexes by it
// without a search. For the two raw rows a null header function means that a header read returns
// the decoder's unsupported error.
constexpr std::array<Reader, 12> kReaders{{
    {Format::Jpeg, jpeg_decode, jpeg::header},
    {Format::Png, png_codec::decode, png_codec::header},
    {Format::Tiff, tiff_codec::decode, tiff_codec::header},
    {Format::WebP, webp::decode, webp::header},
    {Format::Avif, avif::decode, avif::header},
    {Format::Heif, heif::decode, heif::header},
    {Format::Jxl, jxl::decode, jxl::header},
    {Format::Gif, gif_decode, other::gif_header},
    {Format::Bmp, bmp_decode, nullptr},
    {Format::Psd, psd::decode, psd::header},
    {Format::RawTiffLike, raw_tiff_decode, nullptr},
    {Format::RawOther, raw_other_decode, nullptr},
}};

const Reader& reader(Format f) { return kReaders[static_cast<std::size_t>(f)]; }

}  // namespace

std::span<const Reader> readers() { return kReaders; }

std::expected<Decoded, Error> decode_unguarded(Bytes bytes, Format format, const DecodeOptions& options) {
  return reader(format).decode(bytes, options);
}

std::expected<Header, Error> read_header_unguarded(Bytes bytes, Format format) {
  const Reader& r = reader(format);
  if (r.header != nullptr) {
    auto dims = r.header(bytes);
    if (!dims) return std::unexpected(dims.error());
    return Header{dims->width, dims->height, dims->orientation, format};
  }
  // The box limits the picture that is built, not the size that is reported: a 3000 x 2000 BMP
  // gives a reduced picture, yet source_width and source_height still say 3000 x 2000.
  DecodeOptions small;
  small.max_pixels = kMaxPixels;
  small.max_size = std::pair<std::uint32_t, std::uint32_t>{64, 64};
  auto d = r.decode(bytes, small);
  if (!d) return std::unexpected(d.error());
  return Header{d->source_width, d->source_height, d->orientation, format};
}

// entry_format: the sniffed kind; a file that begins with the JPEG
// start-of-image marker but is damaged right after it (other programs open
// such files) goes to the JPEG decoder, which reports its own errors.
std::optional<Format> entry_format(Bytes bytes) {
  if (auto f = sniff::sniff(bytes)) return f;
  // Four bytes are the least accepted here, so FF D8 FF alone stays unrecognised.
  if (bytes.size() >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8) return Format::Jpeg;
  return std::nullopt;
}

std::expected<Decoded, Error> decode(Bytes bytes, const DecodeOptions& options) {
  const auto format = entry_format(bytes);
  if (!format) return std::unexpected(Error::unrecognised());
  // The lambda captures by reference, which holds because guarded hands back its result before
  // this call returns.
  return internal::guarded(*format, "decoder panicked", [&] { return decode_unguarded(bytes, *format, options); });
}

std::expected<Header, Error> read_header(Bytes bytes) {
  const auto format = entry_format(bytes);
  if (!format) return std::unexpected(Error::unrecognised());
  return internal::guarded(*format, "header reader panicked",
                           [&] { return read_header_unguarded(bytes, *format); });
}

std::expected<Decoded, Error> decode_jpeg_with_fallback(Bytes bytes, const DecodeOptions& options,
                                                        std::optional<space::NamedSpace> hint) {
  // The format is fixed, so bytes of another kind reach the JPEG decoder and fail with its errors.
  return internal::guarded(Format::Jpeg, "decoder panicked",
                           [&] { return jpeg::decode_with_fallback(bytes, options, hint); });
}

}  // namespace codecs
