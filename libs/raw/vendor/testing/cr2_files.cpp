// CR2 files: the lossless JPEG stream of a picture cut into vertical
// slices, the sRAW frame of whole coded units with its RGB preview, and a
// Canon maker note whose offsets count from the file's start.
#include <algorithm>

#include "raw/ljpeg.hpp"
#include "raw/vendor/testing/canon.hpp"
#include "raw/vendor/testing/files.hpp"

namespace raw::vendor::testing::cr2 {

namespace {

using tiff::Value;
using tiff::writer::IfdBuilder;

// Expands the slice triple (count, width, last width) into one width per slice: {2, 1000, 800}
// gives 1000, 1000, 800. Without a triple, or with a zero width in it, the frame is a single
// slice. The count is capped at 64.
std::vector<std::size_t> slice_widths(const Options& o, std::size_t frame_width) {
  if (!o.slices || (*o.slices)[1] == 0 || (*o.slices)[2] == 0) return {frame_width};
  std::vector<std::size_t> out(std::min<std::uint32_t>((*o.slices)[0], 64), (*o.slices)[1]);
  out.push_back((*o.slices)[2]);
  return out;
}

// BitSink writes JPEG entropy bits (a 0xFF byte is followed by 0x00).
struct BitSink {
  // Borrowed: the vector must outlive the sink, and bytes appended to it directly belong before
  // the first put or after flush.
  std::vector<std::uint8_t>& out;
  std::uint32_t acc = 0;
  int pending = 0;
  void put(std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++pending == 8) {
        out.push_back(static_cast<std::uint8_t>(acc));
        if (static_cast<std::uint8_t>(acc) == 0xFF) out.push_back(0);
        pending = 0;
        acc = 0;
      }
    }
  }
  // Fills the last byte with one bits; without it up to 7 bits would stay in acc and be lost. Does
  // nothing on a byte boundary.
  void flush() {
    while (pending != 0) put(1, 1);
  }
};

}  // namespace

// Takes the first slice from top to bottom, then the next one. Rows 0 1 2 3 and 4 5 6 7 with
// slices {2, 2} give 0 1 4 5 2 3 6 7. The widths together must not exceed the picture's width, or
// a row would run into the next.
std::vector<std::uint16_t> slice_order(std::span<const std::uint16_t> picture, std::size_t width, std::size_t height,
                                       const std::vector<std::size_t>& slices) {
  std::vector<std::uint16_t> out;
  out.reserve(picture.size());
  std::size_t origin = 0;
  for (std::size_t w : slices) {
    for (std::size_t r = 0; r < height; ++r)
      out.insert(out.end(), picture.begin() + static_cast<std::ptrdiff_t>(r * width + origin),
                 picture.begin() + static_cast<std::ptrdiff_t>(r * width + origin + w));
    origin += w;
  }
  (void)width;
  return out;
}

// Works in two steps: the planes are first rearranged into a frame whose MCU order is the order of
// the slices, then that frame is coded MCU by MCU. Slice widths count coded samples of all
// components, not pixels.
std::vector<std::uint8_t> sraw_stream(const Sraw& s, std::size_t width, std::size_t height,
                                      const std::vector<std::size_t>& slices) {
  // An MCU holds 2 * v luma and 2 chroma samples, so m is 4 for v = 1 and 6 for v = 2; q is the
  // number of MCU rows.
  const std::size_t v = s.v, m = 2 * v + 2, k_total = width / 2, q = height / v;
  // The frame is as wide as the picture; the slices' MCUs follow each
  // other in the stream, row by row within a slice.
  const std::size_t fx = width, fy = height, fmcu = fx / 2;
  std::vector<std::uint16_t> y(fx * fy), cb(fmcu * (fy / v)), cr(fmcu * (fy / v));
  std::size_t c0 = 0;
  for (std::size_t sw : slices) {
    const std::size_t k = sw / m;
    for (std::size_t r = 0; r < q; ++r)
      for (std::size_t j = 0; j < k; ++j) {
        // i is the MCU's place in the stream: c0 * q MCUs of earlier slices, then r full rows of
        // this one. With 4 MCUs per row, q = 2 and slices of 2 MCUs, the second slice's r = 1, j =
        // 0 gives 4 + 2 = 6, which is frame row 1, column 2.
        const std::size_t i = c0 * q + r * k + j, fr = i / fmcu, fc = i % fmcu;
        for (std::size_t l = 0; l < v; ++l)
          for (std::size_t h = 0; h < 2; ++h)
            y[(fr * v + l) * fx + 2 * fc + h] = s.y[(r * v + l) * width + 2 * (c0 + j) + h];
        cb[i] = s.cb[r * k_total + c0 + j];
        cr[i] = s.cr[r * k_total + c0 + j];
      }
    c0 += k;
  }
  // One table: categories 0-16 with 5-bit codes equal to the category.
  std::vector<std::uint8_t> out = {0xFF, 0xD8, 0xFF, 0xC3, 0, 17, 15, static_cast<std::uint8_t>(fy >> 8),
                                   static_cast<std::uint8_t>(fy), static_cast<std::uint8_t>(fx >> 8),
                                   static_cast<std::uint8_t>(fx), 3, 1, static_cast<std::uint8_t>(v == 2 ? 0x22 : 0x21),
                                   0, 2, 0x11, 0, 3, 0x11, 0};
  out.insert(out.end(), {0xFF, 0xC4, 0, 36, 0x00, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  for (std::uint8_t c = 0; c < 17; ++c) out.push_back(c);
  // All three components use table 0, and the 1 after their list selects the left neighbour as
  // predictor.
  out.insert(out.end(), {0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0, 3, 0, 1, 0, 0});
  BitSink bits{out};
  auto code = [&](std::int32_t pred, std::int32_t value) {
    // The difference is taken modulo 65536, so it lies in -32768 ... 32767 and its category never
    // exceeds 16.
    std::int32_t d = ((value - pred) % 65536 + 65536) % 65536;
    if (d >= 32768) d -= 65536;
    int n = 0;
    if (d == -32768) {
      n = 16;
    } else {
      for (std::uint32_t a = static_cast<std::uint32_t>(d < 0 ? -d : d); a; a >>= 1) ++n;
    }
    bits.put(static_cast<std::uint32_t>(n), 5);
    if (n >= 1 && n <= 15) bits.put(static_cast<std::uint32_t>(d > 0 ? d : d - 1) & ((1u << n) - 1), n);
  };
  // Half of the frame's 15-bit range, the prediction for each component's very first sample.
  const std::int32_t mid = 1 << 14;
  std::array<std::int32_t, 3> running{mid, mid, mid}, row_start{mid, mid, mid};
  // Predicts from the component's last coded sample, wherever it lay: with v = 2 the first sample
  // of an MCU's second line follows the last of its first line, not the one above. A row's first
  // MCU starts from the first sample of the row before, so row_start must be read before it is
  // replaced.
  auto sample = [&](std::size_t comp, std::uint16_t value, bool first) {
    code(first ? row_start[comp] : running[comp], value);
    if (first) row_start[comp] = value;
    running[comp] = value;
  };
  for (std::size_t mr = 0; mr < fy / v; ++mr)
    for (std::size_t mc = 0; mc < fmcu; ++mc) {
      for (std::size_t l = 0; l < v; ++l)
        for (std::size_t h = 0; h < 2; ++h) sample(0, y[(mr * v + l) * fx + 2 * mc + h], mc == 0 && l == 0 && h == 0);
      sample(1, cb[mr * fmcu + mc], mc == 0);
      sample(2, cr[mr * fmcu + mc], mc == 0);
    }
  bits.flush();
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// Puts the stream and the preview right behind the header, so their offsets are known before any
// IFD is written. A given stream replaces the coded one, and a given strip offset changes only the
// tag, not where the bytes lie.
std::vector<std::uint8_t> file(const Options& o) {
  std::vector<std::uint8_t> stream;
  if (o.stream) {
    stream = *o.stream;
  } else if (o.sraw) {
    stream = sraw_stream(*o.sraw, o.width, o.height, slice_widths(o, 0));
  } else {
    const auto seq = slice_order(o.samples, o.width, o.height, slice_widths(o, o.width));
    // Components share out the columns: a picture 24 wide with 2 components is a frame 12 wide,
    // and 144 samples make 144 / (12 * 2) = 6 lines.
    const std::size_t fw = o.width / o.components;
    stream = ljpeg::encode(seq, fw, seq.size() / (fw * o.components), o.components, o.precision, 1, 0);
  }
  // "CR", version 2.0 and the raw IFD's offset (not read) follow the header.
  std::vector<std::uint8_t> prefix{'C', 'R', 2, 0, 0, 0, 0, 0};
  // Must be taken before the stream is appended: 8 header bytes + 8 prefix bytes = 16. The
  // preview's offset is likewise taken before its samples go in.
  const std::uint32_t stream_at = 8 + static_cast<std::uint32_t>(prefix.size());
  prefix.insert(prefix.end(), stream.begin(), stream.end());
  const std::uint32_t preview_at = static_cast<std::uint32_t>(8 + prefix.size());
  if (o.sraw && o.sraw->preview) {
    for (std::uint16_t v : *o.sraw->preview) tiff::put_u16(o.order, prefix, v);
  }

  IfdBuilder raw;
  raw.set(259, Value::shorts({6}));
  raw.set(273, Value::longs({o.strip_offset.value_or(stream_at)}));
  raw.set(279, Value::longs({static_cast<std::uint32_t>(stream.size())}));
  if (o.slices) raw.set(50752, Value::shorts({static_cast<std::uint16_t>((*o.slices)[0]), static_cast<std::uint16_t>((*o.slices)[1]),
                                              static_cast<std::uint16_t>((*o.slices)[2])}));
  if (o.raw_type) raw.set(50885, Value::longs({*o.raw_type}));
  if (o.cfa) raw.set(50656, Value::shorts({*o.cfa}));

  auto build = [&](const std::vector<std::uint8_t>& note) {
    IfdBuilder ifd0;
    ifd0.set(271, Value::ascii("Canon"));
    ifd0.set(272, Value::ascii("Canon EOS 5D Mark IV"));
    ifd0.set(274, Value::shorts({o.orientation}));
    IfdBuilder exif;
    exif.set(33434, Value::rationals({{1, 125}}));
    if (!note.empty()) exif.set(37500, Value::undefined(note));
    ifd0.set_child(34665, exif);
    std::vector<IfdBuilder> chain{ifd0};
    if (o.ifds >= 4) {
      IfdBuilder thumb;
      thumb.set(259, Value::shorts({6}));
      IfdBuilder preview;
      if (o.sraw && o.sraw->preview) {
        const auto& s = *o.sraw;
        preview.set(256, Value::longs({static_cast<std::uint32_t>(s.preview_width)}));
        preview.set(257, Value::longs({static_cast<std::uint32_t>(s.preview_height)}));
        preview.set(258, Value::shorts({s.preview_bits, s.preview_bits, s.preview_bits}));
        preview.set(259, Value::shorts({1}));
        preview.set(262, Value::shorts({2}));
        preview.set(273, Value::longs({preview_at}));
        preview.set(277, Value::shorts({3}));
        preview.set(278, Value::longs({static_cast<std::uint32_t>(s.preview_height)}));
        // Two bytes per value, whatever preview_bits declares.
        preview.set(279, Value::longs({static_cast<std::uint32_t>(2 * s.preview->size())}));
        preview.set(284, Value::shorts({1}));
      } else {
        // Without preview data the IFD is still written, which keeps the raw IFD at index 3.
        preview.set(259, Value::shorts({1}));
      }
      chain.push_back(thumb);
      chain.push_back(preview);
    }
    // For fewer than four IFDs the raw one comes last: 3 gives one filler and the raw IFD at index
    // 2, and 2 gives none.
    while (o.ifds < 4 && chain.size() + 1 < o.ifds) {
      IfdBuilder filler;
      filler.set(259, Value::shorts({6}));
      chain.push_back(filler);
    }
    chain.push_back(raw);
    // Runs only when more than four IFDs are asked for; the extra ones follow the raw IFD.
    for (std::size_t i = chain.size(); i < o.ifds; ++i) {
      IfdBuilder extra;
      extra.set(259, Value::shorts({1}));
      chain.push_back(extra);
    }
    return write_tiff(o.order, 42, chain, prefix);
  };
  if (o.maker_note.empty()) return build({});
  Node node;
  node.entries = o.maker_note;
  // The note is first written as if it lay at offset 0, since its place is known only once the
  // file is built.
  const auto first = ifd_blob({}, o.order, node, 0);
  auto out = build(first);
  // Finds the note by its own bytes and takes the first match, so the same bytes must not occur
  // earlier in the file, for instance in the stream.
  auto at = std::search(out.begin(), out.end(), first.begin(), first.end());
  if (at == out.end()) return out;
  const auto placed = ifd_blob({}, o.order, node, static_cast<std::uint64_t>(at - out.begin()));
  // Overwrites in place, which relies on the base offset changing values in the note but not its
  // length.
  std::copy(placed.begin(), placed.end(), at);
  return out;
}

}  // namespace raw::vendor::testing::cr2
