/*
 * Builds ARW files in memory, along with the coded sample data that goes into them, from options
 * and plain sample arrays. A caller codes samples with one of the strip, tile or stream writers,
 * passes the byte chunks in Options, and file() wraps them in a TIFF tree of IFD0, a raw sub-IFD,
 * an Exif IFD and an optional scrambled private block. The writers share no state, and the spans
 * they get must hold as many samples as the given dimensions say. curve_values makes input that
 * curve_strip can code without loss.
 */
#include <algorithm>
#include <random>

#include "raw/ljpeg.hpp"
#include "raw/vendor/testing/files.hpp"

namespace raw::vendor::testing::arw {

using tiff::Value;
using tiff::writer::IfdBuilder;

namespace {

// keystream gives the SR2 key words p(127), p(128), ... straight from their
// recurrences.
std::vector<std::uint32_t> keystream(std::uint32_t key, std::size_t words) {
  // The first 127 words are the generator's state and are not handed out; the arithmetic wraps
  // modulo 2^32.
  std::vector<std::uint32_t> p(127 + words);
  std::uint32_t k = key;
  for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = k = k * 48828125u + 1u;
  // p[3] is reworked before the loop because p[4] already takes its top bit: p[4] = (p[0] ^ p[2])
  // << 1 | (p[1] ^ p[3]) >> 31.
  p[3] = p[3] << 1 | (p[0] ^ p[2]) >> 31;
  for (std::size_t n = 4; n < 127; ++n) p[n] = (p[n - 4] ^ p[n - 2]) << 1 | (p[n - 3] ^ p[n - 1]) >> 31;
  // Needs the whole 127-word state: the first word returned is p[0] ^ p[64].
  for (std::size_t n = 127; n < p.size(); ++n) p[n] = p[n - 127] ^ p[n - 63];
  return std::vector<std::uint32_t>(p.begin() + 127, p.end());
}

}  // namespace

// Cubes the byte modulo 249, so 7 becomes 343 % 249 = 94. Bytes from 249 up stay as they are, and
// as cubing modulo 3 * 83 never sends two residues to one, the mapping is a permutation of the
// byte values and can be undone.
std::uint8_t scramble2010(std::uint8_t d) {
  if (d >= 249) return d;
  return static_cast<std::uint8_t>(std::uint32_t{d} * d * d % 249);
}

// Fills the raw IFD, then the SR2 prefix with its fixed offsets, then IFD0, and writes the file
// through build, twice when there is a maker note. An unset optional leaves its tag out.
std::vector<std::uint8_t> file(const Options& o) {
  const auto order = o.order;
  IfdBuilder raw;
  raw.set(256, Value::longs({static_cast<std::uint32_t>(o.width)}))
      .set(257, Value::longs({static_cast<std::uint32_t>(o.height)}))
      .set(258, Value::shorts(std::vector<std::uint16_t>(o.samples_per_pixel, o.bits)))
      .set(259, Value::shorts({o.compression}))
      .set(262, Value::shorts({o.photometric}))
      .set(277, Value::shorts({o.samples_per_pixel}));
  if (o.tile_w != 0) {
    raw.set_image(tiff::writer::TileData{static_cast<std::uint32_t>(o.tile_w), static_cast<std::uint32_t>(o.tile_h),
                                         o.chunks});
  } else {
    // At least 1, so that an empty chunk list does not divide by zero. Rows per strip round up: 10
    // rows in 3 chunks give 4, with 2 rows left for the last strip.
    const std::size_t n = std::max<std::size_t>(o.chunks.size(), 1);
    raw.set_image(tiff::writer::StripData{static_cast<std::uint32_t>((o.height + n - 1) / n), o.chunks});
  }
  if (o.cfa) raw.set(0x828D, Value::shorts({2, 2})).set(0x828E, Value::byte(*o.cfa));
  if (o.black) raw.set(0x7310, Value::shorts(*o.black));
  if (o.white) raw.set(0xC61D, Value::longs({*o.white}));
  if (o.wb) raw.set(0x7313, Value::shorts(*o.wb));
  if (o.crop_origin) raw.set(0x74C7, Value::longs(*o.crop_origin));
  if (o.crop_size) raw.set(0x74C8, Value::longs(*o.crop_size));
  if (o.dng_origin) raw.set(0xC61F, Value::longs(*o.dng_origin));
  if (o.dng_size) raw.set(0xC620, Value::longs(*o.dng_size));
  if (o.curve_points) raw.set(0x7010, Value::shorts(*o.curve_points));
  if (o.lens) raw.set(0x7037, Value::sshorts(*o.lens));
  if (o.ycbcr_coefficients) {
    std::vector<tiff::URational> r;
    // Rounds to the nearest millionth, so 0.299 becomes 299000/1000000; the coefficients must not
    // be negative, as the fraction is unsigned.
    for (double c : *o.ycbcr_coefficients) r.push_back({static_cast<std::uint32_t>(c * 1000000 + 0.5), 1000000});
    raw.set(529, Value::rationals(r));
  }
  if (o.reference_levels) {
    std::vector<tiff::URational> r;
    for (std::uint32_t v : *o.reference_levels) r.push_back({v, 1});
    raw.set(532, Value::rationals(r));
  }

  // The SR2 private IFD and its scrambled sub-IFD sit right after the header.
  std::vector<std::uint8_t> prefix;
  IfdBuilder ifd0;
  if (o.sr2) {
    Node sub;
    for (const auto& [tag, v] : o.sr2->shorts) sub.entries.emplace_back(tag, Value::shorts(v));
    for (const auto& [tag, v] : o.sr2->sshorts) sub.entries.emplace_back(tag, Value::sshorts(v));
    // File offsets: the private IFD follows the 8-byte header and has 64 bytes to itself. Its
    // three entries take 42 bytes at most in the TIFF layout (2 + 3 * 12 + 4), as their values fit
    // in the entries.
    const std::uint64_t priv_at = 8, sub_at = 8 + 64;
    auto plain = ifd_blob({}, order, sub, sub_at);
    // Only whole 4-byte words are scrambled: a 42-byte block takes 10 key words and its last 2
    // bytes stay as written.
    const auto keys = keystream(o.sr2->key, plain.size() / 4);
    // The high byte of a key word goes on the first byte of its group, whatever the file's byte
    // order. XOR with the same stream restores the plain IFD.
    for (std::size_t i = 0; i < keys.size(); ++i)
      for (std::size_t b = 0; b < 4; ++b) plain[4 * i + b] ^= static_cast<std::uint8_t>(keys[i] >> (24 - 8 * b));
    std::vector<std::uint8_t> key_bytes;
    // The key is little-endian even in a big-endian file, unlike the pointer below, which follows
    // the file's order.
    tiff::put_u32(tiff::ByteOrder::Little, key_bytes, o.sr2->key);
    auto priv = inline_ifd(order, {{0x7200, Value::longs({static_cast<std::uint32_t>(sub_at)})},
                                   {0x7201, Value::longs({static_cast<std::uint32_t>(plain.size())})},
                                   {0x7221, Value::undefined(key_bytes)}});
    prefix = priv;
    // Pads up to sub_at; the 8 is taken off because the prefix starts behind the header, while
    // sub_at counts from the file's start.
    prefix.resize(sub_at - 8, 0);
    prefix.insert(prefix.end(), plain.begin(), plain.end());
    std::vector<std::uint8_t> pointer;
    tiff::put_u32(order, pointer, static_cast<std::uint32_t>(priv_at));
    ifd0.set(0xC634, Value::byte(pointer));
  }

  ifd0.set(256, Value::longs({160}))
      .set(257, Value::longs({120}))
      .set(262, Value::shorts({6}))
      .set(271, Value::ascii(o.make))
      .set(272, Value::ascii(o.model))
      .set(274, Value::shorts({o.orientation}));
  ifd0.sub_ifds.push_back(raw);

  Node note;
  if (o.model_id) note.entries.emplace_back(0xB001, Value::shorts({static_cast<std::uint16_t>(*o.model_id)}));
  if (o.block2010) note.entries.emplace_back(0x2010, Value::undefined(*o.block2010));
  if (o.full_size) note.entries.emplace_back(0xB02B, Value::longs({(*o.full_size)[0], (*o.full_size)[1]}));
  // Writes the whole file with the note's offsets based on note_at. It works on a copy of ifd0, so
  // a second call starts from the same state as the first.
  auto build = [&](std::uint64_t note_at) {
    IfdBuilder exif;
    exif.set(36864, Value::undefined({'0', '2', '3', '0'}));
    if (o.exif_size) exif.set(0xA002, Value::longs({(*o.exif_size)[0]})).set(0xA003, Value::longs({(*o.exif_size)[1]}));
    if (!note.entries.empty()) exif.set(37500, Value::undefined(ifd_blob({}, order, note, note_at)));
    IfdBuilder top = ifd0;
    top.set_child(34665, exif);
    return write_tiff(order, 42, {top}, prefix);
  };
  auto bytes = build(0);
  if (note.entries.empty()) return bytes;
  // The note's offsets count from the file's start: place it, then write
  // it again for its place.
  auto t = tiff::Tiff::parse(bytes);
  // The second pass may use the offset found in the first because only offset values inside the
  // note change, not its length, so everything lands in the same place.
  const tiff::Entry* e = t->exif()->get(37500);
  return build(e->offset);
}

// Codes each run of 32 columns as two 16-byte blocks, one for the even and one for the odd
// columns, which comes to one byte per sample. Samples must fit in 11 bits. Returns nullopt when a
// block cannot be stored exactly; columns past the last full 32 stay zero.
std::optional<std::vector<std::uint8_t>> curve_strip(std::span<const std::uint16_t> coded, std::size_t width,
                                                     std::size_t height) {
  std::vector<std::uint8_t> out(width * height, 0);
  for (std::size_t r = 0; r < height; ++r)
    for (std::size_t g = 0; g + 32 <= width; g += 32)
      for (std::size_t half = 0; half < 2; ++half) {
        std::array<std::uint32_t, 16> v;
        for (std::size_t i = 0; i < 16; ++i) v[i] = coded[r * width + g + 2 * i + half];
        const auto mx = std::max_element(v.begin(), v.end()), mn = std::min_element(v.begin(), v.end());
        const std::uint32_t max = *mx, min = *mn;
        std::uint32_t imax = static_cast<std::uint32_t>(mx - v.begin()), imin = static_cast<std::uint32_t>(mn - v.begin());
        // In a flat block both indices name the same sample, so 15 deltas remain instead of 14.
        if (max == min) imin = imax;
        const std::uint32_t d = max - min;
        // Picks the smallest shift that brings the range into 7 bits. A range of 300 gives shift
        // 2, and 300 >> 2 = 75.
        const unsigned s = d < 128 ? 0 : d < 256 ? 1 : d < 512 ? 2 : d < 1024 ? 3 : 4;
        // 128-bit little-endian block as two words.
        unsigned __int128 block = max | std::uint32_t{min} << 11 | imax << 22 | std::uint64_t{imin} << 26;
        // The head takes 11 + 11 + 4 + 4 = 30 bits, and 14 deltas of 7 bits fill the block to
        // exactly 128.
        unsigned at = 30;
        for (std::uint32_t i = 0; i < 16; ++i) {
          if (i == imax || i == imin) continue;
          const std::uint32_t delta = v[i] - min;
          // With minimum 100 and shift 2, a sample of 104 is stored as 1, but 101 would lose its
          // remainder and is refused. The second test catches ranges of 2048 and more.
          if (delta % (1u << s) != 0 || (delta >> s) > 127) return std::nullopt;
          // The fifteenth delta of a flat block would start at bit 128; it is zero, so leaving it
          // out loses nothing.
          if (at + 7 <= 128) block |= static_cast<unsigned __int128>(delta >> s) << at;
          at += 7;
        }
        std::uint8_t* p = out.data() + r * width + g + 16 * half;
        for (int b = 0; b < 16; ++b) p[b] = static_cast<std::uint8_t>(block >> (8 * b));
      }
  return out;
}

// Cycles through shifts 0 to 4 and a flat block, so that curve_strip meets each case. The same
// seed gives the same samples.
Samples curve_values(std::size_t width, std::size_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Samples out(width * height, 0);
  std::size_t block = 0;
  for (std::size_t r = 0; r < height; ++r)
    for (std::size_t g = 0; g + 32 <= width; g += 32)
      for (std::size_t half = 0; half < 2; ++half, ++block) {
        const unsigned s = static_cast<unsigned>(block % 6);  // 5: a flat block
        // Spans of 64 to 127 steps put the intended range in the band of shift s: for s = 2 it is
        // 256 to 508. If no sample lands on min, the range shrinks and the coder may pick a
        // smaller shift, which still divides the deltas.
        const std::uint32_t span = s == 5 ? 0 : (s == 0 ? 127 : 64 + rng() % 64);
        const std::uint32_t step = s == 5 ? 0 : 1u << s;
        // The largest range is 127 * 16 = 2032, so the divisor is at least 16 and min plus the
        // range stays below 2048.
        const std::uint32_t min = static_cast<std::uint32_t>(rng() % (2048 - span * step));
        for (std::size_t i = 0; i < 16; ++i) {
          // Sample 3 always takes the top of the range.
          const std::uint32_t k = i == 3 ? span : (span == 0 ? 0 : rng() % (span + 1));
          out[r * width + g + 2 * i + half] = static_cast<std::uint16_t>(min + k * step);
        }
      }
  return out;
}

// Packs two 12-bit samples into three bytes, low bits first: 0xABC and 0x123 become BC 3A 12. An
// odd last sample is dropped.
std::vector<std::uint8_t> packed12_strip(std::span<const std::uint16_t> v) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(v[i]));
    out.push_back(static_cast<std::uint8_t>((v[i] >> 8 & 0xF) | (v[i + 1] & 0xF) << 4));
    out.push_back(static_cast<std::uint8_t>(v[i + 1] >> 4));
  }
  return out;
}

std::vector<std::uint8_t> words16(std::span<const std::uint16_t> values, tiff::ByteOrder order) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t v : values) tiff::put_u16(order, out, v);
  return out;
}

// Codes each tile as a frame of half its width and height with four components, one for each place
// in a 2x2 cell. Tile sides must be even and not zero. Edge tiles keep their full size and are
// filled with zeros.
std::vector<std::vector<std::uint8_t>> quad_tiles(std::span<const std::uint16_t> mosaic, std::size_t width,
                                                  std::size_t height, std::size_t tw, std::size_t th,
                                                  std::uint8_t precision) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t ty = 0; ty < height; ty += th)
    for (std::size_t tx = 0; tx < width; tx += tw) {
      std::vector<std::uint16_t> frame;
      for (std::size_t r = 0; r < th / 2; ++r)
        for (std::size_t i = 0; i < tw / 2; ++i)
          for (std::size_t c = 0; c < 4; ++c) {
            // Bit 0 of c picks the column and bit 1 the row of the cell, so c = 2 is the lower
            // left sample.
            const std::size_t x = tx + 2 * i + (c & 1), y = ty + 2 * r + (c >> 1);
            frame.push_back(x < width && y < height ? mosaic[y * width + x] : 0);
          }
      out.push_back(ljpeg::encode(frame, tw / 2, th / 2, 4, precision, 1, 0));
    }
  return out;
}

std::vector<std::uint8_t> ycbcr_stream(std::span<const std::uint16_t> y, std::span<const std::uint16_t> cb,
                                       std::span<const std::uint16_t> cr, std::size_t fw, std::size_t fh,
                                       std::size_t vf, std::uint8_t precision) {
  // One table: categories 0-16 with 5-bit codes equal to the category.
  std::vector<std::uint8_t> out = {0xFF, 0xD8, 0xFF, 0xC3, 0, 17, precision, static_cast<std::uint8_t>(fh >> 8),
                                   static_cast<std::uint8_t>(fh), static_cast<std::uint8_t>(fw >> 8),
                                   static_cast<std::uint8_t>(fw), 3, 1, static_cast<std::uint8_t>(vf == 2 ? 0x22 : 0x21),
                                   0, 2, 0x11, 0, 3, 0x11, 0};
  // Segment length 36 = 2 for itself + 1 table id + 16 counts + 17 symbols; only the count of
  // 5-bit codes is not zero.
  out.insert(out.end(), {0xFF, 0xC4, 0, 36, 0x00, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  for (std::uint8_t s = 0; s < 17; ++s) out.push_back(s);
  out.insert(out.end(), {0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0, 3, 0, 1, 0, 0});
  std::uint64_t acc = 0;
  int pending = 0;
  auto put = [&](std::uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++pending == 8) {
        out.push_back(static_cast<std::uint8_t>(acc));
        if (static_cast<std::uint8_t>(acc) == 0xFF) out.push_back(0);
        pending = 0;
      }
    }
  };
  const std::int32_t d0 = 1 << (precision - 1);
  auto code = [&](std::int32_t pred, std::int32_t value) {
    // Differences wrap modulo 65536 into -32768 ... 32767: from 10 to 65530 is coded as -16.
    std::int32_t d = ((value - pred) % 65536 + 65536) % 65536;
    if (d >= 32768) d -= 65536;
    int s = 0;
    if (d == -32768) {
      s = 16;
    } else {
      for (std::uint32_t a = static_cast<std::uint32_t>(d < 0 ? -d : d); a; a >>= 1) ++s;
    }
    put(static_cast<std::uint32_t>(s), 5);
    // A negative difference is sent as the low bits of d - 1: -3 has category 2 and bits 00, while
    // 3 has bits 11. Categories 0 and 16 carry no extra bits.
    if (s >= 1 && s <= 15) put(static_cast<std::uint32_t>(d > 0 ? d : d - 1) & ((1u << s) - 1), s);
  };
  const std::size_t cw = fw / 2;
  // Prediction as the plane rule of the decoder: the left neighbour, at a
  // line start the sample above (vf lines up at the first line of an MCU
  // row), else the middle value.
  auto pred_of = [&](std::span<const std::uint16_t> plane, std::size_t pw, std::size_t row, std::size_t col,
                     std::size_t up) -> std::int32_t {
    if (col > 0) return plane[row * pw + col - 1];
    if (row >= up) return plane[(row - up) * pw + col];
    return d0;
  };
  for (std::size_t mr = 0; mr < fh / vf; ++mr)
    for (std::size_t mc = 0; mc < cw; ++mc) {
      for (std::size_t k = 0; k < vf; ++k)
        for (std::size_t h = 0; h < 2; ++h) {
          const std::size_t row = mr * vf + k, col = 2 * mc + h;
          const std::size_t up = (k == 0 && mr >= 1) ? vf : 1;
          code(pred_of(y, fw, row, col, up), y[row * fw + col]);
        }
      code(pred_of(cb, cw, mr, mc, 1), cb[mr * cw + mc]);
      code(pred_of(cr, cw, mr, mc, 1), cr[mr * cw + mc]);
    }
  while (pending != 0) put(1, 1);
  // Appended directly, not through put, which would stuff a zero after the marker's 0xFF.
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

}  // namespace raw::vendor::testing::arw
