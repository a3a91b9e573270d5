/*
 * Turns the finish parameters of a render into a fixed block of 32-bit words and one float buffer
 * of concatenated tables. finish_block builds the buffer first and notes where its parts begin,
 * then writes those offsets and the scalar settings as words. Words are located by name through
 * the running sum of field widths, the same sum that yields the constants for the kernel source.
 * The block starts zeroed, so a feature that is off is simply left unwritten and reads as 0.
 */
#include "gpu/params.hpp"

#include <algorithm>
#include <bit>

#include "base/panic.hpp"
#include "pipeline/colorops.hpp"

namespace gpu::params {
namespace {

// Order and widths are the layout: MIX_HUE starts at 26 and is 8 wide, so MIX_SAT starts at 34.
// Inserting or widening a field moves all the later ones and needs FINISH_WORDS, and for a new
// entry FINISH_FIELDS, changed to match. An array with too few entries still compiles, padded with
// nameless fields of width 1.
constexpr std::array<Field, FINISH_FIELDS> kFields = {{
    {"W", 1},           {"H", 1},          {"NMASK", 1},         {"MASK_OFF", 1},       {"SRGB_OFF", 1},
    {"CURVE_OFF", 1},   {"CURVES", 1},     {"GAIN", 1},          {"EV", 1},             {"AIR", 1},
    {"AIR_PRE", 1},     {"HL", 1},         {"SH", 1},            {"CLAR", 1},           {"TEX", 1},
    {"DEHAZE", 1},      {"SHARPEN", 1},    {"SHARPEN_MASK", 1},  {"HAS_CLAR", 1},       {"HAS_TEX", 1},
    {"HAS_DARK", 1},    {"HAS_CHROMA", 1}, {"OPS_IDENTITY", 1},  {"VIBRANCE", 1},       {"SATURATION", 1},
    {"MIXER", 1},       {"MIX_HUE", 8},    {"MIX_SAT", 8},       {"MIX_LUM", 8},        {"NPC", 1},
    {"PC", 80},         {"BW", 1},         {"BW_MIX", 8},        {"GRADING", 1},        {"WHEELS", 12},
    {"BLENDING", 1},    {"BALANCE", 1},    {"SKIN", 1},          {"BANDH", 8},          {"VIG", 1},
    {"VIG_AMOUNT", 1},  {"VIG_START", 1},  {"VIG_WIDTH", 1},     {"VIG_ASPECT_MIX", 1}, {"VIG_POWER", 1},
    {"VIG_HL", 1},      {"VIG_STYLE", 1},  {"VIG_VIEW", 4},      {"GRAIN", 1},          {"GRAIN_AMT", 1},
    {"GRAIN_SC", 1},    {"GRAIN_ROUGH", 1}, {"GRAIN_SEED", 1},   {"GRAIN_AFF", 6},      {"REFINE_SAT", 1},
    {"CALIB", 1},       {"CALIB_M", 9},    {"SHADOW_TINT", 1},   {"OUT_M", 9},          {"OUT_Y", 3},
    {"OUT_TRC", 1},     {"OUT_GAMMA", 1},  {"Y0", 1},
}};

// Writes values at a field's offset, at most up to the end of the block; an
// unknown name is skipped.
class Packer {
 public:
  // Keeps a reference, so the block must outlive the packer.
  explicit Packer(FinishBlock& b) : b_(b) {}
  void u32(std::string_view name, std::uint32_t v) { put(name, {&v, 1}); }
  void flag(std::string_view name, bool v) { u32(name, v ? 1u : 0u); }
  void f32(std::string_view name, float v) { floats(name, {&v, 1}); }
  // Stores the bit pattern, not a converted number: 1.0f becomes the word 0x3F800000, and word_f32
  // turns it back.
  void floats(std::string_view name, std::span<const float> v) {
    std::vector<std::uint32_t> bits;
    bits.reserve(v.size());
    for (const float f : v) bits.push_back(std::bit_cast<std::uint32_t>(f));
    put(name, bits);
  }

 private:
  // Callers keep to the field's width, since only the end of the block stops a longer list. A
  // shorter list leaves the field's remaining words as they were.
  void put(std::string_view name, std::span<const std::uint32_t> v) {
    const auto at = offset_of(name);
    if (!at || *at >= FINISH_WORDS) return;
    const std::size_t n = std::min<std::size_t>(v.size(), FINISH_WORDS - *at);
    std::copy_n(v.begin(), n, b_.words.begin() + *at);
  }
  FinishBlock& b_;
};

// Element (r, c) of the 3 × 3 matrix lands at 3 · r + c, so index 4 is the centre.
std::vector<float> row_major(const color::Mat3F& m) {
  std::vector<float> out;
  for (const auto& row : m) out.insert(out.end(), row.begin(), row.end());
  return out;
}

}  // namespace

const std::array<Field, FINISH_FIELDS>& finish_fields() { return kFields; }

// Adds up the widths of the fields ahead of the match, so the result is in words and not a
// position in the table.
std::optional<std::uint32_t> offset_of(std::string_view name) {
  std::uint32_t at = 0;
  for (const Field& f : kFields) {
    if (f.name == name) return at;
    at += f.width;
  }
  return std::nullopt;
}

// Must walk the table exactly as offset_of does; for PC both arrive at 51, here as "const uint
// F_PC = 51u;".
std::string prelude() {
  std::string out;
  std::uint32_t at = 0;
  for (const Field& f : kFields) {
    out += "const uint F_" + std::string(f.name) + " = " + std::to_string(at) + "u;\n";
    at += f.width;
  }
  return out;
}

FinishBlock finish_block(const pipeline::finish::FinishParams& p, std::uint64_t out_w, std::uint64_t out_h,
                         const std::vector<pipeline::finish::Terms>& mask_terms, std::uint32_t mask_planes,
                         PlaneFlags flags) {
  namespace fin = pipeline::finish;
  FinishBlock b;
  // The table buffer: tone table, chroma curve, sRGB table, curves, mask terms.
  const auto& srgb = fin::srgb_lut();
  std::size_t curve_len = 0;
  if (p.curves) {
    for (const auto& c : *p.curves) {
      // The three curves are stored back to back with a single offset word, so a curve of another
      // length would shift those after it.
      if (c.size() != fin::CURVE_N) base::panic("curve table of " + std::to_string(c.size()) + " entries");
    }
    curve_len = 3 * fin::CURVE_N;
  }
  b.aux.reserve(p.tone.table.size() + p.tone.chroma_curve.size() + srgb.size() + curve_len +
                mask_terms.size() * fin::MASK_TERMS);
  // The tone table starts at 0 and the chroma curve follows it; neither start gets a word of its
  // own. With 4096 + 8 entries in the two, SRGB_OFF becomes 4104.
  b.aux.insert(b.aux.end(), p.tone.table.begin(), p.tone.table.end());
  b.aux.insert(b.aux.end(), p.tone.chroma_curve.begin(), p.tone.chroma_curve.end());
  const auto srgb_off = static_cast<std::uint32_t>(b.aux.size());
  b.aux.insert(b.aux.end(), srgb.begin(), srgb.end());
  const auto curve_off = static_cast<std::uint32_t>(b.aux.size());
  if (p.curves) {
    for (const auto& c : *p.curves) b.aux.insert(b.aux.end(), c.begin(), c.end());
  }
  // Without curves this equals CURVE_OFF, so only the CURVES flag tells whether there are curves
  // to read.
  const auto mask_off = static_cast<std::uint32_t>(b.aux.size());
  for (const auto& t : mask_terms) b.aux.insert(b.aux.end(), t.begin(), t.end());

  Packer w(b);
  w.u32("W", static_cast<std::uint32_t>(out_w));
  w.u32("H", static_cast<std::uint32_t>(out_h));
  // The count comes from the mask_planes argument and not from the size of mask_terms.
  w.u32("NMASK", mask_planes);
  w.u32("MASK_OFF", mask_off);
  w.u32("SRGB_OFF", srgb_off);
  w.u32("CURVE_OFF", curve_off);
  w.flag("CURVES", p.curves.has_value());
  w.f32("REFINE_SAT", p.refine_sat);
  w.f32("GAIN", p.gain);
  w.f32("EV", p.ev);
  w.f32("AIR", p.air);
  w.f32("AIR_PRE", p.air_pre);
  w.f32("HL", p.highlights);
  w.f32("SH", p.shadows);
  w.f32("CLAR", p.clarity);
  w.f32("TEX", p.texture);
  w.f32("DEHAZE", p.dehaze);
  w.f32("SHARPEN", p.sharpen);
  w.f32("SHARPEN_MASK", p.sharpen_mask);
  w.flag("HAS_CLAR", flags.clarity);
  w.flag("HAS_TEX", flags.texture);
  w.flag("HAS_DARK", flags.dark);
  w.flag("HAS_CHROMA", flags.chroma);

  const auto& ops = p.ops;
  // True only if no colour operation is set. The skin hue is not counted, and it is sent either
  // way.
  const bool identity = ops.vibrance == 0.0f && ops.saturation == 0.0f && !ops.mixer && ops.points.empty() &&
                        !ops.bw_mix && !ops.grading;
  w.flag("OPS_IDENTITY", identity);
  w.f32("VIBRANCE", ops.vibrance);
  w.f32("SATURATION", ops.saturation);
  w.flag("MIXER", ops.mixer);
  w.floats("MIX_HUE", ops.mix_hue);
  w.floats("MIX_SAT", ops.mix_sat);
  w.floats("MIX_LUM", ops.mix_lum);
  // PC is 80 words wide, 8 points of 10 values. A ninth point would run on into BW and BW_MIX, so
  // extra points are dropped and NPC carries the capped count.
  const std::size_t npc = std::min<std::size_t>(ops.points.size(), 8);
  w.u32("NPC", static_cast<std::uint32_t>(npc));
  std::vector<float> pc;
  for (std::size_t i = 0; i < npc; ++i) {
    const auto& k = ops.points[i];
    // This order is part of the layout: value j of point i is at PC + 10 · i + j, so the hue_shift
    // of point 7 is word 73 of the field.
    pc.insert(pc.end(), {k.lum, k.chroma, k.hue, k.hue_shift, k.sat_shift, k.lum_shift, k.variance, k.hue_width,
                         k.chroma_width, k.lum_width});
  }
  w.floats("PC", pc);
  w.flag("BW", ops.bw_mix.has_value());
  if (ops.bw_mix) w.floats("BW_MIX", *ops.bw_mix);
  if (ops.grading) {
    w.flag("GRADING", true);
    std::vector<float> wheels;
    // Three values per wheel, so wheel i begins at WHEELS + 3 · i.
    for (const auto& k : ops.grading->wheels) wheels.insert(wheels.end(), {k.a, k.b, k.L});
    w.floats("WHEELS", wheels);
    w.f32("BLENDING", ops.grading->blending);
    w.f32("BALANCE", ops.grading->balance);
  }
  w.f32("SKIN", ops.skin_hue);
  w.floats("BANDH", pipeline::colorops::band_hues());

  // Style 255 means no vignette, and all the VIG words then stay 0.
  if (p.vig_style != 255) {
    static constexpr std::array<std::uint32_t, 3> kStyle = {1, 0, 2};
    w.flag("VIG", true);
    w.f32("VIG_AMOUNT", p.vig_amount);
    w.f32("VIG_START", p.vig_start);
    w.f32("VIG_WIDTH", p.vig_width);
    w.f32("VIG_ASPECT_MIX", p.vig_aspect_mix);
    w.f32("VIG_POWER", p.vig_power);
    w.f32("VIG_HL", p.vig_hl);
    // The first two styles trade places: 0 is sent as 1, 1 as 0, and 2 stays 2. The range check
    // keeps the lookup inside its three entries; other values pass unchanged.
    w.u32("VIG_STYLE", p.vig_style < 3 ? kStyle[p.vig_style] : p.vig_style);
    w.floats("VIG_VIEW", p.vig_view);
  }
  if (p.calib) {
    w.flag("CALIB", true);
    w.floats("CALIB_M", row_major(p.calib_m));
  }
  w.f32("SHADOW_TINT", p.shadow_tint);
  w.floats("OUT_M", row_major(p.out_m));
  w.floats("OUT_Y", p.out_y);
  w.u32("OUT_TRC", p.out_trc.kind);
  // The gamma counts only for kind 1. A curve of kind 2 that carries 2.4 still sends 1.
  w.f32("OUT_GAMMA", p.out_trc.kind == 1 ? p.out_trc.gamma : 1.0f);
  if (p.grain) {
    w.flag("GRAIN", true);
    w.f32("GRAIN_AMT", p.grain_amt);
    w.f32("GRAIN_SC", static_cast<float>(p.grain_ref) / p.grain_sc);
    w.f32("GRAIN_ROUGH", p.grain_rough);
    w.u32("GRAIN_SEED", p.grain_seed);
    // Grain positions in long-side units, so cells keep their shape.
    const double big = std::max(p.grain_norm[0], p.grain_norm[1]);
    // A norm of 3000 × 2000 gives sx = 1 and sy = 2/3. When neither side is positive both scales
    // are 0, which avoids a division by zero.
    const double sx = big > 0 ? p.grain_norm[0] / big : 0.0, sy = big > 0 ? p.grain_norm[1] / big : 0.0;
    const auto& c = p.grain_aff.c;
    // Even entries take the x scale and odd ones the y scale. The products are formed in double
    // and narrowed last: 1 to 6 with the scales above become 1, 4/3, 3, 8/3, 5 and 4.
    const std::array<float, 6> aff = {static_cast<float>(c[0] * sx), static_cast<float>(c[1] * sy),
                                      static_cast<float>(c[2] * sx), static_cast<float>(c[3] * sy),
                                      static_cast<float>(c[4] * sx), static_cast<float>(c[5] * sy)};
    w.floats("GRAIN_AFF", aff);
  }
  return b;
}

float word_f32(const FinishBlock& b, std::string_view name, std::uint32_t index) {
  return std::bit_cast<float>(word_u32(b, name, index));
}

// Unlike the packer, which skips an unknown name, this panics on it, so a misspelt field shows up
// when it is read back. The index is checked against the end of the block, not the field's width.
std::uint32_t word_u32(const FinishBlock& b, std::string_view name, std::uint32_t index) {
  const auto at = offset_of(name);
  if (!at || *at + index >= FINISH_WORDS) base::panic("no parameter word " + std::string(name));
  return b.words[*at + index];
}

}  // namespace gpu::params
