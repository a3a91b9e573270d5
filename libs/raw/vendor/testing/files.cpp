/*
 * Builds TIFF-shaped test data in a chosen byte order. Node trees become IFD blobs whose offsets
 * count from a given base, which suits a maker note carried inside a tag value, while write_tiff
 * chains whole IFDs behind a file header. orf::file joins the two: it packs the samples in the
 * requested layout, puts the maker note into the Exif directory and passes the result to
 * write_tiff. Pointers not known when their field is written start as 0 and are patched once the
 * target's place is settled.
 */
#include "raw/vendor/testing/files.hpp"

#include <algorithm>
#include <random>

namespace raw::vendor::testing {

using tiff::Value;
using tiff::writer::IfdBuilder;

// The header takes 8 bytes, so prefix starts at file offset 8, and callers rely on that. If a
// directory can't be written the result is empty, not a partial file.
std::vector<std::uint8_t> write_tiff(tiff::ByteOrder order, std::uint16_t magic, const std::vector<IfdBuilder>& ifds,
                                     const std::vector<std::uint8_t>& prefix) {
  std::vector<std::uint8_t> out;
  out.push_back(order == tiff::ByteOrder::Little ? 'I' : 'M');
  out.push_back(out[0]);
  tiff::put_u16(order, out, magic);
  tiff::put_u32(order, out, 0);
  out.insert(out.end(), prefix.begin(), prefix.end());
  // Place of the pointer to patch next: first the header's, then the link of the directory just
  // written. With no directories the header's pointer stays 0.
  std::size_t link = 4;
  for (const auto& ifd : ifds) {
    auto pos = tiff::writer::TiffWriter::write_ifd(order, false, out, ifd, 0);
    if (!pos) return {};
    std::vector<std::uint8_t> v;
    tiff::put_u32(order, v, static_cast<std::uint32_t>(pos->ifd));
    std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(link));
    link = static_cast<std::size_t>(pos->next_link);
  }
  return out;
}

namespace {

void put_at(std::vector<std::uint8_t>& out, std::size_t at, tiff::ByteOrder order, std::uint32_t v) {
  std::vector<std::uint8_t> b;
  tiff::put_u32(order, b, v);
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// Child entries go in as LONG 0 and are patched when the child is appended. Their places are kept
// as indexes because out grows, and may move, meanwhile.
void append_ifd(std::vector<std::uint8_t>& out, tiff::ByteOrder order, const Node& node, std::uint64_t base) {
  std::vector<std::pair<std::uint16_t, Value>> entries = node.entries;
  for (const auto& [tag, child] : node.children) entries.emplace_back(tag, Value::longs({0}));
  // TIFF wants ascending tags; sorting here lets callers add entries in any order, as orf::file
  // does.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t start = out.size();
  tiff::put_u16(order, out, static_cast<std::uint16_t>(entries.size()));
  // Where the long values will start, worked out before they are appended: 2 bytes of count, 12
  // per entry, 4 for the next link. Two entries at start 12 give 42. The rounding must match the
  // padding written before tail.
  std::size_t values = start + 2 + 12 * entries.size() + 4;
  values += values % 2;
  std::vector<std::uint8_t> tail;
  std::vector<std::pair<std::uint16_t, std::size_t>> slots;
  for (const auto& [tag, value] : entries) {
    auto bytes = tiff::writer::encode(order, value);
    std::uint32_t count = static_cast<std::uint32_t>(value.len());
    if (value.kind() == Value::Kind::Ascii) count += 1;
    tiff::put_u16(order, out, tag);
    tiff::put_u16(order, out, value.type_code());
    tiff::put_u32(order, out, count);
    slots.emplace_back(tag, out.size());
    if (bytes.size() <= 4) {
      bytes.resize(4, 0);
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      tiff::put_u32(order, out, static_cast<std::uint32_t>(base + values + tail.size()));
      tail.insert(tail.end(), bytes.begin(), bytes.end());
      if (tail.size() % 2) tail.push_back(0);
    }
  }
  tiff::put_u32(order, out, 0);
  if (out.size() % 2) out.push_back(0);
  out.insert(out.end(), tail.begin(), tail.end());
  // Children follow the long values, each on an even offset; the patched position is the one where
  // the recursive call starts writing.
  for (const auto& [tag, child] : node.children) {
    if (out.size() % 2) out.push_back(0);
    for (const auto& [t, at] : slots)
      if (t == tag) put_at(out, at, order, static_cast<std::uint32_t>(base + out.size()));
    append_ifd(out, order, child, base);
  }
}

}  // namespace

// Offsets count from the first byte of header, plus base, so with base 0 a blob can be placed
// anywhere as a whole.
std::vector<std::uint8_t> ifd_blob(const std::vector<std::uint8_t>& header, tiff::ByteOrder order, const Node& node,
                                   std::uint64_t base) {
  std::vector<std::uint8_t> out = header;
  append_ifd(out, order, node, base);
  return out;
}

// Has no area for long values: each value is padded or cut to its four-byte slot, while the count
// stays that of the full value. Entries keep the order given.
std::vector<std::uint8_t> inline_ifd(tiff::ByteOrder order, const std::vector<std::pair<std::uint16_t, Value>>& entries) {
  std::vector<std::uint8_t> out;
  tiff::put_u16(order, out, static_cast<std::uint16_t>(entries.size()));
  for (const auto& [tag, value] : entries) {
    auto bytes = tiff::writer::encode(order, value);
    bytes.resize(4, 0);
    tiff::put_u16(order, out, tag);
    tiff::put_u16(order, out, value.type_code());
    tiff::put_u32(order, out, static_cast<std::uint32_t>(value.len()));
    out.insert(out.end(), bytes.begin(), bytes.begin() + 4);
  }
  tiff::put_u32(order, out, 0);
  return out;
}

// A seed gives the same samples with any standard library, since mt19937's output is fixed and %
// replaces a distribution, whose results may differ. For 12 bits base and noise are each at most
// 2047, so the sum stays within 4095 and the clamp just lifts 0 to 1.
Samples pattern(std::size_t width, std::size_t height, std::uint32_t bits, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::uint32_t top = (1u << bits) - 1;
  Samples out(width * height);
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint32_t base = static_cast<std::uint32_t>((x * 37 + y * 91 + ((x ^ y) & 3) * 500) % (top / 2 + 1));
      const std::uint32_t noise = static_cast<std::uint32_t>(rng() % (top / 2 + 1));
      out[y * width + x] = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(base + noise, 1, top));
    }
  return out;
}

std::vector<std::uint8_t> pack12_msb(std::span<const std::uint16_t> values) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int have = 0;
  for (std::uint16_t v : values) {
    // Old bits may fall off the top of acc, as at most 4 unwritten ones remain after each value.
    acc = (acc << 12) | (v & 0xFFFu);
    have += 12;
    while (have >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc >> (have - 8)));
      have -= 8;
    }
  }
  // An odd count leaves 4 bits for the upper half of the last byte: a lone 0xABC gives AB C0.
  if (have > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - have)));
  return out;
}

namespace orf {

namespace {

std::vector<std::uint8_t> words(std::span<const std::uint16_t> s, tiff::ByteOrder order, int shift) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t v : s) tiff::put_u16(order, out, static_cast<std::uint16_t>(v << shift));
  return out;
}

// Packs 10 samples into 16 bytes, each pair in three bytes with the low bits first: 0xABC, 0xDEF
// give BC FA DE. Groups run on across rows, and a last group of fewer than 10 is dropped.
std::vector<std::uint8_t> ten(std::span<const std::uint16_t> s) {
  std::vector<std::uint8_t> out;
  for (std::size_t b = 0; b + 10 <= s.size(); b += 10) {
    for (std::size_t k = 0; k < 5; ++k) {
      const std::uint16_t a = s[b + 2 * k], c = s[b + 2 * k + 1];
      out.push_back(static_cast<std::uint8_t>(a));
      out.push_back(static_cast<std::uint8_t>((a >> 8) | (c & 0xF) << 4));
      out.push_back(static_cast<std::uint8_t>(c >> 4));
    }
    out.push_back(0xA5);  // carries no data
  }
  return out;
}

// words32 stores each row's most-significant-first 12-bit stream as
// little-endian 32-bit words.
std::vector<std::uint8_t> words32(std::span<const std::uint16_t> s, std::size_t width) {
  std::vector<std::uint8_t> out;
  for (std::size_t y = 0; y * width < s.size(); ++y) {
    auto row = pack12_msb(s.subspan(y * width, width));
    // Fills the row up to whole 32-bit words before the bytes are reversed: 10 samples take 15
    // bytes and grow to 16.
    row.resize((row.size() + 3) / 4 * 4, 0);
    for (std::size_t g = 0; g < row.size(); g += 4)
      for (int k = 3; k >= 0; --k) out.push_back(row[g + static_cast<std::size_t>(k)]);
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> file(const Options& o, std::span<const std::uint16_t> samples) {
  const auto order = o.order;
  IfdBuilder ifd0;
  // Tag 258 says 16 for Words16 alone; Words16High says 12 although each sample fills 16 bits,
  // with its value in the upper 12.
  ifd0.set(256, Value::longs({static_cast<std::uint32_t>(o.width)}))
      .set(257, Value::longs({static_cast<std::uint32_t>(o.height)}))
      .set(258, Value::shorts({static_cast<std::uint16_t>(o.layout == Layout::Words16 ? 16 : 12)}))
      .set(259, Value::shorts({o.compression}))
      .set(262, Value::shorts({32803}))
      .set(271, Value::ascii("OLYMPUS IMAGING CORP."))
      .set(272, Value::ascii("E-M5"))
      .set(274, Value::shorts({o.orientation}))
      .set(277, Value::shorts({1}));

  std::vector<std::uint8_t> prefix;
  switch (o.layout) {
    case Layout::Words16:
    case Layout::Words16High:
      ifd0.set_image(tiff::writer::StripData{static_cast<std::uint32_t>(o.height),
                                             {words(samples, order, o.layout == Layout::Words16High ? 4 : 0)}});
      break;
    case Layout::Ten:
      ifd0.set_image(tiff::writer::StripData{static_cast<std::uint32_t>(o.height), {ten(samples)}});
      break;
    case Layout::Words32:
      ifd0.set_image(tiff::writer::StripData{static_cast<std::uint32_t>(o.height), {words32(samples, o.width)}});
      break;
    case Layout::Interlaced: {
      // Even rows, a gap of one row, odd rows, one spare row at the end.
      const std::size_t e = 3 * o.width / 2, first = o.height / 2 + 1;
      for (std::size_t y = 0; y < o.height; y += 2) {
        auto row = pack12_msb(samples.subspan(y * o.width, o.width));
        prefix.insert(prefix.end(), row.begin(), row.end());
      }
      prefix.insert(prefix.end(), e, 0xEE);
      for (std::size_t y = 1; y < o.height; y += 2) {
        auto row = pack12_msb(samples.subspan(y * o.width, o.width));
        prefix.insert(prefix.end(), row.begin(), row.end());
      }
      prefix.insert(prefix.end(), e, 0);
      const auto second = static_cast<std::uint32_t>(8 + (first + 1) * e);
      // Set by hand because these rows don't go through set_image; 8 is where write_tiff puts
      // prefix.
      ifd0.set(273, Value::longs({8, second}))
          .set(279, Value::longs({static_cast<std::uint32_t>(first * e),
                                  static_cast<std::uint32_t>((o.height - first) * e)}))
          .set(278, Value::longs({static_cast<std::uint32_t>(first)}));
      break;
    }
  }

  IfdBuilder exif;
  exif.set(36864, Value::undefined({'0', '2', '3', '0'}));
  if (o.exif_cfa) {
    // The repeat size of 2 by 2 comes first, then one colour per cell: "RGGB" gives 0, 1, 1, 2.
    std::vector<std::uint8_t> cfa = {0, 2, 0, 2};
    for (char c : *o.exif_cfa) cfa.push_back(c == 'R' ? 0 : c == 'G' ? 1 : 2);
    exif.set(41730, Value::undefined(cfa));
  }
  if (o.maker_note) {
    Node note;
    note.entries.emplace_back(0x0000, Value::undefined({'0', '1', '0', '0'}));
    if (o.black) note.entries.emplace_back(0x1012, Value::shorts({(*o.black)[0], (*o.black)[1], (*o.black)[2], (*o.black)[3]}));
    if (o.valid_bits) note.entries.emplace_back(0x102C, Value::shorts({*o.valid_bits, 0}));
    if (o.balance) {
      note.entries.emplace_back(0x1017, Value::rationals({{static_cast<std::uint32_t>((*o.balance)[0] * 1000), 1000}}));
      note.entries.emplace_back(0x1018, Value::rationals({{static_cast<std::uint32_t>((*o.balance)[1] * 1000), 1000}}));
    }
    Node proc;
    if (o.wb_rb) proc.entries.emplace_back(0x0100, Value::shorts({(*o.wb_rb)[0], (*o.wb_rb)[1]}));
    if (o.black2)
      proc.entries.emplace_back(0x0600, Value::shorts({(*o.black2)[0], (*o.black2)[1], (*o.black2)[2], (*o.black2)[3]}));
    if (o.crop) {
      proc.entries.emplace_back(0x0612, Value::longs({(*o.crop)[0]}));
      proc.entries.emplace_back(0x0613, Value::longs({(*o.crop)[1]}));
      proc.entries.emplace_back(0x0614, Value::longs({(*o.crop)[2]}));
      proc.entries.emplace_back(0x0615, Value::longs({(*o.crop)[3]}));
    }
    if (o.processing_ifd) {
      // A processing directory asked for without content still gets one entry, so it is never
      // empty.
      if (proc.entries.empty()) proc.entries.emplace_back(0x0000, Value::undefined({'0', '1', '1', '1'}));
      if (o.processing_inline) {
        // The inline form stores the directory's own bytes as the tag's value, the other a pointer
        // to it.
        note.entries.emplace_back(0x2040, Value::undefined(inline_ifd(order, proc.entries)));
      } else {
        note.children.emplace_back(0x2040, proc);
      }
    }
    const std::uint8_t mark = order == tiff::ByteOrder::Little ? 'I' : 'M';
    // Twelve bytes. Offsets in the note count from the first of them, so its main directory starts
    // at 12.
    const std::vector<std::uint8_t> header = {'O', 'L', 'Y', 'M', 'P', 'U', 'S', 0, mark, mark, 3, 0};
    if (o.preview) {
      // The preview follows the note's IFDs; its start counts from the
      // note's first byte.
      Node settings;
      settings.entries = {{0x0101, Value::longs({0})},
                          {0x0102, Value::longs({static_cast<std::uint32_t>(o.preview->size())})}};
      note.children.emplace_back(0x2020, settings);
      // Two passes: the first, with a start of 0, measures the note, the second writes the real
      // start. A LONG takes four bytes whatever its value, so the length stays the same.
      const auto start = static_cast<std::uint32_t>(ifd_blob(header, order, note, 0).size());
      note.children.back().second.entries[0].second = Value::longs({start});
      auto blob = ifd_blob(header, order, note, 0);
      blob.insert(blob.end(), o.preview->begin(), o.preview->end());
      exif.set(37500, Value::undefined(blob));
    } else {
      exif.set(37500, Value::undefined(ifd_blob(header, order, note, 0)));
    }
  }
  ifd0.set_child(34665, exif);
  return write_tiff(order, 0x4F52, {ifd0}, prefix);  // "IIRO" or "MMOR"
}

}  // namespace orf

}  // namespace raw::vendor::testing
