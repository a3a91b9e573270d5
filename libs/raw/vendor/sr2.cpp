// Sony's two scrambled calibration places: the SR2 sub-IFD (a keyed XOR
// stream) and the maker note's 0x2010 block (a fixed byte substitution).
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "raw/vendor/arw.hpp"
#include "tiff/reader.hpp"
#include "tiff/writer.hpp"

namespace raw::vendor::sr2 {

namespace {

// Largest sub-IFD length in bytes that load accepts, which bounds the copy made by decrypt_keyed.
constexpr std::uint64_t kMaxSubIfd = 1048576;

// Doesn't check the range: the caller must make sure that at + 2 bytes exist, or at + 4 for u32.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at, tiff::ByteOrder order) {
  return order == tiff::ByteOrder::Little ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8)
                                          : static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at, tiff::ByteOrder order) {
  return order == tiff::ByteOrder::Little
             ? static_cast<std::uint32_t>(u16(b, at, order) | std::uint32_t{u16(b, at + 2, order)} << 16)
             : static_cast<std::uint32_t>(std::uint32_t{u16(b, at, order)} << 16 | u16(b, at + 2, order));
}

// value_bytes are the bytes of an entry as the file stores them.
std::vector<std::uint8_t> value_bytes(const tiff::Entry& e, tiff::ByteOrder order) {
  // Text values yield no bytes, which the callers' length checks then refuse.
  if (e.value.kind() == tiff::Value::Kind::Ascii) return {};
  return tiff::writer::encode(order, e.value);
}

}  // namespace

// Generates a key stream from the key alone and XORs it over a copy of the data, so a second run
// with the same key would restore the input. The unsigned arithmetic wraps modulo 2^32 on purpose.
SubIfd SubIfd::decrypt_keyed(Bytes scrambled, std::uint64_t base, tiff::ByteOrder order, std::uint32_t key) {
  std::uint32_t ring[127];
  std::uint32_t k = key;
  for (int i = 0; i < 4; ++i) ring[i] = k = k * 48828125u + 1u;
  // Shifts ring[3] left and fills its low bit with the top bit of ring[0] ^ ring[2]. This must
  // come before the loop, which builds each word from the four before it in the same way.
  ring[3] = ring[3] << 1 | (ring[0] ^ ring[2]) >> 31;
  for (int n = 4; n < 127; ++n) ring[n] = (ring[n - 4] ^ ring[n - 2]) << 1 | (ring[n - 3] ^ ring[n - 1]) >> 31;
  SubIfd out;
  out.bytes.assign(scrambled.begin(), scrambled.end());
  out.base = base;
  out.order = order;
  const std::size_t words = out.bytes.size() / 4;
  for (std::size_t i = 0; i < words; ++i) {
    // A reference, because the updated word stays in the ring and feeds later ones: at i = 63 the
    // partner is ring[0], already changed at i = 0. The words therefore have to be processed in
    // order.
    std::uint32_t& w = ring[i % 127];
    w ^= ring[(i + 64) % 127];
    // The key word's highest byte goes to the first data byte, whatever the file's byte order. Up
    // to three bytes after the last full word stay as they are.
    for (int b = 0; b < 4; ++b) out.bytes[4 * i + static_cast<std::size_t>(b)] ^= static_cast<std::uint8_t>(w >> (24 - 8 * b));
  }
  return out;
}

// Follows tag 0xC634 of the main IFD to a private IFD, which holds the key and the place of the
// scrambled block. Any missing or malformed step gives nullopt, so callers can treat the block as
// optional.
std::optional<SubIfd> SubIfd::load(Bytes file, const tiff::Ifd& ifd0, tiff::ByteOrder order) {
  auto priv = ifd0.bytes(0xC634);
  if (!priv || priv->size() < 4) return std::nullopt;
  const std::vector<std::uint8_t> head(priv->begin(), priv->begin() + 4);
  const std::uint32_t at = u32(head, 0, order);
  tiff::Limits limits;
  limits.max_ifds = 1;
  limits.max_depth = 0;
  limits.max_entries = 8192;
  limits.follow_children = false;
  auto ifd = tiff::reader::parse_ifd_at(file, at, order, 0, false, limits);
  if (!ifd) return std::nullopt;
  const tiff::Entry* key = ifd->first.get(0x7221);
  if (!key) return std::nullopt;
  auto kb = value_bytes(*key, order);
  if (kb.size() != 4) return std::nullopt;
  // The key is taken from the stored bytes as little-endian, even in a big-endian file.
  const std::uint32_t k = u32(kb, 0, tiff::ByteOrder::Little);
  auto off = ifd->first.u64(0x7200), len = ifd->first.u64(0x7201);
  // Testing the offset first keeps the subtraction from wrapping, and comparing the length with
  // the remainder avoids an overflowing sum: with 1000 bytes and offset 900, at most 100 are
  // accepted.
  if (!off || !len || *len > kMaxSubIfd || *off > file.size() || *len > file.size() - *off) return std::nullopt;
  return decrypt_keyed(file.subspan(static_cast<std::size_t>(*off), static_cast<std::size_t>(*len)), *off, order, k);
}

namespace {

// The type is kept so that sr2_black_levels can insist on unsigned values.
struct Found {
  std::uint16_t type;
  std::vector<double> values;
};

// find reads the first entry with the tag: none when there is none, when its
// type is neither SHORT nor SSHORT or when its values lie outside.
std::optional<Found> find(const SubIfd& s, std::uint16_t tag) {
  const auto& b = s.bytes;
  if (b.size() < 2) return std::nullopt;
  const std::size_t n = u16(b, 0, s.order);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t e = 2 + 12 * k;
    if (e + 12 > b.size()) return std::nullopt;
    if (u16(b, e, s.order) != tag) continue;
    const std::uint16_t type = u16(b, e + 2, s.order);
    if (type != 3 && type != 8) return std::nullopt;
    const std::uint64_t count = u32(b, e + 4, s.order);
    std::uint64_t at = e + 8;
    // Up to two 16-bit values fit in the entry's own 4-byte field; a longer list is stored
    // elsewhere and the field holds its offset.
    if (count > 2) {
      const std::uint64_t v = u32(b, e + 8, s.order);
      // Offsets count from the start of the file, so the base is subtracted: with base 1000,
      // offset 1100 means byte 100 of the block. Checking v < s.base first prevents a wrap.
      if (v < s.base || v - s.base > b.size() || 2 * count > b.size() - (v - s.base)) return std::nullopt;
      at = v - s.base;
    }
    Found f{type, {}};
    f.values.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint16_t raw = u16(b, static_cast<std::size_t>(at + 2 * i), s.order);
      f.values.push_back(type == 8 ? static_cast<double>(static_cast<std::int16_t>(raw)) : static_cast<double>(raw));
    }
    return f;
  }
  return std::nullopt;
}

}  // namespace

// A count of 0 yields an empty list, not nullopt, so callers have to check the length.
std::optional<std::vector<double>> SubIfd::shorts(std::uint16_t tag) const {
  auto f = find(*this, tag);
  if (!f) return std::nullopt;
  return std::move(f->values);
}

}  // namespace raw::vendor::sr2

namespace raw::vendor::arw {

// 0x7300 is consulted when 0x7310 can't be read, not when its values are implausible. The four
// levels must lie close together: 510, 512, 512 and 514 give 512, while a spread above 64 is
// refused.
std::optional<float> sr2_black_levels(const sr2::SubIfd& sub) {
  auto f = sr2::find(sub, 0x7310);
  if (!f) f = sr2::find(sub, 0x7300);
  if (!f || f->type != 3 || f->values.size() != 4) return std::nullopt;
  const auto [lo, hi] = std::minmax_element(f->values.begin(), f->values.end());
  if (*lo < 64 || *lo > 4096 || *hi - *lo > 64) return std::nullopt;
  double sum = 0;
  for (double v : f->values) sum += v;
  return static_cast<float>(sum * 0.25);
}

std::optional<kelvin_presets::KelvinPresets> sr2_kelvin_presets(const sr2::SubIfd& sub) {
  // Listed by rising colour temperature, not by tag number. All five presets are needed; a single
  // missing one gives up the whole set.
  static constexpr std::pair<std::uint16_t, float> kTags[5] = {
      {0x782D, 2500}, {0x782C, 3200}, {0x7824, 4500}, {0x782B, 6000}, {0x782A, 8500}};
  std::array<std::pair<float, std::array<float, 3>>, 5> pairs;
  for (std::size_t i = 0; i < 5; ++i) {
    auto v = sub.shorts(kTags[i].first);
    if (!v || v->size() != 3) return std::nullopt;
    pairs[i] = {kTags[i].second,
                {static_cast<float>((*v)[0]), static_cast<float>((*v)[1]), static_cast<float>((*v)[2])}};
  }
  return kelvin_presets::KelvinPresets::create(pairs);
}

// Greens are in the middle here: 2048, 1024, 1024, 1536 gives 2, 1, 1.5.
std::optional<std::array<float, 3>> rggb_levels(std::span<const double> l) {
  if (l.size() != 4) return std::nullopt;
  const double g = (l[1] + l[2]) / 2;
  if (!std::isfinite(g) || !(g > 0)) return std::nullopt;
  const double r = l[0] / g, b = l[3] / g;
  // Written as a negated range so that NaN, which fails every comparison, is refused as well.
  if (!(r >= 0.2 && r <= 8 && b >= 0.2 && b <= 8)) return std::nullopt;
  return std::array<float, 3>{static_cast<float>(r), 1.0f, static_cast<float>(b)};
}

// Greens are first and last here, with red second and blue third: 256, 512, 384, 256 gives 2, 1,
// 1.5. The accepted range, 0.25 to 16, differs from that of rggb_levels.
std::optional<std::array<float, 3>> grbg_levels(std::span<const double> l) {
  if (l.size() != 4 || !std::all_of(l.begin(), l.end(), [](double v) { return v > 0; })) return std::nullopt;
  const double g = (l[0] + l[3]) / 2;
  const float r = static_cast<float>(l[1] / g), b = static_cast<float>(l[2] / g);
  if (!(r >= 0.25f && r <= 16 && b >= 0.25f && b <= 16)) return std::nullopt;
  return std::array<float, 3>{r, 1.0f, b};
}

// Takes left, top, right and bottom, the last two exclusive: 12, 8, 6012, 4008 becomes a 6000 x
// 4000 rectangle at (12, 8).
std::optional<Rect> sr2_crop(std::span<const double> v, std::size_t width, std::size_t height) {
  if (v.size() != 4) return std::nullopt;
  // Converting a double outside the target range is undefined, so NaN and negatives become 0 and
  // values from 2^64 up the maximum, which the bounds test below then refuses.
  auto whole = [](double x) -> std::uint64_t {
    if (!(x > 0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
  };
  const std::uint64_t l = whole(v[0]), t = whole(v[1]), r = whole(v[2]), b = whole(v[3]);
  // Even left and top edges keep the phase of a 2x2 colour pattern. Requiring l < r and t < b also
  // keeps the unsigned differences from wrapping.
  if (l % 2 != 0 || t % 2 != 0 || r > width || b > height || l >= r || t >= b) return std::nullopt;
  return Rect{static_cast<std::size_t>(l), static_cast<std::size_t>(t), static_cast<std::size_t>(r - l),
              static_cast<std::size_t>(b - t)};
}

// Inverts the substitution d -> d^3 mod 249 for bytes below 249; 249 to 255 stand for themselves.
// For example 10^3 = 1000 leaves 4, so table[4] = 10. Cubing is one-to-one modulo 249, so each
// cell gets one value. The table is built on the first call.
std::uint8_t unscramble(std::uint8_t b) {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 249; i < 256; ++i) t[i] = static_cast<std::uint8_t>(i);
    for (unsigned d = 0; d < 249; ++d) t[d * d % 249 * d % 249] = static_cast<std::uint8_t>(d);
    return t;
  }();
  return table[b];
}

namespace {

// Models that keep their white balance at the same byte offset.
struct Group {
  std::size_t offset;
  std::initializer_list<std::string_view> models;
};

// The maker-note block's white-balance offset by camera model.
const Group kGroups[] = {
    {4476, {"NEX-5N"}},
    {4480, {"SLT-A65", "SLT-A77", "NEX-7", "NEX-VG20E"}},
    {4444, {"SLT-A37", "SLT-A57", "NEX-F3"}},
    {4568, {"DSC-HX10V", "DSC-HX20V", "DSC-HX200V", "DSC-TX66", "DSC-TX200V", "DSC-TX300V", "DSC-WX50",
            "DSC-WX100", "DSC-WX150"}},
    {4532, {"SLT-A58", "SLT-A99", "ILCE-3000", "ILCE-3500", "NEX-3N", "NEX-5R", "NEX-5T", "NEX-6", "NEX-VG30E",
            "NEX-VG900", "DSC-RX100", "DSC-RX1", "DSC-RX1R", "DSC-HX300", "DSC-HX50V", "DSC-TX30", "DSC-WX60",
            "DSC-WX200", "DSC-WX300"}},
    {4204, {"DSC-RX100M2", "DSC-QX10", "DSC-QX100"}},
    {612, {"DSC-HX60V", "DSC-HX350", "DSC-HX400V", "DSC-QX30", "DSC-RX10", "DSC-RX100M3", "DSC-WX220",
           "DSC-WX350", "ILCE-7", "ILCE-7R", "ILCE-7S", "ILCE-7M2", "ILCE-5000", "ILCE-5100", "ILCE-6000",
           "ILCE-QX1", "ILCA-68", "ILCA-77M2", "DSC-HX80", "DSC-HX90V", "DSC-RX0", "DSC-RX1RM2", "DSC-RX10M2",
           "DSC-RX10M3", "DSC-RX100M4", "DSC-RX100M5", "DSC-WX500", "ILCE-6300", "ILCE-6500", "ILCE-7RM2",
           "ILCE-7SM2", "ILCA-99M2"}},
    {594, {"ILCE-6100", "ILCE-6400", "ILCE-6600", "ILCE-7C", "ILCE-7M3", "ILCE-7RM3", "ILCE-7RM4", "ILCE-9",
           "ILCE-9M2", "DSC-RX0M2", "DSC-RX10M4", "DSC-RX100M6", "DSC-RX100M5A", "DSC-RX100M7", "DSC-HX99"}},
};

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Picks the offset by model, descrambles the six bytes there and reads them as red, green and
// blue. Returns nullopt for an unknown model, a short block or implausible levels.
std::optional<std::array<float, 3>> tag2010_wb(const tiff::makernote::MakerNote& note, std::string_view model) {
  const tiff::Entry* e = note.ifd.get(0x2010);
  if (!e) return std::nullopt;
  const auto block = sr2::value_bytes(*e, note.order);
  model = trim(model);
  const Group* group = nullptr;
  for (const Group& g : kGroups) {
    // Names must match in full, apart from one extra trailing V. A prefix match would be wrong, as
    // some names begin with a name from another group.
    for (std::string_view m : g.models)
      if (model == m || (model.size() == m.size() + 1 && model.starts_with(m) && model.back() == 'V')) group = &g;
    if (group) break;
  }
  if (!group || group->offset + 6 > block.size()) return std::nullopt;
  std::vector<std::uint8_t> six(6);
  for (std::size_t i = 0; i < 6; ++i) six[i] = unscramble(block[group->offset + i]);
  const double r = sr2::u16(six, 0, note.order), g = sr2::u16(six, 2, note.order), b = sr2::u16(six, 4, note.order);
  // Rejects a zero green before the divisions below.
  if (g < 16 || g > 16384) return std::nullopt;
  const float rr = static_cast<float>(r / g), bb = static_cast<float>(b / g);
  if (!(rr >= 0.2f && rr <= 8 && bb >= 0.2f && bb <= 8)) return std::nullopt;
  return std::array<float, 3>{rr, 1.0f, bb};
}

}  // namespace raw::vendor::arw
