// Embedded previews of raw files: standing in for a raw that cannot be
// developed, and thumbnails of raws before (or instead of) a render.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <limits>

#include "codecs/codecs.hpp"
#include "codecs/sniff.hpp"
#include "base/ledger.hpp"
#include "engine/files/regular.hpp"
#include "engine/media/files.hpp"
#include "engine/session/memory.hpp"
#include "meta/extract.hpp"
#include "pipeline/timing.hpp"
#include "raster/resample.hpp"
#include "raw/preview.hpp"
#include "raw/probe.hpp"
#include "raw/sparse.hpp"

namespace engine::files {
namespace {

// Gets the picture a camera raw carries inside it and hands it on decoded, fitted to a size limit
// and turned upright, and words why a raw is shown by its preview. Callers holding the bytes go
// through the decode functions, which find the preview, pick its colour handling and leave fitting
// and turning to the function above them. The path-based loader first tries to read just a window
// of the file, by a header's stated range or by a plan refined round by round. When that gives no
// picture it reads the whole file and takes the in-memory path. Turning needs the raw's
// orientation as well as the preview's, so a window carries the file's first bytes along with the
// preview.
constexpr std::uint64_t kU32Max = 4294967295u;

// The one size serves as both width and height limit. It is clamped before the narrowing cast, so
// 4294967296 becomes 4294967295 and does not wrap to 0.
codecs::DecodeOptions limits(std::uint64_t size) {
  codecs::DecodeOptions o;
  o.max_pixels = std::uint64_t{1} << 30;
  const auto s = static_cast<std::uint32_t>(std::min(size, kU32Max));
  o.max_size = std::make_pair(s, s);
  return o;
}

// turn_index: the turn of a preview: its own EXIF orientation 2 to 8, or
// with 0 or 1 the raw file's own; none otherwise.
std::optional<std::uint8_t> turn_index(const codecs::Decoded& d, std::span<const std::uint8_t> file) {
  // The decoded orientation counts from 1 and the table of turns from 0, so orientation 6 gives
  // index 5. An orientation of 0 or 1 says nothing about turning, which is why the raw's own is
  // then asked.
  if (d.orientation >= 2 && d.orientation <= 8) return static_cast<std::uint8_t>(d.orientation - 1);
  if (d.orientation <= 1) {
    // The extracted orientation already counts from 0 and is used unshifted. The bound of 8 keeps
    // it inside the table of turns.
    if (auto o = meta::extract(file).orientation; o && *o < 8) return *o;
  }
  return std::nullopt;
}

// A failed resize gives back the image at its old size, so the result can be larger than max_size.
template <class T>
raster::Image<T> fitted(raster::Image<T> image, std::uint64_t max_size, raster::resample::Kernel k) {
  const auto [w, h] = fit_size(image.width, image.height, max_size);
  if (w == image.width && h == image.height) return image;
  auto out = raster::resample::resize(image, w, h, k);
  if (!out) return image;
  return std::move(*out);
}

}  // namespace

// Exactly one of the two fields is set: the first is a reason to fall back on the preview, the
// second a refusal of the file.
PreviewReason preview_reason(std::span<const std::uint8_t> bytes, const raw::RawError& error) {
  if (error.kind() == raw::RawError::Kind::Unsupported) return {error.detail(), std::nullopt};
  // Tested before NotRaw, so a CR3 the decoder does not recognise still gets a reason and can be
  // shown by its preview.
  if (raw::probe(bytes) == raw::RawFormat::Cr3) return {"CR3 " + error.message(), std::nullopt};
  if (error.kind() == raw::RawError::Kind::NotRaw) return {std::nullopt, "not a recognised raw file"};
  return {error.message(), std::nullopt};
}

std::optional<codecs::Decoded> decode_raw_preview(std::span<const std::uint8_t> bytes, std::uint64_t size_hint,
                                                  std::optional<std::uint64_t> min_side) {
  return decode_raw_preview_with(bytes, limits(size_hint), min_side);
}

// Nothing here resizes or turns the picture; callers do both. With min_side the search is for a
// preview covering that side, without it for the default one. A missing preview and a failed
// decode both come back as none.
std::optional<codecs::Decoded> decode_raw_preview_with(std::span<const std::uint8_t> bytes,
                                                       const codecs::DecodeOptions& options,
                                                       std::optional<std::uint64_t> min_side) {
  auto preview = min_side ? raw::preview::embedded_preview_covering(
                                bytes, static_cast<std::uint32_t>(std::min(*min_side, kU32Max)))
                          : raw::preview::embedded_preview(bytes);
  if (!preview) {
    using K = raw::RawFormat;
    const auto kind = raw::probe(bytes);
    // For these formats the file itself may be readable as a plain TIFF, so it is decoded whole
    // when the sniffed type agrees. Other raws without a preview end here.
    if (!kind || !(*kind == K::Orf || *kind == K::Crw || *kind == K::Mrw || *kind == K::X3f || *kind == K::OtherTiff))
      return std::nullopt;
    if (codecs::sniff::sniff(bytes) != codecs::sniff::Format::Tiff) return std::nullopt;
    auto whole = codecs::decode(bytes, options);
    if (!whole) return std::nullopt;
    return std::move(*whole);
  }
  std::expected<codecs::Decoded, codecs::Error> d = std::unexpected(codecs::Error::encode(""));
  // The raw's recorded colour space is passed as the JPEG's fallback. When none is recorded, 255
  // stands in and leads to the default branch, which decodes without a fallback.
  switch (raw::preview::embedded_preview_color_space(bytes).value_or(raw::preview::PreviewColorSpace{255})) {
    case raw::preview::PreviewColorSpace::Srgb:
      d = codecs::decode_jpeg_with_fallback(*preview, options, codecs::space::NamedSpace::Srgb);
      break;
    case raw::preview::PreviewColorSpace::AdobeRgb:
      d = codecs::decode_jpeg_with_fallback(*preview, options, codecs::space::NamedSpace::AdobeRgb);
      break;
    default: d = codecs::decode(*preview, options); break;
  }
  if (!d) return std::nullopt;
  return std::move(*d);
}

// Other kinds get an empty check, so the prober sees neither a refusal nor a warning from here.
raw::dng::DataCheck data_check(std::span<const std::uint8_t> bytes, raw::RawFormat kind) {
  if (kind != raw::RawFormat::Dng && kind != raw::RawFormat::CfaTiff) return {};
  return raw::dng::check_data(bytes);
}

std::optional<Loaded> load_embedded_preview(std::span<const std::uint8_t> bytes, std::uint64_t max_size) {
  auto d = decode_raw_preview(bytes, max_size, std::nullopt);
  if (!d) return std::nullopt;
  Loaded out;
  // Fitting comes before turning, so a reduced preview has fewer pixels to move.
  out.image = fitted(d->to_working(), max_size, raster::resample::Kernel::Mitchell);
  if (auto t = turn_index(*d, bytes)) out.image = std::move(out.image).into_oriented(geom::kAllOrientations[*t]);
  return out;
}

std::optional<raster::Image<raster::Rgba8>> embedded_preview_srgb(std::span<const std::uint8_t> bytes,
                                                                  std::uint64_t max_size) {
  // max_size is passed twice: as the decoder's size limit and as the side the chosen preview
  // should cover.
  auto d = decode_raw_preview(bytes, max_size, max_size);
  if (!d) return std::nullopt;
  const auto [w, h] = fit_size(d->pixels.width, d->pixels.height, max_size);
  raster::Image<raster::Rgba8> image = d->to_srgb8();
  if (w != image.width || h != image.height) {
    // Reduce in linear light, then back to 8 bits.
    auto linear = raster::resample::resize(raster::to_linear(image), w, h, raster::resample::Kernel::Box);
    if (linear) image = raster::to_srgb8(*linear);
  }
  if (auto t = turn_index(*d, bytes)) image = std::move(image).into_oriented(geom::kAllOrientations[*t]);
  return image;
}

namespace {

// unique_ptr skips its deleter for null, so fclose is not called on a failed open.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string system_error(const std::string& path, int err) {
  return path + ": " + std::error_code(err, std::generic_category()).message();
}

// The caller must make sure that four bytes exist at `at`. Bytes 00 00 10 20 give 4128.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// read_at: `length` bytes at `offset` into `out`, or "{path}: {error}".
std::expected<void, std::string> read_at(std::FILE* f, const std::string& path, std::uint64_t offset,
                                         std::span<std::uint8_t> out) {
  // Cleared so that a nonzero errno below comes from this call; EINVAL or EIO fills in when none
  // was set.
  errno = 0;
  // An offset above the off_t range would change value in the cast, so it is refused before the
  // seek.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0)
    return std::unexpected(system_error(path, errno != 0 ? errno : EINVAL));
  const std::size_t got = out.empty() ? 0 : std::fread(out.data(), 1, out.size(), f);
  if (got != out.size()) {
    if (std::ferror(f)) return std::unexpected(system_error(path, errno != 0 ? errno : EIO));
    return std::unexpected(path + ": unexpected end of file");
  }
  return {};
}

void profile_line(const std::string& text) {
  if (pipeline::profiling()) std::fputs(text.c_str(), stderr);
}

// None with an empty `error` means no window could be had this way; none with `error` filled means
// that reserving or reading failed. The caller tells the two apart by that string.
std::optional<PreviewWindow> planned_window(std::FILE* f, const std::string& path, std::uint64_t size,
                                            std::uint64_t min_side, std::string& error) {
  constexpr std::uint64_t kPlanLimit = std::uint64_t{1} << 30;
  if (size > kPlanLimit) return std::nullopt;
  // The buffer takes the whole file's length: reserved as a file read whole.
  auto ahead = regular::reserve_read(path, size);
  if (!ahead) {
    error = std::move(ahead.error());
    return std::nullopt;
  }
  // The buffer is as long as the file, so file offsets are buffer offsets. Unread parts are zeros,
  // and `have` records which ranges hold real data.
  std::vector<std::uint8_t> buffer(size, 0);
  const std::uint64_t prefix = std::min<std::uint64_t>(size, 65'536);
  if (auto r = read_at(f, path, 0, std::span(buffer).first(prefix)); !r) {
    error = r.error();
    return std::nullopt;
  }
  raw::sparse::Ranges have;
  if (prefix > 0) have.insert(0, prefix);
  for (int round = 0; round < 8; ++round) {
    const raw::sparse::Plan plan = raw::sparse::preview_plan(buffer, have);
    if (std::holds_alternative<raw::sparse::Complete>(plan)) {
      auto preview = raw::preview::embedded_preview_covering(
          buffer, static_cast<std::uint32_t>(std::min<std::uint64_t>(min_side, kU32Max)));
      if (!preview) return std::nullopt;
      const std::span<const std::uint8_t> head(buffer.data(), prefix);
      // The caller turns the preview by what it keeps: the preview's own
      // orientation or the header's; refuse when only the rest knows it.
      if (!meta::extract(*preview).orientation && !meta::extract(head).orientation &&
          meta::extract(buffer).orientation)
        return std::nullopt;
      PreviewWindow window;
      window.header.assign(head.begin(), head.end());
      window.adobe_rgb =
          raw::preview::embedded_preview_color_space(buffer) == raw::preview::PreviewColorSpace::AdobeRgb;
      window.preview_bytes = std::move(*preview);
      if (pipeline::profiling())
        profile_line("[profile] preview " + path + ": read " + std::to_string(have.total()) + " of " +
                     std::to_string(size) + " bytes (plan, window " + std::to_string(window.preview_bytes.size()) +
                     ")\n");
      // Swapping with an empty vector gives up the capacity, which clear() would keep. `head`
      // points into this buffer, so the header has to be copied out first.
      std::vector<std::uint8_t>().swap(buffer);
      memory::release_heap();
      return window;
    }
    const auto* more = std::get_if<raw::sparse::ReadMore>(&plan);
    if (!more) return std::nullopt;
    const std::uint64_t asked = more->ranges.total();
    const std::uint64_t total = have.total();
    // Gives up once the bytes read and asked for pass 60% of the file. For 10,000,000 bytes,
    // 1,000,000 held plus 5,500,000 asked is too many. The two limit tests come first and keep the
    // sum and product from overflowing.
    if (asked > kPlanLimit || total > kPlanLimit || (total + asked) * 10 > size * 6) return std::nullopt;
    // Every range is checked before the first is read, since subspan does not check its bounds.
    for (const auto& [start, end] : more->ranges.pairs())
      if (!(start <= end && end <= size)) return std::nullopt;
    for (const auto& [start, end] : more->ranges.pairs()) {
      if (auto r = read_at(f, path, start, std::span(buffer).subspan(start, end - start)); !r) {
        error = r.error();
        return std::nullopt;
      }
      have.insert(start, end);
    }
  }
  return std::nullopt;
}

}  // namespace

// `n` must not exceed the file's length, or the short read is reported as an unexpected end of
// file; the callers clamp it.
std::expected<std::vector<std::uint8_t>, std::string> read_prefix_at(std::FILE* file, const std::string& path,
                                                                     std::uint64_t n) {
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max()))
    return std::unexpected(system_error(path, ENOMEM));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  if (auto r = read_at(file, path, 0, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::optional<PreviewWindow>, std::string> preview_window(const std::string& path,
                                                                        std::uint64_t min_side) {
  auto opened = regular::open_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::uint64_t size = opened->size();
  errno = 0;
  File f(::fdopen(opened->release(), "rb"));
  if (!f) return std::unexpected(system_error(path, errno != 0 ? errno : EBADF));

  auto head = read_prefix_at(f.get(), path, std::min<std::uint64_t>(size, 4096));
  if (!head) return std::unexpected(head.error());
  std::vector<std::uint8_t> bytes = std::move(*head);
  static constexpr std::string_view kFuji = "FUJIFILM", kCcd = "MCCD-RAW";
  // The two texts share the M at index 7. More than 91 bytes are needed because the length field
  // fills bytes 88 to 91.
  if (bytes.size() > 91 && std::equal(kFuji.begin(), kFuji.end(), bytes.begin()) &&
      std::equal(kCcd.begin(), kCcd.end(), bytes.begin() + 7)) {
    // Held in 64 bits, so the sum of two 32-bit values cannot wrap. Offset 148 and length
    // 3,000,000 make the prefix grow to 3,000,148 bytes, or to the file's end.
    const std::uint64_t offset = be32(bytes, 84), length = be32(bytes, 88);
    if (offset != 0 && length != 0 && offset + length > bytes.size()) {
      auto longer = read_prefix_at(f.get(), path, std::min(size, offset + length));
      if (!longer) return std::unexpected(longer.error());
      bytes = std::move(*longer);
    }
  }
  if (const auto range = raw::preview::bounded_preview(bytes)) {
    // Subtracting after the first test avoids an overflow that adding offset and length could
    // cause.
    if (range->first > bytes.size() || range->second > bytes.size() - range->first) return std::optional<PreviewWindow>();
    const auto in_window = std::span<const std::uint8_t>(bytes).subspan(range->first, range->second);
    auto preview = raw::preview::embedded_preview_from_range(in_window, range->first, range->second);
    if (!preview) return std::optional<PreviewWindow>();
    if (pipeline::profiling())
      profile_line("[profile] preview " + path + ": read " + std::to_string(bytes.size()) + " of " +
                   std::to_string(size) + " bytes (header " + std::to_string(bytes.size()) + ", window " +
                   std::to_string(range->second) + ")\n");
    PreviewWindow window;
    window.header = std::move(bytes);
    window.preview_bytes = std::move(*preview);
    return window;
  }
  std::string error;
  auto window = planned_window(f.get(), path, size, min_side, error);
  if (!error.empty()) return std::unexpected(error);
  return window;
}

media::SharedPreviewLoader fs_preview_loader() {
  return std::make_shared<const media::PreviewLoader>(
      [](const std::string& path, std::uint64_t n) -> std::optional<raster::Image<raster::Rgba8>> {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        const std::uint64_t length = ec ? 0 : static_cast<std::uint64_t>(size);
        // Doubling stops at the largest value instead of wrapping. A file of 30,000,000 bytes asks
        // for 60,000,000, and the permit is held until the loader returns, through the whole-file
        // path too.
        const std::uint64_t expected = length > std::numeric_limits<std::uint64_t>::max() / 2
                                           ? std::numeric_limits<std::uint64_t>::max()
                                           : length * 2;
        auto permit = memory::background() ? memory::work_gate().acquire(expected) : memory::work_gate().charge(expected);
        // An error and an empty window are treated alike: both go on to the whole-file read below.
        if (auto window = preview_window(path, n); window && *window) {
          const PreviewWindow& w = **window;
          const auto options = limits(n);
          const bool jpeg = w.preview_bytes.size() >= 2 && w.preview_bytes[0] == 0xFF && w.preview_bytes[1] == 0xD8;
          auto d = w.adobe_rgb && jpeg
                       ? codecs::decode_jpeg_with_fallback(w.preview_bytes, options, codecs::space::NamedSpace::AdobeRgb)
                       : codecs::decode(w.preview_bytes, options);
          if (d) {
            const auto [fw, fh] = fit_size(d->pixels.width, d->pixels.height, n);
            if (fw != d->pixels.width || fh != d->pixels.height) {
              if (auto small = raster::resample::resize(d->pixels, fw, fh, raster::resample::Kernel::Box)) {
                d->pixels = std::move(*small);
                if (d->alpha) {
                  auto a = raster::resample::resize(*d->alpha, fw, fh, raster::resample::Kernel::Box);
                  // Alpha must keep the size of the pixels, so it is dropped when its own resize
                  // fails.
                  if (a) d->alpha = std::move(*a);
                  else d->alpha.reset();
                }
                d->width = static_cast<std::uint32_t>(fw), d->height = static_cast<std::uint32_t>(fh);
              }
            }
            raster::Image<raster::Rgba8> image = d->to_srgb8();
            std::optional<std::uint8_t> turn;
            if (d->orientation >= 2 && d->orientation <= 8) turn = static_cast<std::uint8_t>(d->orientation - 1);
            else if (d->orientation <= 1) {
              // Only the window's header is at hand for the raw's orientation; planned_window has
              // already declined files where it is found solely beyond that header.
              if (auto o = meta::extract(w.header).orientation; o && *o < 8) turn = *o;
            }
            if (turn) image = std::move(image).into_oriented(geom::kAllOrientations[*turn]);
            return image;
          }
        }
        // Reached when there is no window or its preview did not decode.
        auto bytes = regular::read_photo_reserved(path);
        if (!bytes) return std::nullopt;
        return embedded_preview_srgb(bytes->bytes, n);
      });
}

}  // namespace engine::files
