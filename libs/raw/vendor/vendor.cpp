/*
 * Returns an unsupported error from the Canon, Nikon, Pentax and Samsung entry points, and holds
 * the Kodak steps that find metadata and measure black. The Kodak functions share no state: one
 * picks the raw IFD, one parses the private IFD and one works on samples alone. A Kodak lookup
 * that fails gives null or an empty optional, not an error.
 */
#include "raw/vendor/vendor.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

#include "raw/ljpeg.hpp"
#include "tiff/image.hpp"
#include "tiff/makernote.hpp"
#include "tiff/reader.hpp"

namespace raw::vendor {

namespace {

std::expected<RawImage, RawError> not_yet(RawFormat kind) {
  return std::unexpected(RawError::unsupported(std::string(format_name(kind)) + " files are not decoded yet"));
}

}  // namespace

namespace cr2 { std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Cr2); } }
namespace cr3 { std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Cr3); } }
namespace nef { std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Nef); } }
namespace pef { std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Pef); } }
namespace srw { std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Srw); } }



namespace kodak {

// The result is one of the pointers from t.all_ifds(), not a copy. The first IFD that passes all
// the tests wins, and any part that can't be read just moves the search on to the next IFD.
const tiff::Ifd* raw_ifd(const tiff::Tiff& t, Bytes bytes) {
  const tiff::Entry* make = t.find(271);
  if (!make) return nullptr;
  auto text = make->value.as_str();
  if (!text) return nullptr;
  std::string upper = *text;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char above 127 can have.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.size() <= 4 || upper.rfind("KODAK", 0) != 0) return nullptr;
  for (const tiff::Ifd* ifd : t.all_ifds()) {
    if (ifd->u64(262) != 32803u || ifd->u64(259) != 7u) continue;
    auto info = ifd->image();
    if (!info) continue;
    auto chunks = info->chunks(bytes.size());
    if (chunks.size() != 1) continue;
    auto data = tiff::image::chunk_bytes(bytes, chunks[0]);
    if (!data) continue;
    auto fi = ljpeg::frame_info(*data);
    if (fi && fi->components == 2 && fi->precision == 12) return ifd;
  }
  return nullptr;
}

std::optional<tiff::Ifd> kodak_ifd(Bytes bytes, tiff::ByteOrder order, const tiff::Ifd& ifd0) {
  auto off = ifd0.u64(33424);
  if (!off) return std::nullopt;
  tiff::Limits limits;
  limits.max_ifds = 4;
  limits.max_depth = 1;
  limits.max_entries = 8192;
  limits.follow_children = false;
  limits.lenient_magic = true;
  auto r = tiff::reader::parse_ifd_at(bytes, *off, order, 0, false, limits);
  if (!r) return std::nullopt;
  return std::move(r->first);
}

// The samples are taken row by row from an even row and column; a short last row is fine.
BlackLevel measured_black(std::span<const std::uint16_t> samples, std::size_t width) {
  // Per 2x2 position, a histogram of the samples (above 4094 counted as
  // 4095); the black is the value at the lowest thousandth of the samples,
  // which stays clear of single dead or noisy pixels.
  if (width == 0) return BlackLevel::uniform(0.0f);
  std::vector<std::array<std::uint32_t, 4096>> hist(4);
  for (auto& h : hist) h.fill(0);
  std::array<std::uint64_t, 4> counts{};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::size_t row = i / width, col = i % width;
    // Row 3, column 4 gives 1 * 2 + 0 = 2, the lower left position of the 2x2 pattern.
    std::size_t pos = (row % 2) * 2 + col % 2;
    ++hist[pos][std::min<std::uint16_t>(samples[i], 4095)];
    ++counts[pos];
  }
  BlackLevel b;
  b.repeat_height = b.repeat_width = 2;
  b.pattern.assign(4, 0.0f);
  for (std::size_t p = 0; p < 4; ++p) {
    // A position stays empty when there is a single row or column; the whole result then falls
    // back to zero.
    if (counts[p] == 0) return BlackLevel::uniform(0.0f);
    // With 2500 samples the target is 3, so the third lowest sample sets the black; below 1000
    // samples it is 1, the minimum. The target can't exceed a nonzero count, so the loop below
    // does find a value.
    std::uint64_t target = counts[p] / 1000 + 1, seen = 0;
    for (std::size_t v = 0; v < 4096; ++v) {
      seen += hist[p][v];
      if (seen >= target) {
        b.pattern[p] = static_cast<float>(v);
        break;
      }
    }
  }
  return b;
}

}  // namespace kodak

namespace crx {
std::expected<std::vector<std::pair<std::uint64_t, std::uint64_t>>, RawError> header_ranges(Bytes, std::uint32_t) {
  return std::unexpected(RawError::unsupported("Cr3 files are not decoded yet"));
}
}  // namespace crx

}  // namespace raw::vendor
