#include "meta/parts.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "base/try.hpp"
#include "heif/bmff.hpp"
#include "meta/cr3.hpp"
#include "meta/internal/bytes.hpp"
#include "meta/internal/text.hpp"
#include "tiff/tiff.hpp"

namespace meta::parts {

namespace {

using internal::Bytes;
using internal::fits;
using internal::has_at;

// kWindow: small reads (headers, a JPEG's segments) are served from a
// window of the file this large.
constexpr std::uint64_t kWindow = std::uint64_t{64} << 10;
// kMaxGathered: the most read of one file; what lies beyond is left out.
constexpr std::uint64_t kMaxGathered = std::uint64_t{1} << 30;
// kMaxBoxes: the most top-level boxes of an ISO media or JPEG XL file looked at.
constexpr int kMaxBoxes = 4096;

// Source: the file, read through the caller's reader; small reads through
// a window of it.
class Source {
 public:
  Source(std::uint64_t size, const ReadAt& read) : size_(size), read_(read) {}
  std::uint64_t size() const { return size_; }
  // gathered: what was read for the parts so far.
  std::uint64_t gathered() const { return gathered_; }
  bool room_for(std::uint64_t n) const { return n <= kMaxGathered - std::min(gathered_, kMaxGathered); }

  // small: up to n (at most kWindow) bytes from `at`, fewer at the end.
  std::expected<Bytes, std::string> small(std::uint64_t at, std::uint64_t n) {
    if (at >= size_) return Bytes();
    n = std::min(n, size_ - at);
    if (at < window_at_ || at + n > window_at_ + window_.size()) {
      OV_TRY(got, read_(at, std::min(kWindow, size_ - at)));
      window_ = std::move(got);
      window_at_ = at;
    }
    const std::uint64_t from = at - window_at_;
    return Bytes(window_).subspan(from, std::min<std::uint64_t>(n, window_.size() - from));
  }
  // part: [at, at + n) as a part of the metadata (fewer at the end).
  Read part(std::uint64_t at, std::uint64_t n) {
    if (at >= size_) return std::vector<std::uint8_t>();
    n = std::min(n, size_ - at);
    gathered_ += n;
    if (n <= kWindow) {
      OV_TRY(b, small(at, n));
      return std::vector<std::uint8_t>(b.begin(), b.end());
    }
    return read_(at, n);
  }

 private:
  std::uint64_t size_;
  const ReadAt& read_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_at_ = 0;
  std::uint64_t gathered_ = 0;
};

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// ---- JPEG: the segments before the first scan (of a RAF, its preview's)

std::expected<std::vector<std::uint8_t>, std::string> jpeg_file(Source& src, std::uint64_t base, std::uint64_t end) {
  std::vector<std::uint8_t> out{0xFF, 0xD8};
  if (end - base < 6) return std::vector<std::uint8_t>();
  OV_TRY(soi, src.small(base, 2));
  if (soi.size() < 2 || soi[0] != 0xFF || soi[1] != 0xD8) return std::vector<std::uint8_t>();
  std::uint64_t pos = base + 2;
  while (pos <= end && end - pos >= 4) {
    OV_TRY(head, src.small(pos, 4));
    if (head.size() < 4 || head[0] != 0xFF) break;
    const std::uint8_t marker = head[1];
    const auto kind = internal::jpeg_marker(marker);
    if (kind == internal::JpegMarker::fill || kind == internal::JpegMarker::alone) {
      pos += kind == internal::JpegMarker::fill ? 1 : 2;
      continue;
    }
    if (kind == internal::JpegMarker::end) break;
    const std::uint64_t len = std::uint64_t{head[2]} << 8 | head[3];
    if (len < 2) break;
    if (marker >= 0xE0 && marker <= 0xEF) {
      // A segment the file cuts short is the last: nothing may follow it.
      const std::uint64_t seg_end = std::min(pos + 2 + len, end);
      OV_TRY(segment, src.part(pos, seg_end - pos));
      append(out, segment);
      if (seg_end < pos + 2 + len) return out;
    }
    pos += 2 + len;
  }
  out.push_back(0xFF);
  out.push_back(0xD9);
  return out;
}

// ---- PNG and WebP: their chunks but the pixels'

std::expected<std::vector<std::uint8_t>, std::string> png_file(Source& src) {
  OV_TRY(sig, src.part(0, 8));
  std::vector<std::uint8_t> out = std::move(sig);
  std::uint64_t pos = 8;
  while (fits(pos, 12, src.size())) {
    OV_TRY(head, src.small(pos, 8));
    const std::uint64_t len = *internal::be32(head, 0);
    const std::uint64_t data_at = pos + 8;
    if (!fits(data_at, len, src.size())) break;
    const bool end = has_at(head, 4, "IEND");
    const bool pixels = has_at(head, 4, "IDAT") || has_at(head, 4, "fdAT");
    if (!pixels && len <= kMaxPart && src.room_for(len)) {
      OV_TRY(chunk, src.part(pos, 12 + len));
      append(out, chunk);
    }
    if (end) break;
    pos = data_at + len + 4;
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> webp_file(Source& src) {
  OV_TRY(header, src.part(0, 12));
  std::vector<std::uint8_t> out = std::move(header);
  std::uint64_t pos = 12;
  while (fits(pos, 8, src.size())) {
    OV_TRY(head, src.small(pos, 8));
    const std::uint64_t size = *internal::le32(head, 4);
    const std::uint64_t data_at = pos + 8;
    if (!fits(data_at, size, src.size())) break;
    const bool pixels = has_at(head, 0, "VP8 ") || has_at(head, 0, "VP8L") || has_at(head, 0, "ALPH") ||
                        has_at(head, 0, "ANMF");
    if (!pixels && size <= kMaxPart && src.room_for(size)) {
      OV_TRY(chunk, src.part(pos, 8 + size + (size % 2)));
      append(out, chunk);
    }
    pos = data_at + size + (size % 2);
  }
  // The RIFF size is the put-together file's.
  const std::uint64_t riff = out.size() - 8;
  for (int i = 0; i < 4; ++i) out[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(riff >> (8 * i));
  return out;
}

// ---- Photoshop: the header and the image resources

void put_be32(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::expected<std::vector<std::uint8_t>, std::string> psd_file(Source& src) {
  OV_TRY(header, src.part(0, 30));
  if (header.size() < 30) return header;
  const std::uint64_t mode_len = *internal::be32(header, 26);
  const std::uint64_t res_at = 30 + mode_len;
  OV_TRY(res_head, src.small(res_at, 4));
  std::vector<std::uint8_t> out(header.begin(), header.begin() + 26);
  put_be32(out, 0);
  if (res_head.size() < 4) return out;
  const std::uint64_t len = std::min<std::uint64_t>(*internal::be32(res_head, 0), src.size() - (res_at + 4));
  if (len > kMaxPart) {
    put_be32(out, 0);
    return out;
  }
  OV_TRY(resources, src.part(res_at + 4, len));
  put_be32(out, resources.size());
  append(out, resources);
  return out;
}

// ---- boxes (JPEG XL containers, ISO media files)

struct BoxHead {
  std::uint64_t size = 0;  // the whole box
  std::uint64_t header = 8;
  std::array<char, 4> type{};
  bool to_end = false;  // its size field says "to the end of the file"
  bool is(std::string_view t) const { return std::string_view(type.data(), 4) == t; }
};

std::expected<std::optional<BoxHead>, std::string> box_at(Source& src, std::uint64_t pos) {
  if (!fits(pos, 8, src.size())) return std::nullopt;
  OV_TRY(head, src.small(pos, 16));
  BoxHead b;
  b.size = *internal::be32(head, 0);
  std::copy(head.begin() + 4, head.begin() + 8, b.type.begin());
  if (b.size == 1) {
    const auto large = internal::be64(head, 8);
    if (!large) return std::nullopt;
    b.size = *large;
    b.header = 16;
  } else if (b.size == 0) {
    b.size = src.size() - pos;
    b.to_end = true;
  }
  if (b.size < b.header || !fits(pos, b.size, src.size())) return std::nullopt;
  return b;
}

// box_bytes: the box as a part, a size "to the end" written out.
Read box_bytes(Source& src, std::uint64_t pos, const BoxHead& b) {
  OV_TRY(bytes, src.part(pos, b.size));
  if (b.to_end && b.size <= 0xFFFFFFFFu) {
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b.size >> (24 - 8 * i));
  }
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> jxl_file(Source& src) {
  std::vector<std::uint8_t> out;
  std::uint64_t pos = 0;
  for (int n = 0; n < kMaxBoxes; ++n) {
    OV_TRY(box, box_at(src, pos));
    if (!box) break;
    bool keep = box->is("JXL ") || box->is("ftyp") || box->is("Exif") || box->is("xml ");
    if (box->is("brob") && box->size >= box->header + 4) {
      OV_TRY(inner, src.small(pos + box->header, 4));
      keep = has_at(inner, 0, "Exif") || has_at(inner, 0, "xml ");
    }
    if (keep && box->size <= kMaxPart && src.room_for(box->size)) {
      OV_TRY(bytes, box_bytes(src, pos, *box));
      append(out, bytes);
    }
    pos += box->size;
  }
  return out;
}

// bmff_boxes: an ISO media file's top-level boxes but its media data.
std::expected<std::vector<std::uint8_t>, std::string> bmff_boxes(Source& src) {
  std::vector<std::uint8_t> out;
  std::uint64_t pos = 0;
  for (int n = 0; n < kMaxBoxes; ++n) {
    OV_TRY(box, box_at(src, pos));
    if (!box) break;
    if (!box->is("mdat") && box->size <= kMaxPart && src.room_for(box->size)) {
      OV_TRY(bytes, box_bytes(src, pos, *box));
      append(out, bytes);
    }
    pos += box->size;
  }
  return out;
}

// item: a HEIF item's bytes: inside its metadata box, or read from the file.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> item(Source& src, const heif::Container& c,
                                                                           std::uint32_t id) {
  auto where = c.extents(id);
  if (!where) return std::nullopt;
  if (where->in_metadata) {
    auto d = c.data(id);
    if (!d) return std::nullopt;
    return std::optional(std::move(*d));
  }
  std::uint64_t total = 0;
  for (const auto& [offset, length] : where->extents) {
    if (offset > src.size()) return std::nullopt;
    const std::uint64_t len = length == 0 ? src.size() - offset : length;
    if (len > src.size() - offset) return std::nullopt;
    total += len;
    if (total > kMaxPart || !src.room_for(total)) return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  for (const auto& [offset, length] : where->extents) {
    OV_TRY(bytes, src.part(offset, length == 0 ? src.size() - offset : length));
    append(out, bytes);
  }
  return std::optional(std::move(out));
}

std::expected<Parts, std::string> bmff_parts(Source& src) {
  Parts parts;
  OV_TRY(boxes, bmff_boxes(src));
  if (cr3::parse_cr3(boxes)) {
    parts.file = std::move(boxes);
    return parts;
  }
  // HEIF and AVIF: the EXIF and XMP items of the primary image.
  container::Embedded blocks;
  if (auto c = heif::Container::open(boxes)) {
    if (auto exif = c->exif_item(c->primary())) {
      OV_TRY(d, item(src, *c, *exif));
      if (d && d->size() >= 4) {
        const std::uint64_t skip = *internal::be32(*d, 0);
        if (skip <= d->size() - 4) blocks.exif = std::vector<std::uint8_t>(d->begin() + static_cast<std::ptrdiff_t>(4 + skip), d->end());
      }
    }
    if (auto xmp = c->xmp_item(c->primary())) {
      OV_TRY(d, item(src, *c, *xmp));
      if (d) {
        std::string text = internal::lossy_utf8(*d);
        while (!text.empty() && text.back() == '\0') text.pop_back();
        blocks.xmp = std::move(text);
      }
    }
  }
  parts.blocks = std::move(blocks);
  return parts;
}

// ---- TIFF: its directories and their values, laid out anew

std::uint64_t element_size(std::uint16_t type) {
  static constexpr std::uint8_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  return type < sizeof(sizes) ? sizes[type] : 0;
}

class TiffWalk {
 public:
  TiffWalk(Source& src, tiff::ByteOrder order, bool big) : src_(src), order_(order), big_(big) {}

  // chain: the main chain from `first`, after the header `header` (its
  // first offset patched).
  std::expected<Parts, std::string> chain(std::vector<std::uint8_t> header, std::uint64_t first) {
    out_ = std::move(header);
    std::uint64_t link = big_ ? 8 : 4;  // where the pointer to the next IFD goes
    std::uint64_t at = first;
    bool top = true;
    while (at != 0) {
      OV_TRY(copied, ifd(at, top ? "TIFF" : "", 0));
      if (!copied) {
        if (top) put(link, kNowhere);  // no IFD: the parse fails as the whole file's does
        break;
      }
      put(link, copied->at);
      link = copied->next_field;
      at = copied->next;
      top = false;
    }
    Parts parts;
    parts.file = std::move(out_);
    parts.left_out = std::move(left_out_);
    return parts;
  }

 private:
  // kNowhere: an offset past the put-together file (a directory the whole
  // file's parse leaves out).
  static constexpr std::uint64_t kNowhere = 0xFFFFFFFFu;
  static constexpr std::uint64_t kMaxIfds = 1024, kMaxDepth = 10, kMaxEntries = 8192;

  struct Copied {
    std::uint64_t at = 0;           // where the IFD now is
    std::uint64_t next = 0;         // the file's next IFD (0: none)
    std::uint64_t next_field = 0;   // where its pointer to the next IFD now is
  };

  std::uint64_t get(Bytes b, std::uint64_t at, int width) const {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      const std::uint64_t byte = b[at + static_cast<std::size_t>(order_ == tiff::ByteOrder::Big ? i : width - 1 - i)];
      v = v << 8 | byte;
    }
    return v;
  }
  void put(std::uint64_t at, std::uint64_t v, int width = 0) {
    if (width == 0) width = big_ ? 8 : 4;
    for (int i = 0; i < width; ++i) {
      const int shift = 8 * (order_ == tiff::ByteOrder::Big ? width - 1 - i : i);
      out_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> shift);
    }
  }
  void align() {
    if (out_.size() % 2) out_.push_back(0);
  }

  // ifd: the directory at `offset` copied with its values and children, as
  // the TIFF reader reads it; none where the reader drops it.
  std::expected<std::optional<Copied>, std::string> ifd(std::uint64_t offset, std::string_view group, std::uint64_t level) {
    if (level > kMaxDepth || visited_.size() >= kMaxIfds || !visited_.insert(offset).second) return std::nullopt;
    const std::uint64_t cw = big_ ? 8 : 2, ew = big_ ? 20 : 12, cap = big_ ? 8 : 4;
    const std::uint64_t len = src_.size();
    if (offset > len || len - offset < cw) return std::nullopt;
    OV_TRY(count_bytes, src_.part(offset, cw));
    const std::uint64_t count = get(count_bytes, 0, static_cast<int>(cw));
    if (count == 0) return std::nullopt;
    const std::uint64_t first = offset + cw;
    const std::uint64_t n = std::min({count, (len - first) / ew, kMaxEntries});
    if (n == 0) return std::nullopt;
    const bool whole = n == count;
    OV_TRY(table, src_.part(first, n * ew + (whole ? cw == 8 ? 8 : 4 : 0)));
    if (table.size() < n * ew) return std::nullopt;

    align();
    Copied copied;
    copied.at = out_.size();
    out_.resize(out_.size() + cw);
    put(copied.at, n, static_cast<int>(cw));
    const std::uint64_t entries_at = out_.size();
    out_.insert(out_.end(), table.begin(), table.begin() + static_cast<std::ptrdiff_t>(n * ew));
    copied.next_field = out_.size();
    out_.resize(out_.size() + (big_ ? 8 : 4), 0);
    if (whole && table.size() >= n * ew + (big_ ? 8 : 4)) copied.next = get(table, n * ew, big_ ? 8 : 4);

    // The values that stand outside the table, each after it.
    struct Child {
      std::uint16_t tag;
      std::uint64_t values_at;  // in out_: where its offsets are
      std::uint16_t type;
      std::uint64_t count;
    };
    std::vector<Child> children;
    std::unordered_set<std::uint16_t> kept;  // the reader keeps a tag's first entry
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t e = entries_at + i * ew;
      const std::uint16_t tag = static_cast<std::uint16_t>(get(out_, e, 2));
      const std::uint16_t type = static_cast<std::uint16_t>(get(out_, e + 2, 2));
      const std::uint64_t esize = element_size(type);
      if (esize == 0) continue;
      const std::uint64_t vcount = get(out_, e + 4, big_ ? 8 : 4);
      const std::uint64_t field = e + (big_ ? 12 : 8);
      if (vcount > ~std::uint64_t{0} / esize) continue;
      const std::uint64_t size = vcount * esize;
      std::uint64_t values_at = field;
      if (size > cap) {
        const std::uint64_t stored = get(out_, field, big_ ? 8 : 4);
        if (stored > len || size > len - stored) {
          put(e + 2, 0, 2);  // past the end: the reader drops it
          continue;
        }
        if (size > kMaxPart || !src_.room_for(size)) {
          left_out_.push_back(LeftOut{group, tag, size});
          put(e + 4, 0);
          continue;
        }
        OV_TRY(value, src_.part(stored, size));
        align();
        values_at = out_.size();
        append(out_, value);
        put(field, values_at);
      }
      if (!kept.insert(tag).second) continue;
      if (tag == 330 || tag == 34665 || tag == 34853 || tag == 40965) children.push_back(Child{tag, values_at, type, vcount});
    }
    // Its children, in the reader's order: sub-IFDs, then EXIF, GPS and
    // interoperability; each at the offset its value gives as a number.
    const auto order = [](std::uint16_t tag) { return tag == 330 ? 0 : tag == 34665 ? 1 : tag == 34853 ? 2 : 3; };
    std::sort(children.begin(), children.end(), [&](const Child& a, const Child& b) { return order(a.tag) < order(b.tag); });
    for (const Child& c : children) {
      const std::uint64_t esize = element_size(c.type);
      const bool is_signed = c.type == 6 || c.type == 8 || c.type == 9 || c.type == 17;
      const bool number = c.type != 2 && c.type != 5 && c.type != 10 && c.type != 11 && c.type != 12;
      if (!number) continue;
      const std::uint64_t many = c.tag == 330 ? c.count : std::min<std::uint64_t>(c.count, 1);
      for (std::uint64_t k = 0; k < many; ++k) {
        const std::uint64_t at = c.values_at + k * esize;
        const std::uint64_t off = get(out_, at, static_cast<int>(esize));
        if (is_signed && (off >> (8 * esize - 1)) != 0) {
          if (c.tag == 330) break;  // a negative number ends the list
          continue;
        }
        std::string_view child_group;
        if (group == "TIFF" && c.tag == 34665) child_group = "EXIF";
        if (group == "TIFF" && c.tag == 34853) child_group = "GPS";
        if (group == "EXIF" && c.tag == 40965) child_group = "Interop";
        OV_TRY(child, ifd(off, child_group, level + 1));
        const std::uint64_t width_max = esize >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * esize - (is_signed ? 1 : 0))) - 1;
        put(at, child && child->at <= width_max ? child->at : std::min(kNowhere, width_max), static_cast<int>(esize));
      }
    }
    return copied;
  }

  Source& src_;
  tiff::ByteOrder order_;
  bool big_;
  std::vector<std::uint8_t> out_;
  std::vector<LeftOut> left_out_;
  std::unordered_set<std::uint64_t> visited_;
};

std::expected<Parts, std::string> tiff_parts(Source& src, const tiff::Sniffed& sniffed) {
  const std::uint64_t header_size = sniffed.bigtiff ? 16 : 8;
  OV_TRY(header, src.part(0, header_size));
  Parts none;
  if (header.size() < header_size) return none;
  const auto order = sniffed.order;
  std::uint64_t first = 0;
  for (std::uint64_t i = 0; i < (sniffed.bigtiff ? 8u : 4u); ++i) {
    const std::uint64_t at = (sniffed.bigtiff ? 8 : 4) + (order == tiff::ByteOrder::Big ? i : (sniffed.bigtiff ? 7 : 3) - i);
    first = first << 8 | header[at];
  }
  if (first == 0) return none;
  return TiffWalk(src, order, sniffed.bigtiff).chain(std::move(header), first);
}

}  // namespace

container::Embedded Parts::embedded() const { return blocks ? *blocks : container::embedded(file); }

std::expected<Parts, std::string> gather(std::uint64_t size, const ReadAt& read) {
  Source src(size, read);
  OV_TRY(head_view, src.small(0, 96));
  const std::vector<std::uint8_t> head(head_view.begin(), head_view.end());
  Parts parts;
  if (head.size() >= 15 && has_at(head, 0, "FUJIFILMCCD-RAW")) {
    // A RAF's metadata is its JPEG preview's.
    if (head.size() < 92) return parts;
    const std::uint64_t offset = *internal::be32(head, 84), length = *internal::be32(head, 88);
    if (offset == 0 || offset > size) return parts;
    OV_TRY(jpeg, jpeg_file(src, offset, offset + std::min(length, size - offset)));
    parts.file = std::move(jpeg);
    return parts;
  }
  if (has_at(head, 0, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12))) {
    OV_TRY(jxl, jxl_file(src));
    parts.file = std::move(jxl);
    return parts;
  }
  if (head.size() >= 8 && has_at(head, 4, "ftyp")) return bmff_parts(src);
  std::expected<std::vector<std::uint8_t>, std::string> file = std::vector<std::uint8_t>();
  if (head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8) {
    file = jpeg_file(src, 0, size);
  } else if (head.size() >= 8 && has_at(head, 0, "\x89PNG\r\n\x1a\n")) {
    file = png_file(src);
  } else if (head.size() >= 12 && has_at(head, 0, "RIFF") && has_at(head, 8, "WEBP")) {
    file = webp_file(src);
  } else if (has_at(head, 0, "8BPS")) {
    file = psd_file(src);
  } else if (auto sniffed = tiff::Tiff::sniff(head)) {
    return tiff_parts(src, *sniffed);
  }
  if (!file) return std::unexpected(std::move(file.error()));
  parts.file = std::move(*file);
  return parts;
}

}  // namespace meta::parts
