// DNG opcode lists (tags OpcodeList1 51008, OpcodeList2 51009, OpcodeList3
// 51022): the opcodes as data, reading the tag bytes and writing them back,
// re-expressing lens opcodes for a cut-out, the selection of the warps the
// program honours, and the application of the sample-by-sample opcodes to a
// flat f32 buffer (lists 1 and 2, and the non-warp opcodes of list 3).
//
// The tag bytes are big-endian whatever the byte order of the file. Reading
// never fails: what cannot be understood stays in the list as `Unparsed`
// (and writes back unchanged) or ends the list. List 3 and the lens warps,
// which work on a demosaiced image, are in raw/warp.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace raw {
struct Cfa;
struct Rect;
}  // namespace raw

namespace raw::opcodes {

// Area is the area block of the opcodes with ids 7 to 13. A stored pitch of
// 0 is read as 1.
struct Area {
  std::uint32_t top = 0;
  std::uint32_t left = 0;
  std::uint32_t bottom = 0;
  std::uint32_t right = 0;
  std::uint32_t plane = 0;
  std::uint32_t planes = 1;
  std::uint32_t row_pitch = 1;
  std::uint32_t col_pitch = 1;
  bool operator==(const Area&) const = default;
};

// WarpRectilinear (id 1): per plane kr0..kr3, kt0, kt1; centre in
// normalised image coordinates.
struct WarpRectilinear {
  std::vector<std::array<double, 6>> planes;
  double cx = 0.5;
  double cy = 0.5;
  bool operator==(const WarpRectilinear&) const = default;
};

// WarpFisheye (id 2): per plane kr0..kr3. Read and written, never applied.
struct WarpFisheye {
  std::vector<std::array<double, 4>> planes;
  double cx = 0.5;
  double cy = 0.5;
  bool operator==(const WarpFisheye&) const = default;
};

// WarpRectilinear2 (id 14): per plane kr0..kr14, kt0, kt1, minimum and
// maximum valid radius; `optional` is bit 0 of the opcode's flags.
struct WarpRectilinear2 {
  std::vector<std::array<double, 19>> planes;
  double cx = 0.5;
  double cy = 0.5;
  bool reciprocal = false;
  bool optional = false;
  bool operator==(const WarpRectilinear2&) const = default;
};

// FixVignetteRadial (id 3): gain 1 + k0 E + ... + k4 E^5.
struct FixVignetteRadial {
  std::array<double, 5> k{};
  double cx = 0.5;
  double cy = 0.5;
  bool operator==(const FixVignetteRadial&) const = default;
};

// FixBadPixelsConstant (id 4).
struct FixBadPixelsConstant {
  std::uint32_t constant = 0;
  std::uint32_t bayer_phase = 0;
  bool operator==(const FixBadPixelsConstant&) const = default;
};

// FixBadPixelsList (id 5): points (row, column) and rectangles (top, left,
// bottom, right).
struct FixBadPixelsList {
  std::uint32_t bayer_phase = 0;
  std::vector<std::array<std::uint32_t, 2>> points;
  std::vector<std::array<std::uint32_t, 4>> rects;
  bool operator==(const FixBadPixelsList&) const = default;
};

// TrimBounds (id 6). Read and written, never applied.
struct TrimBounds {
  std::uint32_t top = 0;
  std::uint32_t left = 0;
  std::uint32_t bottom = 0;
  std::uint32_t right = 0;
  bool operator==(const TrimBounds&) const = default;
};

// MapTable (id 7): 1 to 65536 entries.
struct MapTable {
  Area area;
  std::vector<std::uint16_t> table;
  bool operator==(const MapTable&) const = default;
};

// MapPolynomial (id 8): 1 to 9 coefficients, constant term first.
struct MapPolynomial {
  Area area;
  std::vector<double> coefficients;
  bool operator==(const MapPolynomial&) const = default;
};

// GainMap (id 9): points_v x points_h x map_planes gains, planes fastest.
struct GainMap {
  Area area;
  std::uint32_t points_v = 1;
  std::uint32_t points_h = 1;
  double spacing_v = 0;
  double spacing_h = 0;
  double origin_v = 0;
  double origin_h = 0;
  std::uint32_t map_planes = 1;
  std::vector<float> gains;
  bool operator==(const GainMap&) const = default;
};

// The per-row and per-column opcodes (ids 10 to 13).
struct DeltaPerRow {
  Area area;
  std::vector<float> values;
  bool operator==(const DeltaPerRow&) const = default;
};
struct DeltaPerColumn {
  Area area;
  std::vector<float> values;
  bool operator==(const DeltaPerColumn&) const = default;
};
struct ScalePerRow {
  Area area;
  std::vector<float> values;
  bool operator==(const ScalePerRow&) const = default;
};
struct ScalePerColumn {
  Area area;
  std::vector<float> values;
  bool operator==(const ScalePerColumn&) const = default;
};

// Unparsed holds an opcode as read: an id outside 1 to 14, or parameters
// that fail their checks. It writes back unchanged.
struct Unparsed {
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Unparsed&) const = default;
};

using Opcode = std::variant<WarpRectilinear, WarpFisheye, WarpRectilinear2, FixVignetteRadial, FixBadPixelsConstant,
                            FixBadPixelsList, TrimBounds, MapTable, MapPolynomial, GainMap, DeltaPerRow,
                            DeltaPerColumn, ScalePerRow, ScalePerColumn, Unparsed>;

// OpcodeLists: the three lists of a raw; a missing tag gives an empty list.
struct OpcodeLists {
  std::vector<Opcode> list1;
  std::vector<Opcode> list2;
  std::vector<Opcode> list3;
  bool operator==(const OpcodeLists&) const = default;
};

// opcode_id is the DNG id of an opcode (an Unparsed one's stored id).
std::uint32_t opcode_id(const Opcode& op);

// Rd is a big-endian read cursor over parameter bytes. Each read fails
// (none) when the value would run past the end; f64 also fails on a value
// that is infinite or not a number.
class Rd {
 public:
  explicit Rd(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::optional<std::uint16_t> u16();
  std::optional<std::uint32_t> u32();
  std::optional<float> f32();
  std::optional<double> f64();
  // area reads the 32-byte area block, pitches of 0 read as 1.
  std::optional<Area> area();
  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// parse_one reads the parameters of an opcode with an id from 1 to 14;
// none when they fail the checks (the caller keeps it as Unparsed).
// `flags` feeds the optional bit of WarpRectilinear2.
std::optional<Opcode> parse_one(std::uint32_t id, std::uint32_t flags, std::span<const std::uint8_t> params);

// parse_list reads the bytes of one opcode-list tag; never fails (a
// truncated record ends the list; at most 4096 opcodes are read).
std::vector<Opcode> parse_list(std::span<const std::uint8_t> bytes);

// put_area appends an area block (pitches as stored).
void put_area(std::vector<std::uint8_t>& out, const Area& area);

// write_list turns a list back into tag bytes. Reading the result gives
// the same list for every list parse_list produced.
std::vector<std::uint8_t> write_list(const std::vector<Opcode>& list);

// cropped re-expresses a WarpRectilinear, WarpRectilinear2 or
// FixVignetteRadial for the cut-out `rect` (full-image pixels) of a
// full_width x full_height image; none for other kinds, for cut-outs outside
// the image, for sizes below 2 and for a centre or scale that is not finite.
std::optional<Opcode> cropped(const Opcode& op, std::size_t full_width, std::size_t full_height, const Rect& rect);

// applied_ops is the selection of a list that the program honours, in list
// order: a WarpRectilinear or WarpFisheye directly after an optional
// WarpRectilinear2 is dropped.
std::vector<const Opcode*> applied_ops(const std::vector<Opcode>& list);

// merged_lens_opcodes carries the lens corrections of a frame's list 3 into
// a merged DNG: the honoured WarpRectilinear, WarpRectilinear2 and
// FixVignetteRadial opcodes, each cropped to `rect` (those that crop to
// nothing dropped), with the optional bit of WarpRectilinear2 cleared.
std::vector<Opcode> merged_lens_opcodes(const std::vector<Opcode>& list3, std::size_t full_width,
                                        std::size_t full_height, const Rect& rect);

// apply_list applies the sample-by-sample opcodes of a list in order to a
// flat buffer of width x height pixels of spp interleaved f32 samples.
// `full_scale` is the value of the top of the 16-bit range (65535 for raw
// values, 1 for normalised ones); `cfa` (may be null) is the buffer's
// pattern, used only for the bad-pixel neighbour distance. Warps,
// TrimBounds and Unparsed opcodes are passed over.
void apply_list(const std::vector<Opcode>& list, std::span<float> samples, std::size_t width, std::size_t height,
                float full_scale, std::size_t spp, const Cfa* cfa);
// apply_one is apply_list of a single opcode.
void apply_one(const Opcode& op, std::span<float> samples, std::size_t width, std::size_t height, float full_scale,
               std::size_t spp, const Cfa* cfa);

// fix_pixels replaces each sample of the bad positions (column, row) by the
// mean of its good neighbours at distance d (the larger pattern side, else 1)
// in eight directions; bad pixels never count as neighbours.
void fix_pixels(std::span<float> samples, std::size_t width, std::size_t height, std::size_t spp, const Cfa* cfa,
                const std::vector<std::array<std::uint32_t, 2>>& positions);

// kMaxBadPixels caps the bad positions of one opcode (2^22).
inline constexpr std::size_t kMaxBadPixels = std::size_t{1} << 22;

// Entry decoders of the profile gain table (one f32 per whole entry; a
// trailing partial entry is ignored).
std::vector<float> decode_gain_u8(std::span<const std::uint8_t> bytes, float lo, float hi);
std::vector<float> decode_gain_u16(std::span<const std::uint8_t> bytes, bool big_endian, float lo, float hi);
std::vector<float> decode_gain_f16(std::span<const std::uint8_t> bytes, bool big_endian);
std::vector<float> decode_gain_f32(std::span<const std::uint8_t> bytes, bool big_endian);

// half_to_float widens IEEE 754 half-precision bits exactly.
float half_to_float(std::uint16_t bits);

}  // namespace raw::opcodes
