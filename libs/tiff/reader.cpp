/*
 * Parses TIFF and BigTIFF bytes into IFDs with decoded values. Tiff::parse_with checks the header
 * and follows the chain of links, while Ctx::ifd reads one IFD and, through Ctx::children,
 * recurses into those it points to. One Ctx serves a whole parse, so chain and children share one
 * set of visited offsets and one budget of value bytes. Bad entries and children are left out, and
 * a bad later IFD ends the chain without losing the earlier ones.
 */
#include "tiff/reader.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "tiff/internal/text.hpp"

namespace tiff::reader {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// element_size of a supported field type, 0 for unsupported ones.
std::uint64_t element_size(std::uint16_t type) {
  // Ctx::ifd checks bounds with these widths and decode then reads unchecked, so a width here must
  // match what decode loads for that code.
  static constexpr std::uint8_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  return type < sizeof(sizes) ? sizes[type] : 0;
}

// Builds the value in an unsigned integer of T's width and copies its bits into T, so signed and
// floating types share one loop. p needs no alignment, but sizeof(T) bytes must be readable.
template <class T>
T load(ByteOrder order, const std::uint8_t* p) {
  using U = std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>,
                                                    T>>;
  U v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Goes from the most significant byte down: a little-endian 4-byte value is read as p[3],
    // p[2], p[1], p[0].
    std::size_t k = order == ByteOrder::Little ? sizeof(T) - 1 - i : i;
    v = static_cast<U>((static_cast<std::uint64_t>(v) << 8) | p[k]);
  }
  return std::bit_cast<T>(v);
}

template <class T>
std::vector<T> load_all(ByteOrder order, const std::uint8_t* p, std::size_t count) {
  std::vector<T> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = load<T>(order, p + i * sizeof(T));
  return out;
}

// decode turns exactly count x element-size bytes into a Value.
Value decode(ByteOrder order, std::uint16_t type, const std::uint8_t* p, std::size_t count) {
  // Relies on the caller for the bounds and for a type with a nonzero element_size; an unlisted
  // code would land in the 64-bit default.
  switch (type) {
    case 1:
      return Value::byte(std::vector<std::uint8_t>(p, p + count));
    case 2: {
      // Text ends at the first NUL and later bytes are dropped; without a NUL all count bytes are
      // text.
      const std::uint8_t* end = static_cast<const std::uint8_t*>(std::memchr(p, 0, count));
      std::size_t n = end ? static_cast<std::size_t>(end - p) : count;
      return Value::ascii(internal::utf8_lossy(p, n));
    }
    case 3:
      return Value::shorts(load_all<std::uint16_t>(order, p, count));
    case 4:
      return Value::longs(load_all<std::uint32_t>(order, p, count));
    case 5: {
      std::vector<URational> v(count);
      for (std::size_t i = 0; i < count; ++i)
        v[i] = {load<std::uint32_t>(order, p + 8 * i), load<std::uint32_t>(order, p + 8 * i + 4)};
      return Value::rationals(std::move(v));
    }
    case 6: {
      std::vector<std::int8_t> v(count);
      for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::int8_t>(p[i]);
      return Value::sbytes(std::move(v));
    }
    case 7:
      return Value::undefined(std::vector<std::uint8_t>(p, p + count));
    case 8:
      return Value::sshorts(load_all<std::int16_t>(order, p, count));
    case 9:
      return Value::slongs(load_all<std::int32_t>(order, p, count));
    case 10: {
      std::vector<SRational> v(count);
      for (std::size_t i = 0; i < count; ++i)
        v[i] = {load<std::int32_t>(order, p + 8 * i), load<std::int32_t>(order, p + 8 * i + 4)};
      return Value::srationals(std::move(v));
    }
    case 11:
      return Value::floats(load_all<float>(order, p, count));
    case 12:
      return Value::doubles(load_all<double>(order, p, count));
    case 13:
      return Value::ifd_offsets(load_all<std::uint32_t>(order, p, count));
    case 16:
      return Value::long8s(load_all<std::uint64_t>(order, p, count));
    case 17:
      return Value::slong8s(load_all<std::int64_t>(order, p, count));
    default:  // 18
      return Value::ifd_offset8s(load_all<std::uint64_t>(order, p, count));
  }
}

// State of one parse. limits_ is a reference, so the Limits must outlive this object.
class Ctx {
 public:
  Ctx(Bytes bytes, ByteOrder order, bool bigtiff, const Limits& limits)
      : bytes_(bytes), order_(order), bigtiff_(bigtiff), limits_(limits) {
    // Entries may share the same bytes, so the buffer size alone does not bound what gets decoded.
    // By default a 1000-byte buffer gets 8000 + 1048576 = 1056576 bytes.
    budget_ = limits.value_budget
                  ? *limits.value_budget
                  : sat_add(bytes.size() > kMax / 8 ? kMax : 8 * static_cast<std::uint64_t>(bytes.size()),
                            1048576);
  }

  // offset is absolute, while offsets stored inside the IFD get base added. level is 0 for the
  // chain and grows by one per generation of children.
  std::expected<std::pair<Ifd, std::uint64_t>, TiffError> ifd(std::uint64_t offset, std::uint64_t base,
                                                              std::uint64_t level) {
    if (level > limits_.max_depth) return std::unexpected(TiffError::limit("IFD nesting depth"));
    if (visited_.size() >= limits_.max_ifds) return std::unexpected(TiffError::limit("IFD count"));
    // Recorded before anything is read, so an offset that fails still counts towards max_ifds, and
    // an IFD pointing back at itself or a parent is refused.
    if (!visited_.insert(offset).second)
      return std::unexpected(TiffError::invalid("IFD loop at " + std::to_string(offset)));

    const std::uint64_t len = bytes_.size();
    const std::uint64_t cw = bigtiff_ ? 8 : 2;
    const std::uint64_t ew = bigtiff_ ? 20 : 12;
    const std::uint64_t cap = bigtiff_ ? 8 : 4;
    // Subtracting after the first test avoids the wrap that offset + cw could have.
    if (offset > len || len - offset < cw) return std::unexpected(TiffError::truncated(offset));
    std::uint64_t count = bigtiff_ ? *read_u64(order_, bytes_, offset) : *read_u16(order_, bytes_, offset);
    if (count == 0) return std::unexpected(TiffError::invalid("empty IFD at " + std::to_string(offset)));
    std::uint64_t first = offset + cw;
    // A count too large for the buffer is cut to the whole entries that fit: at offset 8 in a
    // 48-byte classic stream, (48 - 10) / 12 = 3. This keeps the unchecked reads of entry fields
    // in bounds.
    std::uint64_t n = std::min({count, (len - first) / ew, limits_.max_entries});
    if (n == 0) return std::unexpected(TiffError::truncated(offset));

    Ifd ifd;
    ifd.offset = offset;
    ifd.entries.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t p = first + i * ew;
      std::uint16_t tag = *read_u16(order_, bytes_, p);
      std::uint16_t type = *read_u16(order_, bytes_, p + 2);
      std::uint64_t esize = element_size(type);
      if (esize == 0) continue;
      std::uint64_t vcount = bigtiff_ ? *read_u64(order_, bytes_, p + 4) : *read_u32(order_, bytes_, p + 4);
      std::uint64_t field = p + (bigtiff_ ? 12 : 8);
      if (vcount > kMax / esize) continue;
      std::uint64_t size = vcount * esize;
      std::uint64_t start = field;
      // Values of up to cap bytes sit in the field itself, larger ones behind an offset. In
      // classic form two 16-bit values fit the 4 bytes; three take 6 and do not.
      if (size > cap) {
        std::uint64_t stored = bigtiff_ ? *read_u64(order_, bytes_, field) : *read_u32(order_, bytes_, field);
        if (stored > kMax - base) continue;
        start = stored + base;
      }
      if (start > kMax - size || start + size > len) continue;
      if (size > budget_ || size > limits_.max_value) continue;
      budget_ -= size;
      ifd.entries.push_back(Entry{tag, decode(order_, type, bytes_.data() + start, static_cast<std::size_t>(vcount)),
                                  start});
    }
    // Stability keeps equal tags in file order, so the erase below retains the first one. Ifd::get
    // needs the sorting for its binary search.
    std::stable_sort(ifd.entries.begin(), ifd.entries.end(),
                     [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    ifd.entries.erase(std::unique(ifd.entries.begin(), ifd.entries.end(),
                                  [](const Entry& a, const Entry& b) { return a.tag == b.tag; }),
                      ifd.entries.end());

    std::uint64_t next = 0;
    // The link follows the last entry, so a cut count leaves next at 0 and ends the chain.
    if (n == count) {
      std::uint64_t at = first + n * ew;  // cannot overflow: lies within the buffer bounds
      std::optional<std::uint64_t> link;
      if (bigtiff_) {
        link = read_u64(order_, bytes_, at);
      } else if (auto l = read_u32(order_, bytes_, at)) {
        link = *l;
      }
      // Zero is tested before base is added, or a nonzero base would turn the end mark into an
      // offset.
      if (link && *link != 0) next = *link > kMax - base ? 0 : *link + base;
    }
    // Must follow the sort, because children looks up tags. It also lets children draw on the
    // shared budget before the next IFD of the chain.
    if (limits_.follow_children) children(ifd, base, level + 1);
    return std::pair<Ifd, std::uint64_t>(std::move(ifd), next);
  }

 private:
  void children(Ifd& ifd, std::uint64_t base, std::uint64_t level) {
    if (const Value* v = ifd.value(330)) {
      for (std::uint64_t off : v->to_u64_vec()) {
        if (off > kMax - base) continue;
        // The child's own next link is ignored, and an error only leaves that child out.
        auto child = this->ifd(off + base, base, level);
        if (child) ifd.sub_ifds.push_back(std::move(child->first));
      }
    }
    struct Slot {
      std::uint16_t tag;
      std::unique_ptr<Ifd> Ifd::*member;
    };
    static constexpr Slot slots[] = {{34665, &Ifd::exif}, {34853, &Ifd::gps}, {40965, &Ifd::interop}};
    // SubIFDs were read first, so an offset that one of them shares with a slot here stays with
    // the SubIFD.
    for (const Slot& s : slots) {
      const Value* v = ifd.value(s.tag);
      if (!v) continue;
      auto off = v->get_u64(0);
      if (!off || *off > kMax - base) continue;
      auto child = this->ifd(*off + base, base, level);
      if (child) ifd.*(s.member) = std::make_unique<Ifd>(std::move(child->first));
    }
  }

  Bytes bytes_;
  ByteOrder order_;
  bool bigtiff_;
  const Limits& limits_;
  std::unordered_set<std::uint64_t> visited_;
  std::uint64_t budget_ = 0;
};

}  // namespace

std::expected<Header, TiffError> header_with(Bytes bytes, bool lenient_magic) {
  const std::size_t n = bytes.size();
  if (n < 2 || bytes[0] != bytes[1] || (bytes[0] != 'I' && bytes[0] != 'M'))
    return std::unexpected(TiffError::bad_header());
  ByteOrder order = bytes[0] == 'I' ? ByteOrder::Little : ByteOrder::Big;
  if (n < 4) return std::unexpected(TiffError::bad_header());
  std::uint16_t magic = *read_u16(order, bytes, 2);
  bool classic = magic == 42 || (lenient_magic && (magic == 85 || magic == 0x4F52 || magic == 0x5352));
  if (classic) {
    if (n < 8) return std::unexpected(TiffError::truncated(4));
    return Header{order, false, *read_u32(order, bytes, 4)};
  }
  if (magic == 43) {
    // Lengths are tested field by field so the error names the first one cut off: 5 bytes report
    // offset 4, 6 bytes report 6, 10 bytes report 8.
    if (n < 6) return std::unexpected(TiffError::truncated(4));
    if (n < 8) return std::unexpected(TiffError::truncated(6));
    if (*read_u16(order, bytes, 4) != 8 || *read_u16(order, bytes, 6) != 0)
      return std::unexpected(TiffError::bad_header());
    if (n < 16) return std::unexpected(TiffError::truncated(8));
    return Header{order, true, *read_u64(order, bytes, 8)};
  }
  return std::unexpected(TiffError::bad_header());
}

std::expected<std::pair<Ifd, std::uint64_t>, TiffError> parse_ifd_at(Bytes bytes, std::uint64_t offset,
                                                                     ByteOrder order, std::uint64_t base,
                                                                     bool bigtiff, const Limits& limits) {
  // Nothing carries over between calls, so loops are detected only among this IFD and its
  // descendants.
  Ctx ctx(bytes, order, bigtiff, limits);
  return ctx.ifd(offset, base, 0);
}

}  // namespace tiff::reader

namespace tiff {

std::expected<Tiff, TiffError> Tiff::parse_with(Bytes bytes, const Limits& limits) {
  auto header = reader::header_with(bytes, limits.lenient_magic);
  if (!header) return std::unexpected(header.error());
  if (header->first_ifd == 0) return std::unexpected(TiffError::invalid("no IFDs"));
  reader::Ctx ctx(bytes, header->order, header->bigtiff, limits);
  Tiff out;
  out.order = header->order;
  out.bigtiff = header->bigtiff;
  std::uint64_t offset = header->first_ifd;
  while (offset != 0) {
    auto r = ctx.ifd(offset, 0, 0);
    if (!r) {
      // Damage after the first IFD keeps what was read; only a failure of the first is returned.
      if (out.ifds.empty()) return std::unexpected(r.error());
      break;
    }
    out.ifds.push_back(std::move(r->first));
    offset = r->second;
  }
  return out;
}

}  // namespace tiff
