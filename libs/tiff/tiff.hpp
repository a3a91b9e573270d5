// TIFF and BigTIFF structure: byte order, typed entry values, image file
// directories and a parsed stream.
//
// `Tiff::parse` reads a whole TIFF or BigTIFF stream held in memory into a
// tree of IFDs (the main chain plus SubIFDs, EXIF, GPS and Interoperability
// children) with every entry value decoded into a typed vector. The reader is
// tolerant (malformed entries, broken later IFDs and broken children are
// dropped) and runs under `Limits`, so hostile input costs bounded time and
// memory. Offsets are resolved to absolute positions at parse time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tiff {

using Bytes = std::span<const std::uint8_t>;

// ByteOrder of a stream: "II" is Little, "MM" is Big.
enum class ByteOrder : std::uint8_t { Little = 0, Big = 1 };

// put_u16 / put_u32 append a value's bytes in the given order.
void put_u16(ByteOrder order, std::vector<std::uint8_t>& out, std::uint16_t v);
void put_u32(ByteOrder order, std::vector<std::uint8_t>& out, std::uint32_t v);
void put_u64(ByteOrder order, std::vector<std::uint8_t>& out, std::uint64_t v);

// read_u16 / read_u32 / read_u64 read a value at `offset`; none when it does
// not lie wholly inside the bytes.
std::optional<std::uint16_t> read_u16(ByteOrder order, Bytes bytes, std::uint64_t offset);
std::optional<std::uint32_t> read_u32(ByteOrder order, Bytes bytes, std::uint64_t offset);
std::optional<std::uint64_t> read_u64(ByteOrder order, Bytes bytes, std::uint64_t offset);

// TiffError is the error of the TIFF library (reader, layout and writer).
class TiffError {
 public:
  enum class Kind : std::uint8_t { BadHeader, Truncated, Invalid, Limit, MissingTag };

  static TiffError bad_header() { return TiffError(Kind::BadHeader, 0, {}); }
  static TiffError truncated(std::uint64_t offset) { return TiffError(Kind::Truncated, offset, {}); }
  static TiffError invalid(std::string text) { return TiffError(Kind::Invalid, 0, std::move(text)); }
  static TiffError limit(std::string text) { return TiffError(Kind::Limit, 0, std::move(text)); }
  static TiffError missing_tag(std::uint16_t tag) { return TiffError(Kind::MissingTag, tag, {}); }

  Kind kind() const { return kind_; }
  // number is the offset of Truncated or the tag of MissingTag.
  std::uint64_t number() const { return number_; }
  const std::string& text() const { return text_; }
  // message is the error's display text.
  std::string message() const;

  bool operator==(const TiffError&) const = default;

 private:
  TiffError(Kind kind, std::uint64_t number, std::string text)
      : kind_(kind), number_(number), text_(std::move(text)) {}
  Kind kind_;
  std::uint64_t number_;
  std::string text_;
};

struct URational {
  std::uint32_t num = 0;
  std::uint32_t den = 0;
  bool operator==(const URational&) const = default;
};
struct SRational {
  std::int32_t num = 0;
  std::int32_t den = 0;
  bool operator==(const SRational&) const = default;
};

// Value holds the decoded values of one entry. The variant index is the
// entry's field type in this order (the TIFF type code of each in brackets):
// Byte (1), Ascii (2), Short (3), Long (4), Rational (5), SByte (6),
// Undefined (7), SShort (8), SLong (9), SRational (10), Float (11),
// Double (12), IfdOffset (13), Long8 (16), SLong8 (17), IfdOffset8 (18).
class Value {
 public:
  enum class Kind : std::uint8_t {
    Byte, Ascii, Short, Long, Rational, SByte, Undefined, SShort, SLong, SRational, Float,
    Double, IfdOffset, Long8, SLong8, IfdOffset8
  };
  using Data = std::variant<std::vector<std::uint8_t>, std::string, std::vector<std::uint16_t>,
                            std::vector<std::uint32_t>, std::vector<URational>,
                            std::vector<std::int8_t>, std::vector<std::uint8_t>,
                            std::vector<std::int16_t>, std::vector<std::int32_t>,
                            std::vector<SRational>, std::vector<float>, std::vector<double>,
                            std::vector<std::uint32_t>, std::vector<std::uint64_t>,
                            std::vector<std::int64_t>, std::vector<std::uint64_t>>;

  Value() : data_(std::in_place_index<0>) {}
  explicit Value(Data data) : data_(std::move(data)) {}

  static Value byte(std::vector<std::uint8_t> v) { return Value(Data(std::in_place_index<0>, std::move(v))); }
  static Value ascii(std::string v) { return Value(Data(std::in_place_index<1>, std::move(v))); }
  static Value shorts(std::vector<std::uint16_t> v) { return Value(Data(std::in_place_index<2>, std::move(v))); }
  static Value longs(std::vector<std::uint32_t> v) { return Value(Data(std::in_place_index<3>, std::move(v))); }
  static Value rationals(std::vector<URational> v) { return Value(Data(std::in_place_index<4>, std::move(v))); }
  static Value sbytes(std::vector<std::int8_t> v) { return Value(Data(std::in_place_index<5>, std::move(v))); }
  static Value undefined(std::vector<std::uint8_t> v) { return Value(Data(std::in_place_index<6>, std::move(v))); }
  static Value sshorts(std::vector<std::int16_t> v) { return Value(Data(std::in_place_index<7>, std::move(v))); }
  static Value slongs(std::vector<std::int32_t> v) { return Value(Data(std::in_place_index<8>, std::move(v))); }
  static Value srationals(std::vector<SRational> v) { return Value(Data(std::in_place_index<9>, std::move(v))); }
  static Value floats(std::vector<float> v) { return Value(Data(std::in_place_index<10>, std::move(v))); }
  static Value doubles(std::vector<double> v) { return Value(Data(std::in_place_index<11>, std::move(v))); }
  static Value ifd_offsets(std::vector<std::uint32_t> v) { return Value(Data(std::in_place_index<12>, std::move(v))); }
  static Value long8s(std::vector<std::uint64_t> v) { return Value(Data(std::in_place_index<13>, std::move(v))); }
  static Value slong8s(std::vector<std::int64_t> v) { return Value(Data(std::in_place_index<14>, std::move(v))); }
  static Value ifd_offset8s(std::vector<std::uint64_t> v) { return Value(Data(std::in_place_index<15>, std::move(v))); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  // type_code is the TIFF field type of the variant (1-13, 16-18).
  std::uint16_t type_code() const;
  const Data& data() const { return data_; }

  // get_u64 gives element `index` as an unsigned integer: integer kinds give
  // the element (signed ones only when not negative); Ascii, rationals and
  // floats give none, as does an index past the end.
  std::optional<std::uint64_t> get_u64(std::size_t index) const;
  // get_f64 gives element `index` as a double (rationals divided, none for a
  // zero denominator; none for Ascii).
  std::optional<double> get_f64(std::size_t index) const;
  // to_u64_vec takes get_u64 of 0, 1, 2, ... up to the first none.
  std::vector<std::uint64_t> to_u64_vec() const;
  // as_str is the text of Ascii (trailing NUL and spaces removed), or of
  // Byte/Undefined up to the first NUL (trailing white space removed).
  std::optional<std::string> as_str() const;
  // len is the number of elements (the text's byte length for Ascii).
  std::size_t len() const;

  bool operator==(const Value&) const = default;

 private:
  Data data_;
};

// Entry is one IFD entry; `offset` is the absolute position of its value bytes.
struct Entry {
  std::uint16_t tag = 0;
  Value value;
  std::uint64_t offset = 0;

  // count is the number of values (text length plus one for Ascii).
  std::uint64_t count() const;
};

namespace image {
struct ImageInfo;
}

// Ifd is one image file directory with its children.
struct Ifd {
  std::vector<Entry> entries;  // sorted by tag, one per tag
  std::vector<Ifd> sub_ifds;
  std::uint64_t offset = 0;
  std::unique_ptr<Ifd> exif;
  std::unique_ptr<Ifd> gps;
  std::unique_ptr<Ifd> interop;

  Ifd() = default;
  Ifd(const Ifd& other);
  Ifd& operator=(const Ifd& other);
  Ifd(Ifd&&) noexcept = default;
  Ifd& operator=(Ifd&&) noexcept = default;

  // walk lists this IFD, then the walks of its sub-IFDs, EXIF, GPS and
  // Interoperability children (pre-order).
  std::vector<const Ifd*> walk() const;
  void walk_into(std::vector<const Ifd*>& out) const;

  const Entry* get(std::uint16_t tag) const;
  const Value* value(std::uint16_t tag) const;
  bool contains(std::uint16_t tag) const { return get(tag) != nullptr; }
  std::optional<std::uint16_t> u16(std::uint16_t tag) const;
  std::optional<std::uint32_t> u32(std::uint16_t tag) const;
  std::optional<std::uint64_t> u64(std::uint16_t tag) const;
  std::optional<std::int64_t> i64(std::uint16_t tag) const;
  std::optional<double> f64(std::uint16_t tag) const;
  std::optional<std::vector<std::uint64_t>> u64s(std::uint16_t tag) const;
  std::optional<std::vector<double>> f64s(std::uint16_t tag) const;
  // bytes: the elements of a Byte or Undefined value, or an Ascii text.
  std::optional<Bytes> bytes(std::uint16_t tag) const;
  // string: as_str of the value; none when absent, not textual or empty.
  std::optional<std::string> string(std::uint16_t tag) const;

  // image reads and validates the image layout of this IFD.
  std::expected<image::ImageInfo, TiffError> image() const;
};

// kMaxValueBytes: the largest value of an entry held; a larger one (a
// layered document's layers, 37724, of a gigabyte) is left out of its
// IFD, as its pixels are: no reader of the program takes such a block.
inline constexpr std::uint64_t kMaxValueBytes = std::uint64_t{64} << 20;

// Limits bound the work of one parse.
struct Limits {
  std::optional<std::uint64_t> value_budget;  // none: 8 x input length + 1 MiB
  std::uint64_t max_value = kMaxValueBytes;
  std::uint64_t max_ifds = 1024;
  std::uint64_t max_depth = 10;
  std::uint64_t max_entries = 8192;
  bool follow_children = true;
  bool lenient_magic = true;
};

struct Sniffed {
  ByteOrder order;
  bool bigtiff;
};

// Tiff is a parsed stream.
struct Tiff {
  std::vector<Ifd> ifds;  // the main chain, never empty
  ByteOrder order = ByteOrder::Little;
  bool bigtiff = false;

  // parse reads a stream under the default limits.
  [[nodiscard]] static std::expected<Tiff, TiffError> parse(Bytes bytes);
  // parse_with reads a stream under the given limits.
  [[nodiscard]] static std::expected<Tiff, TiffError> parse_with(Bytes bytes, const Limits& limits);
  // sniff checks the header (raw magics accepted).
  static std::optional<Sniffed> sniff(Bytes bytes);

  // all_ifds is the walk of every main-chain IFD, concatenated.
  std::vector<const Ifd*> all_ifds() const;
  // exif / gps: the child of the first IFD in all_ifds order that has one.
  const Ifd* exif() const;
  const Ifd* gps() const;
  // find looks for a tag in IFD0, then the EXIF IFD, then every IFD in order.
  const Entry* find(std::uint16_t tag) const;
};

}  // namespace tiff
