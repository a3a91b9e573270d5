/*
 * Determines which raw format a buffer holds and passes it to the matching decoder. Fixed
 * signatures are tried first; otherwise the TIFF structure is parsed and a chain of rules runs in
 * which the first match wins, so their order matters. Full decodes and info-only requests go
 * through one guarded call, which reports exhausted memory as a limit error and moves the memory
 * reservation into the finished image. The structural predicates at the end feed the TIFF rules
 * and the wording of refusals.
 */
#include "raw/probe.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>

#include "meta/exif.hpp"
#include "raw/dng.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/ljpeg.hpp"
#include "raw/vendor/vendor.hpp"
#include "tiff/image.hpp"

namespace raw {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The length is passed in because several signatures contain zero bytes, where strlen would stop
// early. A buffer that is too short simply does not match.
bool at(Bytes b, std::size_t offset, const char* text, std::size_t n) {
  return b.size() >= offset + n && std::memcmp(b.data() + offset, text, n) == 0;
}

std::string upper(std::string s) {
  // The cast matters: toupper is undefined for negative char values, which bytes above 0x7F can
  // be.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  // Blank text returns early, so the search for the last character below always finds one.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string text_of(const tiff::Tiff& t, std::uint16_t tag) {
  const tiff::Entry* e = t.find(tag);
  // A missing tag and a value that is not text both read as empty, so the prefix tests on it fail
  // without special handling.
  if (!e) return {};
  return e->value.as_str().value_or(std::string());
}

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::optional<RawFormat> probe_tiff(Bytes bytes) {
  if (!tiff::Tiff::sniff(bytes)) return std::nullopt;
  auto parsed = tiff::Tiff::parse_with(bytes, probe_limits());
  if (!parsed) return std::nullopt;
  const tiff::Tiff& t = *parsed;
  const tiff::Ifd& ifd0 = t.ifds[0];
  // Comes before every make rule, so a DNG is recognised as such whichever camera maker it names.
  if (ifd0.contains(50706)) return RawFormat::Dng;

  const std::string make = upper(text_of(t, 271));
  const std::string model = upper(trim(text_of(t, 272)));
  const auto all = t.all_ifds();
  const bool raw = has_raw_ifd(t);
  // Wider than raw: the EXIF entry alone is enough, for makes whose raw IFD has none of the marks
  // has_raw_ifd looks for.
  const bool cfa = raw || (t.exif() && t.exif()->contains(41730));
  const bool vendor = raw || std::any_of(all.begin(), all.end(), [](const tiff::Ifd* ifd) {
                        auto c = ifd->u64(259);
                        return c && *c >= 32769 && *c <= 32773;
                      });
  // Three ways to qualify, tried in turn: a raw IFD, a 12 or 14 among the first IFD's bit depths,
  // or one exact model with a particular layout.
  bool sony = raw;
  if (!sony)
    if (auto bits = ifd0.u64s(258))
      sony = std::find(bits->begin(), bits->end(), 12u) != bits->end() ||
             std::find(bits->begin(), bits->end(), 14u) != bits->end();
  if (!sony) sony = model == "DSLR-A100" && ifd0.u64(259) == 6u && ifd0.contains(330);

  // The size test must come first, since it guards the access to the fourth IFD.
  if (starts(make, "CANON") && t.ifds.size() >= 4 && t.ifds[3].u64(259) == 6u) return RawFormat::Cr2;
  // The same maker's files are told apart only by IFD count: a single IFD in the whole tree means
  // Nrw, two or more mean Nef.
  if (starts(make, "NIKON") && raw) return all.size() < 2 ? RawFormat::Nrw : RawFormat::Nef;
  if (starts(make, "SONY") && sony) return RawFormat::Arw;
  if (starts(make, "HASSELBLAD") && std::any_of(all.begin(), all.end(), [](const tiff::Ifd* ifd) {
        return ifd->u64(259) == 32767u || ifd->contains(28688);
      }))
    return RawFormat::Arw;
  if (starts(make, "PENTAX") && cfa) return RawFormat::Pef;
  if (starts(make, "RICOH") && cfa) return RawFormat::Pef;
  // Has to precede the next rule, because a file with a Pentax-style maker note can also satisfy
  // the vendor test and would then become Srw.
  if (starts(make, "SAMSUNG") && cfa && has_pentax_maker_note(t, bytes)) return RawFormat::Pef;
  if (starts(make, "SAMSUNG") && vendor) return RawFormat::Srw;
  // From here on the make no longer decides on its own. The specific layouts go first, and
  // OtherTiff collects what is left.
  if (vendor::kodak::raw_ifd(t, bytes)) return RawFormat::KodakDcs;
  if (dng::is_plain_cfa_tiff(t, bytes)) return RawFormat::CfaTiff;
  if (raw) return RawFormat::OtherTiff;
  if (thumbnail_shell(t, bytes.size()) || is_preview_container(ifd0) || is_leaf_mosaic(ifd0))
    return RawFormat::OtherTiff;
  return std::nullopt;
}

// Looks for a more telling reason than the generic one; whenever a step finds nothing, the generic
// text remains the answer.
RawError other_tiff_refusal(Bytes bytes) {
  const RawError generic = RawError::unsupported("OtherTiff files are not decoded yet");
  auto parsed = tiff::Tiff::parse_with(bytes, probe_limits());
  if (!parsed) return generic;
  const tiff::Tiff& t = *parsed;
  if (const tiff::Ifd* raw = dng::raw_ifd(t)) {
    auto info = raw->image();
    if (info && info->compression == 7) {
      auto chunks = info->chunks(bytes.size());
      if (!chunks.empty())
        if (auto first = tiff::image::chunk_bytes(bytes, chunks[0]))
          if (auto fi = ljpeg::frame_info(*first); !fi)
            return RawError::unsupported("raw image coded as lossless JPEG that is not decoded yet (" +
                                         fi.error().message() + ")");
    }
  }
  // A shell is reported only without a recognised raw IFD. Elements 0 and 1 are the small first
  // image, 2 and 3 the large one.
  if (!has_raw_ifd(t))
    if (auto s = thumbnail_shell(t, bytes.size()))
      return RawError::unsupported(std::to_string((*s)[2]) + "x" + std::to_string((*s)[3]) +
                                   " raw image in a private block, not decoded yet (the file's first image is a " +
                                   std::to_string((*s)[0]) + "x" + std::to_string((*s)[1]) + " reduced copy)");
  return generic;
}

}  // namespace

// Shared by probe and the refusal text so that both see the same IFD tree. The caps bound the work
// a damaged or endlessly nested file can cause.
tiff::Limits probe_limits() {
  tiff::Limits l;
  l.max_ifds = 256;
  l.max_depth = 10;
  l.max_entries = 8192;
  l.follow_children = true;
  l.lenient_magic = true;
  return l;
}

std::optional<RawFormat> probe(Bytes b) {
  const std::size_t n = b.size();
  if (n >= 12 && at(b, 4, "ftypcrx ", 8)) return RawFormat::Cr3;
  // The two comparisons overlap at byte 7: the first covers bytes 0 to 7, the second 7 to 14,
  // together the fifteen bytes FUJIFILMCCD-RAW.
  if (n >= 15 && at(b, 0, "FUJIFILM", 8) && at(b, 7, "MCCD-RAW", 8)) return RawFormat::Raf;
  if (n >= 4) {
    if (at(b, 0, "IIRO", 4) || at(b, 0, "IIRS", 4) || at(b, 0, "MMOR", 4)) return RawFormat::Orf;
    if (at(b, 0, "IIU\0", 4)) return RawFormat::Rw2;
    if (at(b, 0, "\0MRM", 4)) return RawFormat::Mrw;
    if (at(b, 0, "FOVb", 4)) return RawFormat::X3f;
  }
  if (n >= 14 && at(b, 0, "II", 2) && at(b, 6, "HEAPCCDR", 8)) return RawFormat::Crw;
  // This one starts like an ordinary TIFF, so the CR at byte 8 decides. A file without it can
  // still be named Cr2 by the structure rules.
  if (n >= 10 && at(b, 0, "II*\0", 4) && at(b, 8, "CR", 2)) return RawFormat::Cr2;
  return probe_tiff(b);
}

namespace {

// Only the DNG decoder, which also takes plain CFA TIFFs, receives the normalized output; for the
// other formats it stays as the caller left it.
std::expected<RawImage, RawError> dispatch(Bytes bytes, bool info_only, std::optional<Normalized>* normalized) {
  auto kind = probe(bytes);
  if (!kind) return std::unexpected(RawError::not_raw());
  switch (*kind) {
    case RawFormat::Dng:
    case RawFormat::CfaTiff: return dng::decode_as(bytes, info_only, *kind, true, normalized);
    case RawFormat::Cr2: return vendor::cr2::decode(bytes, info_only);
    case RawFormat::Cr3: return vendor::cr3::decode(bytes, info_only);
    case RawFormat::Nef:
    case RawFormat::Nrw: return vendor::nef::decode(bytes, info_only);
    case RawFormat::Arw: return vendor::arw::decode(bytes, info_only);
    case RawFormat::Raf: return vendor::raf::decode(bytes, info_only);
    case RawFormat::Orf: return vendor::orf::decode(bytes, info_only);
    case RawFormat::Rw2: return vendor::rw2::decode(bytes, info_only);
    case RawFormat::Pef: return vendor::pef::decode(bytes, info_only);
    case RawFormat::Srw: return vendor::srw::decode(bytes, info_only);
    case RawFormat::Crw:
    case RawFormat::Mrw:
    case RawFormat::X3f:
      return std::unexpected(RawError::unsupported(std::string(format_name(*kind)) + " files are not decoded yet"));
    case RawFormat::KodakDcs: return vendor::kodak::decode(bytes, info_only);
    case RawFormat::OtherTiff: return std::unexpected(other_tiff_refusal(bytes));
  }
  // The switch returns for each listed format; this line keeps a return on the path after it.
  return std::unexpected(RawError::not_raw());
}

}  // namespace

namespace {
std::expected<RawImage, RawError> decode_guarded(Bytes bytes, bool info_only, std::optional<Normalized>* normalized) {
  // Sizes from the file are bounded before anything is allocated; should
  // memory still run out, the decode fails with the limit error.
  // The decoder reserves what it holds at once before it allocates its
  // samples (internal::hold_decode); the image keeps the reservation of
  // its samples.
  internal::DecodeScope scope;
  try {
    auto img = dispatch(bytes, info_only, normalized);
    if (img && scope.hold) {
      // The reservation is adjusted to what really stays alive: the samples plus any normalized
      // floats, so 1000 floats add 4000 bytes with a four-byte float. This must happen before the
      // move below, which takes the hold out of the scope.
      std::uint64_t kept = internal::samples_bytes(img->data);
      if (normalized && *normalized) kept += normalized->value().data.size() * sizeof(float);
      (void)scope.hold->grow_to(kept);
      img->hold = std::move(scope.hold);
    }
    return img;
  } catch (const std::bad_alloc&) {
    return std::unexpected(RawError::limit("image too large"));
  }
}
}  // namespace

std::expected<RawImage, RawError> decode_with(Bytes bytes, bool info_only) {
  return decode_guarded(bytes, info_only, nullptr);
}

std::expected<RawImage, RawError> decode(Bytes bytes) { return decode_with(bytes, false); }

std::expected<RawImage, RawError> decode(Bytes bytes, std::optional<Normalized>* normalized) {
  // Cleared before the decode and again on failure, so the caller never sees a value from an
  // earlier call or a half-finished one. A null pointer means it is not wanted.
  if (normalized) normalized->reset();
  auto img = decode_guarded(bytes, false, normalized);
  if (!img && normalized) normalized->reset();
  return img;
}

std::expected<RawInfo, RawError> probe_info(Bytes bytes) {
  // Runs the same dispatch as a full decode with info_only set, so both agree on the format and
  // its errors.
  auto img = decode_with(bytes, true);
  if (!img) return std::unexpected(img.error());
  return std::move(*img).into_info();
}

// One mark in any IFD of the tree, nested ones included, is enough.
bool has_raw_ifd(const tiff::Tiff& t) {
  for (const tiff::Ifd* ifd : t.all_ifds()) {
    if (ifd->u64(262) == 32803u) return true;
    if (auto c = ifd->u64(259); c && (*c == 99 || *c == 32767 || *c == 32769 || *c == 32770 || *c == 34713 || *c == 65535))
      return true;
    if (ifd->contains(28688) || ifd->contains(33421) || ifd->contains(33422)) return true;
  }
  return false;
}

bool is_leaf_mosaic(const tiff::Ifd& ifd) {
  if (!ifd.contains(34310)) return false;
  auto spp = ifd.u64(277);
  // An absent tag 277 is accepted, but a present one must read as 1; an unreadable value does not
  // count as absent.
  return !ifd.contains(277) || spp == 1u;
}

bool is_preview_container(const tiff::Ifd& ifd) {
  // Either size tag rules the IFD out, since it then describes an image of its own.
  if (ifd.contains(256) || ifd.contains(257)) return false;
  return ifd.contains(513) || ifd.contains(330);
}

bool has_pentax_maker_note(const tiff::Tiff& t, Bytes bytes) {
  const tiff::Ifd* exif = t.exif();
  if (!exif) return false;
  const tiff::Entry* note = exif->get(37500);
  // With the offset limited to the buffer size, the cast loses nothing and adding the signature
  // length cannot wrap. An offset equal to the size passes here and fails in the comparison.
  if (!note || note->offset > bytes.size()) return false;
  const std::size_t o = static_cast<std::size_t>(note->offset);
  return at(bytes, o, "AOC\0", 4) || at(bytes, o, "PENTAX \0", 8);
}

std::optional<std::array<std::uint32_t, 4>> thumbnail_shell(const tiff::Tiff& t, std::uint64_t file_length) {
  const tiff::Ifd& ifd0 = t.ifds[0];
  auto tw = ifd0.u32(256), th = ifd0.u32(257);
  if (!tw || !th || *tw == 0 || *th == 0) return std::nullopt;
  // Widened first, because four times a 32-bit side can exceed 32 bits. A 160x120 first image asks
  // for at least 640x480.
  const std::uint64_t w4 = std::uint64_t{4} * *tw, h4 = std::uint64_t{4} * *th;
  const tiff::Ifd* best = nullptr;
  std::uint64_t best_area = 0, bw = 0, bh = 0;
  for (const tiff::Ifd& sub : ifd0.sub_ifds) {
    auto info = sub.image();
    if (!info || info->width < w4 || info->height < h4) continue;
    std::uint64_t area = std::uint64_t{info->width} * info->height;
    // The largest area wins and the earlier IFD keeps a tie. Only direct children of the first IFD
    // are considered.
    if (!best || area > best_area) {
      best = &sub;
      best_area = area;
      bw = info->width;
      bh = info->height;
    }
  }
  if (best)
    return std::array<std::uint32_t, 4>{*tw, *th, static_cast<std::uint32_t>(bw), static_cast<std::uint32_t>(bh)};
  const tiff::Ifd* exif = t.exif();
  if (!exif) return std::nullopt;
  // Without such a child, the size stated in EXIF may stand in, provided enough of the file is
  // unaccounted for.
  auto ew = exif->u32(40962), eh = exif->u32(40963);
  if (!ew || !eh || *ew < w4 || *eh < h4) return std::nullopt;
  std::map<std::uint64_t, std::uint64_t> chunks;
  for (const tiff::Ifd* ifd : t.all_ifds()) {
    auto info = ifd->image();
    if (!info) continue;
    // Keyed by offset, so data that two IFDs both point at is counted once; if their lengths
    // differ, the later one stands.
    for (const auto& c : info->chunks(file_length)) chunks[c.offset] = c.byte_count;
  }
  std::uint64_t sum = 0;
  // Saturates instead of wrapping, so absurd lengths leave no unexplained bytes rather than a
  // false surplus.
  for (const auto& [offset, length] : chunks) sum = sum > kMax - length ? kMax : sum + length;
  std::uint64_t r = file_length > sum ? file_length - sum : 0;
  // Asks for at least one bit per pixel: 4000x3000 needs 1,500,000 unexplained bytes. The first
  // test keeps the multiplication by 8 from overflowing.
  const bool enough = r > kMax / 8 || 8 * r >= std::uint64_t{*ew} * *eh;
  if (!enough) return std::nullopt;
  return std::array<std::uint32_t, 4>{*tw, *th, *ew, *eh};
}

}  // namespace raw
