/*
 * Reads the picture size and the colour signalling out of the first SPS among an image's HEVC
 * parameter sets. head strips the emulation prevention bytes and walks to the picture size;
 * picture_size and signal each resume from the bit position it saved. Fields have no index and
 * many vary in length, so everything ahead of a wanted field must be parsed in order, and one
 * misread shifts all that follows.
 */
#include "heif/vui.hpp"

#include <algorithm>

namespace heif::vui {

// Compares n with the bits left instead of adding it to position, which could overflow for a huge
// n. A failed skip leaves the position alone.
bool Bits::skip(std::uint64_t n) {
  if (n > data.size() * 8 - std::min<std::uint64_t>(position, data.size() * 8)) return false;
  position += n;
  return true;
}

// Reads the highest bit first and consumes nothing on failure. n may be 0, which gives 0 and is
// what ue needs for its shortest code; above 32 the top bits would be lost.
std::optional<std::uint32_t> Bits::bits(unsigned n) {
  if (position + n > data.size() * 8) return std::nullopt;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i, ++position) v = v << 1 | ((data[position / 8] >> (7 - position % 8)) & 1);
  return v;
}

// Exp-Golomb code: z zeros, a one, then z more bits, with value 2^z - 1 + those bits. For 00101, z
// = 2 and the rest is 1, so the value is 4. Refusing 32 zeros keeps the result within 32 bits.
std::optional<std::uint32_t> Bits::ue() {
  unsigned zeros = 0;
  for (;;) {
    auto b = bits(1);
    if (!b) return std::nullopt;
    if (*b == 1) break;
    if (++zeros == 32) return std::nullopt;
  }
  auto rest = bits(zeros);
  if (!rest) return std::nullopt;
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
}

// Returns how many pictures set i holds. A later set may be coded against the one before it, and
// its length in bits then depends on that set's count, so counts must hold the results for all
// sets before i.
std::optional<std::uint32_t> st_ref_pic_set(Bits& b, std::uint32_t i, const std::vector<std::uint32_t>& counts) {
  bool predict = false;
  if (i > 0) {
    auto f = b.bits(1);
    if (!f) return std::nullopt;
    predict = *f == 1;
  }
  if (predict) {
    if (!b.skip(1) || !b.ue()) return std::nullopt;
    const std::uint32_t previous = counts.at(i - 1);
    std::uint32_t count = 0;
    // Runs once more than the previous count, since the reference picture set's own delta has
    // flags too. An entry is dropped only when both its bits are 0: with a previous count of 2,
    // the flags 1, 01, 00 give 2.
    for (std::uint32_t j = 0; j <= previous; ++j) {
      auto used = b.bits(1);
      if (!used) return std::nullopt;
      bool delta = false;
      if (*used == 0) {
        auto d = b.bits(1);
        if (!d) return std::nullopt;
        delta = *d == 1;
      }
      if (*used == 1 || delta) ++count;
    }
    return count;
  }
  auto neg = b.ue();
  auto pos = b.ue();
  // Adding in 64 bits keeps two huge values from wrapping under the limit, which also bounds the
  // loop below.
  if (!neg || !pos || std::uint64_t{*neg} + *pos > 32) return std::nullopt;
  for (std::uint32_t k = 0; k < *neg + *pos; ++k)
    if (!b.ue() || !b.skip(1)) return std::nullopt;
  return *neg + *pos;
}

bool scaling_list_data(Bits& b) {
  // The largest size has only matrices 0 and 3, hence the step of 3. The lists hold 16, 64, 64 and
  // 64 coefficients, and the two larger sizes add a DC value. Signed codes are read with ue
  // because they have the same length and their values are not used.
  for (unsigned size = 0; size < 4; ++size)
    for (unsigned matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
      auto mode = b.bits(1);
      if (!mode) return false;
      if (*mode == 0) {
        if (!b.ue()) return false;
        continue;
      }
      if (size > 1 && !b.ue()) return false;
      const unsigned coefs = std::min(64u, 1u << (4 + 2 * size));
      for (unsigned k = 0; k < coefs; ++k)
        if (!b.ue()) return false;
    }
  return true;
}

namespace {

const std::vector<std::uint8_t>* first_sps(const std::vector<std::vector<std::uint8_t>>& sets) {
  for (const auto& s : sets)
    if (!s.empty() && ((s[0] >> 1) & 0x3F) == 33) return &s;
  return nullptr;
}

// Head: an SPS read as far as its picture size: its payload without the
// emulation prevention bytes, the bit there, its count of sub-layers and
// its chroma format.
struct Head {
  std::vector<std::uint8_t> rbsp;
  std::uint64_t position = 0;
  std::uint32_t sub_layers = 0;
  std::uint32_t chroma = 0;
};

std::optional<Head> head(const std::vector<std::uint8_t>& sps) {
  Head h;
  unsigned zeros = 0;
  // Starts after the two-byte NAL unit header. A 3 following two zeros is dropped and the run
  // restarts, so 00 00 03 00 becomes 00 00 00.
  for (std::size_t i = 2; i < sps.size(); ++i) {
    const std::uint8_t v = sps[i];
    if (v == 3 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    h.rbsp.push_back(v);
    zeros = v == 0 ? zeros + 1 : 0;
  }
  // 13 bytes are the 104 bits of fixed fields up to the general level, so the unchecked reads
  // below stay inside the data.
  if (h.rbsp.size() < 13) return std::nullopt;
  Bits b{h.rbsp};
  b.skip(4);
  const std::uint32_t t = *b.bits(3);
  if (t == 7) return std::nullopt;
  b.position = 104;
  std::vector<bool> profile(t), level(t);
  if (t > 0) {
    for (std::uint32_t i = 0; i < t; ++i) {
      auto p = b.bits(1), l = b.bits(1);
      if (!p || !l) return std::nullopt;
      profile[i] = *p == 1;
      level[i] = *l == 1;
    }
    // Flag pairs are padded to eight whenever there are sub-layers, so flags and padding always
    // take 16 bits.
    if (!b.skip(2 * (8 - t))) return std::nullopt;
    for (std::uint32_t i = 0; i < t; ++i) {
      if (profile[i] && !b.skip(88)) return std::nullopt;
      if (level[i] && !b.skip(8)) return std::nullopt;
    }
  }
  if (!b.ue()) return std::nullopt;
  auto chroma = b.ue();
  if (!chroma) return std::nullopt;
  if (*chroma == 3 && !b.skip(1)) return std::nullopt;
  h.position = b.position;
  h.sub_layers = t;
  h.chroma = *chroma;
  return h;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> picture_size(
    const std::vector<std::vector<std::uint8_t>>& sets) {
  const std::vector<std::uint8_t>* sps = first_sps(sets);
  if (!sps) return std::nullopt;
  auto h = head(*sps);
  if (!h) return std::nullopt;
  Bits b{h->rbsp, h->position};
  auto w = b.ue(), ht = b.ue(), window = b.bits(1);
  if (!w || !ht || !window) return std::nullopt;
  std::uint64_t width = *w, height = *ht;
  if (*window) {
    // The window's offsets count chroma samples.
    const std::uint64_t sx = h->chroma == 1 || h->chroma == 2 ? 2 : 1, sy = h->chroma == 1 ? 2 : 1;
    auto left = b.ue(), right = b.ue(), top = b.ue(), bottom = b.ue();
    if (!left || !right || !top || !bottom) return std::nullopt;
    const std::uint64_t across = sx * (std::uint64_t{*left} + *right), down = sy * (std::uint64_t{*top} + *bottom);
    // Rejecting a window as large as the picture keeps the unsigned subtraction from wrapping. In
    // 4:2:0, a right offset of 16 removes 32 columns, so 64 becomes 32.
    if (across >= width || down >= height) return std::nullopt;
    width -= across;
    height -= down;
  }
  if (width == 0 || height == 0) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// Returns the full range flag, then the primaries, transfer and matrix codes, where 2 stands for
// unspecified. Once head has succeeded, any failed read or excessive count gives up with `none`.
std::array<std::uint8_t, 4> signal(const std::vector<std::vector<std::uint8_t>>& sets) {
  const std::array<std::uint8_t, 4> none{2, 2, 2, 2};
  const std::vector<std::uint8_t>* sps = first_sps(sets);
  if (!sps || sps->size() == 1) return {2, 0, 0, 0};
  if (sps->size() == 2) return none;
  auto h = head(*sps);
  if (!h) return none;
  const std::uint32_t t = h->sub_layers;
  Bits b{h->rbsp, h->position};
  if (!b.ue() || !b.ue()) return none;
  auto window = b.bits(1);
  if (!window) return none;
  if (*window)
    for (int k = 0; k < 4; ++k)
      if (!b.ue()) return none;
  if (!b.ue() || !b.ue()) return none;
  auto l = b.ue();
  if (!l || *l > 12) return none;
  auto ordering = b.bits(1);
  if (!ordering) return none;
  // With the flag set there is a triple for each sub-layer from 0 to t, otherwise just one.
  for (std::uint32_t i = *ordering ? 0 : t; i <= t; ++i)
    if (!b.ue() || !b.ue() || !b.ue()) return none;
  for (int k = 0; k < 6; ++k)
    if (!b.ue()) return none;
  auto scaling = b.bits(1);
  if (!scaling) return none;
  if (*scaling) {
    auto present = b.bits(1);
    if (!present) return none;
    if (*present && !scaling_list_data(b)) return none;
  }
  if (!b.skip(2)) return none;
  auto pcm = b.bits(1);
  if (!pcm) return none;
  if (*pcm) {
    if (!b.skip(8) || !b.ue() || !b.ue() || !b.skip(1)) return none;
  }
  auto sets_count = b.ue();
  if (!sets_count || *sets_count > 64) return none;
  std::vector<std::uint32_t> counts;
  for (std::uint32_t i = 0; i < *sets_count; ++i) {
    auto c = st_ref_pic_set(b, i, counts);
    if (!c) return none;
    counts.push_back(*c);
  }
  auto long_term = b.bits(1);
  if (!long_term) return none;
  if (*long_term) {
    auto n = b.ue();
    if (!n || *n > 32) return none;
    // Each entry is a picture order count of l + 4 bits plus one flag: with l = 4, two entries
    // take 18 bits.
    if (!b.skip(std::uint64_t{*n} * (*l + 5))) return none;
  }
  if (!b.skip(2)) return none;
  auto vui = b.bits(1);
  if (!vui) return none;
  // Without this information HEVC implies limited range, so the flag is a definite 0 while the
  // colour codes stay unspecified.
  if (*vui == 0) return {0, 2, 2, 2};
  auto aspect = b.bits(1);
  if (!aspect) return none;
  if (*aspect) {
    auto idc = b.u();
    if (!idc) return none;
    // The value 255 means an explicit aspect ratio follows, as two 16-bit numbers.
    if (*idc == 255 && !b.skip(32)) return none;
  }
  auto overscan = b.bits(1);
  if (!overscan) return none;
  if (*overscan && !b.skip(1)) return none;
  auto signal_type = b.bits(1);
  if (!signal_type) return none;
  if (*signal_type == 0) return {0, 2, 2, 2};
  if (!b.skip(3)) return none;
  auto full = b.bits(1);
  auto described = b.bits(1);
  if (!full || !described) return none;
  if (*described == 0) return {static_cast<std::uint8_t>(*full), 2, 2, 2};
  auto p = b.u(), tr = b.u(), m = b.u();
  if (!p || !tr || !m) return none;
  return {static_cast<std::uint8_t>(*full), *p, *tr, *m};
}

}  // namespace heif::vui
