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

std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// range_in: present when both values are non-zero and the offset lies in
// the bytes; the length is cut at the end.
std::optional<ByteRange> range_in(Bytes b, std::uint32_t offset, std::uint32_t length) {
  if (offset == 0 || length == 0 || offset >= b.size()) return std::nullopt;
  return ByteRange{offset, std::min<std::uint64_t>(length, b.size() - offset)};
}

}  // namespace

namespace cr2 { std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Cr2); } }
namespace cr3 { std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Cr3); } }
namespace nef { std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Nef); } }
namespace arw { std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Arw); } }
namespace rw2 { std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Rw2); } }
namespace pef { std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Pef); } }
namespace srw { std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Srw); } }

namespace orf {
std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Orf); }

std::optional<ByteRange> preview(Bytes bytes) {
  auto t = tiff::Tiff::parse(bytes);
  if (!t) return std::nullopt;
  const tiff::Ifd* exif = t->exif();
  if (!exif) return std::nullopt;
  const tiff::Entry* note = exif->get(37500);
  if (!note) return std::nullopt;
  auto m = tiff::makernote::parse_makernote(bytes, note->offset, note->count(), t->order);
  if (!m) return std::nullopt;
  // The camera-settings sub-IFD 0x2020 is a pointer (an IFD value or a long
  // offset from the maker note's base), or a child read as an IFD.
  const tiff::Ifd* sub = nullptr;
  tiff::Ifd loaded;
  if (auto off = m->ifd.u64(0x2020)) {
    if (*off > ~0ull - m->base) return std::nullopt;
    auto r = tiff::reader::parse_ifd_at(bytes, m->base + *off, m->order, m->base, false, tiff::makernote::makernote_limits());
    if (!r) return std::nullopt;
    loaded = std::move(r->first);
    sub = &loaded;
  }
  if (!sub) return std::nullopt;
  auto start = sub->u64(0x0101), length = sub->u64(0x0102);
  if (!start || !length) return std::nullopt;
  if (*start > ~0ull - m->base) return std::nullopt;
  std::uint64_t s = m->base + *start;
  if (s >= bytes.size()) return std::nullopt;
  return ByteRange{s, std::min<std::uint64_t>(*length, bytes.size() - s)};
}
}  // namespace orf

namespace raf {
std::expected<RawImage, RawError> decode(Bytes, bool) { return not_yet(RawFormat::Raf); }

std::expected<Header, RawError> header(Bytes b) {
  if (b.size() < 108 || std::memcmp(b.data(), "FUJIFILM", 8) != 0 || std::memcmp(b.data() + 7, "MCCD-RAW", 8) != 0)
    return std::unexpected(RawError::corrupt("not a RAF header"));
  Header h;
  h.jpeg = range_in(b, be32(b, 84), be32(b, 88));
  h.cfa_header = {be32(b, 92), be32(b, 96)};
  h.raw_container = range_in(b, be32(b, 100), be32(b, 104));
  return h;
}

std::expected<tiff::Ifd, RawError> raw_ifd(Bytes container) {
  auto t = tiff::Tiff::parse(container);
  if (!t) return std::unexpected(RawError::from_tiff(t.error()));
  auto off = t->ifds[0].u64(0xF000);
  if (!off) return std::unexpected(RawError::corrupt("RAF container without a raw IFD"));
  auto r = tiff::reader::parse_ifd_at(container, *off, t->order, 0, false, tiff::Limits{});
  if (!r) return std::unexpected(RawError::from_tiff(r.error()));
  return std::move(r->first);
}
}  // namespace raf

namespace kodak {

const tiff::Ifd* raw_ifd(const tiff::Tiff& t, Bytes bytes) {
  const tiff::Entry* make = t.find(271);
  if (!make) return nullptr;
  auto text = make->value.as_str();
  if (!text) return nullptr;
  std::string upper = *text;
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
    std::size_t pos = (row % 2) * 2 + col % 2;
    ++hist[pos][std::min<std::uint16_t>(samples[i], 4095)];
    ++counts[pos];
  }
  BlackLevel b;
  b.repeat_height = b.repeat_width = 2;
  b.pattern.assign(4, 0.0f);
  for (std::size_t p = 0; p < 4; ++p) {
    if (counts[p] == 0) return BlackLevel::uniform(0.0f);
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
