// PEF, SRW and Kodak DCS files.
#include <algorithm>

#include "raw/ljpeg.hpp"
#include "raw/vendor/testing/files.hpp"
#include "raw/vendor/testing/makers.hpp"

namespace raw::vendor::testing {

using tiff::Value;
using tiff::writer::IfdBuilder;

namespace pef {

Codes default_codes() {
  const std::uint8_t lengths[17] = {3, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12, 12};
  Codes out(17);
  std::uint32_t code = 0, length = 1;
  for (std::uint8_t want = 1; want <= 12; ++want) {
    for (std::size_t s = 0; s < 17; ++s) {
      if (lengths[s] != want) continue;
      code <<= (want - length);
      length = want;
      out[s] = {static_cast<std::uint16_t>(code << (12 - want)), want};
      ++code;
    }
  }
  return out;
}

std::vector<std::uint8_t> huffman_tag(const Codes& codes, tiff::ByteOrder order) {
  std::vector<std::uint8_t> b;
  tiff::put_u16(order, b, static_cast<std::uint16_t>(codes.size() - 12));
  b.resize(14, 0);
  for (const auto& c : codes) tiff::put_u16(order, b, c.first);
  for (const auto& c : codes) b.push_back(c.second);
  return b;
}

std::vector<std::uint8_t> file(const Options& o) {
  IfdBuilder ifd0;
  ifd0.set(254, Value::longs({0}));
  ifd0.set(256, Value::longs({static_cast<std::uint32_t>(o.width)}));
  ifd0.set(257, Value::longs({static_cast<std::uint32_t>(o.height)}));
  ifd0.set(258, Value::shorts({o.bits}));
  ifd0.set(259, Value::shorts({o.compression}));
  ifd0.set(262, Value::shorts({32803}));
  ifd0.set(271, Value::ascii("RICOH IMAGING COMPANY, LTD."));
  ifd0.set(272, Value::ascii("PENTAX K-3 Mark III"));
  ifd0.set(274, Value::shorts({o.orientation}));
  ifd0.set(277, Value::shorts({1}));
  ifd0.set(284, Value::shorts({1}));
  if (o.strip_counts.empty()) {
    ifd0.set(273, Value::longs({8}));
    ifd0.set(278, Value::longs({static_cast<std::uint32_t>(o.height)}));
    ifd0.set(279, Value::longs({static_cast<std::uint32_t>(o.strip.size())}));
  } else {
    std::vector<std::uint32_t> offsets;
    std::uint32_t at = 8;
    for (std::uint32_t c : o.strip_counts) offsets.push_back(at), at += c;
    ifd0.set(273, Value::longs(offsets));
    ifd0.set(278, Value::longs({static_cast<std::uint32_t>((o.height + o.strip_counts.size() - 1) / o.strip_counts.size())}));
    ifd0.set(279, Value::longs(o.strip_counts));
  }
  if (o.cfa) {
    ifd0.set(33421, Value::shorts({2, 2}));
    ifd0.set(33422, Value::byte(*o.cfa));
  }
  auto build = [&](const std::vector<std::uint8_t>& note) {
    IfdBuilder root = ifd0;
    IfdBuilder exif;
    exif.set(33434, Value::rationals({{1, 60}}));
    if (o.exif_cfa) {
      std::vector<std::uint8_t> pattern{0, 2, 0, 2};
      for (char c : *o.exif_cfa) pattern.push_back(c == 'R' ? 0 : c == 'G' ? 1 : 2);
      exif.set(41730, Value::undefined(pattern));
    }
    if (!note.empty()) exif.set(37500, Value::undefined(note));
    root.set_child(34665, exif);
    return write_tiff(o.order, 42, {root}, o.strip);
  };
  if (!o.maker_note) return build({});
  Node node;
  node.entries = o.note;
  if (node.entries.empty()) node.entries.emplace_back(1, Value::shorts({1}));
  const std::uint8_t mark = o.order == tiff::ByteOrder::Little ? 'I' : 'M';
  if (!o.aoc) {
    std::vector<std::uint8_t> header{'P', 'E', 'N', 'T', 'A', 'X', ' ', 0, mark, mark};
    return build(ifd_blob(header, o.order, node, 0));
  }
  const std::vector<std::uint8_t> header{'A', 'O', 'C', 0, mark, mark};
  const auto first = ifd_blob(header, o.order, node, 0);
  auto out = build(first);
  auto at = std::search(out.begin(), out.end(), first.begin(), first.end());
  if (at == out.end()) return out;
  const auto placed = ifd_blob(header, o.order, node, static_cast<std::uint64_t>(at - out.begin()));
  std::copy(placed.begin(), placed.end(), at);
  return out;
}

}  // namespace pef

namespace srw {

std::vector<std::uint8_t> pack12(std::span<const std::uint16_t> s, bool lsb_first) {
  std::vector<std::uint8_t> out;
  if (!lsb_first) {
    MsbWriter w;
    for (std::uint16_t v : s) w.put(v, 12);
    return w.bytes;
  }
  std::uint64_t acc = 0;
  int held = 0;
  for (std::uint16_t v : s) {
    acc |= std::uint64_t{static_cast<std::uint16_t>(v & 0xFFF)} << held;
    held += 12;
    while (held >= 8) {
      out.push_back(static_cast<std::uint8_t>(acc));
      acc >>= 8;
      held -= 8;
    }
  }
  if (held > 0) out.push_back(static_cast<std::uint8_t>(acc));
  return out;
}

std::vector<std::uint32_t> keyed_values(const std::vector<std::int64_t>& values, const std::vector<std::uint32_t>& keys,
                                        int sign) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < values.size(); ++i)
    out.push_back(static_cast<std::uint32_t>(values[i]) - static_cast<std::uint32_t>(sign) * keys[i % 11]);
  return out;
}

std::vector<std::uint8_t> file(const Options& o) {
  IfdBuilder raw;
  raw.set(254, Value::longs({0}));
  raw.set(256, Value::longs({static_cast<std::uint32_t>(o.width)}));
  raw.set(257, Value::longs({static_cast<std::uint32_t>(o.height)}));
  raw.set(258, Value::shorts({o.bits}));
  raw.set(259, Value::shorts({o.compression}));
  raw.set(262, Value::shorts({32803}));
  raw.set(277, Value::shorts({1}));
  raw.set(278, Value::longs({static_cast<std::uint32_t>(
                   (o.height + std::max<std::size_t>(o.strip_counts.size(), 1) - 1) / std::max<std::size_t>(o.strip_counts.size(), 1))}));
  const std::vector<std::uint32_t> counts =
      o.strip_counts.empty() ? std::vector<std::uint32_t>{static_cast<std::uint32_t>(o.strip.size())} : o.strip_counts;
  auto place = [&](std::uint32_t first) {
    std::vector<std::uint32_t> offsets;
    std::uint32_t at = o.strip_offset.value_or(first);
    for (std::uint32_t c : counts) offsets.push_back(at), at += c;
    raw.set(273, Value::longs(offsets));
  };
  place(8);
  raw.set(279, Value::longs(counts));
  if (o.cfa) {
    raw.set(33421, Value::shorts({2, 2}));
    raw.set(33422, Value::byte(*o.cfa));
  }
  IfdBuilder ifd0;
  ifd0.set(271, Value::ascii("SAMSUNG"));
  ifd0.set(272, Value::ascii("NX1"));
  ifd0.set(274, Value::shorts({o.orientation}));
  IfdBuilder exif;
  exif.set(33434, Value::rationals({{1, 100}}));
  if (o.exif_size) {
    exif.set(40962, Value::longs({(*o.exif_size)[0]}));
    exif.set(40963, Value::longs({(*o.exif_size)[1]}));
  }
  if (o.maker_note) {
    Node node;
    node.entries = o.note;
    if (node.entries.empty()) node.entries.emplace_back(1, Value::undefined({'0', '1', '0', '0'}));
    exif.set(37500, Value::undefined(ifd_blob({}, tiff::ByteOrder::Little, node, 0)));
  }
  ifd0.set_child(34665, exif);
  if (!o.strip_at_end) {
    ifd0.sub_ifds.push_back(raw);
    return write_tiff(tiff::ByteOrder::Little, 42, {ifd0}, o.strip);
  }
  IfdBuilder head = ifd0;
  head.sub_ifds.push_back(raw);
  const auto size = write_tiff(tiff::ByteOrder::Little, 42, {head}).size();
  place(static_cast<std::uint32_t>(size));
  ifd0.sub_ifds.push_back(raw);
  auto out = write_tiff(tiff::ByteOrder::Little, 42, {ifd0});
  out.insert(out.end(), o.strip.begin(), o.strip.end());
  return out;
}

}  // namespace srw

namespace kodak {

std::vector<std::uint8_t> file(const Options& o) {
  auto stream = ljpeg::encode(o.codes, o.width / 2, o.height, 2, 12, 1, 0);
  std::vector<std::uint8_t> prefix = stream;
  const std::uint32_t private_at = static_cast<std::uint32_t>(8 + prefix.size());
  if (o.neutral) {
    Node node;
    node.entries = {{2120, Value::doubles(*o.neutral)}, {2121, Value::shorts({1})}};
    auto blob = ifd_blob({}, tiff::ByteOrder::Little, node, private_at);
    prefix.insert(prefix.end(), blob.begin(), blob.end());
  }
  std::vector<std::uint16_t> curve(4096);
  for (std::size_t i = 0; i < 4096; ++i) curve[i] = static_cast<std::uint16_t>(i);
  IfdBuilder raw;
  raw.set(254, Value::longs({0}));
  raw.set(256, Value::longs({static_cast<std::uint32_t>(o.width)}));
  raw.set(257, Value::longs({static_cast<std::uint32_t>(o.height)}));
  raw.set(258, Value::shorts({12}));
  raw.set(259, Value::shorts({7}));
  raw.set(262, Value::shorts({32803}));
  raw.set(273, Value::longs({o.strip_offset.value_or(8)}));
  raw.set(277, Value::shorts({1}));
  raw.set(278, Value::longs({static_cast<std::uint32_t>(o.height)}));
  raw.set(279, Value::longs({static_cast<std::uint32_t>(stream.size())}));
  raw.set(291, Value::shorts(o.curve.value_or(curve)));
  if (o.cfa) {
    raw.set(33421, Value::shorts({2, 2}));
    raw.set(33422, Value::byte(*o.cfa));
  }
  IfdBuilder ifd0;
  ifd0.set(254, Value::longs({1}));
  ifd0.set(271, Value::ascii(o.make));
  ifd0.set(272, Value::ascii("DCS Pro 14N"));
  ifd0.set(274, Value::shorts({o.orientation}));
  if (o.neutral) ifd0.set(33424, Value::longs({private_at}));
  IfdBuilder exif;
  exif.set(33434, Value::rationals({{1, 30}}));
  ifd0.set_child(34665, exif);
  ifd0.sub_ifds.push_back(raw);
  return write_tiff(tiff::ByteOrder::Little, 42, {ifd0}, prefix);
}

}  // namespace kodak

}  // namespace raw::vendor::testing
