/*
 * Implements the data model that the reader fills: byte order helpers, error texts, typed values,
 * and the lookups on Ifd and Tiff. Lookups go from a tag through Ifd::get to an Entry, then to a
 * Value, whose variant index tells the field type. Ifd::get searches by halves, so entries have to
 * stay sorted by tag. Conversions return nullopt for a missing tag or an unsuitable value, and
 * several accessors hand out pointers or views into the Ifd, which hold only while it lives
 * unchanged.
 */
#include "tiff/tiff.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "tiff/internal/text.hpp"
#include "tiff/reader.hpp"

namespace tiff {

void put_u16(ByteOrder order, std::vector<std::uint8_t>& out, std::uint16_t v) {
  if (order == ByteOrder::Little) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  } else {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
}

// Appends the low byte first for little-endian: 0x11223344 becomes 44 33 22 11, and 11 22 33 44
// for big-endian.
void put_u32(ByteOrder order, std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    int shift = order == ByteOrder::Little ? 8 * i : 8 * (3 - i);
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

void put_u64(ByteOrder order, std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    int shift = order == ByteOrder::Little ? 8 * i : 8 * (7 - i);
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

namespace {

// Gives nullopt unless all sizeof(T) bytes lie in the buffer, which lets callers probe offsets
// taken straight from a file.
template <class T>
std::optional<T> read_uint(ByteOrder order, Bytes bytes, std::uint64_t offset) {
  constexpr std::size_t n = sizeof(T);
  // The first test keeps the subtraction from wrapping, and no sum with offset is formed that
  // could overflow.
  if (offset > bytes.size() || bytes.size() - offset < n) return std::nullopt;
  const std::uint8_t* p = bytes.data() + offset;
  T v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Takes the most significant byte first: the little-endian bytes 2A 00 are read as p[1], then
    // p[0], giving 42.
    std::size_t k = order == ByteOrder::Little ? n - 1 - i : i;
    v = static_cast<T>((v << 8) | p[k]);
  }
  return v;
}

}  // namespace

std::optional<std::uint16_t> read_u16(ByteOrder order, Bytes bytes, std::uint64_t offset) {
  return read_uint<std::uint16_t>(order, bytes, offset);
}
std::optional<std::uint32_t> read_u32(ByteOrder order, Bytes bytes, std::uint64_t offset) {
  return read_uint<std::uint32_t>(order, bytes, offset);
}
std::optional<std::uint64_t> read_u64(ByteOrder order, Bytes bytes, std::uint64_t offset) {
  return read_uint<std::uint64_t>(order, bytes, offset);
}

std::string TiffError::message() const {
  switch (kind_) {
    case Kind::BadHeader:
      return "not a TIFF stream (bad header)";
    case Kind::Truncated:
      return "data truncated at offset " + std::to_string(number_);
    case Kind::Invalid:
      return "invalid TIFF structure: " + text_;
    case Kind::Limit:
      return "resource limit exceeded: " + text_;
    case Kind::MissingTag:
      return "missing required tag " + std::to_string(number_);
  }
  return {};
}

// ---------------------------------------------------------------- Value

std::uint16_t Value::type_code() const {
  // Indexed by the variant alternative, so its order must match that of data_. The codes skip 14
  // and 15: index 13 stands for 16. The std::get indexes elsewhere in this file depend on the same
  // order.
  static constexpr std::uint16_t codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17, 18};
  return codes[data_.index()];
}

// Returns only integers that fit unchanged. Text, rationals, floats, negative numbers and an index
// past the end all give nullopt.
std::optional<std::uint64_t> Value::get_u64(std::size_t index) const {
  return std::visit(
      [&](const auto& v) -> std::optional<std::uint64_t> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return std::nullopt;
        } else {
          using T = typename V::value_type;
          if (index >= v.size()) return std::nullopt;
          if constexpr (std::is_same_v<T, URational> || std::is_same_v<T, SRational> ||
                        std::is_floating_point_v<T>) {
            return std::nullopt;
          } else if constexpr (std::is_signed_v<T>) {
            if (v[index] < 0) return std::nullopt;
            return static_cast<std::uint64_t>(v[index]);
          } else {
            return static_cast<std::uint64_t>(v[index]);
          }
        }
      },
      data_);
}

std::optional<double> Value::get_f64(std::size_t index) const {
  return std::visit(
      [&](const auto& v) -> std::optional<double> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return std::nullopt;
        } else {
          using T = typename V::value_type;
          if (index >= v.size()) return std::nullopt;
          if constexpr (std::is_same_v<T, URational> || std::is_same_v<T, SRational>) {
            // A zero denominator counts as no value, which spares callers an infinity or NaN from
            // the division.
            if (v[index].den == 0) return std::nullopt;
            return static_cast<double>(v[index].num) / static_cast<double>(v[index].den);
          } else {
            return static_cast<double>(v[index]);
          }
        }
      },
      data_);
}

std::vector<std::uint64_t> Value::to_u64_vec() const {
  std::vector<std::uint64_t> out;
  // Needs no length, since get_u64 gives nullopt past the end. A negative element stops it as
  // well: {5, -1, 7} yields {5}. Text, rationals and floats yield an empty list.
  for (std::size_t i = 0;; ++i) {
    auto v = get_u64(i);
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

// May return an empty string; Ifd::string is the one that turns this into nullopt.
std::optional<std::string> Value::as_str() const {
  switch (kind()) {
    case Kind::Ascii: {
      std::string s = std::get<1>(data_);
      while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
      return s;
    }
    case Kind::Byte:
    case Kind::Undefined: {
      const auto& v = kind() == Kind::Byte ? std::get<0>(data_) : std::get<6>(data_);
      // Byte fields used for text are cut at the first NUL before decoding, so 'a', 'b', ' ', 0,
      // 'z' becomes "ab" once the space is trimmed.
      auto end = std::find(v.begin(), v.end(), std::uint8_t{0});
      std::string s = internal::utf8_lossy(v.data(), static_cast<std::size_t>(end - v.begin()));
      internal::trim_end_unicode_space(s);
      return s;
    }
    default:
      return std::nullopt;
  }
}

std::size_t Value::len() const {
  return std::visit([](const auto& v) -> std::size_t { return v.size(); }, data_);
}

std::uint64_t Entry::count() const {
  // The terminating NUL is not kept in the value, so it is added back: "hello camera" has 12
  // characters and a count of 13. Text that was padded with more NULs reports less than its stored
  // count.
  if (value.kind() == Value::Kind::Ascii) return value.len() + 1;
  return value.len();
}

// ---------------------------------------------------------------- Ifd

Ifd::Ifd(const Ifd& other)
    : entries(other.entries), sub_ifds(other.sub_ifds), offset(other.offset) {
  // Children are owned through unique_ptr, so each one is cloned, which recurses through the whole
  // subtree.
  if (other.exif) exif = std::make_unique<Ifd>(*other.exif);
  if (other.gps) gps = std::make_unique<Ifd>(*other.gps);
  if (other.interop) interop = std::make_unique<Ifd>(*other.interop);
}

Ifd& Ifd::operator=(const Ifd& other) {
  if (this != &other) {
    // The copy is complete before anything here changes. An exception leaves this IFD as it was,
    // and other may even be one of its own children.
    Ifd copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Parents come before their children, and SubIFDs before EXIF, GPS and interop. This order decides
// which match wins in Tiff::exif, Tiff::gps and Tiff::find.
void Ifd::walk_into(std::vector<const Ifd*>& out) const {
  out.push_back(this);
  for (const auto& s : sub_ifds) s.walk_into(out);
  if (exif) exif->walk_into(out);
  if (gps) gps->walk_into(out);
  if (interop) interop->walk_into(out);
}

std::vector<const Ifd*> Ifd::walk() const {
  std::vector<const Ifd*> out;
  walk_into(out);
  return out;
}

// Requires entries sorted by tag, as the reader leaves them; in an unsorted list present tags may
// be missed.
const Entry* Ifd::get(std::uint16_t tag) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), tag,
                             [](const Entry& e, std::uint16_t t) { return e.tag < t; });
  if (it == entries.end() || it->tag != tag) return nullptr;
  return &*it;
}

const Value* Ifd::value(std::uint16_t tag) const {
  const Entry* e = get(tag);
  return e ? &e->value : nullptr;
}

std::optional<std::uint16_t> Ifd::u16(std::uint16_t tag) const {
  auto v = u64(tag);
  if (!v) return std::nullopt;
  // Clamps instead of cutting off high bits: 70000 gives 65535, not 4464.
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(*v, 0xFFFF));
}

std::optional<std::uint32_t> Ifd::u32(std::uint16_t tag) const {
  auto v = u64(tag);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, 0xFFFFFFFFu));
}

std::optional<std::uint64_t> Ifd::u64(std::uint16_t tag) const {
  const Value* v = value(tag);
  if (!v) return std::nullopt;
  return v->get_u64(0);
}

std::optional<std::int64_t> Ifd::i64(std::uint16_t tag) const {
  const Value* v = value(tag);
  if (!v) return std::nullopt;
  // Signed kinds are read directly because get_u64 refuses negative numbers, and the other kinds
  // go through it in the default case.
  switch (v->kind()) {
    case Value::Kind::SByte: {
      const auto& x = std::get<5>(v->data());
      if (x.empty()) return std::nullopt;
      return x[0];
    }
    case Value::Kind::SShort: {
      const auto& x = std::get<7>(v->data());
      if (x.empty()) return std::nullopt;
      return x[0];
    }
    case Value::Kind::SLong: {
      const auto& x = std::get<8>(v->data());
      if (x.empty()) return std::nullopt;
      return x[0];
    }
    case Value::Kind::SLong8: {
      const auto& x = std::get<14>(v->data());
      if (x.empty()) return std::nullopt;
      return x[0];
    }
    default: {
      auto u = v->get_u64(0);
      // Unsigned values from 2^63 up do not fit the signed result.
      if (!u || *u >= (std::uint64_t{1} << 63)) return std::nullopt;
      return static_cast<std::int64_t>(*u);
    }
  }
}

std::optional<double> Ifd::f64(std::uint16_t tag) const {
  const Value* v = value(tag);
  if (!v) return std::nullopt;
  return v->get_f64(0);
}

// A missing tag gives nullopt, whereas a present tag without usable integers gives an empty list.
std::optional<std::vector<std::uint64_t>> Ifd::u64s(std::uint16_t tag) const {
  const Value* v = value(tag);
  if (!v) return std::nullopt;
  return v->to_u64_vec();
}

std::optional<std::vector<double>> Ifd::f64s(std::uint16_t tag) const {
  const Value* v = value(tag);
  if (!v) return std::nullopt;
  std::vector<double> out;
  // Without this, text would produce one 0.0 per character.
  if (v->kind() == Value::Kind::Ascii) return out;
  std::size_t n = v->len();
  out.reserve(n);
  // Elements without a value become 0.0 so that positions stay aligned: {1/2, 1/0} gives {0.5,
  // 0.0}.
  for (std::size_t i = 0; i < n; ++i) out.push_back(v->get_f64(i).value_or(0.0));
  return out;
}

// The view points into the entry's own storage, so it must not outlive the Ifd.
std::optional<Bytes> Ifd::bytes(std::uint16_t tag) const {
  const Value* v = value(tag);
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case Value::Kind::Byte:
      return Bytes(std::get<0>(v->data()));
    case Value::Kind::Undefined:
      return Bytes(std::get<6>(v->data()));
    case Value::Kind::Ascii: {
      // This is the decoded text without its NUL, which can differ from the bytes in the file.
      const std::string& s = std::get<1>(v->data());
      return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Ifd::string(std::uint16_t tag) const {
  const Value* v = value(tag);
  if (!v) return std::nullopt;
  auto s = v->as_str();
  // Fields holding nothing but padding count as absent.
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// ---------------------------------------------------------------- Tiff

std::expected<Tiff, TiffError> Tiff::parse(Bytes bytes) { return parse_with(bytes, Limits{}); }

// Accepts the lenient magic numbers regardless of any Limits, and does not look at the first IFD
// offset, so a recognised stream can still fail to parse.
std::optional<Sniffed> Tiff::sniff(Bytes bytes) {
  auto h = reader::header_with(bytes, true);
  if (!h) return std::nullopt;
  return Sniffed{h->order, h->bigtiff};
}

std::vector<const Ifd*> Tiff::all_ifds() const {
  std::vector<const Ifd*> out;
  for (const auto& ifd : ifds) ifd.walk_into(out);
  return out;
}

const Ifd* Tiff::exif() const {
  // Takes the first EXIF IFD in walk order, which may hang below a later IFD of the chain or a
  // SubIFD.
  for (const Ifd* ifd : all_ifds())
    if (ifd->exif) return ifd->exif.get();
  return nullptr;
}

const Ifd* Tiff::gps() const {
  for (const Ifd* ifd : all_ifds())
    if (ifd->gps) return ifd->gps.get();
  return nullptr;
}

// The first IFD wins, then the EXIF IFD, then the rest in walk order. A tag found in both the EXIF
// IFD and the second IFD of the chain therefore comes from EXIF.
const Entry* Tiff::find(std::uint16_t tag) const {
  if (!ifds.empty())
    if (const Entry* e = ifds[0].get(tag)) return e;
  if (const Ifd* e = exif())
    if (const Entry* x = e->get(tag)) return x;
  for (const Ifd* ifd : all_ifds())
    if (const Entry* x = ifd->get(tag)) return x;
  return nullptr;
}

}  // namespace tiff
