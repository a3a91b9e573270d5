/*
 * Builds HEVC sequence parameter sets bit by bit, hands them to signal and compares the four bytes
 * that come back. An Sps holds the fields a case varies, rbsp writes them in the order the syntax
 * gives them, and nal wraps the result as a parameter set. The colour fields come last, so a field
 * misread earlier shifts them and shows up as a wrong signal. The last two tests drive Bits and
 * st_ref_pic_set directly on small hand-made streams.
 */
#include "heif/vui.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "heif/testing.hpp"

namespace {

using heif::vui::signal;
using Signal = std::array<std::uint8_t, 4>;

// BitWriter builds an RBSP most significant bit first.
struct BitWriter {
  std::vector<std::uint8_t> bytes;
  std::uint64_t n = 0;
  void put(std::uint64_t v, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      if (n % 8 == 0) bytes.push_back(0);
      // The i < 64 test keeps the shift defined: the 88-bit sub-layer profile part is written by
      // one put, and shifting a 64-bit value by 64 or more is undefined.
      if (i < 64 && ((v >> i) & 1)) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));  // wider fields: zeros first
      ++n;
    }
  }
  void ue(std::uint32_t v) {
    // Widened before the increment so that the largest 32-bit value does not wrap to 0. For v = 3,
    // x is 4 and len 2, which gives 00 and then 100.
    const std::uint64_t x = std::uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    put(0, len);
    put(x, len + 1);
  }
};

// Sps describes the fields a test changes; the rest are fixed.
struct Sps {
  unsigned sub_layers_minus1 = 0;
  // Needs at least sub_layers_minus1 entries, since rbsp indexes it without a check.
  std::vector<std::pair<bool, bool>> sub_layer_flags;  // profile, level present
  unsigned chroma = 1;
  bool conformance_window = false;
  unsigned log2_poc_minus4 = 4;
  bool scaling_list = false;
  bool pcm = false;
  unsigned short_term_sets = 1;
  // Has an effect only when short_term_sets is 2 or more.
  bool predicted_second_set = false;
  int long_term = -1;  // -1: no long-term pictures
  bool vui = true;
  int aspect_idc = -1;  // -1: no aspect ratio info
  bool signal_type = true;
  bool full_range = false;
  bool described = true;
  std::array<std::uint8_t, 3> colour{1, 1, 1};
  // Makes rbsp end at the full-range bit, and return nothing unless that bit closes a byte.
  bool stop_after_full_range = false;
  std::uint32_t width = 640;
  bool overscan = true;
};

std::vector<std::uint8_t> rbsp(const Sps& s) {
  BitWriter w;
  w.put(0, 4);
  w.put(s.sub_layers_minus1, 3);
  w.put(1, 1);
  w.put(0x01600000, 32);  // profile_tier_level general part: 96 bits
  w.put(0x00000000, 32);
  w.put(0x0000005A, 32);
  if (s.sub_layers_minus1 > 0) {
    for (unsigned i = 0; i < s.sub_layers_minus1; ++i) {
      w.put(s.sub_layer_flags[i].first, 1);
      w.put(s.sub_layer_flags[i].second, 1);
    }
    // Pads the flag pairs to eight, so flags and padding take 16 bits together: two sub-layers
    // write 4 bits of flags and 12 of padding.
    w.put(0, 2 * (8 - s.sub_layers_minus1));
    for (unsigned i = 0; i < s.sub_layers_minus1; ++i) {
      if (s.sub_layer_flags[i].first) w.put(0, 88);
      if (s.sub_layer_flags[i].second) w.put(0, 8);
    }
  }
  w.ue(0);
  w.ue(s.chroma);
  // Only 4:4:4 carries the separate colour plane flag; writing it for other formats would shift
  // all that follows.
  if (s.chroma == 3) w.put(0, 1);
  w.ue(s.width);
  w.ue(480);
  w.put(s.conformance_window, 1);
  if (s.conformance_window)
    for (int k = 0; k < 4; ++k) w.ue(2);
  w.ue(0);
  w.ue(0);
  w.ue(s.log2_poc_minus4);
  // With this flag set, ordering values follow for each sub-layer, so the loop below runs to
  // sub_layers_minus1 inclusive.
  w.put(1, 1);
  for (unsigned i = 0; i <= s.sub_layers_minus1; ++i) {
    w.ue(1);
    w.ue(0);
    w.ue(0);
  }
  for (int k = 0; k < 6; ++k) w.ue(1);
  w.put(s.scaling_list, 1);
  if (s.scaling_list) {
    w.put(1, 1);
    // The largest size has lists for matrix 0 and 3 only, hence the step of 3. The coefficient
    // count stops at 64: 16 for size 0, then 64 for the other three, which would otherwise reach
    // 256 and 1024. Sizes above 1 also carry a DC value.
    for (unsigned size = 0; size < 4; ++size)
      for (unsigned matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
        w.put(1, 1);
        if (size > 1) w.ue(8);
        for (unsigned k = 0; k < std::min(64u, 1u << (4 + 2 * size)); ++k) w.ue(0);
      }
  }
  w.put(0, 2);
  w.put(s.pcm, 1);
  if (s.pcm) {
    w.put(0x77, 8);
    w.ue(0);
    w.ue(1);
    w.put(0, 1);
  }
  w.ue(s.short_term_sets);
  for (unsigned i = 0; i < s.short_term_sets; ++i) {
    // The first set has none before it to be predicted from, so it carries no prediction flag.
    if (i > 0) w.put(s.predicted_second_set && i == 1, 1);
    if (s.predicted_second_set && i == 1) {
      w.put(0, 1);
      w.ue(0);
      // A used flag of 1 stands alone; a 0 would be followed by a second bit.
      for (int j = 0; j <= 2; ++j) w.put(1, 1);  // set 0 has two pictures: three entries
    } else {
      w.ue(1);
      w.ue(1);
      for (int k = 0; k < 2; ++k) {
        w.ue(0);
        w.put(1, 1);
      }
    }
  }
  w.put(s.long_term >= 0, 1);
  if (s.long_term >= 0) {
    w.ue(static_cast<std::uint32_t>(s.long_term));
    // Each entry is a POC value of log2_poc_minus4 + 4 bits and one used flag, so 9 bits by
    // default. This is why the reader has to remember the POC length it met much earlier.
    for (int k = 0; k < s.long_term; ++k) w.put(0, s.log2_poc_minus4 + 5);
  }
  w.put(0, 2);
  w.put(s.vui, 1);
  if (s.vui) {
    w.put(s.aspect_idc >= 0, 1);
    if (s.aspect_idc >= 0) {
      w.put(static_cast<std::uint64_t>(s.aspect_idc), 8);
      if (s.aspect_idc == 255) w.put(0xFFFFFFFF, 32);
    }
    w.put(s.overscan, 1);
    if (s.overscan) w.put(1, 1);
    w.put(s.signal_type, 1);
    if (s.signal_type) {
      w.put(5, 3);
      w.put(s.full_range, 1);
      if (!s.stop_after_full_range) {
        w.put(s.described, 1);
        if (s.described)
          for (std::uint8_t c : s.colour) w.put(c, 8);
      }
    }
  }
  if (s.stop_after_full_range && w.n % 8 != 0) return {};  // not at a byte end
  // Set bits after the colour bytes keep the signal from ending exactly where the data does.
  if (!s.stop_after_full_range) w.put(0x7FF, 11);         // what would follow
  return w.bytes;
}

// nal adds the two-byte SPS header and emulation prevention.
std::vector<std::uint8_t> nal(const std::vector<std::uint8_t>& payload, std::uint8_t type = 33) {
  // Type 33, an SPS, gives the first header byte 0x42.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(type << 1), 1};
  unsigned zeros = 0;
  for (std::uint8_t b : payload) {
    // A payload byte of 0 to 3 after two zeros gets a 03 in front, and the count restarts. Nine
    // zero bytes in a row therefore take four 03 bytes.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Signal of(const Sps& s) { return signal({nal(rbsp(s))}); }

TEST(Vui, Signals) {
  struct Case {
    const char* name;
    Sps sps;
    Signal want;
  };
  // Starts each case from the defaults, so a case lists only what differs.
  auto with = [](auto change) {
    Sps s;
    change(s);
    return s;
  };
  // The first value is 0 for limited range, 1 for full and 2 for no signal. An SPS that reads well
  // but describes no colour gives 2 for the other three. The cases just past a limit, such as 65
  // short-term sets or 33 long-term pictures, must be refused whole with 2 in all four places.
  const Case cases[] = {
      {"colour description 1 1 1, limited range", Sps{}, {0, 1, 1, 1}},
      {"full range without colour description", with([](Sps& s) { s.full_range = true, s.described = false; }),
       {1, 2, 2, 2}},
      {"no VUI", with([](Sps& s) { s.vui = false; }), {0, 2, 2, 2}},
      {"no signal type", with([](Sps& s) { s.signal_type = false; }), {0, 2, 2, 2}},
      {"aspect ratio 255 skips 32 bits", with([](Sps& s) { s.aspect_idc = 255, s.colour = {9, 16, 9}; }),
       {0, 9, 16, 9}},
      {"aspect ratio 1", with([](Sps& s) { s.aspect_idc = 1, s.full_range = true, s.colour = {12, 13, 6}; }),
       {1, 12, 13, 6}},
      {"sub-layers with profile and level parts",
       with([](Sps& s) { s.sub_layers_minus1 = 2, s.sub_layer_flags = {{true, true}, {false, true}}; }), {0, 1, 1, 1}},
      {"4:4:4, conformance window, PCM, scaling lists",
       with([](Sps& s) { s.chroma = 3, s.conformance_window = true, s.pcm = true, s.scaling_list = true; }),
       {0, 1, 1, 1}},
      {"predicted short-term set", with([](Sps& s) { s.short_term_sets = 2, s.predicted_second_set = true; }),
       {0, 1, 1, 1}},
      {"64 short-term sets", with([](Sps& s) { s.short_term_sets = 64; }), {0, 1, 1, 1}},
      {"65 short-term sets", with([](Sps& s) { s.short_term_sets = 65; }), {2, 2, 2, 2}},
      {"32 long-term pictures", with([](Sps& s) { s.long_term = 32; }), {0, 1, 1, 1}},
      {"33 long-term pictures", with([](Sps& s) { s.long_term = 33; }), {2, 2, 2, 2}},
      {"log2 POC bound", with([](Sps& s) { s.log2_poc_minus4 = 13; }), {2, 2, 2, 2}},
      {"seven sub-layers", with([](Sps& s) { s.sub_layers_minus1 = 7, s.sub_layer_flags.assign(7, {false, false}); }), {2, 2, 2, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(of(c.sps), c.want) << c.name;
  // Data that ends right after video_full_range_flag: no signal.
  Sps cut;
  cut.stop_after_full_range = true;
  // Searches for a layout whose full-range bit ends a byte. Overscan changes the length by one
  // bit, and a longer width code by two. The defaults end at 205 bits; width 2240 without overscan
  // ends at 208, where the search stops.
  for (int k = 0; rbsp(cut).empty() && k < 64; ++k) {
    cut.overscan = k % 2 == 0;
    cut.width = 640 + static_cast<std::uint32_t>(k / 2) * 400;
  }
  ASSERT_FALSE(rbsp(cut).empty());
  EXPECT_EQ(of(cut), (Signal{2, 2, 2, 2}));
  cut.stop_after_full_range = false;
  // The same fields with the rest written read well, so the cut alone caused the missing signal.
  EXPECT_EQ(of(cut), (Signal{0, 1, 1, 1}));
}

TEST(Vui, ParameterSetLists) {
  const auto sps = nal(rbsp(Sps{}));
  const std::vector<std::uint8_t> vps{0x40, 0x01, 0x0C}, pps{0x44, 0x01, 0xC1};
  EXPECT_EQ(signal({vps, pps}), (Signal{2, 0, 0, 0}));
  EXPECT_EQ(signal({}), (Signal{2, 0, 0, 0}));
  EXPECT_EQ(signal({{}, vps, sps, pps}), (Signal{0, 1, 1, 1}));
  // A set too short for its two-byte header counts as no SPS and gives zeros after the 2, while a
  // bare SPS header counts as an SPS that does not read and gives 2 throughout.
  EXPECT_EQ(signal({{0x42}}), (Signal{2, 0, 0, 0}));
  EXPECT_EQ(signal({{0x42, 0x01}}), (Signal{2, 2, 2, 2}));
  EXPECT_EQ(signal({{0x42, 0x01, 0x01, 0x02}}), (Signal{2, 2, 2, 2}));
  // Every prefix of a good SPS gives either its whole signal or none.
  for (std::size_t n = 0; n < sps.size(); ++n) {
    const Signal s = signal({std::vector<std::uint8_t>(sps.begin(), sps.begin() + static_cast<long>(n))});
    EXPECT_TRUE(s[0] == 2 || s == (Signal{0, 1, 1, 1})) << n;
  }
  // The pictures made by the encoder signal full-range BT.601.
  EXPECT_EQ(signal(heif::testing::quad().sets), (Signal{1, 2, 2, 6}));
  EXPECT_EQ(signal(heif::testing::pq10().sets), (Signal{1, 2, 2, 6}));
}

TEST(Vui, EmulationPreventionIsRemoved) {
  // Sixteen zero bits of profile data then 0x01: stored as 00 00 03 01.
  Sps s;
  s.colour = {0, 0, 1};
  const auto payload = rbsp(s);
  const auto unit = nal(payload);
  // The header accounts for two bytes, so any surplus beyond them is inserted. The zeros of the
  // profile part lie ahead of the colour fields, so a reader that kept the 03 bytes would find the
  // colour at the wrong bits.
  ASSERT_GT(unit.size(), payload.size() + 2);  // some 03 bytes were added
  bool has_pattern = false;
  for (std::size_t i = 0; i + 3 < unit.size(); ++i)
    has_pattern |= unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 3 && unit[i + 3] <= 3;
  EXPECT_TRUE(has_pattern);
  EXPECT_EQ(signal({unit}), (Signal{0, 0, 0, 1}));
}

TEST(Vui, Readers) {
  const std::vector<std::uint8_t> bytes{0b10100110, 0b01000000};
  heif::vui::Bits b{bytes};
  EXPECT_EQ(b.ue(), 0u);  // 1
  EXPECT_EQ(b.ue(), 1u);  // 010
  EXPECT_EQ(b.ue(), 2u);  // 011
  EXPECT_EQ(b.ue(), 3u);  // 00100
  EXPECT_EQ(b.position, 12u);
  EXPECT_FALSE(b.ue());  // runs out
  // Forty zero bits leave data to spare, so it is the limit on leading zeros that refuses the code
  // and not the end of the data.
  const std::vector<std::uint8_t> zeros(5, 0);
  heif::vui::Bits z{zeros};
  EXPECT_FALSE(z.ue());  // 32 zero bits
  heif::vui::Bits u{bytes};
  EXPECT_EQ(u.u(), 0b10100110);
  // Only 8 bits are left. The skip of 8 that follows succeeds, which shows that the failed read
  // did not move the position.
  EXPECT_FALSE(u.bits(9));
  EXPECT_TRUE(u.skip(8));
  EXPECT_FALSE(u.skip(1));
}

TEST(Vui, ShortTermSets) {
  BitWriter w;
  w.ue(2);  // set 0: two negative, one positive picture
  w.ue(1);
  for (int k = 0; k < 3; ++k) {
    w.ue(0);
    w.put(1, 1);
  }
  w.put(1, 1);  // set 1 predicted from set 0: four entries
  w.put(0, 1);
  w.ue(0);
  w.put(1, 1);     // used
  w.put(0b00, 2);  // not used, no delta
  w.put(0b01, 2);  // not used, delta
  w.put(1, 1);     // used
  w.put(0, 1);     // set 2 coded: 33 pictures
  w.ue(20);
  w.ue(13);
  heif::vui::Bits b{w.bytes};
  std::vector<std::uint32_t> counts;
  auto c0 = heif::vui::st_ref_pic_set(b, 0, counts);
  ASSERT_EQ(c0, 3u);
  // Set 1 is predicted from set 0 and needs its count to know how many entries to read, so each
  // count is stored before the next call.
  counts.push_back(*c0);
  auto c1 = heif::vui::st_ref_pic_set(b, 1, counts);
  // Three of the four entries count: the two used ones and the one with a delta. The 00 entry
  // drops out.
  ASSERT_EQ(c1, 3u);
  counts.push_back(*c1);
  EXPECT_FALSE(heif::vui::st_ref_pic_set(b, 2, counts));
}

}  // namespace
