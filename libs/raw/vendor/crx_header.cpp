// The CRX sample header: the accepted variants, the tile, plane and band
// records, and the header-only check.
#include <cstdio>
#include <limits>
#include <string>

#include "raw/vendor/crx.hpp"

namespace raw::vendor::crx {

namespace {

// Sums of sizes and offsets are checked as a > kMax - b before a + b is formed, so a huge size
// cannot wrap round and pass the bounds test after it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

RawError corrupt(const std::string& what) { return RawError::corrupt("Canon CRX: " + what); }

std::string hex(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Header walks the marker records of the header area.
struct Header {
  Bytes area;
  // Offset in area of the next unread record. It moves on only after a record has passed each
  // check, so a failed marker call leaves it where it was.
  std::uint64_t position = 0;
  bool v2 = false;

  // Reads a two-byte marker and a two-byte length, big endian, and returns the payload behind
  // them. Callers name the 0xFF0x marker in both versions; v2 adds 0x10, so 0xFF01 is looked up as
  // 0xFF11. The returned payload has exactly `length` bytes, and that is why layout can index it
  // without further bounds checks.
  std::expected<Bytes, RawError> marker(std::uint16_t v1_marker, std::size_t length) {
    const std::uint16_t expected = v2 ? static_cast<std::uint16_t>(v1_marker + 0x10) : v1_marker;
    if (position > kMax - 4) return std::unexpected(RawError::limit("CRX header offset"));
    if (area.size() < position + 2) return std::unexpected(corrupt("truncated header field"));
    const std::uint16_t m = static_cast<std::uint16_t>(area[position] << 8 | area[position + 1]);
    // Must come before the general mismatch test, which would report the known second marker
    // family as corrupt instead of unsupported.
    if (!v2 && m == v1_marker + 0x10) return std::unexpected(RawError::unsupported("Canon CRX ff11/ff12/ff13 marker family"));
    if (m != expected) return std::unexpected(corrupt("unexpected tile/plane/band marker"));
    if (area.size() < position + 4) return std::unexpected(corrupt("truncated header field"));
    const std::size_t len = static_cast<std::size_t>(area[position + 2] << 8 | area[position + 3]);
    if (len != length)
      return std::unexpected(RawError::unsupported("Canon CRX marker " + hex(m) + " header length " + std::to_string(len)));
    if (area.size() - position - 4 < len) return std::unexpected(corrupt("truncated marker header"));
    Bytes payload = area.subspan(static_cast<std::size_t>(position + 4), len);
    position += 4 + len;
    return payload;
  }
};

// Each high byte is widened to 32 unsigned bits before the shift, since a byte of 0x80 or more
// shifted by 24 would not fit a signed int. There is no bounds check here: the caller must have at
// + 4 bytes.
std::uint32_t be32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t be16(Bytes b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

}  // namespace

// Looks at the parameters alone and reads no sample data, so prepare can run it first. Levels 0 is
// the lossless form, levels 3 the wavelet form.
std::expected<void, RawError> supports(const Params& p) {
  if ((p.version != 0x100 && p.version != 0x200) || p.encoding != 0 || p.planes != 4 || p.cfa_layout > 3 ||
      (p.levels != 0 && p.levels != 3))
    return std::unexpected(RawError::unsupported("Canon CRX version " + hex(p.version) + ", encoding " +
                                                 std::to_string(p.encoding) + ", " + std::to_string(p.planes) +
                                                 " planes, " + std::to_string(p.levels) + " wavelet levels"));
  if (p.bits < 8 || p.bits > 16)
    return std::unexpected(RawError::unsupported("Canon CRX " + std::to_string(p.bits) + "-bit samples"));
  if (p.levels == 3 && p.tile_height != p.height)
    return std::unexpected(RawError::unsupported("Canon CRX C-RAW with vertical tiles"));
  // Together with the vertical tile test above, tile_width == width leaves exactly one tile for
  // version 0x200.
  if (p.version == 0x200 && (p.levels != 3 || p.bits != 14 || p.tile_width != p.width))
    return std::unexpected(
        RawError::unsupported("Canon CRX version 0x200 requires a single-tile 14-bit Bayer C-RAW image"));
  if (p.extended_bits) return std::unexpected(RawError::unsupported("Canon CRX extended median-bit-depth header"));
  return {};
}

namespace {

std::expected<void, RawError> size_limits(const Params& p) {
  if (p.width > 65536 || p.height > 65536) return std::unexpected(RawError::limit("CRX image edge"));
  const std::uint64_t area = std::uint64_t{p.width} * p.height;
  // Exactly 200000000 pixels still pass: 20000 x 10000 is accepted, 20000 x 10001 is not.
  if (area == 0 || area - 1 >= 200000000) return std::unexpected(RawError::limit("CRX image size"));
  return {};
}

}  // namespace

// Turns the header records into absolute byte ranges of the sample. The records hold sizes, not
// offsets, so each start is a running sum: tiles follow the header, planes follow each other
// inside a tile, bands inside a plane. At each of these levels the parts must fill the whole
// exactly. Band data itself is not read.
std::expected<std::vector<Tile>, RawError> layout(Bytes sample, const Params& p) {
  // Even sizes and tile sizes keep each 2 x 2 colour cell inside one tile. The zero tests also
  // protect the divisions below.
  if (p.width == 0 || p.height == 0 || p.tile_width == 0 || p.tile_height == 0 || p.width % 2 || p.height % 2 ||
      p.tile_width % 2 || p.tile_height % 2 || p.tile_width > p.width || p.tile_height > p.height)
    return std::unexpected(corrupt("invalid Bayer tile dimensions"));
  // Rounds up, in 64 bits so that the sum cannot wrap: width 20 with tile width 12 gives 31 / 12 =
  // 2 columns.
  const std::uint64_t across = (std::uint64_t{p.width} + p.tile_width - 1) / p.tile_width;
  const std::uint64_t down = (std::uint64_t{p.height} + p.tile_height - 1) / p.tile_height;
  if (across * down > 1024) return std::unexpected(RawError::limit("CRX tile count"));
  if (p.sample_header_size > 1048576) return std::unexpected(RawError::limit("CRX header size"));
  if (sample.size() < p.sample_header_size) return std::unexpected(corrupt("truncated tile headers"));
  Header h{sample.first(p.sample_header_size), 0, p.version == 0x200};
  const bool v2 = h.v2;
  std::vector<Tile> tiles;
  std::uint64_t offset = p.sample_header_size;
  const std::size_t bands_per_plane = 3 * std::size_t{p.levels} + 1;
  for (std::uint64_t i = 0; i < across * down; ++i) {
    auto tp = h.marker(0xFF01, v2 ? 16 : 8);
    if (!tp) return std::unexpected(tp.error());
    const std::uint64_t size = be32(*tp, 0);
    if (be16(*tp, 4) != i) return std::unexpected(corrupt("tile index out of sequence"));
    if (offset > kMax - size || offset + size > sample.size()) return std::unexpected(corrupt("tile data outside sample"));
    Tile t;
    const std::uint64_t column = i % across, row = i / across;
    t.x = column * p.tile_width;
    t.y = row * p.tile_height;
    // The last column and row take what is left: with width 20 and tile width 12, the second tile
    // has x = 12 and width 8.
    t.width = std::min<std::uint64_t>(p.tile_width, p.width - t.x);
    t.height = std::min<std::uint64_t>(p.tile_height, p.height - t.y);
    const std::uint64_t tile_end = offset + size;
    std::uint64_t plane_at = offset;
    // In version 0x200 a tile's data opens with its QP map and up to 7 bytes of padding; the first
    // plane starts after both.
    if (v2) {
      const std::uint64_t qp_size = be32(*tp, 8);
      const std::uint64_t pad = be16(*tp, 12);
      if ((*tp)[6] != 0x40 || (*tp)[7] != 0x00 || qp_size == 0 || pad > 7 || (*tp)[14] != 0 || (*tp)[15] != 0)
        return std::unexpected(RawError::unsupported("Canon CRX adaptive quantization tile header"));
      // Compared by subtraction. Once this holds, tile_end - offset - qp_size in the padding test
      // cannot go below zero.
      if (qp_size > tile_end - offset) return std::unexpected(corrupt("QP data outside tile"));
      t.qp = std::make_pair(offset, offset + qp_size);
      if (pad > tile_end - offset - qp_size) return std::unexpected(corrupt("QP padding outside tile"));
      plane_at = offset + qp_size + pad;
    }
    for (std::size_t pl = 0; pl < p.planes; ++pl) {
      auto pp = h.marker(0xFF02, 8);
      if (!pp) return std::unexpected(pp.error());
      const std::uint64_t psize = be32(*pp, 0);
      const std::uint32_t flags = be32(*pp, 4);
      // The top four bits hold the index, bit 27 the coding flag and the two bits below it the
      // rounding bits: 0x28000000 is plane 2 with the coding flag set.
      if ((flags >> 28) != pl) return std::unexpected(corrupt("plane index out of sequence"));
      if (plane_at > kMax - psize || plane_at + psize > tile_end) return std::unexpected(corrupt("plane size exceeds tile"));
      Plane plane;
      plane.coding_flag = (flags >> 27) & 1;
      plane.rounding_bits = (flags >> 25) & 3;
      const std::uint64_t plane_end = plane_at + psize;
      std::uint64_t band_at = plane_at;
      for (std::size_t b = 0; b < bands_per_plane; ++b) {
        auto bp = h.marker(0xFF03, v2 ? 16 : 8);
        if (!bp) return std::unexpected(bp.error());
        const std::uint64_t bsize = be32(*bp, 0);
        const std::uint32_t bflags = be32(*bp, 4);
        if ((bflags >> 28) != b) return std::unexpected(corrupt("band index out of sequence"));
        if (band_at > kMax - bsize || band_at + bsize > plane_end) return std::unexpected(corrupt("band size exceeds plane"));
        Subband sb;
        sb.start = band_at;
        // The range includes the padding, which lies within the band's size; padding equal to that
        // size is accepted.
        sb.end = band_at + bsize;
        sb.partial = (bflags >> 27) & 1;
        if (v2) {
          const std::uint64_t pad = be16(*bp, 12);
          if (pad > 7 || pad > bsize) return std::unexpected(corrupt("invalid band padding"));
          if ((*bp)[14] != 0 || (*bp)[15] != 0)
            return std::unexpected(RawError::unsupported("Canon CRX adaptive subband reserved field"));
          sb.adaptive = true;
          sb.padding = pad;
          sb.adaptive_base = be32(*bp, 8);
          sb.adaptive_param = bflags & 0x7FFFFFF;
        } else {
          // Version 0x100 packs the word: padding in the low 19 bits, the quantization value in
          // the next 8, then the partial flag.
          const std::uint64_t pad = bflags & 0x7FFFF;
          if (pad > bsize) return std::unexpected(corrupt("invalid band padding"));
          sb.padding = pad;
          sb.q_param = static_cast<std::uint8_t>((bflags >> 19) & 0xFF);
        }
        plane.bands.push_back(sb);
        band_at = sb.end;
      }
      if (band_at != plane_end) return std::unexpected(corrupt("band sizes do not sum to plane size"));
      t.planes.push_back(std::move(plane));
      plane_at = plane_end;
    }
    if (plane_at != tile_end) return std::unexpected(corrupt("plane sizes do not sum to tile size"));
    tiles.push_back(std::move(t));
    offset = tile_end;
  }
  // The header area may be larger than its records, but the rest must be zero.
  for (std::uint64_t i = h.position; i < h.area.size(); ++i)
    if (h.area[i] != 0) return std::unexpected(corrupt("unexpected bytes after tile headers"));
  if (offset != sample.size()) return std::unexpected(corrupt("tile sizes do not cover the sample"));
  return tiles;
}

// Refuses coding variants that layout parses without objection. Quantization is checked only when
// there are wavelet levels; a lossless band may carry any value in that field.
std::expected<void, RawError> validate_planes(const std::vector<Tile>& tiles, std::uint8_t levels) {
  const std::size_t count = 3 * std::size_t{levels} + 1;
  for (const Tile& t : tiles)
    for (const Plane& p : t.planes) {
      if (!p.coding_flag || p.rounding_bits != 0 || p.bands.size() != count)
        return std::unexpected(RawError::unsupported("Canon CRX plane coding flags"));
      for (const Subband& b : p.bands) {
        if (b.partial) return std::unexpected(RawError::unsupported("Canon CRX partial subband coding"));
        if (levels == 0) continue;
        if (!b.adaptive && (b.q_param < 4 || b.q_param > 44))
          return std::unexpected(RawError::unsupported("Canon CRX quantization value " + std::to_string(b.q_param)));
        if (b.adaptive && b.adaptive_param != 0)
          return std::unexpected(RawError::unsupported("Canon CRX adaptive quantization subband parameters"));
      }
    }
  return {};
}

// The common gate: parameters, then image size, then records, then coding flags. The last test
// divides in integers, so an image under 512 pixels needs no minimum, while 6000 x 4000 needs
// 46875 bytes.
std::expected<std::vector<Tile>, RawError> prepare(Bytes sample, const Params& p) {
  if (auto ok = supports(p); !ok) return std::unexpected(ok.error());
  if (auto ok = size_limits(p); !ok) return std::unexpected(ok.error());
  auto tiles = layout(sample, p);
  if (!tiles) return tiles;
  if (auto ok = validate_planes(*tiles, p.levels); !ok) return std::unexpected(ok.error());
  // A run of zeros costs a few bits whatever its length: the mosaic is made
  // only for a sample of at least one byte per 512 pixels.
  if (std::uint64_t{p.width} * p.height / 512 > sample.size())
    return std::unexpected(corrupt("sample too short for the image"));
  return tiles;
}

// Decodes the QP maps but no band, so damaged band data still passes here and shows up only in
// decode.
std::expected<void, RawError> validate(Bytes sample, const Params& p) {
  auto tiles = prepare(sample, p);
  if (!tiles) return std::unexpected(tiles.error());
  for (const Tile& t : *tiles)
    if (auto qp = tile_qp(sample, t); !qp) return std::unexpected(qp.error());
  return {};
}

// Ranges are start and end offsets: the header first, then one QP map for each tile that has one,
// in tile order. It calls layout directly, without the checks of prepare, so a sample can yield
// ranges here and still be refused by validate.
std::expected<std::vector<std::pair<std::uint64_t, std::uint64_t>>, RawError> header_ranges(Bytes sample, const Params& p) {
  auto tiles = layout(sample, p);
  if (!tiles) return std::unexpected(tiles.error());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out{{0, p.sample_header_size}};
  for (const Tile& t : *tiles)
    if (t.qp) out.push_back(*t.qp);
  return out;
}

}  // namespace raw::vendor::crx
