// The JSON form of the develop records: one descriptor per record drives
// reading (JSON text, value trees, buffered content) and writing (compact
// and pretty text, value trees, the FNV-1a 64 hash sink).
//
// Include this header wherever a develop record goes through json::read,
// json::to_text, json::hash64 and the like: the descriptors are found by
// argument-dependent lookup.
//
// Reading rules shared by every record here: keys are matched exactly,
// unknown keys are skipped, a repeated key fails, a missing key takes the
// record's default (or fails where the key is required), a record may also
// be given as an array of its values in declared order, and a null in a
// float field reads as that field's default (a NaN is written as null, and
// one NaN must not make a stored record unreadable).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "develop/controls.hpp"
#include "develop/groups.hpp"
#include "develop/masks.hpp"
#include "develop/presets.hpp"
#include "develop/segmask.hpp"
#include "develop/settings.hpp"
#include "geom/crop.hpp"
#include "geom/geom.hpp"
#include "geom/homography.hpp"
#include "geom/json.hpp"
#include "json/record.hpp"

namespace develop::segmask {
const json::Record<SegMask>& json_describe(json::tag<SegMask>);

// de_detail: the reading rule of a detail list. Capped reads the first four
// grids and skips every further element unread; it writes the whole list.
namespace de_detail {
struct Capped {
  [[nodiscard]] static json::Status read(json::Reader& in, std::vector<SegMask>& out);
  static void write(json::Writer& out, const std::vector<SegMask>& list);
};
}  // namespace de_detail
}  // namespace develop::segmask

namespace develop::settings {

// ProcessVersion reads leniently and never fails on well-formed input: an
// integer 0..4294967295 (or a float with such a whole value) gives itself,
// anything else 1.
[[nodiscard]] json::Status json_read(json::Reader& in, ProcessVersion& out);
void json_write(json::Writer& out, const ProcessVersion& p);

const json::Enum<Treatment>& json_describe(json::tag<Treatment>);
const json::Enum<WbMode>& json_describe(json::tag<WbMode>);
const json::Enum<WbScale>& json_describe(json::tag<WbScale>);
const json::Enum<VignetteStyle>& json_describe(json::tag<VignetteStyle>);
const json::Enum<Upright>& json_describe(json::tag<Upright>);
const json::Enum<MaskOp>& json_describe(json::tag<MaskOp>);
const json::Enum<SpotMode>& json_describe(json::tag<SpotMode>);

const json::Record<Profile>& json_describe(json::tag<Profile>);
const json::Record<WhiteBalance>& json_describe(json::tag<WhiteBalance>);
const json::Record<Light>& json_describe(json::tag<Light>);
const json::Record<Hdr>& json_describe(json::tag<Hdr>);
const json::Record<ToneCurve>& json_describe(json::tag<ToneCurve>);
const json::Record<ColorAdj>& json_describe(json::tag<ColorAdj>);
const json::Record<Hsl>& json_describe(json::tag<Hsl>);
const json::Record<Mixer>& json_describe(json::tag<Mixer>);
const json::Record<PointColor>& json_describe(json::tag<PointColor>);
const json::Record<BwMix>& json_describe(json::tag<BwMix>);
const json::Record<Wheel>& json_describe(json::tag<Wheel>);
const json::Record<ColorGrading>& json_describe(json::tag<ColorGrading>);
const json::Record<Effects>& json_describe(json::tag<Effects>);
const json::Record<Vignette>& json_describe(json::tag<Vignette>);
const json::Record<Grain>& json_describe(json::tag<Grain>);
const json::Record<Detail>& json_describe(json::tag<Detail>);
const json::Record<Optics>& json_describe(json::tag<Optics>);
const json::Record<Geometry>& json_describe(json::tag<Geometry>);
const json::Record<Crop>& json_describe(json::tag<Crop>);
const json::Record<LensBlur>& json_describe(json::tag<LensBlur>);
const json::Record<Enhance>& json_describe(json::tag<Enhance>);
const json::Record<Calibration>& json_describe(json::tag<Calibration>);

const json::Record<BrushStroke>& json_describe(json::tag<BrushStroke>);
namespace shape {
const json::Record<Brush>& json_describe(json::tag<Brush>);
const json::Record<Linear>& json_describe(json::tag<Linear>);
const json::Record<Radial>& json_describe(json::tag<Radial>);
const json::Record<ColorRange>& json_describe(json::tag<ColorRange>);
const json::Record<LuminanceRange>& json_describe(json::tag<LuminanceRange>);
const json::Record<DepthRange>& json_describe(json::tag<DepthRange>);
const json::Record<Object>& json_describe(json::tag<Object>);
const json::Record<Prompt>& json_describe(json::tag<Prompt>);
const json::Record<People>& json_describe(json::tag<People>);
const json::Record<Landscape>& json_describe(json::tag<Landscape>);
}  // namespace shape
const json::Tagged<MaskShape, MaskShapeKind>& json_describe(json::tag<MaskShape>);
const json::Record<MaskComponent>& json_describe(json::tag<MaskComponent>);
const json::Record<LocalAdjustments>& json_describe(json::tag<LocalAdjustments>);
const json::Record<Mask>& json_describe(json::tag<Mask>);
const json::Record<Spot>& json_describe(json::tag<Spot>);
const json::Record<RedEye>& json_describe(json::tag<RedEye>);

const json::Record<DevelopSettings>& json_describe(json::tag<DevelopSettings>);

const json::Record<EmbeddedWarp>& json_describe(json::tag<EmbeddedWarp>);
const json::Record<EmbeddedWarpStage>& json_describe(json::tag<EmbeddedWarpStage>);
const json::Record<EmbeddedVignette>& json_describe(json::tag<EmbeddedVignette>);
const json::Record<EmbeddedLens>& json_describe(json::tag<EmbeddedLens>);

// finite_copy: a copy of a develop record (settings, a group, a mask, an
// embedded lens correction ...) in which every float that is not finite
// holds that field's default instead, the value its reader gives a null.
// Producers of develop values from outside data (picked colours, upright
// transforms, white balance and lens data from raw files) store this, so
// that no stored record carries a NaN.
template <class T>
T finite_copy(const T& record) {
  auto back = json::from_value<T>(json::to_value(record));
  return back ? std::move(*back) : record;
}

// hdr_to_value: the HDR group as a JSON value with all eight keys.
json::Value hdr_to_value(const Hdr& hdr);
// mask_from_value reads one mask from a JSON value.
[[nodiscard]] std::expected<Mask, json::Error> mask_from_value(const json::Value& value);

}  // namespace develop::settings

namespace develop::controls {
// Sections are read from command parameters and written into control
// records. Control rows and their tracks are only written (into JSON values
// for the user interface and the control channel); they have no reader.
const json::Enum<Section>& json_describe(json::tag<Section>);
// write_track: {"kind": ...} followed by the kind's own keys.
void write_track(json::Writer& out, const Track& track);
// write_control: the row's nine keys in declared order.
void write_control(json::Writer& out, const ControlSpec& spec);
// control_to_value: the row as a JSON value (keys sorted).
json::Value control_to_value(const ControlSpec& spec);
}  // namespace develop::controls

namespace develop::presets {
const json::Enum<SettingsGroup>& json_describe(json::tag<SettingsGroup>);
const json::Record<Preset>& json_describe(json::tag<Preset>);
}  // namespace develop::presets
