/*
 * Serialises a tree of IFD builders into one growing byte vector, and converts decimals to TIFF
 * fractions. write emits the header, then calls write_ifd for each main-chain builder and patches
 * the returned position into the previous link field. write_ifd recurses into sub-IFDs and
 * children, records their positions as pointer entries in a working copy of the builder's map, and
 * encodes that map last. Positions are indexes into the shared vector, so bytes already appended
 * must keep their place.
 */
#include "tiff/writer.hpp"

#include <bit>
#include <cmath>
#include <type_traits>

namespace tiff::writer {

namespace {

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
const char* const kTooLarge = "classic TIFF larger than 4 GiB";

// Adds a zero byte when the size is odd, so a caller must take out.size() as a position after this
// call, not before.
void pad_even(std::vector<std::uint8_t>& out) {
  if (out.size() % 2 == 1) out.push_back(0);
}

// bit_cast keeps the bit pattern of signed and floating values: -1 as a 16-bit integer is stored
// as FF FF, a float as its 32 bits in the chosen order.
template <class T>
void put(ByteOrder order, std::vector<std::uint8_t>& out, T v) {
  if constexpr (sizeof(T) == 1) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if constexpr (sizeof(T) == 2) {
    put_u16(order, out, std::bit_cast<std::uint16_t>(v));
  } else if constexpr (sizeof(T) == 4) {
    put_u32(order, out, std::bit_cast<std::uint32_t>(v));
  } else {
    put_u64(order, out, std::bit_cast<std::uint64_t>(v));
  }
}

// offsets_value turns positions into a Long8 list (BigTIFF) or a Long list
// (classic, each below 4 GiB).
std::expected<Value, TiffError> offsets_value(bool bigtiff, const std::vector<std::uint64_t>& v) {
  if (bigtiff) return Value::long8s(v);
  std::vector<std::uint32_t> out;
  out.reserve(v.size());
  for (std::uint64_t x : v) {
    // v may also hold chunk byte counts. 4294967295 still fits a Long; 4294967296 is refused
    // instead of wrapping to 0.
    if (x >= k4GiB) return std::unexpected(TiffError::limit(kTooLarge));
    out.push_back(static_cast<std::uint32_t>(x));
  }
  return Value::longs(std::move(out));
}

double nearest(double v) { return std::round(v); }

}  // namespace

IfdBuilder& IfdBuilder::set(std::uint16_t tag, Value value) {
  entries.insert_or_assign(tag, std::move(value));
  return *this;
}

IfdBuilder& IfdBuilder::set_child(std::uint16_t tag, IfdBuilder child) {
  children.insert_or_assign(tag, std::move(child));
  return *this;
}

IfdBuilder& IfdBuilder::set_image(ImageData data) {
  image = std::move(data);
  return *this;
}

// The element type picks the encoding, so kinds that share a vector type, such as Byte and
// Undefined, come out alike.
std::vector<std::uint8_t> encode(ByteOrder order, const Value& value) {
  std::vector<std::uint8_t> out;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          out.assign(v.begin(), v.end());
          // The terminating NUL is part of the stored text, which is why write_ifd counts one more
          // than len() for Ascii.
          out.push_back(0);
        } else {
          using T = typename V::value_type;
          out.reserve(v.size() * sizeof(T));
          for (const T& x : v) {
            if constexpr (std::is_same_v<T, URational> || std::is_same_v<T, SRational>) {
              put(order, out, x.num);
              put(order, out, x.den);
            } else {
              put(order, out, x);
            }
          }
        }
      },
      value.data());
  return out;
}

std::expected<IfdPosition, TiffError> TiffWriter::write_ifd(ByteOrder order, bool bigtiff,
                                                           std::vector<std::uint8_t>& out,
                                                           const IfdBuilder& builder, std::uint32_t level) {
  // The main chain is level 0 and each nesting step adds one, which bounds the recursion.
  if (level > 16) return std::unexpected(TiffError::limit("IFD nesting depth"));
  // The builder is const, so computed tags go into a copy, where they replace values the caller
  // set under the same tags. The map also keeps entries in the ascending tag order TIFF asks for.
  std::map<std::uint16_t, Value> entries = builder.entries;

  if (builder.image) {
    const std::vector<std::vector<std::uint8_t>>* chunks;
    std::uint16_t offsets_tag, counts_tag;
    if (const auto* s = std::get_if<StripData>(&*builder.image)) {
      entries.insert_or_assign(278, Value::longs({s->rows_per_strip}));
      chunks = &s->strips;
      offsets_tag = 273, counts_tag = 279;
    } else {
      const auto& t = std::get<TileData>(*builder.image);
      entries.insert_or_assign(322, Value::longs({t.tile_width}));
      entries.insert_or_assign(323, Value::longs({t.tile_length}));
      chunks = &t.tiles;
      offsets_tag = 324, counts_tag = 325;
    }
    std::vector<std::uint64_t> offsets, counts;
    offsets.reserve(chunks->size());
    counts.reserve(chunks->size());
    // Room for every chunk (and its padding byte) at once: each chunk is
    // then copied into place once, never moved again by a growing buffer.
    std::size_t total = out.size();
    for (const auto& chunk : *chunks) total += chunk.size() + 1;
    out.reserve(total);
    for (const auto& chunk : *chunks) {
      // Padding goes before a chunk and is left out of its count: strips of 3, 4 and 5 bytes after
      // an 8-byte header land at 8, 12 and 16.
      pad_even(out);
      offsets.push_back(out.size());
      counts.push_back(chunk.size());
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    auto ov = offsets_value(bigtiff, offsets);
    if (!ov) return std::unexpected(ov.error());
    auto cv = offsets_value(bigtiff, counts);
    if (!cv) return std::unexpected(cv.error());
    entries.insert_or_assign(offsets_tag, std::move(*ov));
    entries.insert_or_assign(counts_tag, std::move(*cv));
  }

  if (!builder.sub_ifds.empty()) {
    std::vector<std::uint64_t> positions;
    for (const auto& sub : builder.sub_ifds) {
      // Just the position is kept: a sub-IFD's next link stays zero, so siblings are found through
      // the list in tag 330, not by chaining.
      auto p = write_ifd(order, bigtiff, out, sub, level + 1);
      if (!p) return std::unexpected(p.error());
      positions.push_back(p->ifd);
    }
    auto v = offsets_value(bigtiff, positions);
    if (!v) return std::unexpected(v.error());
    entries.insert_or_assign(330, std::move(*v));
  }

  for (const auto& [tag, child] : builder.children) {
    auto p = write_ifd(order, bigtiff, out, child, level + 1);
    if (!p) return std::unexpected(p.error());
    auto v = offsets_value(bigtiff, {p->ifd});
    if (!v) return std::unexpected(v.error());
    entries.insert_or_assign(tag, std::move(*v));
  }

  // The value field is 4 bytes wide in classic TIFF and 8 in BigTIFF; the next link has the same
  // width.
  const std::size_t cap = bigtiff ? 8 : 4;
  struct Encoded {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint64_t count;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> offset;
  };
  std::vector<Encoded> encoded;
  encoded.reserve(entries.size());
  for (const auto& [tag, value] : entries) {
    Encoded e{tag, value.type_code(), value.len(), encode(order, value), std::nullopt};
    if (value.kind() == Value::Kind::Ascii) e.count = value.len() + 1;
    // Values that fit the field stay in the entry. In classic TIFF "abc" with its NUL takes 4
    // bytes and stays; "abcd" takes 5 and is stored apart.
    if (e.bytes.size() > cap) {
      pad_even(out);
      e.offset = out.size();
      out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    }
    encoded.push_back(std::move(e));
  }

  pad_even(out);
  std::uint64_t position = out.size();
  if (!bigtiff) {
    if (position >= k4GiB) return std::unexpected(TiffError::limit(kTooLarge));
    // The classic entry count is a 16-bit field, so 65536 would be written as 0; the BigTIFF count
    // has 64 bits.
    if (encoded.size() >= 65536) return std::unexpected(TiffError::limit("more than 65535 entries"));
  }
  if (bigtiff) {
    put_u64(order, out, encoded.size());
  } else {
    put_u16(order, out, static_cast<std::uint16_t>(encoded.size()));
  }
  for (const Encoded& e : encoded) {
    put_u16(order, out, e.tag);
    put_u16(order, out, e.type);
    if (bigtiff) {
      put_u64(order, out, e.count);
    } else {
      if (e.count >= k4GiB) return std::unexpected(TiffError::limit("value count"));
      put_u32(order, out, static_cast<std::uint32_t>(e.count));
    }
    if (e.offset) {
      if (bigtiff) {
        put_u64(order, out, *e.offset);
      } else {
        if (*e.offset >= k4GiB) return std::unexpected(TiffError::limit(kTooLarge));
        put_u32(order, out, static_cast<std::uint32_t>(*e.offset));
      }
    } else {
      out.insert(out.end(), e.bytes.begin(), e.bytes.end());
      // Short values sit at the start of the field in either byte order: a big-endian Short of 3
      // becomes 00 03 00 00.
      out.insert(out.end(), cap - e.bytes.size(), 0);
    }
  }
  // Zero in this field ends the chain; write overwrites it when another main-chain IFD follows.
  std::uint64_t link = out.size();
  out.insert(out.end(), cap, 0);
  return IfdPosition{position, link};
}

std::expected<std::vector<std::uint8_t>, TiffError> TiffWriter::write(const std::vector<IfdBuilder>& ifds) const {
  if (ifds.empty()) return std::unexpected(TiffError::invalid("no IFDs to write"));
  std::vector<std::uint8_t> out;
  const std::uint8_t mark = order == ByteOrder::Little ? 'I' : 'M';
  out.push_back(mark);
  out.push_back(mark);
  // link is the position of the field awaiting the next IFD's offset: first the one in the header
  // (at 4 in classic, 8 in BigTIFF), later the one closing the IFD just written.
  std::uint64_t link;
  if (bigtiff) {
    put_u16(order, out, 43);
    put_u16(order, out, 8);
    put_u16(order, out, 0);
    link = out.size();
    put_u64(order, out, 0);
  } else {
    put_u16(order, out, 42);
    link = out.size();
    put_u32(order, out, 0);
  }
  for (const IfdBuilder& b : ifds) {
    auto pos = write_ifd(order, bigtiff, out, b, 0);
    if (!pos) return std::unexpected(pos.error());
    // The put functions append, so the offset is built apart and copied over a placeholder of the
    // same width.
    std::vector<std::uint8_t> field;
    if (bigtiff) {
      put_u64(order, field, pos->ifd);
    } else {
      if (pos->ifd >= k4GiB) return std::unexpected(TiffError::limit(kTooLarge));
      put_u32(order, field, static_cast<std::uint32_t>(pos->ifd));
    }
    std::copy(field.begin(), field.end(), out.begin() + static_cast<std::ptrdiff_t>(link));
    link = pos->next_link;
  }
  return out;
}

// Tries denominators 1, 10, ... 100000 and takes the first that makes x nearly whole, unreduced:
// 2.2 gives 22/10, 0.5 gives 5/10. If none does, x is rounded to millionths: 1/3 gives
// 333333/1000000.
std::pair<std::uint32_t, std::uint32_t> rational(double x) {
  constexpr double kMaxU = 4294967295.0;
  auto clamp = [&](double v) {
    v = nearest(v);
    if (!(v >= 0.0)) return std::uint32_t{0};
    if (v >= kMaxU) return std::uint32_t{0xFFFFFFFFu};
    return static_cast<std::uint32_t>(v);
  };
  if (!std::isfinite(x) || x <= 0.0) return {0, 1};
  if (x > kMaxU) return {0xFFFFFFFFu, 1};
  static constexpr double scales[] = {1, 10, 100, 1000, 10000, 100000};
  // The tolerance grows with the scale, so the error allowed in x itself stays at 1e-9.
  static constexpr double tolerances[] = {1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4};
  for (int i = 0; i < 6; ++i) {
    double v = x * scales[i];
    // When this scale overflows the numerator, the previous one is used with rounding: 429496729.6
    // times 10 is 4294967296, so the result is 429496730/1.
    if (i > 0 && v > kMaxU) return {clamp(x * scales[i - 1]), static_cast<std::uint32_t>(scales[i - 1])};
    if (std::fabs(v - nearest(v)) < tolerances[i]) return {clamp(v), static_cast<std::uint32_t>(scales[i])};
  }
  double v = x * 1000000.0;
  if (v > kMaxU) return {clamp(x * 100000.0), 100000};
  return {clamp(v), 1000000};
}

// Same search as rational, with the sign carried by the numerator: -1.25 gives -125/100.
std::pair<std::int32_t, std::int32_t> srational(double x) {
  constexpr double kMaxS = 2147483647.0;
  auto clamp = [&](double v) {
    v = nearest(v);
    if (v >= kMaxS) return std::int32_t{2147483647};
    if (v <= -2147483648.0) return std::int32_t{-2147483647 - 1};
    return static_cast<std::int32_t>(v);
  };
  if (!std::isfinite(x)) return {0, 1};
  // Finite values out of range saturate, so 3e9 gives 2147483647/1, while an infinity has already
  // become 0/1.
  if (std::fabs(x) > kMaxS) return {clamp(x), 1};
  static constexpr double scales[] = {1, 10, 100, 1000, 10000, 100000};
  static constexpr double tolerances[] = {1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4};
  for (int i = 0; i < 6; ++i) {
    double v = x * scales[i];
    if (i > 0 && std::fabs(v) > kMaxS) return {clamp(x * scales[i - 1]), static_cast<std::int32_t>(scales[i - 1])};
    if (std::fabs(v - nearest(v)) < tolerances[i]) return {clamp(v), static_cast<std::int32_t>(scales[i])};
  }
  double v = x * 1000000.0;
  if (std::fabs(v) > kMaxS) return {clamp(x * 100000.0), 100000};
  return {clamp(v), 1000000};
}

}  // namespace tiff::writer
