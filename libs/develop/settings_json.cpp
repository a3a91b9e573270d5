/*
 * Maps the develop records, masks, lens corrections, controls and presets to and from JSON. Each
 * json_describe overload builds one static table of keys and members, and the library uses that
 * table for reading as well as writing; nested types are reached through their own overloads or
 * through a codec named in the field call. to_json, from_json and hash64 all rest on the
 * DevelopSettings table, so a changed key, default or skip rule affects stored text and hashes
 * together. merged goes through the same path: record to tree, patch into tree, tree back to
 * record. Controls differ in that they are written by hand, key by key.
 */
#include "develop/settings_json.hpp"

#include <cmath>

#include "develop/internal/codecs.hpp"
#include "develop/internal/merge.hpp"
#include "develop/presets.hpp"

// ---- stored AI mask grids

namespace develop::segmask {

// The function-local static is built on the first call and shared afterwards, so the returned
// reference stays valid; the other descriptors here work the same way. A SegMask without a rect
// leaves the key out, and a missing key reads back as an empty optional, so the two rules undo
// each other.
const json::Record<SegMask>& json_describe(json::tag<SegMask>) {
  using Rect = json::OptionalOf<internal::FloatArray<4>>;
  static const auto r = json::Record<SegMask>("SegMask")
                            .field("side", &SegMask::side)
                            .field("data", &SegMask::data)
                            .field<Rect>("rect", &SegMask::rect, json::when_missing(std::optional<std::array<double, 4>>{}),
                                         json::skip_if_none);
  return r;
}

namespace de_detail {

// Reads a list but keeps at most kMaxDetail entries. Extra entries are no error: they are skipped
// one at a time, so the reader still arrives at the end of the array and the rest of the record
// can be read.
json::Status Capped::read(json::Reader& in, std::vector<SegMask>& out) {
  auto form = in.begin("a list of segmentations", false, true);
  if (!form) return std::unexpected(std::move(form.error()));
  // The output may already hold entries; without this they would stay in front of the new ones and
  // count towards the limit.
  out.clear();
  // The loop sits in a lambda so that each of its early returns still goes through end_array
  // below, which receives the outcome of the body.
  json::Status body = [&]() -> json::Status {
    for (;;) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      if (out.size() < kMaxDetail) {
        // The entry is added first and then filled in place. If reading it fails, the half-filled
        // entry stays in the list, so the list is meaningful only when the status is a success.
        out.emplace_back();
        if (auto st = json::read(in, out.back()); !st) return st;
      } else if (auto st = in.skip(); !st) {
        return st;
      }
    }
  }();
  return in.end_array(std::move(body));
}

// The limit applies to reading alone; a longer list in memory is written in full.
void Capped::write(json::Writer& out, const std::vector<SegMask>& list) { json::write(out, list); }

}  // namespace de_detail

}  // namespace develop::segmask

// ---- develop settings

namespace develop::settings {

namespace {

// Starting point for the groups of a develop record: a missing key and a null both give the member
// its default. The chained calls work on a temporary, and std::move carries the result into the
// return value before that temporary ends.
template <class T>
json::Record<T> record(std::string_view name) {
  return std::move(json::Record<T>(name).defaults().null_reads_default());
}

// Geometry values inside develop records. They are written by the geometry
// library's own descriptors; they are read here with a null in any
// coordinate standing for its default, like every other float of a develop
// record (a NaN is written as null and must not make the record unreadable).
const json::Record<Point>& point_record() {
  // defaults() is left out on purpose of the table's rule: a null x or y is accepted, but both
  // keys have to be present.
  static const auto r = json::Record<Point>("Point").null_reads_default().field("x", &Point::x).field("y", &Point::y);
  return r;
}

// Pairs the null-tolerant reader above with the geometry library's own writer. A field of type
// Point has to name this codec, or a type built on it, to get the tolerant reading; a plain field
// call would use the geometry library's descriptor instead.
struct PointCodec {
  [[nodiscard]] static json::Status read(json::Reader& in, Point& p) { return point_record().read(in, p); }
  static void write(json::Writer& w, const Point& p) { json::write(w, p); }
};

// The same split for rectangles: a null edge takes that edge's default from geom::Rect, while the
// text written stays that of the geometry library.
struct RectCodec {
  [[nodiscard]] static json::Status read(json::Reader& in, geom::Rect& r) {
    static const auto record = json::Record<geom::Rect>("Rect")
                                   .null_reads_default()
                                   .field("x0", &geom::Rect::x0)
                                   .field("y0", &geom::Rect::y0)
                                   .field("x1", &geom::Rect::x1)
                                   .field("y1", &geom::Rect::y1);
    return record.read(in, r);
  }
  static void write(json::Writer& w, const geom::Rect& r) { json::write(w, r); }
};

// The rect names RectCodec explicitly, because the tolerance of the outer record does not reach
// into nested values. With a plain field here, a null x0 would go to the geometry library's
// reader.
struct CropCodec {
  [[nodiscard]] static json::Status read(json::Reader& in, geom::crop::CropGeometry& c) {
    static const auto record = json::Record<geom::crop::CropGeometry>("CropGeometry")
                                   .null_reads_default()
                                   .field<RectCodec>("rect", &geom::crop::CropGeometry::rect)
                                   .field("angle", &geom::crop::CropGeometry::angle);
    return record.read(in, c);
  }
  static void write(json::Writer& w, const geom::crop::CropGeometry& c) { json::write(w, c); }
};

// A null element of a homography reads as the identity's element.
struct IdentityDefault {
  // In a 3×3 matrix stored as nine values in a row, the diagonal lies at indices 0, 4 and 8, the
  // multiples of 4. A null at index 4 therefore reads as 1, and a null at index 5 as 0.
  static constexpr double value(std::size_t i) { return i % 4 == 0 ? 1.0 : 0.0; }
};

// Reads the nine numbers straight into h.m. A null element becomes the identity's value rather
// than 0, because a zero on the diagonal could make the matrix collapse an axis.
struct HomographyCodec {
  using Elements = internal::FloatArray<9, IdentityDefault>;
  [[nodiscard]] static json::Status read(json::Reader& in, geom::homography::Homography& h) {
    return Elements::read(in, h.m);
  }
  static void write(json::Writer& w, const geom::homography::Homography& h) { json::write(w, h); }
};

// A guide line: two points ("a tuple of size 2").
struct PointPair {
  // Fills the two points in order. With one point in the text, the second round finds no element
  // and reports length 1 against the expected tuple of size 2.
  [[nodiscard]] static json::Status read(json::Reader& in, std::array<Point, 2>& g) {
    constexpr std::string_view expected = "a tuple of size 2";
    auto form = in.begin(expected, false, true);
    if (!form) return std::unexpected(std::move(form.error()));
    json::Status body = [&]() -> json::Status {
      for (std::size_t i = 0; i < 2; ++i) {
        auto more = in.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(json::invalid_length(i, expected));
        if (auto st = PointCodec::read(in, g[i]); !st) return st;
      }
      return {};
    }();
    // The loop stops after two elements without asking for a third, so whatever follows them in
    // the array is left for end_array to deal with.
    return in.end_array(std::move(body));
  }
  static void write(json::Writer& w, const std::array<Point, 2>& g) { json::write(w, g); }
};

using Points = json::ListOf<PointCodec>;
using OptionalPoint = json::OptionalOf<PointCodec>;
using Guides = json::ListOf<PointPair>;
using OptionalHomography = json::OptionalOf<HomographyCodec>;

using Samples = json::ListOf<internal::FloatArray<3>>;
using Detail6 = internal::FixedOf<3, internal::FloatArray<6>>;
using Detail19 = internal::FixedOf<3, internal::FloatArray<19>>;
using Coefficients5 = internal::FloatArray<5>;

}  // namespace

// Reads the process number leniently: a well-formed value of another kind gives 1 instead of an
// error. 3 stays 3 and 2.0 becomes 2, while 2.5, -1, 4294967296 and the text "2" all give 1, which
// selects Process::Earlier.
json::Status json_read(json::Reader& in, ProcessVersion& out) {
  json::Value v;
  // The value is read whole into a tree first, so even an unsuitable object or array is consumed
  // and the reader stands at the next key. Malformed JSON still fails here, before out is touched.
  if (auto st = in.read_value(v); !st) return st;
  // Set before the checks below, so that each value they turn down leaves 1 behind and not the 2
  // that a new ProcessVersion holds.
  out.value = 1;
  if (const std::uint64_t* u = v.if_u64()) {
    if (*u <= 0xFFFFFFFFu) out.value = static_cast<std::uint32_t>(*u);
  } else if (const double* f = v.if_f64()) {
    // The range test has to come before the cast, since converting a double that does not fit into
    // uint32 is undefined behaviour. The floor test turns down fractions, and a NaN fails the
    // first comparison.
    if (*f >= 0.0 && *f <= 4294967295.0 && std::floor(*f) == *f) out.value = static_cast<std::uint32_t>(*f);
  }
  return {};
}

// Writes the bare number, not an object. In a whole record this is not reached for the value 1,
// because the "process" field is skipped then.
void json_write(json::Writer& out, const ProcessVersion& p) { out.u64(p.value); }

// The strings are the stored form of the enumerators. Enumerators may be reordered freely as far
// as this table goes, but changing a string makes existing records unreadable for it and alters
// their hash.
const json::Enum<Treatment>& json_describe(json::tag<Treatment>) {
  static const auto e = json::Enum<Treatment>("Treatment").value(Treatment::Color, "color").value(Treatment::Bw, "bw");
  return e;
}

const json::Enum<WbMode>& json_describe(json::tag<WbMode>) {
  static const auto e = json::Enum<WbMode>("WbMode")
                            .value(WbMode::AsShot, "asShot")
                            .value(WbMode::Auto, "auto")
                            .value(WbMode::Daylight, "daylight")
                            .value(WbMode::Cloudy, "cloudy")
                            .value(WbMode::Shade, "shade")
                            .value(WbMode::Tungsten, "tungsten")
                            .value(WbMode::Fluorescent, "fluorescent")
                            .value(WbMode::Flash, "flash")
                            .value(WbMode::Custom, "custom");
  return e;
}

// Legacy is the scale assumed when the key is absent, so WhiteBalance below leaves it out;
// "legacy" in a text is still accepted.
const json::Enum<WbScale>& json_describe(json::tag<WbScale>) {
  static const auto e = json::Enum<WbScale>("WbScale").value(WbScale::Legacy, "legacy").value(WbScale::Kelvin, "kelvin");
  return e;
}

const json::Enum<VignetteStyle>& json_describe(json::tag<VignetteStyle>) {
  static const auto e = json::Enum<VignetteStyle>("VignetteStyle")
                            .value(VignetteStyle::HighlightPriority, "highlightPriority")
                            .value(VignetteStyle::ColorPriority, "colorPriority")
                            .value(VignetteStyle::PaintOverlay, "paintOverlay");
  return e;
}

// "guided" is the mode that goes with the guides list of Geometry. The two are stored separately,
// and nothing here checks that a guided record has any guides.
const json::Enum<Upright>& json_describe(json::tag<Upright>) {
  static const auto e = json::Enum<Upright>("Upright")
                            .value(Upright::Off, "off")
                            .value(Upright::Auto, "auto")
                            .value(Upright::Guided, "guided")
                            .value(Upright::Level, "level")
                            .value(Upright::Vertical, "vertical")
                            .value(Upright::Full, "full");
  return e;
}

const json::Enum<MaskOp>& json_describe(json::tag<MaskOp>) {
  static const auto e = json::Enum<MaskOp>("MaskOp")
                            .value(MaskOp::Add, "add")
                            .value(MaskOp::Subtract, "subtract")
                            .value(MaskOp::Intersect, "intersect");
  return e;
}

const json::Enum<SpotMode>& json_describe(json::tag<SpotMode>) {
  static const auto e = json::Enum<SpotMode>("SpotMode")
                            .value(SpotMode::Remove, "remove")
                            .value(SpotMode::Heal, "heal")
                            .value(SpotMode::Clone, "clone")
                            .value(SpotMode::Fill, "fill");
  return e;
}

// camera_local_tone is written only when true. The member's default is false, so the missing key
// reads back to the same value; a new default would break that round trip for skipped values.
const json::Record<Profile>& json_describe(json::tag<Profile>) {
  static const auto r = record<Profile>("Profile")
                            .field("id", &Profile::id)
                            .field("amount", &Profile::amount)
                            .field("camera_local_tone", &Profile::camera_local_tone, json::skip_if_false);
  return r;
}

// A Legacy scale is not written, and a missing scale reads as Legacy. A text with temp and tint
// alone therefore keeps the legacy meaning, and merged_tree applies the same rule to patches.
const json::Record<WhiteBalance>& json_describe(json::tag<WhiteBalance>) {
  static const auto r = record<WhiteBalance>("WhiteBalance")
                            .field("mode", &WhiteBalance::mode)
                            .field("temp", &WhiteBalance::temp)
                            .field("tint", &WhiteBalance::tint)
                            .field("scale", &WhiteBalance::scale,
                                   json::skip_if([](WbScale s) { return s == WbScale::Legacy; }));
  return r;
}

const json::Record<Light>& json_describe(json::tag<Light>) {
  static const auto r = record<Light>("Light")
                            .field("exposure", &Light::exposure)
                            .field("contrast", &Light::contrast)
                            .field("highlights", &Light::highlights)
                            .field("shadows", &Light::shadows)
                            .field("whites", &Light::whites)
                            .field("blacks", &Light::blacks);
  return r;
}

// Within the group all keys are written, whatever their values. Leaving out an untouched group is
// decided one level up, where the DevelopSettings table asks Hdr::is_default.
const json::Record<Hdr>& json_describe(json::tag<Hdr>) {
  static const auto r = record<Hdr>("Hdr")
                            .field("enabled", &Hdr::enabled)
                            .field("max_ev", &Hdr::max_ev)
                            .field("sdr_brightness", &Hdr::sdr_brightness)
                            .field("sdr_contrast", &Hdr::sdr_contrast)
                            .field("sdr_highlights", &Hdr::sdr_highlights)
                            .field("sdr_shadows", &Hdr::sdr_shadows)
                            .field("sdr_whites", &Hdr::sdr_whites)
                            .field("sdr_clarity", &Hdr::sdr_clarity);
  return r;
}

// The four point lists name the Points codec so that a null coordinate in one curve point does not
// make the whole record unreadable. A missing list reads as empty, which point_curve_is_identity
// treats as the identity.
const json::Record<ToneCurve>& json_describe(json::tag<ToneCurve>) {
  static const auto r = record<ToneCurve>("ToneCurve")
                            .field("highlights", &ToneCurve::highlights)
                            .field("lights", &ToneCurve::lights)
                            .field("darks", &ToneCurve::darks)
                            .field("shadows", &ToneCurve::shadows)
                            .field("split_shadows", &ToneCurve::split_shadows)
                            .field("split_mid", &ToneCurve::split_mid)
                            .field("split_highlights", &ToneCurve::split_highlights)
                            .field<Points>("master", &ToneCurve::master)
                            .field<Points>("red", &ToneCurve::red)
                            .field<Points>("green", &ToneCurve::green)
                            .field<Points>("blue", &ToneCurve::blue)
                            .field("refine_saturation", &ToneCurve::refine_saturation);
  return r;
}

const json::Record<ColorAdj>& json_describe(json::tag<ColorAdj>) {
  static const auto r =
      record<ColorAdj>("ColorAdj").field("vibrance", &ColorAdj::vibrance).field("saturation", &ColorAdj::saturation);
  return r;
}

const json::Record<Hsl>& json_describe(json::tag<Hsl>) {
  static const auto r = record<Hsl>("Hsl").field("hue", &Hsl::hue).field("sat", &Hsl::sat).field("lum", &Hsl::lum);
  return r;
}

// The eight bands are separate keys and not an array, so each can be patched alone: merging a
// patch with just mixer.red.sat leaves the other 23 values as they were.
const json::Record<Mixer>& json_describe(json::tag<Mixer>) {
  static const auto r = record<Mixer>("Mixer")
                            .field("red", &Mixer::red)
                            .field("orange", &Mixer::orange)
                            .field("yellow", &Mixer::yellow)
                            .field("green", &Mixer::green)
                            .field("aqua", &Mixer::aqua)
                            .field("blue", &Mixer::blue)
                            .field("purple", &Mixer::purple)
                            .field("magenta", &Mixer::magenta);
  return r;
}

// Missing keys take the struct's defaults, not zero: an empty object gives lum 0.5, chroma 0.1 and
// 50 for the four range values, with the shifts at 0.
const json::Record<PointColor>& json_describe(json::tag<PointColor>) {
  static const auto r = record<PointColor>("PointColor")
                            .field("lum", &PointColor::lum)
                            .field("chroma", &PointColor::chroma)
                            .field("hue", &PointColor::hue)
                            .field("hue_shift", &PointColor::hue_shift)
                            .field("sat_shift", &PointColor::sat_shift)
                            .field("lum_shift", &PointColor::lum_shift)
                            .field("variance", &PointColor::variance)
                            .field("range", &PointColor::range)
                            .field("hue_range", &PointColor::hue_range)
                            .field("sat_range", &PointColor::sat_range)
                            .field("lum_range", &PointColor::lum_range);
  return r;
}

// Same keys as Mixer, but each band is a single number here where Mixer holds an object with hue,
// sat and lum. The two groups cannot stand in for each other.
const json::Record<BwMix>& json_describe(json::tag<BwMix>) {
  static const auto r = record<BwMix>("BwMix")
                            .field("red", &BwMix::red)
                            .field("orange", &BwMix::orange)
                            .field("yellow", &BwMix::yellow)
                            .field("green", &BwMix::green)
                            .field("aqua", &BwMix::aqua)
                            .field("blue", &BwMix::blue)
                            .field("purple", &BwMix::purple)
                            .field("magenta", &BwMix::magenta);
  return r;
}

// Wheel has the same three keys as Hsl yet needs its own table, because descriptors are chosen by
// type and the member pointers belong to one struct.
const json::Record<Wheel>& json_describe(json::tag<Wheel>) {
  static const auto r =
      record<Wheel>("Wheel").field("hue", &Wheel::hue).field("sat", &Wheel::sat).field("lum", &Wheel::lum);
  return r;
}

const json::Record<ColorGrading>& json_describe(json::tag<ColorGrading>) {
  static const auto r = record<ColorGrading>("ColorGrading")
                            .field("shadows", &ColorGrading::shadows)
                            .field("midtones", &ColorGrading::midtones)
                            .field("highlights", &ColorGrading::highlights)
                            .field("global", &ColorGrading::global)
                            .field("blending", &ColorGrading::blending)
                            .field("balance", &ColorGrading::balance);
  return r;
}

const json::Record<Effects>& json_describe(json::tag<Effects>) {
  static const auto r = record<Effects>("Effects")
                            .field("texture", &Effects::texture)
                            .field("clarity", &Effects::clarity)
                            .field("dehaze", &Effects::dehaze);
  return r;
}

const json::Record<Vignette>& json_describe(json::tag<Vignette>) {
  static const auto r = record<Vignette>("Vignette")
                            .field("amount", &Vignette::amount)
                            .field("midpoint", &Vignette::midpoint)
                            .field("roundness", &Vignette::roundness)
                            .field("feather", &Vignette::feather)
                            .field("highlights", &Vignette::highlights)
                            .field("style", &Vignette::style);
  return r;
}

// seed is an unsigned 32-bit integer, unlike the other members of the group, which are doubles.
const json::Record<Grain>& json_describe(json::tag<Grain>) {
  static const auto r = record<Grain>("Grain")
                            .field("amount", &Grain::amount)
                            .field("size", &Grain::size)
                            .field("roughness", &Grain::roughness)
                            .field("seed", &Grain::seed);
  return r;
}

// A text without these keys gets sharpen_amount 0 and nr_color 0. The 40 and 25 of
// DevelopSettings::for_raw are set by that function, not by this table, so they survive a round
// trip only because they are written out.
const json::Record<Detail>& json_describe(json::tag<Detail>) {
  static const auto r = record<Detail>("Detail")
                            .field("sharpen_amount", &Detail::sharpen_amount)
                            .field("sharpen_radius", &Detail::sharpen_radius)
                            .field("sharpen_detail", &Detail::sharpen_detail)
                            .field("sharpen_masking", &Detail::sharpen_masking)
                            .field("nr_luminance", &Detail::nr_luminance)
                            .field("nr_detail", &Detail::nr_detail)
                            .field("nr_contrast", &Detail::nr_contrast)
                            .field("nr_color", &Detail::nr_color)
                            .field("nr_color_detail", &Detail::nr_color_detail)
                            .field("nr_color_smoothness", &Detail::nr_color_smoothness);
  return r;
}

// The two profile strengths default to 100 while lens_profile defaults to false, so a text that
// merely sets lens_profile to true reads as the profile at full strength.
const json::Record<Optics>& json_describe(json::tag<Optics>) {
  static const auto r = record<Optics>("Optics")
                            .field("remove_ca", &Optics::remove_ca)
                            .field("lens_profile", &Optics::lens_profile)
                            .field("profile_distortion", &Optics::profile_distortion)
                            .field("profile_vignetting", &Optics::profile_vignetting)
                            .field("defringe_purple_amount", &Optics::defringe_purple_amount)
                            .field("defringe_purple_hue_lo", &Optics::defringe_purple_hue_lo)
                            .field("defringe_purple_hue_hi", &Optics::defringe_purple_hue_hi)
                            .field("defringe_green_amount", &Optics::defringe_green_amount)
                            .field("defringe_green_hue_lo", &Optics::defringe_green_hue_lo)
                            .field("defringe_green_hue_hi", &Optics::defringe_green_hue_hi)
                            .field("distortion", &Optics::distortion)
                            .field("vignetting", &Optics::vignetting)
                            .field("vignetting_midpoint", &Optics::vignetting_midpoint)
                            .field("ca_red", &Optics::ca_red)
                            .field("ca_blue", &Optics::ca_blue);
  return r;
}

// Null has two levels in upright_transform: in place of the whole matrix it means no transform,
// while a single null among the nine numbers takes the identity's element through HomographyCodec.
// Guides uses PointPair, so each guide line needs both of its points.
const json::Record<Geometry>& json_describe(json::tag<Geometry>) {
  static const auto r = record<Geometry>("Geometry")
                            .field("upright", &Geometry::upright)
                            .field<Guides>("guides", &Geometry::guides)
                            .field<OptionalHomography>("upright_transform", &Geometry::upright_transform)
                            .field("vertical", &Geometry::vertical)
                            .field("horizontal", &Geometry::horizontal)
                            .field("rotate", &Geometry::rotate)
                            .field("aspect", &Geometry::aspect)
                            .field("scale", &Geometry::scale)
                            .field("offset_x", &Geometry::offset_x)
                            .field("offset_y", &Geometry::offset_y)
                            .field("constrain_crop", &Geometry::constrain_crop);
  return r;
}

// geometry goes through CropCodec to get null-tolerant angles and edges. aspect is a pair of
// integers, which cannot be NaN, and uses the library's ordinary reading; an absent aspect means a
// free crop.
const json::Record<Crop>& json_describe(json::tag<Crop>) {
  static const auto r = record<Crop>("Crop")
                            .field<CropCodec>("geometry", &Crop::geometry)
                            .field("aspect", &Crop::aspect)
                            .field("flip_h", &Crop::flip_h)
                            .field("flip_v", &Crop::flip_v);
  return r;
}

const json::Record<LensBlur>& json_describe(json::tag<LensBlur>) {
  static const auto r = record<LensBlur>("LensBlur")
                            .field("enabled", &LensBlur::enabled)
                            .field("amount", &LensBlur::amount)
                            .field("focal_distance", &LensBlur::focal_distance)
                            .field("focal_range", &LensBlur::focal_range);
  return r;
}

// denoise_on has three states, and the unset one is stored by leaving the key out. Writing false
// in its place would change the picture: with denoise 40, denoise_amount gives 0.4 for unset but 0
// for false.
const json::Record<Enhance>& json_describe(json::tag<Enhance>) {
  static const auto r = record<Enhance>("Enhance")
                            .field("denoise", &Enhance::denoise)
                            .field("denoise_on", &Enhance::denoise_on, json::skip_if_none)
                            .field("raw_details", &Enhance::raw_details)
                            .field("super_resolution", &Enhance::super_resolution);
  return r;
}

const json::Record<Calibration>& json_describe(json::tag<Calibration>) {
  static const auto r = record<Calibration>("Calibration")
                            .field("shadows_tint", &Calibration::shadows_tint)
                            .field("red_hue", &Calibration::red_hue)
                            .field("red_sat", &Calibration::red_sat)
                            .field("green_hue", &Calibration::green_hue)
                            .field("green_sat", &Calibration::green_sat)
                            .field("blue_hue", &Calibration::blue_hue)
                            .field("blue_sat", &Calibration::blue_sat);
  return r;
}

// ---- masks

const json::Record<BrushStroke>& json_describe(json::tag<BrushStroke>) {
  // Built with record(), so a stroke may leave out keys, in contrast to the shapes below whose
  // keys are required. The path uses Points and tolerates null coordinates.
  static const auto r = record<BrushStroke>("BrushStroke")
                            .field<Points>("points", &BrushStroke::points)
                            .field("size", &BrushStroke::size)
                            .field("feather", &BrushStroke::feather)
                            .field("flow", &BrushStroke::flow)
                            .field("density", &BrushStroke::density)
                            .field("erase", &BrushStroke::erase)
                            .field("auto_mask", &BrushStroke::auto_mask);
  return r;
}

namespace shape {

// Shape kinds: every key required unless said otherwise.
template <class T>
json::Record<T> shape_record(std::string_view name) {
  // Unlike record(), this leaves out defaults(), so a missing key is an error unless its field
  // gives a when_missing value. A null still reads as the member's default.
  return std::move(json::Record<T>(name).null_reads_default());
}

const json::Record<Brush>& json_describe(json::tag<Brush>) {
  static const auto r = shape_record<Brush>("Brush").field("strokes", &Brush::strokes);
  return r;
}

const json::Record<Linear>& json_describe(json::tag<Linear>) {
  // Both end points are required, and each uses PointCodec, so a null coordinate inside an end
  // point is accepted while a missing end point is not.
  static const auto r =
      shape_record<Linear>("Linear").field<PointCodec>("start", &Linear::start).field<PointCodec>("end", &Linear::end);
  return r;
}

// invert belongs to the ellipse itself. MaskComponent has an invert of its own, and the two are
// stored under separate objects or keys of the record, so a change to one must not be taken for
// the other.
const json::Record<Radial>& json_describe(json::tag<Radial>) {
  static const auto r = shape_record<Radial>("Radial")
                            .field<PointCodec>("center", &Radial::center)
                            .field("rx", &Radial::rx)
                            .field("ry", &Radial::ry)
                            .field("angle", &Radial::angle)
                            .field("feather", &Radial::feather)
                            .field("invert", &Radial::invert);
  return r;
}

// Each sample is an array of exactly three floats, as fixed by the FloatArray<3> in Samples.
const json::Record<ColorRange>& json_describe(json::tag<ColorRange>) {
  static const auto r = shape_record<ColorRange>("ColorRange")
                            .field<Samples>("samples", &ColorRange::samples)
                            .field("refine", &ColorRange::refine);
  return r;
}

// All four keys are required, and nothing here checks that lo is below hi; the table passes the
// numbers on as they stand.
const json::Record<LuminanceRange>& json_describe(json::tag<LuminanceRange>) {
  static const auto r = shape_record<LuminanceRange>("LuminanceRange")
                            .field("lo", &LuminanceRange::lo)
                            .field("hi", &LuminanceRange::hi)
                            .field("lo_feather", &LuminanceRange::lo_feather)
                            .field("hi_feather", &LuminanceRange::hi_feather);
  return r;
}

const json::Record<DepthRange>& json_describe(json::tag<DepthRange>) {
  static const auto r = shape_record<DepthRange>("DepthRange")
                            .field("lo", &DepthRange::lo)
                            .field("hi", &DepthRange::hi)
                            .field("feather", &DepthRange::feather);
  return r;
}

// Only hint is unconditionally required. The other keys carry both a skip rule and a when_missing
// value, and the two must agree: an edge of 0 is left out and comes back as 0.0, an empty exclude
// list as an empty list. detail is read through Capped, so a long list is shortened to kMaxDetail
// entries.
const json::Record<Object>& json_describe(json::tag<Object>) {
  static const auto r =
      shape_record<Object>("Object")
          .field<Points>("hint", &Object::hint)
          .field<Points>("exclude", &Object::exclude, json::when_missing(std::vector<Point>{}), json::skip_if_empty)
          .field("seg", &Object::seg, json::when_missing(std::optional<segmask::SegMask>{}), json::skip_if_none)
          .field<segmask::de_detail::Capped>("detail", &Object::detail,
                                             json::when_missing(std::vector<segmask::SegMask>{}), json::skip_if_empty)
          .field("edge", &Object::edge, json::when_missing(0.0), json::skip_if_zero);
  return r;
}

// Stores the segmentation under the same optional keys as Object, with text as the one required
// key. A prompt that has not been given a seg is still a valid record: the key is simply absent.
const json::Record<Prompt>& json_describe(json::tag<Prompt>) {
  static const auto r =
      shape_record<Prompt>("Prompt")
          .field("text", &Prompt::text)
          .field("seg", &Prompt::seg, json::when_missing(std::optional<segmask::SegMask>{}), json::skip_if_none)
          .field<segmask::de_detail::Capped>("detail", &Prompt::detail,
                                             json::when_missing(std::vector<segmask::SegMask>{}), json::skip_if_empty)
          .field("edge", &Prompt::edge, json::when_missing(0.0), json::skip_if_zero);
  return r;
}

const json::Record<People>& json_describe(json::tag<People>) {
  static const auto r = shape_record<People>("People")
                            .field("person", &People::person)
                            .field("parts", &People::parts);
  return r;
}

// The key is "class", which C++ reserves, so the member is called class_name. The two names differ
// here and nowhere else in this table.
const json::Record<Landscape>& json_describe(json::tag<Landscape>) {
  static const auto r = shape_record<Landscape>("Landscape").field("class", &Landscape::class_name);
  return r;
}

}  // namespace shape

// The "kind" key decides which alternative of the variant is read or written. The first string of
// each line is the stored tag, so "colorRange" selects shape::ColorRange. A new shape needs a line
// here as well as its place in the variant, and its tag must not change once records hold it.
const json::Tagged<MaskShape, MaskShapeKind>& json_describe(json::tag<MaskShape>) {
  static const auto t = json::Tagged<MaskShape, MaskShapeKind>("MaskShape", "kind", &MaskShape::kind)
                            .alternative<shape::Brush>("brush", "Brush")
                            .alternative<shape::Linear>("linear", "Linear")
                            .alternative<shape::Radial>("radial", "Radial")
                            .alternative<shape::ColorRange>("colorRange", "ColorRange")
                            .alternative<shape::LuminanceRange>("luminanceRange", "LuminanceRange")
                            .alternative<shape::DepthRange>("depthRange", "DepthRange")
                            .alternative<shape::Subject>("subject", "Subject")
                            .alternative<shape::Sky>("sky", "Sky")
                            .alternative<shape::Background>("background", "Background")
                            .alternative<shape::Object>("object", "Object")
                            .alternative<shape::Prompt>("prompt", "Prompt")
                            .alternative<shape::People>("people", "People")
                            .alternative<shape::Landscape>("landscape", "Landscape");
  return t;
}

// Starts from a bare Record, so neither missing keys nor nulls are covered in general. name, op
// and invert state their own fallback, which leaves shape as the one required key: a component
// with a shape alone is added, not inverted and unnamed. op and invert have no skip rule and are
// written even at their fallback values.
const json::Record<MaskComponent>& json_describe(json::tag<MaskComponent>) {
  static const auto r = json::Record<MaskComponent>("MaskComponent")
                            .field("name", &MaskComponent::name, json::when_missing(std::optional<std::string>{}),
                                   json::skip_if_none)
                            .field("op", &MaskComponent::op, json::when_missing(MaskOp::Add))
                            .field("invert", &MaskComponent::invert, json::when_missing(false))
                            .field("shape", &MaskComponent::shape);
  return r;
}

// Shares many key names with Light and Effects but is a flat group of its own inside a mask, so a
// patch to "light" does not reach these values.
const json::Record<LocalAdjustments>& json_describe(json::tag<LocalAdjustments>) {
  static const auto r = record<LocalAdjustments>("LocalAdjustments")
                            .field("temp", &LocalAdjustments::temp)
                            .field("tint", &LocalAdjustments::tint)
                            .field("exposure", &LocalAdjustments::exposure)
                            .field("contrast", &LocalAdjustments::contrast)
                            .field("highlights", &LocalAdjustments::highlights)
                            .field("shadows", &LocalAdjustments::shadows)
                            .field("whites", &LocalAdjustments::whites)
                            .field("blacks", &LocalAdjustments::blacks)
                            .field("texture", &LocalAdjustments::texture)
                            .field("clarity", &LocalAdjustments::clarity)
                            .field("dehaze", &LocalAdjustments::dehaze)
                            .field("hue", &LocalAdjustments::hue)
                            .field("saturation", &LocalAdjustments::saturation)
                            .field("sharpness", &LocalAdjustments::sharpness)
                            .field("noise", &LocalAdjustments::noise)
                            .field("moire", &LocalAdjustments::moire)
                            .field("defringe", &LocalAdjustments::defringe)
                            .field("color_hue", &LocalAdjustments::color_hue)
                            .field("color_sat", &LocalAdjustments::color_sat)
                            .field("amount", &LocalAdjustments::amount);
  return r;
}

// A refine of 0 is not written, and a missing key reads as the member's default, so that default
// has to remain 0 for a mask to survive a round trip.
const json::Record<Mask>& json_describe(json::tag<Mask>) {
  static const auto r = record<Mask>("Mask")
                            .field("id", &Mask::id)
                            .field("name", &Mask::name)
                            .field("visible", &Mask::visible)
                            .field("invert", &Mask::invert)
                            .field("components", &Mask::components)
                            .field("adjust", &Mask::adjust)
                            .field("refine", &Mask::refine, json::skip_if_zero);
  return r;
}

// source_offset has no skip rule, so its key is written even when no offset is set. OptionalPoint
// keeps that empty state apart from an offset of 0, 0.
const json::Record<Spot>& json_describe(json::tag<Spot>) {
  static const auto r = record<Spot>("Spot")
                            .field("mode", &Spot::mode)
                            .field<Points>("points", &Spot::points)
                            .field("size", &Spot::size)
                            .field("feather", &Spot::feather)
                            .field("opacity", &Spot::opacity)
                            .field<OptionalPoint>("source_offset", &Spot::source_offset);
  return r;
}

// Leaves out defaults(), so the keys up to pet are required; catchlight alone may be missing and
// then reads as unset. Nulls still fall back to the member's default.
const json::Record<RedEye>& json_describe(json::tag<RedEye>) {
  static const auto r = json::Record<RedEye>("RedEye")
                            .null_reads_default()
                            .field<PointCodec>("center", &RedEye::center)
                            .field("rx", &RedEye::rx)
                            .field("ry", &RedEye::ry)
                            .field("pupil_size", &RedEye::pupil_size)
                            .field("darken", &RedEye::darken)
                            .field("pet", &RedEye::pet)
                            .field<OptionalPoint>("catchlight", &RedEye::catchlight, json::when_missing(std::optional<Point>{}));
  return r;
}

// ---- the whole record

const json::Record<DevelopSettings>& json_describe(json::tag<DevelopSettings>) {
  // Two fields depart from the common rule. A missing "process" reads as 1 although a new
  // DevelopSettings starts with 2, and the value 1 is the one left out on writing, so a new record
  // writes its 2. "hdr" is left out when is_default holds and comes back as the struct's defaults.
  // An empty object thus reads as a default record with process 1, which is_unedited still accepts
  // because it ignores process.
  static const auto r =
      record<DevelopSettings>("DevelopSettings")
          .field("version", &DevelopSettings::version)
          .field("process", &DevelopSettings::process, json::when_missing(ProcessVersion{1}),
                 json::skip_if([](const ProcessVersion& p) { return p.value == 1; }))
          .field("profile", &DevelopSettings::profile)
          .field("treatment", &DevelopSettings::treatment)
          .field("wb", &DevelopSettings::wb)
          .field("light", &DevelopSettings::light)
          .field("hdr", &DevelopSettings::hdr, json::skip_if([](const Hdr& h) { return h.is_default(); }))
          .field("curve", &DevelopSettings::curve)
          .field("color", &DevelopSettings::color)
          .field("mixer", &DevelopSettings::mixer)
          .field("point_colors", &DevelopSettings::point_colors)
          .field("bw_mix", &DevelopSettings::bw_mix)
          .field("grading", &DevelopSettings::grading)
          .field("effects", &DevelopSettings::effects)
          .field("vignette", &DevelopSettings::vignette)
          .field("grain", &DevelopSettings::grain)
          .field("detail", &DevelopSettings::detail)
          .field("optics", &DevelopSettings::optics)
          .field("geometry", &DevelopSettings::geometry)
          .field("crop", &DevelopSettings::crop)
          .field("orientation", &DevelopSettings::orientation)
          .field("masks", &DevelopSettings::masks)
          .field("spots", &DevelopSettings::spots)
          .field("red_eye", &DevelopSettings::red_eye)
          .field("lens_blur", &DevelopSettings::lens_blur)
          .field("enhance", &DevelopSettings::enhance)
          .field("calibration", &DevelopSettings::calibration)
          .field("disabled_sections", &DevelopSettings::disabled_sections);
  return r;
}

// ---- embedded lens corrections

const json::Record<EmbeddedWarp>& json_describe(json::tag<EmbeddedWarp>) {
  // planes is read as three colour planes of six numbers: four radial and two tangential
  // coefficients. There is no defaults() here, so planes, center and radius must all be present.
  static const auto r = json::Record<EmbeddedWarp>("EmbeddedWarp")
                            .null_reads_default()
                            .field<Detail6>("planes", &EmbeddedWarp::planes)
                            .field<PointCodec>("center", &EmbeddedWarp::center)
                            .field("radius", &EmbeddedWarp::radius);
  return r;
}

const json::Record<EmbeddedWarpStage>& json_describe(json::tag<EmbeddedWarpStage>) {
  // Each plane holds 19 numbers: 15 radial, 2 tangential and 2 bounds. The sizes in Detail19 and
  // in the struct's array have to change together.
  static const auto r = json::Record<EmbeddedWarpStage>("EmbeddedWarpStage")
                            .null_reads_default()
                            .field<Detail19>("planes", &EmbeddedWarpStage::planes)
                            .field<PointCodec>("center", &EmbeddedWarpStage::center)
                            .field("radius", &EmbeddedWarpStage::radius)
                            .field("reciprocal", &EmbeddedWarpStage::reciprocal);
  return r;
}

const json::Record<EmbeddedVignette>& json_describe(json::tag<EmbeddedVignette>) {
  static const auto r = json::Record<EmbeddedVignette>("EmbeddedVignette")
                            .null_reads_default()
                            .field<Coefficients5>("k", &EmbeddedVignette::k)
                            .field<PointCodec>("center", &EmbeddedVignette::center)
                            .field("radius", &EmbeddedVignette::radius);
  return r;
}

const json::Record<EmbeddedLens>& json_describe(json::tag<EmbeddedLens>) {
  // defaults() makes each part optional: an empty object reads as a lens with no warp, no vignette
  // and three empty stage slots, for which has_stages is false.
  static const auto r = json::Record<EmbeddedLens>("EmbeddedLens")
                            .defaults()
                            .field("warp", &EmbeddedLens::warp)
                            .field("vignette", &EmbeddedLens::vignette)
                            .field("stages", &EmbeddedLens::stages);
  return r;
}

// ---- operations that go through JSON

json::Value hdr_to_value(const Hdr& hdr) { return json::to_value(hdr); }

// Reads one mask by itself with the same table that serves the masks list of a whole record, so
// both accept and reject the same input.
std::expected<Mask, json::Error> mask_from_value(const json::Value& value) {
  return json::from_value<Mask>(value);
}

// The hash covers the written text, so the skip rules take part in it: a value that is left out
// does not influence it. Adding a field without a skip rule puts a new key into the text and so
// changes the hash of existing records.
std::uint64_t DevelopSettings::hash64() const { return json::hash64(*this); }

json::Value DevelopSettings::to_json() const { return json::to_value(*this); }

// A failure comes back as the json::Error in the result; no partly read record is handed out.
std::expected<DevelopSettings, json::Error> DevelopSettings::from_json(const json::Value& value) {
  return json::from_value<DevelopSettings>(value);
}

// to_json builds a fresh tree, which the merge may alter freely, so this record stays unchanged.
// Since the values pass through the JSON rules, those rules apply to untouched fields too: a NaN,
// for instance, is written as null and comes back as the field's default.
std::expected<DevelopSettings, json::Error> DevelopSettings::merged(const json::Value& patch) const {
  return develop::internal::merged_tree(to_json(), patch);
}

}  // namespace develop::settings

namespace develop::internal {

// Takes the tree by value because deep_merge changes it in place. The patch is not checked by
// itself; the merged tree is read as a whole record, so a patch value of the wrong type shows up
// as an error from from_json.
std::expected<settings::DevelopSettings, json::Error> merged_tree(json::Value tree, const json::Value& patch) {
  presets::deep_merge(tree, patch);
  auto out = settings::DevelopSettings::from_json(tree);
  // Has to stand before the scale rule below, which reaches into the record and needs one to be
  // there.
  if (!out) return out;
  // Looks at the patch and not at the merged tree, because the tree may carry a scale from the
  // base record, and that would hide the fact that the patch named none.
  if (const json::Value* wb = patch.find("wb"); wb && wb->is_object()) {
    // Example: on a record with scale Kelvin, the patch {"wb": {"temp": 20}} gives temp 20 with
    // scale Legacy. If the patch names a scale, that one stands, and a patch that sets just the
    // mode leaves the record's scale alone.
    if ((wb->find("temp") || wb->find("tint")) && !wb->find("scale")) out->wb.scale = settings::WbScale::Legacy;
  }
  return out;
}

}  // namespace develop::internal

// ---- controls

namespace develop::controls {

const json::Enum<Section>& json_describe(json::tag<Section>) {
  // The table is filled in a loop inside a lambda that runs once, so the finished static can be
  // const.
  static const auto e = [] {
    json::Enum<Section> e("Section");
    // The position in kSectionNames is cast to the enumerator, so the names must follow the
    // numeric order of Section, starting at 0 and without gaps. A name inserted in the middle
    // would shift the meaning of those after it.
    for (std::size_t i = 0; i < kSectionNames.size(); ++i) e.value(static_cast<Section>(i), kSectionNames[i]);
    return e;
  }();
  return e;
}

// Writes an object whose keys depend on the kind: a gradient adds "from" and "to", the three band
// kinds add "band", and the rest carry "kind" alone. A consumer has to read "kind" before it can
// expect the others.
void write_track(json::Writer& out, const Track& track) {
  out.begin_object();
  out.key("kind");
  // The enum value is the index, so kTrackKindNames must have one entry per TrackKind in the same
  // order.
  out.string(kTrackKindNames[static_cast<std::size_t>(track.kind)]);
  switch (track.kind) {
    case TrackKind::Gradient:
      out.key("from");
      out.string(track.from);
      out.key("to");
      out.string(track.to);
      break;
    // These kinds share one layout: the band number is enough, as "kind" already tells which of
    // hue, sat or lum the track shows.
    case TrackKind::Hue:
    case TrackKind::Sat:
    case TrackKind::Lum:
      out.key("band");
      out.u64(track.band);
      break;
    default:
      break;
  }
  out.end_object();
}

// Emits the keys by hand in a fixed order through the Writer interface, so the same code serves
// text output and the tree built by control_to_value. Each key call must be followed by exactly
// one value, and begin_object and end_object must stay paired.
void write_control(json::Writer& out, const ControlSpec& spec) {
  out.begin_object();
  out.key("id");
  out.string(spec.id);
  out.key("label");
  out.string(spec.label);
  out.key("section");
  out.string(section_name(spec.section));
  out.key("min");
  out.f64(spec.min);
  out.key("max");
  out.f64(spec.max);
  out.key("default");
  out.f64(spec.default_value);
  out.key("step");
  out.f64(spec.step);
  out.key("decimals");
  out.u64(spec.decimals);
  out.key("track");
  // The nested object is a single value for the key "track"; write_track opens and closes it
  // itself.
  write_track(out, spec.track);
  out.end_object();
}

// Runs write_control against a writer that collects a tree in place of text, so the value holds
// the same keys as the written form and the two cannot drift apart. take() comes last, once the
// object is closed.
json::Value control_to_value(const ControlSpec& spec) {
  json::TreeWriter w;
  write_control(w, spec);
  return w.take();
}

}  // namespace develop::controls

// ---- presets

namespace develop::presets {

const json::Enum<SettingsGroup>& json_describe(json::tag<SettingsGroup>) {
  static const auto e = [] {
    json::Enum<SettingsGroup> e("SettingsGroup");
    // Works like the Section table: the index becomes the enumerator, so kSettingsGroupNames has
    // to list the groups in numeric order from 0.
    for (std::size_t i = 0; i < kSettingsGroupNames.size(); ++i)
      e.value(static_cast<SettingsGroup>(i), kSettingsGroupNames[i]);
    return e;
  }();
  return e;
}

// id, name, group and settings are required; favorite and builtin read as false when missing but
// are written even when false. Neither defaults() nor null_reads_default() is set, so a null gets
// no general fallback here.
const json::Record<Preset>& json_describe(json::tag<Preset>) {
  static const auto r = json::Record<Preset>("Preset")
                            .field("id", &Preset::id)
                            .field("name", &Preset::name)
                            .field("group", &Preset::group)
                            .field("settings", &Preset::settings)
                            .field("favorite", &Preset::favorite, json::when_missing(false))
                            .field("builtin", &Preset::builtin, json::when_missing(false));
  return r;
}

}  // namespace develop::presets
