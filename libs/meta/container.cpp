/*
 * Finds the EXIF, XMP and IPTC blocks an image file carries and copies them out of whichever
 * container holds them. Control enters at `embedded` or `embedded_in_place`, which tell the format
 * from the leading bytes and hand the file to one walker per container, or to the CR3, HEIF and
 * TIFF parsers. Each walker steps by the lengths the file states, checks every one against the
 * bytes that remain, and stops at the first that does not fit, keeping what it has found so far.
 * The resources and extended XMP chunks passed between helpers are views into the input, so the
 * file's bytes must outlive them, while the blocks returned are copies.
 */
#include "meta/container.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "heif/bmff.hpp"
#include "meta/cr3.hpp"
#include "meta/internal/bytes.hpp"
#include "meta/internal/text.hpp"
#include "tiff/tiff.hpp"
#include "tiff/writer.hpp"

namespace meta::container {

namespace {

using internal::be16;
using internal::be32;
using internal::be64;
using internal::fits;
using internal::has_at;

// The lengths are given by hand because these signatures hold NUL bytes, at which a view made from
// a plain literal would end.
constexpr std::string_view kXmpSignature("http://ns.adobe.com/xap/1.0/\0", 29);
// Five bytes are compared but six are skipped where the header is removed: the sixth is a pad byte
// whose value is not looked at.
constexpr std::string_view kExifHeader("Exif\0", 5);
constexpr std::string_view kPhotoshop("Photoshop 3.0\0", 14);
constexpr std::string_view kPngXmpKeyword("XML:com.adobe.xmp\0", 18);
constexpr std::string_view kJxlSignature("\0\0\0\x0CJXL \r\n\x87\n", 12);
// kMaxJxlBox: the largest Exif or XML box kept once decompressed.
constexpr std::size_t kMaxJxlBox = std::size_t{64} << 20;

std::vector<std::uint8_t> copy(Bytes b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }

// photoshop_iptc: the first IPTC-NAA resource of a JPEG's APP13 block.
std::optional<std::vector<std::uint8_t>> photoshop_iptc(Bytes payload) {
  // The subspan needs a payload at least as long as the signature, which the caller checks first.
  for (const Resource& r : photoshop_resources(payload.subspan(kPhotoshop.size()))) {
    if (r.id == 0x0404) return copy(r.data);
  }
  return std::nullopt;
}

// unbrotli: a Brotli stream decompressed, or nothing when it is damaged, cut
// short or grows past kMaxJxlBox.
std::optional<std::vector<std::uint8_t>> unbrotli(Bytes in) {
  // The deleter frees the decoder on every return path.
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  // A first guess of four times the input, held between 4096 bytes and the cap: 1000 bytes in give
  // a 4096-byte buffer, 2000 give 8000.
  std::vector<std::uint8_t> out(std::min<std::size_t>(std::max<std::size_t>(in.size() * 4, 4096), kMaxJxlBox));
  std::size_t avail_in = in.size(), avail_out = out.size(), total = 0;
  const std::uint8_t* next_in = in.data();
  std::uint8_t* next_out = out.data();
  for (;;) {
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, &total);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      out.resize(total);
      return out;
    }
    // The whole input was handed over at the start, so a call for more input means a stream cut
    // short and fails like an error. A full buffer already at the cap fails too.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || out.size() >= kMaxJxlBox) return std::nullopt;
    const std::size_t used = out.size() - avail_out;
    // Doubling may move the buffer, so the write pointer is set again from the bytes already used;
    // the old one would dangle.
    out.resize(std::min(out.size() * 2, kMaxJxlBox));
    next_out = out.data() + used;
    avail_out = out.size() - used;
  }
}

}  // namespace

// Walks a run of Photoshop resources: "8BIM", a two-byte id, a padded name, a four-byte size, then
// the data padded to even. A damaged entry ends the walk and those before it are still returned.
// The data are views into `s`.
std::vector<Resource> photoshop_resources(Bytes s) {
  std::vector<Resource> out;
  std::uint64_t pos = 0;
  // Twelve bytes is the smallest entry: 4 signature, 2 id, 2 empty name, 4 size. The pad after an
  // odd last entry can put `pos` one past the end, so it is compared first; otherwise the unsigned
  // subtraction would wrap.
  while (pos <= s.size() && s.size() - pos >= 12) {
    if (!has_at(s, pos, "8BIM")) break;
    const std::uint16_t id = *be16(s, pos + 4);
    // The name: a length byte and its text, padded to an even size.
    const std::uint64_t name_field = (std::uint64_t{s[pos + 6]} + 2) & ~std::uint64_t{1};
    const std::uint64_t size_at = pos + 6 + name_field;
    const auto size = be32(s, size_at);
    if (!size) break;
    const std::uint64_t data_at = size_at + 4;
    if (!fits(data_at, *size, s.size())) break;
    out.push_back(Resource{id, s.subspan(data_at, *size)});
    pos = data_at + *size + (*size % 2);
  }
  return out;
}

// Reaches a PSD's image resources by stepping over the colour-mode data, then keeps the first
// EXIF, XMP and IPTC resource of each kind.
Embedded psd_resources(Bytes f) {
  Embedded out;
  // The header (26 bytes), then the colour-mode data and the image
  // resources, each after its length.
  if (!has_at(f, 0, "8BPS")) return out;
  const auto mode_len = be32(f, 26);
  if (!mode_len) return out;
  // The mode length sits at 26 and its data start at 30: with 768 bytes of palette the resource
  // length is at 798 and the resources begin at 802.
  const std::uint64_t res_at = 30 + std::uint64_t{*mode_len};
  const auto res_len = be32(f, res_at);
  if (!res_len) return out;
  // The read at `res_at` succeeded, so `res_at + 4` is within the file and the subtraction cannot
  // wrap. A stated length past the end is cut to what is there.
  const std::uint64_t len = std::min<std::uint64_t>(*res_len, f.size() - (res_at + 4));
  for (const Resource& r : photoshop_resources(f.subspan(res_at + 4, len))) {
    if (r.id == 0x0422 && !out.exif) {
      Bytes e = r.data;
      if (has_at(e, 0, kExifHeader) && e.size() >= 6) e = e.subspan(6);
      out.exif = copy(e);
    } else if (r.id == 0x0424 && !out.xmp) {
      std::string text = internal::lossy_utf8(r.data);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      out.xmp = std::move(text);
    } else if (r.id == 0x0404 && !out.iptc) {
      out.iptc = copy(r.data);
    }
  }
  return out;
}

// Walks the boxes of a JPEG XL container until it has both EXIF and XMP or the boxes run out. The
// signature is itself a 12-byte box, so the walk starts at 0 and passes over it like any other.
Embedded jxl_boxes(Bytes f) {
  Embedded out;
  if (!has_at(f, 0, kJxlSignature)) return out;
  std::uint64_t pos = 0;
  while (fits(pos, 8, f.size()) && (!out.exif || !out.xmp)) {
    std::uint64_t size = *be32(f, pos);
    std::uint64_t header = 8;
    // A size of 1 means the true size follows as 64 bits, making the header 16 bytes; a size of 0
    // means the box runs to the end of the file.
    if (size == 1) {
      const auto large = be64(f, pos + 8);
      if (!large) break;
      size = *large;
      header = 16;
    } else if (size == 0) {
      size = f.size() - pos;
    }
    // The size counts the header, so a smaller one would wrap the payload length below, and could
    // leave the walk standing still.
    if (size < header || !fits(pos, size, f.size())) break;
    const Bytes type = f.subspan(pos + 4, 4);
    Bytes payload = f.subspan(pos + header, size - header);
    // Declared outside the branch because `payload` may become a view of it and is read further
    // down.
    std::optional<std::vector<std::uint8_t>> unpacked;
    std::string_view kind = internal::as_text(type);
    // A "brob" box holds the real type in its first four bytes and a Brotli stream after them. It
    // is unpacked only if that kind is still wanted.
    if (kind == "brob" && payload.size() >= 4) {
      kind = internal::as_text(payload.subspan(0, 4));
      if ((kind == "Exif" && !out.exif) || (kind == "xml " && !out.xmp)) {
        unpacked = unbrotli(payload.subspan(4));
        payload = unpacked ? Bytes(*unpacked) : Bytes();
        // Clearing the kind keeps a failed box from being stored as an empty block, so a later box
        // of the same kind can still supply it.
        if (!unpacked) kind = {};
      }
    }
    if (kind == "Exif" && !out.exif && payload.size() >= 4) {
      // The payload begins with the offset of the TIFF header after it.
      const std::uint32_t offset = *be32(payload, 0);
      // The offset counts from after its own four bytes: 0 starts the copy at payload byte 4, and
      // 6 starts it at byte 10.
      if (offset <= payload.size() - 4) out.exif = copy(payload.subspan(4 + offset));
    } else if (kind == "xml " && !out.xmp) {
      std::string text = internal::lossy_utf8(payload);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      out.xmp = std::move(text);
    }
    pos += size;
  }
  return out;
}

namespace {

constexpr std::string_view kXmpExtension("http://ns.adobe.com/xmp/extension/\0", 35);

// ExtendedChunk: one APP1 chunk of extended XMP.
struct ExtendedChunk {
  // `guid` and `data` point into the file; `total` is the length of the whole extended packet and
  // `offset` the place of this chunk in it.
  std::string_view guid;
  std::uint32_t total = 0, offset = 0;
  Bytes data;
};

// extended_guid: the GUID a main packet names its extended XMP by.
std::optional<std::string_view> extended_guid(std::string_view xmp) {
  const std::size_t at = xmp.find("HasExtendedXMP");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the 14 letters of the property name, then the punctuation, so both the attribute form
  // (`="…"`) and the element form (`>…<`) lead to the GUID.
  std::size_t p = at + 14;
  while (p < xmp.size() && (xmp[p] == '=' || xmp[p] == '"' || xmp[p] == '\'' || xmp[p] == '>' || xmp[p] == ' ')) ++p;
  if (p + 32 > xmp.size()) return std::nullopt;
  const std::string_view guid = xmp.substr(p, 32);
  for (char c : guid) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return guid;
}

// extended_xmp: the chunks of one GUID put together, when they cover it.
std::optional<std::string> extended_xmp(const std::vector<ExtendedChunk>& chunks, std::string_view guid) {
  std::optional<std::uint32_t> total;
  for (const auto& c : chunks) {
    if (c.guid == guid) total = c.total;
  }
  // The total comes from the file, so it is held to the cap before anything of that size is
  // allocated.
  if (!total || *total > kMaxJxlBox) return std::nullopt;
  std::string text(*total, '\0');
  // Coverage is kept byte by byte, so chunks may come in any order or overlap. With a total of
  // 100, chunks at 0 to 59 and 60 to 99 are enough; lose either and nothing is returned.
  std::vector<bool> covered(*total, false);
  for (const auto& c : chunks) {
    // The offset is tested before it is subtracted, so the room left cannot wrap. Chunks that
    // disagree about the total are passed over.
    if (c.guid != guid || c.total != *total || c.offset > *total || c.data.size() > *total - c.offset) continue;
    std::copy(c.data.begin(), c.data.end(), text.begin() + c.offset);
    std::fill(covered.begin() + c.offset, covered.begin() + c.offset + static_cast<std::ptrdiff_t>(c.data.size()), true);
  }
  if (std::find(covered.begin(), covered.end(), false) != covered.end()) return std::nullopt;
  return internal::lossy_utf8(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

// Walks a JPEG's marker segments, keeping the first EXIF, main XMP and IPTC block, and gathers
// extended XMP chunks to join at the end.
Embedded jpeg_segments(Bytes f) {
  Embedded out;
  std::vector<ExtendedChunk> extended;
  if (f.size() < 2 || f[0] != 0xFF || f[1] != 0xD8) return out;
  if (f.size() < 6) return out;
  std::uint64_t pos = 2;
  while (fits(pos, 4, f.size())) {
    if (f[pos] != 0xFF) break;
    const std::uint8_t marker = f[pos + 1];
    const auto kind = internal::jpeg_marker(marker);
    if (kind == internal::JpegMarker::fill || kind == internal::JpegMarker::alone) {
      // A fill byte moves the walk by one, since the next 0xFF may begin the real marker; a marker
      // that stands alone has no length field, so only its two bytes are skipped.
      pos += kind == internal::JpegMarker::fill ? 1 : 2;
      continue;
    }
    if (kind == internal::JpegMarker::end) break;
    const std::uint16_t len = *be16(f, pos + 2);
    // The length counts its own two bytes, so anything less than 2 is malformed and would put the
    // payload's end before its start.
    if (len < 2) break;
    const std::uint64_t start = pos + 4;
    // A last segment cut off by the end of the file is read as far as it goes.
    const std::uint64_t end = std::min<std::uint64_t>(pos + 2 + len, f.size());
    const Bytes payload = f.subspan(start, end - start);
    if (marker == 0xE1 && payload.size() >= 5) {
      if (has_at(payload, 0, kExifHeader)) {
        // A block of exactly "Exif\0" is an empty EXIF block.
        if (!out.exif) out.exif = payload.size() > 6 ? copy(payload.subspan(6)) : std::vector<std::uint8_t>{};
      } else if (payload.size() >= kXmpSignature.size() && has_at(payload, 0, kXmpSignature)) {
        if (!out.xmp) out.xmp = internal::lossy_utf8(payload.subspan(kXmpSignature.size()));
      } else if (payload.size() >= kXmpExtension.size() + 40 && has_at(payload, 0, kXmpExtension)) {
        const std::size_t head = kXmpExtension.size();
        extended.push_back({internal::as_text(payload.subspan(head, 32)), *be32(payload, head + 32),
                            *be32(payload, head + 36), payload.subspan(head + 40)});
      }
    } else if (marker == 0xED && payload.size() >= 14 && has_at(payload, 0, kPhotoshop) && !out.iptc &&
               payload.size() >= 26) {
      out.iptc = photoshop_iptc(payload);
    }
    pos += 2 + static_cast<std::uint64_t>(len);
  }
  // Joined only after the walk, when the main packet that names the GUID and all the chunks have
  // been seen, whatever their order.
  if (out.xmp && !extended.empty()) {
    if (auto guid = extended_guid(*out.xmp)) out.xmp_extended = extended_xmp(extended, *guid);
  }
  return out;
}

// Walks PNG chunks from just after the 8-byte signature, which the caller has checked. Unlike in
// the JPEG walk, a later EXIF or XMP chunk replaces an earlier one.
Embedded png_chunks(Bytes f) {
  Embedded out;
  if (f.size() < 20) return out;
  std::uint64_t pos = 8;
  // Twelve bytes is an empty chunk: length, type and checksum, four each.
  while (fits(pos, 12, f.size())) {
    const std::uint32_t len = *be32(f, pos);
    const std::uint64_t data_at = pos + 8;
    if (!fits(data_at, len, f.size())) break;
    const Bytes data = f.subspan(data_at, len);
    if (has_at(f, pos + 4, "IEND")) break;
    if (has_at(f, pos + 4, "eXIf")) {
      out.exif = data.size() > 5 && has_at(data, 0, kExifHeader) ? copy(data.subspan(6)) : copy(data);
    } else if (has_at(f, pos + 4, "iTXt") && data.size() >= 21 && has_at(data, 0, kPngXmpKeyword) &&
               data[18] == 0) {
      const std::string_view rest = internal::as_text(data.subspan(20));
      const std::size_t lang_end = rest.find('\0');
      if (lang_end != std::string_view::npos) {
        const std::size_t key_end = rest.find('\0', lang_end + 1);
        if (key_end != std::string_view::npos) out.xmp = internal::lossy_utf8(rest.substr(key_end + 1));
      }
    }
    pos = data_at + len + 4;
  }
  return out;
}

// Walks the RIFF chunks of a WebP from after its 12-byte header; as with PNG, the last chunk of a
// kind wins.
Embedded webp_chunks(Bytes f) {
  Embedded out;
  if (f.size() < 20) return out;
  std::uint64_t pos = 12;
  while (fits(pos, 8, f.size())) {
    const std::uint32_t size = *internal::le32(f, pos + 4);
    const std::uint64_t data_at = pos + 8;
    if (!fits(data_at, size, f.size())) break;
    const Bytes data = f.subspan(data_at, size);
    if (has_at(f, pos, "EXIF")) {
      out.exif = data.size() >= 6 && has_at(data, 0, kExifHeader) ? copy(data.subspan(6)) : copy(data);
    } else if (has_at(f, pos, "XMP ")) {
      out.xmp = internal::lossy_utf8(data);
    }
    // Sizes are little-endian and leave out the pad byte: a chunk of 5 data bytes takes 8 + 5 + 1
    // = 14.
    pos = data_at + size + (size % 2);
  }
  return out;
}

// For callers that want every block as a copy: when the file itself is the EXIF block, as a TIFF
// is, all of it is copied here.
Embedded embedded(Bytes f) {
  InPlace found = embedded_in_place(f);
  if (found.file_is_exif) found.blocks.exif = copy(f);
  return std::move(found.blocks);
}

// Picks the reader by format. A recognised file returns from its own branch even when it yields
// nothing, so it does not fall through to the TIFF parser. For a TIFF, `file_is_exif` is set and
// `exif` left empty, which spares copying the file.
InPlace embedded_in_place(Bytes f) {
  InPlace found;
  Embedded& out = found.blocks;
  if (f.size() >= 15 && has_at(f, 0, "FUJIFILMCCD-RAW")) {
    if (f.size() >= 92) {
      // The RAF header gives the offset and length of an embedded JPEG, whose segments carry the
      // metadata. The length is cut to the file's end.
      const std::uint32_t offset = *be32(f, 84);
      const std::uint32_t length = *be32(f, 88);
      if (offset != 0 && offset <= f.size()) {
        const std::uint64_t len = std::min<std::uint64_t>(length, f.size() - offset);
        out = jpeg_segments(f.subspan(offset, len));
        return found;
      }
    }
    return found;
  }
  // CR3 is tried before the "ftyp" test because it is built of the same kind of boxes and would
  // otherwise be read as HEIF.
  if (auto cr3 = cr3::parse_cr3(f)) {
    out.exif = cr3::merged_exif(*cr3, f);
    if (cr3->xmp) {
      if (auto x = cr3->xmp->in(f)) out.xmp = internal::lossy_utf8(*x);
    }
    return found;
  }
  if (has_at(f, 0, kJxlSignature)) {
    out = jxl_boxes(f);
    return found;
  }
  if (f.size() >= 8 && has_at(f, 4, "ftyp")) {
    // HEIF and AVIF: the Exif and XMP items of the primary image.
    heif::Metadata m = heif::metadata(f);
    out.exif = std::move(m.exif);
    if (m.xmp) {
      std::string text = internal::lossy_utf8(*m.xmp);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      out.xmp = std::move(text);
    }
    return found;
  }
  const bool jpeg = f.size() >= 2 && f[0] == 0xFF && f[1] == 0xD8;
  const bool png = f.size() >= 8 && has_at(f, 0, "\x89PNG\r\n\x1a\n");
  const bool webp = f.size() >= 12 && has_at(f, 0, "RIFF") && has_at(f, 8, "WEBP");
  const bool psd = has_at(f, 0, "8BPS");
  if (jpeg) out = jpeg_segments(f);
  else if (png) out = png_chunks(f);
  else if (webp) out = webp_chunks(f);
  else if (psd) out = psd_resources(f);
  if (jpeg || png || webp || psd) return found;
  auto t = tiff::Tiff::parse(f);
  if (!t || t->ifds.empty()) return found;
  const tiff::Ifd& ifd0 = t->ifds[0];
  found.file_is_exif = true;
  if (auto x = ifd0.bytes(700)) out.xmp = internal::lossy_utf8(*x);
  if (const tiff::Value* v = ifd0.value(33723)) {
    // IPTC is sometimes stored under a wider numeric type such as LONG. Its values are then
    // written back in the file's own byte order to recover the byte stream.
    if (v->kind() == tiff::Value::Kind::Byte || v->kind() == tiff::Value::Kind::Undefined) {
      out.iptc = copy(*ifd0.bytes(33723));
    } else {
      out.iptc = tiff::writer::encode(t->order, *v);
    }
  }
  return found;
}

}  // namespace meta::container
