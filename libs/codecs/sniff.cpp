/*
 * Matches the leading bytes of a file against a fixed sequence of signatures and returns the first
 * format that fits, or none. Two families need a closer look: sniff hands a "ftyp" file to
 * sniff_bmff, which chooses by brand, and a classic TIFF to tiff_is_raw, which walks its
 * directories to tell raws from plain images. Both can also be called directly, so they repeat
 * their own length checks. No state is kept between calls.
 */
#include "codecs/sniff.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "codecs/exif.hpp"

namespace codecs::sniff {
namespace {

// The offset is compared with the size first so that the subtraction cannot wrap; a signature that
// would run past the end is a mismatch.
bool starts(Bytes b, std::size_t at, std::string_view magic) {
  if (at > b.size() || b.size() - at < magic.size()) return false;
  return std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// There is no bounds check here: the caller must ensure that at + 3 lies inside the view.
std::uint32_t be32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

bool is_sony(const exif::Tiff& tiff, const exif::Ifd& ifd0) {
  for (const exif::Entry& e : ifd0.entries) {
    if (e.tag != 271) continue;
    const std::uint64_t unit = exif::type_size(e.type);
    // Four bytes are compared below, so shorter values are skipped. The 64-bit product keeps a
    // large count from overflowing.
    if (unit == 0 || unit * e.count < 4) continue;
    auto v = tiff.bytes(e);
    if (!v) continue;
    static constexpr char kSony[] = "sony";
    bool match = true;
    for (int i = 0; i < 4; ++i) {
      const char c = static_cast<char>((*v)[i]);
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      match = match && lower == kSony[i];
    }
    if (match) return true;
  }
  return false;
}

// The result points into ifd.entries, so it is usable only while that directory lives. With
// duplicate tags the first one wins.
const exif::Entry* first_with(const exif::Ifd& ifd, std::uint16_t tag) {
  for (const exif::Entry& e : ifd.entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

}  // namespace

std::optional<Format> sniff(Bytes b) {
  const std::size_t n = b.size();
  // This covers the direct indexing of the first bytes below, and it means that even a bare
  // three-byte JPEG start gives none.
  if (n < 4) return std::nullopt;
  if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return Format::Jpeg;
  if (starts(b, 0, "\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) return Format::Gif;
  if (n >= 12 && starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return Format::WebP;
  if (b[0] == 0xFF && b[1] == 0x0A) return Format::Jxl;
  // The explicit length matters: built from the bare literal, the view would end at the leading
  // zero byte, be empty and match every file.
  if (starts(b, 0, std::string_view("\0\0\0\x0cJXL \r\n\x87\n", 12))) return Format::Jxl;
  if (n >= 6 && starts(b, 0, "8BPS")) {
    const unsigned version = unsigned{b[4]} << 8 | b[5];
    if (version == 1 || version == 2) return Format::Psd;
  }
  if (starts(b, 0, "FUJIFILMCCD-RAW")) return Format::RawOther;
  if (starts(b, 0, std::string_view("\0MRM", 4)) || starts(b, 0, "FOVb")) return Format::RawOther;
  if (n >= 14 && starts(b, 0, "II") && starts(b, 6, "HEAPCCDR")) return Format::RawOther;
  if (n >= 12 && starts(b, 4, "ftyp")) return sniff_bmff(b);
  if (starts(b, 0, "IIRO") || starts(b, 0, "IIRS") || starts(b, 0, "MMOR") ||
      starts(b, 0, std::string_view("IIU\0", 4)))
    return Format::RawTiffLike;
  if (starts(b, 0, std::string_view("II*\0", 4)) || starts(b, 0, std::string_view("MM\0*", 4)))
    return tiff_is_raw(b) ? Format::RawTiffLike : Format::Tiff;
  if (starts(b, 0, std::string_view("II+\0", 4)) || starts(b, 0, std::string_view("MM\0+", 4))) return Format::Tiff;
  // Two letters are weak evidence, so the little-endian header size at offset 14 must also be one
  // of the listed values.
  if (n >= 26 && starts(b, 0, "BM")) {
    const std::uint32_t header = std::uint32_t{b[14]} | std::uint32_t{b[15]} << 8 | std::uint32_t{b[16]} << 16 |
                                 std::uint32_t{b[17]} << 24;
    static constexpr std::array<std::uint32_t, 8> kSizes{12, 16, 40, 52, 56, 64, 108, 124};
    if (std::find(kSizes.begin(), kSizes.end(), header) != kSizes.end()) return Format::Bmp;
  }
  return std::nullopt;
}

std::optional<Format> sniff_bmff(Bytes b) {
  const std::size_t n = b.size();
  if (n < 12) return std::nullopt;
  const std::uint32_t size = be32(b, 0);
  // A claimed size under 12 counts as 12, which leaves the major brand alone; a larger one is cut
  // to the data present and to 4096 bytes.
  const std::size_t examined = size < 12 ? 12 : std::min<std::size_t>({size, n, 4096});
  std::vector<std::string_view> brands;
  auto brand_at = [&](std::size_t at) { return std::string_view(reinterpret_cast<const char*>(b.data() + at), 4); };
  brands.push_back(brand_at(8));
  // Bytes 12 to 15 hold the minor version and are skipped. A box of 24 bytes yields brands at 8,
  // 16 and 20.
  if (examined >= 20)
    for (std::size_t at = 16; at + 4 <= examined; at += 4) brands.push_back(brand_at(at));
  auto has = [&](std::initializer_list<std::string_view> group) {
    for (auto g : group)
      if (std::find(brands.begin(), brands.end(), g) != brands.end()) return true;
    return false;
  };
  // The order of these tests sets the priority, wherever a brand stands in the list: mif1 with
  // avif gives Avif because avif is asked for first.
  if (has({"crx "})) return Format::RawOther;
  if (has({"jxl "})) return Format::Jxl;
  if (has({"avif"})) return Format::Avif;
  if (has({"avis"})) return Format::Avif;
  if (has({"heic"})) return Format::Heif;
  if (has({"heix"})) return Format::Heif;
  if (has({"hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1"})) return Format::Heif;
  return std::nullopt;
}

bool tiff_is_raw(Bytes b) {
  const std::size_t n = b.size();
  if (n >= 10 && b[8] == 'C' && b[9] == 'R') return true;
  if (n < 8) return false;
  bool little;
  if (b[0] == 'I' && b[1] == 'I') {
    little = true;
  } else if (b[0] == 'M' && b[1] == 'M') {
    little = false;
  } else {
    return false;
  }
  const exif::Tiff tiff(b, little);
  if (tiff.u16(2) != 42) return false;
  // At least 8 bytes are present by now, so the offset in bytes 4 to 7 can be read.
  const std::uint32_t ifd0_at = *tiff.u32(4);
  const auto ifd0 = tiff.ifd(ifd0_at);
  // The maker is looked up in IFD0 only, and the answer then applies to every directory visited.
  const bool sony = ifd0 && is_sony(tiff, *ifd0);

  std::vector<std::uint64_t> stack{ifd0_at};
  int read = 0;
  // Directories that fail to parse count too, so offsets that form a loop end after 16 reads.
  while (!stack.empty() && read < 16) {
    const std::uint64_t at = stack.back();
    stack.pop_back();
    ++read;
    const auto ifd = tiff.ifd(at);
    if (!ifd) continue;
    if (sony && !ifd->entries.empty() && first_with(*ifd, 33422)) {
      const exif::Entry* c = first_with(*ifd, 259);
      if (c && tiff.uint(c->value_pos, c->type) == 7u) {
        const exif::Entry* p = first_with(*ifd, 262);
        if (p && tiff.uint(p->value_pos, p->type) == 6u) {
          const exif::Entry* s = first_with(*ifd, 277);
          if (s && tiff.uint(s->value_pos, s->type) == 3u) return true;
        }
      }
    }
    for (const exif::Entry& e : ifd->entries) {
      switch (e.tag) {
        case 259: {
          const auto v = tiff.uint(e.value_pos, e.type);
          if (v && (*v == 32767 || *v == 32769 || *v == 32770 || *v == 34316 || *v == 34713 || *v == 65000 ||
                    *v == 65535))
            return true;
          break;
        }
        case 262: {
          const auto v = tiff.uint(e.value_pos, e.type);
          if (v && (*v == 32803 || *v == 34892)) return true;
          break;
        }
        case 50706:
          return true;
        // A single offset sits in the entry itself; several sit in an array the entry points to, 4
        // bytes apart. Pushing them lets nested sub-IFDs be searched as well, the last pushed
        // first.
        case 330: {
          if (e.count == 1) {
            if (auto v = tiff.uint(e.value_pos, e.type)) stack.push_back(*v);
          } else if (e.count > 1) {
            const auto array_at = tiff.u32(e.value_pos);
            if (!array_at) break;
            const std::uint32_t take = std::min<std::uint32_t>(e.count, 8);
            for (std::uint32_t k = 0; k < take; ++k) {
              if (auto v = tiff.u32(std::uint64_t{*array_at} + 4ull * k)) stack.push_back(*v);
            }
          }
          break;
        }
        default:
          break;
      }
    }
  }
  return false;
}

}  // namespace codecs::sniff
