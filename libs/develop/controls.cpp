/*
 * Maps text ids of develop controls to their limits and to the double in DevelopSettings that each
 * one edits. Fixed ids are looked up in CONTROLS, whose row number also picks the accessor in
 * kFields; ids with an index in the middle, such as "pointColor.2.range", are split and matched
 * against INDEXED, then resolved in the settings' item lists. Writes through set are clamped by
 * the row's limits, while get returns what is stored. The ControlSpec methods use the same limits
 * to turn values into slider positions, back again, and into text. The tables are constant, so the
 * state that changes is the settings object the caller passes in.
 */
#include "develop/controls.hpp"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <limits>

#include "develop/internal/control_fields.hpp"
#include "develop/settings.hpp"

namespace develop::controls {

using settings::DevelopSettings;

// Row order is part of the contract: row i here belongs to kFields[i], so a row must be added,
// moved or removed in both tables together. The first three numbers of a row are its minimum,
// maximum and default. Labels repeat ("Detail" stands in three rows), so a control is identified
// by its id alone. In the mixer and bw rows the track number counts the colours from 0 for red to
// 7 for magenta. If fewer rows than 122 were listed, the array would still compile, with empty
// rows at the end.
const std::array<ControlSpec, 122> CONTROLS = {{
    {"profile.amount", "Amount", Section::Profile, 0.0, 200.0, 100.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"wb.temp", "Temp", Section::Color, 2000.0, 50000.0, 6500.0, 50.0, 0, Track{TrackKind::Temp, 0, {}, {}}},
    {"wb.tint", "Tint", Section::Color, -150.0, 150.0, 0.0, 1.0, 0, Track{TrackKind::Tint, 0, {}, {}}},
    {"light.exposure", "Exposure", Section::Light, -5.0, 5.0, 0.0, 0.01, 2, Track{TrackKind::Centered, 0, {}, {}}},
    {"light.contrast", "Contrast", Section::Light, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"light.highlights", "Highlights", Section::Light, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"light.shadows", "Shadows", Section::Light, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"light.whites", "Whites", Section::Light, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"light.blacks", "Blacks", Section::Light, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"hdr.maxEv", "HDR Headroom", Section::Light, 0.0, 5.0, 3.0, 0.1, 1, Track{TrackKind::Plain, 0, {}, {}}},
    {"hdr.sdrBrightness", "SDR Brightness", Section::Light, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"hdr.sdrContrast", "SDR Contrast", Section::Light, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"hdr.sdrHighlights", "SDR Highlights", Section::Light, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"hdr.sdrShadows", "SDR Shadows", Section::Light, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"hdr.sdrWhites", "SDR Whites", Section::Light, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"hdr.sdrClarity", "SDR Clarity", Section::Light, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"curve.highlights", "Highlights", Section::Curve, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"curve.lights", "Lights", Section::Curve, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"curve.darks", "Darks", Section::Curve, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"curve.shadows", "Shadows", Section::Curve, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"curve.splitShadows", "Shadows split", Section::Curve, 10.0, 70.0, 25.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"curve.splitMid", "Midtones split", Section::Curve, 20.0, 80.0, 50.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"curve.splitHighlights", "Highlights split", Section::Curve, 30.0, 90.0, 75.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"curve.refineSaturation", "Refine Saturation", Section::Curve, 0.0, 100.0, 100.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#7a7a7a", "#d85a3a"}},
    {"color.vibrance", "Vibrance", Section::Color, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#7a7a7a", "#d8406a"}},
    {"color.saturation", "Saturation", Section::Color, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#7a7a7a", "#e04a3a"}},
    {"mixer.red.hue", "Red Hue", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Hue, 0, {}, {}}},
    {"mixer.red.sat", "Red Saturation", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Sat, 0, {}, {}}},
    {"mixer.red.lum", "Red Luminance", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 0, {}, {}}},
    {"mixer.orange.hue", "Orange Hue", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Hue, 1, {}, {}}},
    {"mixer.orange.sat", "Orange Saturation", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Sat, 1, {}, {}}},
    {"mixer.orange.lum", "Orange Luminance", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 1, {}, {}}},
    {"mixer.yellow.hue", "Yellow Hue", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Hue, 2, {}, {}}},
    {"mixer.yellow.sat", "Yellow Saturation", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Sat, 2, {}, {}}},
    {"mixer.yellow.lum", "Yellow Luminance", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 2, {}, {}}},
    {"mixer.green.hue", "Green Hue", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Hue, 3, {}, {}}},
    {"mixer.green.sat", "Green Saturation", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Sat, 3, {}, {}}},
    {"mixer.green.lum", "Green Luminance", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 3, {}, {}}},
    {"mixer.aqua.hue", "Aqua Hue", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Hue, 4, {}, {}}},
    {"mixer.aqua.sat", "Aqua Saturation", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Sat, 4, {}, {}}},
    {"mixer.aqua.lum", "Aqua Luminance", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 4, {}, {}}},
    {"mixer.blue.hue", "Blue Hue", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Hue, 5, {}, {}}},
    {"mixer.blue.sat", "Blue Saturation", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Sat, 5, {}, {}}},
    {"mixer.blue.lum", "Blue Luminance", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 5, {}, {}}},
    {"mixer.purple.hue", "Purple Hue", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Hue, 6, {}, {}}},
    {"mixer.purple.sat", "Purple Saturation", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Sat, 6, {}, {}}},
    {"mixer.purple.lum", "Purple Luminance", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 6, {}, {}}},
    {"mixer.magenta.hue", "Magenta Hue", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Hue, 7, {}, {}}},
    {"mixer.magenta.sat", "Magenta Saturation", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Sat, 7, {}, {}}},
    {"mixer.magenta.lum", "Magenta Luminance", Section::Mixer, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 7, {}, {}}},
    {"bw.red", "Red", Section::BwMix, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 0, {}, {}}},
    {"bw.orange", "Orange", Section::BwMix, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 1, {}, {}}},
    {"bw.yellow", "Yellow", Section::BwMix, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 2, {}, {}}},
    {"bw.green", "Green", Section::BwMix, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 3, {}, {}}},
    {"bw.aqua", "Aqua", Section::BwMix, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 4, {}, {}}},
    {"bw.blue", "Blue", Section::BwMix, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 5, {}, {}}},
    {"bw.purple", "Purple", Section::BwMix, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 6, {}, {}}},
    {"bw.magenta", "Magenta", Section::BwMix, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Lum, 7, {}, {}}},
    {"grading.shadows.hue", "Shadows Hue", Section::Grading, 0.0, 360.0, 0.0, 1.0, 0, Track{TrackKind::Rainbow, 0, {}, {}}},
    {"grading.shadows.sat", "Shadows Saturation", Section::Grading, 0.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"grading.shadows.lum", "Shadows Luminance", Section::Grading, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"grading.midtones.hue", "Midtones Hue", Section::Grading, 0.0, 360.0, 0.0, 1.0, 0, Track{TrackKind::Rainbow, 0, {}, {}}},
    {"grading.midtones.sat", "Midtones Saturation", Section::Grading, 0.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"grading.midtones.lum", "Midtones Luminance", Section::Grading, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"grading.highlights.hue", "Highlights Hue", Section::Grading, 0.0, 360.0, 0.0, 1.0, 0, Track{TrackKind::Rainbow, 0, {}, {}}},
    {"grading.highlights.sat", "Highlights Saturation", Section::Grading, 0.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"grading.highlights.lum", "Highlights Luminance", Section::Grading, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"grading.global.hue", "Global Hue", Section::Grading, 0.0, 360.0, 0.0, 1.0, 0, Track{TrackKind::Rainbow, 0, {}, {}}},
    {"grading.global.sat", "Global Saturation", Section::Grading, 0.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"grading.global.lum", "Global Luminance", Section::Grading, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"grading.blending", "Blending", Section::Grading, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"grading.balance", "Balance", Section::Grading, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"effects.texture", "Texture", Section::Effects, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"effects.clarity", "Clarity", Section::Effects, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"effects.dehaze", "Dehaze", Section::Effects, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"vignette.amount", "Vignette", Section::Vignette, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#101010", "#f0f0f0"}},
    {"vignette.midpoint", "Midpoint", Section::Vignette, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"vignette.roundness", "Roundness", Section::Vignette, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"vignette.feather", "Feather", Section::Vignette, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"vignette.highlights", "Highlights", Section::Vignette, 0.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"grain.amount", "Grain", Section::Grain, 0.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"grain.size", "Size", Section::Grain, 0.0, 100.0, 25.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"grain.roughness", "Roughness", Section::Grain, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"enhance.denoise", "Amount", Section::Detail, 0.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"detail.sharpenAmount", "Sharpening", Section::Detail, 0.0, 150.0, 0.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"detail.sharpenRadius", "Radius", Section::Detail, 0.5, 3.0, 1.0, 0.1, 1, Track{TrackKind::Plain, 0, {}, {}}},
    {"detail.sharpenDetail", "Detail", Section::Detail, 0.0, 100.0, 25.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"detail.sharpenMasking", "Masking", Section::Detail, 0.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"detail.nrLuminance", "Noise Reduction", Section::Detail, 0.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"detail.nrDetail", "Detail", Section::Detail, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"detail.nrContrast", "Contrast", Section::Detail, 0.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"detail.nrColor", "Color Noise Reduction", Section::Detail, 0.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"detail.nrColorDetail", "Detail", Section::Detail, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"detail.nrColorSmoothness", "Smoothness", Section::Detail, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"optics.distortion", "Distortion", Section::Optics, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"optics.vignetting", "Vignetting", Section::Optics, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"optics.vignettingMidpoint", "Midpoint", Section::Optics, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"optics.profileDistortion", "Profile Distortion", Section::Optics, 0.0, 200.0, 100.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"optics.profileVignetting", "Profile Vignetting", Section::Optics, 0.0, 200.0, 100.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"optics.defringePurple", "Purple Amount", Section::Optics, 0.0, 20.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#7a7a7a", "#a040d0"}},
    {"optics.defringePurpleHueLo", "Purple Hue Low", Section::Optics, 0.0, 90.0, 30.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#6040e0", "#d040b0"}},
    {"optics.defringePurpleHueHi", "Purple Hue High", Section::Optics, 10.0, 100.0, 70.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#6040e0", "#d040b0"}},
    {"optics.defringeGreen", "Green Amount", Section::Optics, 0.0, 20.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#7a7a7a", "#40c040"}},
    {"optics.defringeGreenHueLo", "Green Hue Low", Section::Optics, 0.0, 90.0, 40.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#c0d030", "#30c0b0"}},
    {"optics.defringeGreenHueHi", "Green Hue High", Section::Optics, 10.0, 100.0, 60.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#c0d030", "#30c0b0"}},
    {"optics.caRed", "Red/Cyan Fringe", Section::Optics, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#30c0c0", "#e04040"}},
    {"optics.caBlue", "Blue/Yellow Fringe", Section::Optics, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#d0c030", "#4060e0"}},
    {"geometry.vertical", "Vertical", Section::Geometry, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"geometry.horizontal", "Horizontal", Section::Geometry, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"geometry.rotate", "Rotate", Section::Geometry, -10.0, 10.0, 0.0, 0.1, 1, Track{TrackKind::Centered, 0, {}, {}}},
    {"geometry.aspect", "Aspect", Section::Geometry, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"geometry.scale", "Scale", Section::Geometry, 50.0, 150.0, 100.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"geometry.offsetX", "Offset X", Section::Geometry, -100.0, 100.0, 0.0, 0.1, 1, Track{TrackKind::Centered, 0, {}, {}}},
    {"geometry.offsetY", "Offset Y", Section::Geometry, -100.0, 100.0, 0.0, 0.1, 1, Track{TrackKind::Centered, 0, {}, {}}},
    {"calibration.shadowsTint", "Shadows Tint", Section::Calibration, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Tint, 0, {}, {}}},
    {"calibration.redHue", "Red Hue", Section::Calibration, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#e0306a", "#e08a30"}},
    {"calibration.redSat", "Red Saturation", Section::Calibration, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#7a7a7a", "#e03a3a"}},
    {"calibration.greenHue", "Green Hue", Section::Calibration, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#b0c030", "#30c08a"}},
    {"calibration.greenSat", "Green Saturation", Section::Calibration, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#7a7a7a", "#40b050"}},
    {"calibration.blueHue", "Blue Hue", Section::Calibration, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#30a0d0", "#8040d0"}},
    {"calibration.blueSat", "Blue Saturation", Section::Calibration, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#7a7a7a", "#3a60e0"}},
    {"crop.angle", "Straighten", Section::Geometry, -45.0, 45.0, 0.0, 0.01, 2, Track{TrackKind::Centered, 0, {}, {}}},
}};

// Templates for controls that exist once per list item. The id leaves out the index: a caller's
// "redEye.0.darken" matches "redEye.darken". A row here is not enough by itself, because the part
// after the dot is matched again in point_color_field or red_eye_field, and a new prefix also
// needs a branch in indexed_field and indexed_instances.
const std::array<ControlSpec, 10> INDEXED = {{
    {"pointColor.hueShift", "Hue", Section::PointColor, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Rainbow, 0, {}, {}}},
    {"pointColor.satShift", "Saturation", Section::PointColor, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#7a7a7a", "#e04a3a"}},
    {"pointColor.lumShift", "Luminance", Section::PointColor, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#202020", "#f0f0f0"}},
    {"pointColor.variance", "Variance", Section::PointColor, -100.0, 100.0, 0.0, 1.0, 0, Track{TrackKind::Centered, 0, {}, {}}},
    {"pointColor.range", "Range", Section::PointColor, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"pointColor.hueRange", "Hue Range", Section::PointColor, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Rainbow, 0, {}, {}}},
    {"pointColor.satRange", "Saturation Range", Section::PointColor, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#7a7a7a", "#e04a3a"}},
    {"pointColor.lumRange", "Luminance Range", Section::PointColor, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#202020", "#f0f0f0"}},
    {"redEye.pupilSize", "Pupil Size", Section::RedEye, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Plain, 0, {}, {}}},
    {"redEye.darken", "Darken", Section::RedEye, 0.0, 100.0, 50.0, 1.0, 0, Track{TrackKind::Gradient, 0, "#d0d0d0", "#101010"}},
}};

namespace {

// The settings field of each fixed row, in table order.
using FieldRef = double& (*)(DevelopSettings&);
// Spelled out row by row because ids and members do not follow one rule: "optics.defringePurple"
// is defringe_purple_amount, and "crop.angle" is crop.geometry.angle. Lambdas without captures
// convert to plain function pointers, so the table holds no state. A missing entry would leave a
// null pointer at the end, and a swapped pair would compile and edit the wrong setting, so the
// order must be checked against CONTROLS by hand.
const std::array<FieldRef, 122> kFields = {
    [](DevelopSettings& s) -> double& { return s.profile.amount; },
    [](DevelopSettings& s) -> double& { return s.wb.temp; },
    [](DevelopSettings& s) -> double& { return s.wb.tint; },
    [](DevelopSettings& s) -> double& { return s.light.exposure; },
    [](DevelopSettings& s) -> double& { return s.light.contrast; },
    [](DevelopSettings& s) -> double& { return s.light.highlights; },
    [](DevelopSettings& s) -> double& { return s.light.shadows; },
    [](DevelopSettings& s) -> double& { return s.light.whites; },
    [](DevelopSettings& s) -> double& { return s.light.blacks; },
    [](DevelopSettings& s) -> double& { return s.hdr.max_ev; },
    [](DevelopSettings& s) -> double& { return s.hdr.sdr_brightness; },
    [](DevelopSettings& s) -> double& { return s.hdr.sdr_contrast; },
    [](DevelopSettings& s) -> double& { return s.hdr.sdr_highlights; },
    [](DevelopSettings& s) -> double& { return s.hdr.sdr_shadows; },
    [](DevelopSettings& s) -> double& { return s.hdr.sdr_whites; },
    [](DevelopSettings& s) -> double& { return s.hdr.sdr_clarity; },
    [](DevelopSettings& s) -> double& { return s.curve.highlights; },
    [](DevelopSettings& s) -> double& { return s.curve.lights; },
    [](DevelopSettings& s) -> double& { return s.curve.darks; },
    [](DevelopSettings& s) -> double& { return s.curve.shadows; },
    [](DevelopSettings& s) -> double& { return s.curve.split_shadows; },
    [](DevelopSettings& s) -> double& { return s.curve.split_mid; },
    [](DevelopSettings& s) -> double& { return s.curve.split_highlights; },
    [](DevelopSettings& s) -> double& { return s.curve.refine_saturation; },
    [](DevelopSettings& s) -> double& { return s.color.vibrance; },
    [](DevelopSettings& s) -> double& { return s.color.saturation; },
    [](DevelopSettings& s) -> double& { return s.mixer.red.hue; },
    [](DevelopSettings& s) -> double& { return s.mixer.red.sat; },
    [](DevelopSettings& s) -> double& { return s.mixer.red.lum; },
    [](DevelopSettings& s) -> double& { return s.mixer.orange.hue; },
    [](DevelopSettings& s) -> double& { return s.mixer.orange.sat; },
    [](DevelopSettings& s) -> double& { return s.mixer.orange.lum; },
    [](DevelopSettings& s) -> double& { return s.mixer.yellow.hue; },
    [](DevelopSettings& s) -> double& { return s.mixer.yellow.sat; },
    [](DevelopSettings& s) -> double& { return s.mixer.yellow.lum; },
    [](DevelopSettings& s) -> double& { return s.mixer.green.hue; },
    [](DevelopSettings& s) -> double& { return s.mixer.green.sat; },
    [](DevelopSettings& s) -> double& { return s.mixer.green.lum; },
    [](DevelopSettings& s) -> double& { return s.mixer.aqua.hue; },
    [](DevelopSettings& s) -> double& { return s.mixer.aqua.sat; },
    [](DevelopSettings& s) -> double& { return s.mixer.aqua.lum; },
    [](DevelopSettings& s) -> double& { return s.mixer.blue.hue; },
    [](DevelopSettings& s) -> double& { return s.mixer.blue.sat; },
    [](DevelopSettings& s) -> double& { return s.mixer.blue.lum; },
    [](DevelopSettings& s) -> double& { return s.mixer.purple.hue; },
    [](DevelopSettings& s) -> double& { return s.mixer.purple.sat; },
    [](DevelopSettings& s) -> double& { return s.mixer.purple.lum; },
    [](DevelopSettings& s) -> double& { return s.mixer.magenta.hue; },
    [](DevelopSettings& s) -> double& { return s.mixer.magenta.sat; },
    [](DevelopSettings& s) -> double& { return s.mixer.magenta.lum; },
    [](DevelopSettings& s) -> double& { return s.bw_mix.red; },
    [](DevelopSettings& s) -> double& { return s.bw_mix.orange; },
    [](DevelopSettings& s) -> double& { return s.bw_mix.yellow; },
    [](DevelopSettings& s) -> double& { return s.bw_mix.green; },
    [](DevelopSettings& s) -> double& { return s.bw_mix.aqua; },
    [](DevelopSettings& s) -> double& { return s.bw_mix.blue; },
    [](DevelopSettings& s) -> double& { return s.bw_mix.purple; },
    [](DevelopSettings& s) -> double& { return s.bw_mix.magenta; },
    [](DevelopSettings& s) -> double& { return s.grading.shadows.hue; },
    [](DevelopSettings& s) -> double& { return s.grading.shadows.sat; },
    [](DevelopSettings& s) -> double& { return s.grading.shadows.lum; },
    [](DevelopSettings& s) -> double& { return s.grading.midtones.hue; },
    [](DevelopSettings& s) -> double& { return s.grading.midtones.sat; },
    [](DevelopSettings& s) -> double& { return s.grading.midtones.lum; },
    [](DevelopSettings& s) -> double& { return s.grading.highlights.hue; },
    [](DevelopSettings& s) -> double& { return s.grading.highlights.sat; },
    [](DevelopSettings& s) -> double& { return s.grading.highlights.lum; },
    [](DevelopSettings& s) -> double& { return s.grading.global.hue; },
    [](DevelopSettings& s) -> double& { return s.grading.global.sat; },
    [](DevelopSettings& s) -> double& { return s.grading.global.lum; },
    [](DevelopSettings& s) -> double& { return s.grading.blending; },
    [](DevelopSettings& s) -> double& { return s.grading.balance; },
    [](DevelopSettings& s) -> double& { return s.effects.texture; },
    [](DevelopSettings& s) -> double& { return s.effects.clarity; },
    [](DevelopSettings& s) -> double& { return s.effects.dehaze; },
    [](DevelopSettings& s) -> double& { return s.vignette.amount; },
    [](DevelopSettings& s) -> double& { return s.vignette.midpoint; },
    [](DevelopSettings& s) -> double& { return s.vignette.roundness; },
    [](DevelopSettings& s) -> double& { return s.vignette.feather; },
    [](DevelopSettings& s) -> double& { return s.vignette.highlights; },
    [](DevelopSettings& s) -> double& { return s.grain.amount; },
    [](DevelopSettings& s) -> double& { return s.grain.size; },
    [](DevelopSettings& s) -> double& { return s.grain.roughness; },
    [](DevelopSettings& s) -> double& { return s.enhance.denoise; },
    [](DevelopSettings& s) -> double& { return s.detail.sharpen_amount; },
    [](DevelopSettings& s) -> double& { return s.detail.sharpen_radius; },
    [](DevelopSettings& s) -> double& { return s.detail.sharpen_detail; },
    [](DevelopSettings& s) -> double& { return s.detail.sharpen_masking; },
    [](DevelopSettings& s) -> double& { return s.detail.nr_luminance; },
    [](DevelopSettings& s) -> double& { return s.detail.nr_detail; },
    [](DevelopSettings& s) -> double& { return s.detail.nr_contrast; },
    [](DevelopSettings& s) -> double& { return s.detail.nr_color; },
    [](DevelopSettings& s) -> double& { return s.detail.nr_color_detail; },
    [](DevelopSettings& s) -> double& { return s.detail.nr_color_smoothness; },
    [](DevelopSettings& s) -> double& { return s.optics.distortion; },
    [](DevelopSettings& s) -> double& { return s.optics.vignetting; },
    [](DevelopSettings& s) -> double& { return s.optics.vignetting_midpoint; },
    [](DevelopSettings& s) -> double& { return s.optics.profile_distortion; },
    [](DevelopSettings& s) -> double& { return s.optics.profile_vignetting; },
    [](DevelopSettings& s) -> double& { return s.optics.defringe_purple_amount; },
    [](DevelopSettings& s) -> double& { return s.optics.defringe_purple_hue_lo; },
    [](DevelopSettings& s) -> double& { return s.optics.defringe_purple_hue_hi; },
    [](DevelopSettings& s) -> double& { return s.optics.defringe_green_amount; },
    [](DevelopSettings& s) -> double& { return s.optics.defringe_green_hue_lo; },
    [](DevelopSettings& s) -> double& { return s.optics.defringe_green_hue_hi; },
    [](DevelopSettings& s) -> double& { return s.optics.ca_red; },
    [](DevelopSettings& s) -> double& { return s.optics.ca_blue; },
    [](DevelopSettings& s) -> double& { return s.geometry.vertical; },
    [](DevelopSettings& s) -> double& { return s.geometry.horizontal; },
    [](DevelopSettings& s) -> double& { return s.geometry.rotate; },
    [](DevelopSettings& s) -> double& { return s.geometry.aspect; },
    [](DevelopSettings& s) -> double& { return s.geometry.scale; },
    [](DevelopSettings& s) -> double& { return s.geometry.offset_x; },
    [](DevelopSettings& s) -> double& { return s.geometry.offset_y; },
    [](DevelopSettings& s) -> double& { return s.calibration.shadows_tint; },
    [](DevelopSettings& s) -> double& { return s.calibration.red_hue; },
    [](DevelopSettings& s) -> double& { return s.calibration.red_sat; },
    [](DevelopSettings& s) -> double& { return s.calibration.green_hue; },
    [](DevelopSettings& s) -> double& { return s.calibration.green_sat; },
    [](DevelopSettings& s) -> double& { return s.calibration.blue_hue; },
    [](DevelopSettings& s) -> double& { return s.calibration.blue_sat; },
    [](DevelopSettings& s) -> double& { return s.crop.geometry.angle; },
};

// The temperature that sits in the middle of its slider. Below it the scale is linear and above it
// logarithmic, so the wide range from 7000 to 50000 does not push the lower temperatures into a
// small part of the track. The default of 6500 lands at 0.5 * 4500 / 5000 = 0.45.
constexpr double kSplitKelvin = 7000.0;

// A linear scan with exact, case-sensitive comparison that gives the first match. Ids of list
// items are not found here and also give -1, so callers test the sign before they convert to an
// unsigned index; a converted -1 would be a huge row number.
int fixed_row(std::string_view id) {
  for (std::size_t i = 0; i < CONTROLS.size(); ++i)
    if (CONTROLS[i].id == id) return static_cast<int>(i);
  return -1;
}

// The limits are tested along with the id, since position and value_at divide by kSplitKelvin -
// min and by the logarithm of 1 + (max - kSplitKelvin) / 1000. Both are above zero only when the
// split lies strictly inside the range. A temperature row with a maximum of 7000 would use the
// plain linear scale.
bool uses_split_scale(const ControlSpec& row) {
  return row.id == "wb.temp" && row.min < kSplitKelvin && kSplitKelvin < row.max;
}

// The per-item fields of a point colour and a red-eye entry.
double* point_color_field(settings::PointColor& pc, std::string_view field) {
  // The names are the INDEXED ids without their prefix, compared exactly. The result points into
  // pc itself, so a write through it changes the item, and it lasts no longer than the item does.
  if (field == "hueShift") return &pc.hue_shift;
  if (field == "satShift") return &pc.sat_shift;
  if (field == "lumShift") return &pc.lum_shift;
  if (field == "variance") return &pc.variance;
  if (field == "range") return &pc.range;
  if (field == "hueRange") return &pc.hue_range;
  if (field == "satRange") return &pc.sat_range;
  if (field == "lumRange") return &pc.lum_range;
  return nullptr;
}

// Works as point_color_field does, for the two red-eye rows of INDEXED. An unknown field gives
// null, which set reports as false and get as no value.
double* red_eye_field(settings::RedEye& re, std::string_view field) {
  if (field == "pupilSize") return &re.pupil_size;
  if (field == "darken") return &re.darken;
  return nullptr;
}

}  // namespace

namespace internal {
// Returns the field itself, not a copy, so assigning to the result edits s without any clamping.
// The row is not checked: it must be below 122, as a result of fixed_row other than -1 is.
double& fixed_field(DevelopSettings& s, std::size_t row) { return kFields[row](s); }

// A NaN or an infinity becomes the default and not the nearest limit: for exposure, 7.3 gives 5
// but +inf gives 0. The test has to come first, because comparisons with NaN are false and
// std::max and std::min would pass it through. The value is not rounded to the row's decimals, so
// an exposure of 0.1234 is kept.
double clamp_or_default(const ControlSpec& row, double value) {
  if (!std::isfinite(value)) return row.default_value;
  return std::min(std::max(value, row.min), row.max);
}
}  // namespace internal

using internal::clamp_or_default;
using internal::fixed_field;

// Relies on kSectionNames being in the order of the enumerators. The index is not checked, so s
// must be one of the declared sections.
std::string_view section_name(Section s) { return kSectionNames[static_cast<std::size_t>(s)]; }

// The inverse of section_name, using the same table order. The match is exact and case-sensitive,
// and an unknown name gives no value.
std::optional<Section> section_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSectionNames.size(); ++i)
    if (kSectionNames[i] == name) return static_cast<Section>(i);
  return std::nullopt;
}

// Splits "pointColor.12.range" into the prefix "pointColor", the index 12 and the field "range".
// It judges the form alone: neither the prefix nor the field is looked up, and the index is not
// compared with a list. Fixed ids of three parts, such as "mixer.red.hue", fail here because "red"
// is not a number.
std::optional<IndexedId> split_indexed(std::string_view id) {
  std::size_t dot = id.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // The parts are views cut out of id, not copies, so they are valid as long as the caller's text
  // is.
  std::string_view prefix = id.substr(0, dot);
  std::string_view rest = id.substr(dot + 1);
  std::size_t dot2 = rest.find('.');
  if (dot2 == std::string_view::npos) return std::nullopt;
  std::string_view index_text = rest.substr(0, dot2);
  // The field is all that follows the second dot, further dots included, and it may be empty. Such
  // fields match no row in find and no name in the field functions.
  std::string_view field = rest.substr(dot2 + 1);
  // One leading plus is accepted, so "+3" reads as 3. A lone "+" is then empty and refused below,
  // and "++3" fails at its second plus.
  if (!index_text.empty() && index_text.front() == '+') index_text.remove_prefix(1);
  if (index_text.empty()) return std::nullopt;
  std::uint64_t index = 0;
  for (char c : index_text) {
    // Refuses a minus sign, spaces and any other text, so the index cannot be negative. Leading
    // zeros pass: "007" and "7" name the same item.
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before the multiplication, since unsigned arithmetic would wrap without
    // notice and could turn a huge number into a valid index. At 1844674407370955161 a further
    // digit of 5 still gives the largest 64-bit value and passes, while 6 is refused.
    if (index > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    index = index * 10 + digit;
  }
  return IndexedId{prefix, index, field};
}

// Looks for a fixed row first, then for an item template. It sees no settings, so
// "redEye.99.darken" finds its row even when the list is shorter; indexed_field decides whether
// the item exists. The pointer leads into a constant table and stays valid for the whole program.
// A template id without an index, such as "redEye.darken", gives null.
const ControlSpec* find(std::string_view id) {
  if (int row = fixed_row(id); row >= 0) return &CONTROLS[static_cast<std::size_t>(row)];
  auto split = split_indexed(id);
  if (!split) return nullptr;
  for (const ControlSpec& row : INDEXED) {
    // The ids in INDEXED have one dot each, so cutting there gives the same two parts that
    // split_indexed leaves once the index is taken out.
    std::size_t dot = row.id.find('.');
    if (row.id.substr(0, dot) == split->prefix && row.id.substr(dot + 1) == split->field) return &row;
  }
  return nullptr;
}

// Finds the storage of one item's field. A malformed id, an unknown prefix, an index past the list
// and an unknown field all give null, so a caller can't tell them apart. The pointer leads into
// the item in s, so it should be used at once and not kept while items are added or removed.
double* indexed_field(DevelopSettings& s, std::string_view id) {
  auto split = split_indexed(id);
  if (!split) return nullptr;
  if (split->prefix == "redEye") {
    // Compared as a 64-bit number before the cast to size_t, so on a 32-bit platform a large index
    // can't shrink into a valid one. An empty list refuses index 0 here too.
    if (split->index >= s.red_eye.size()) return nullptr;
    return red_eye_field(s.red_eye[static_cast<std::size_t>(split->index)], split->field);
  }
  if (split->prefix == "pointColor") {
    // The same check for point colours, against their own list: the two lists can have different
    // lengths.
    if (split->index >= s.point_colors.size()) return nullptr;
    return point_color_field(s.point_colors[static_cast<std::size_t>(split->index)], split->field);
  }
  return nullptr;
}

const double* indexed_field(const DevelopSettings& s, std::string_view id) {
  // The cast selects the overload above; without it this function would call itself without end.
  // Nothing is written on that path, and the result is const again for the caller.
  return indexed_field(const_cast<DevelopSettings&>(s), id);
}

// Reads the stored number without clamping, so a value put into the settings by another route
// comes back even when it lies outside the row's limits. An id that names no field gives no value,
// which keeps it apart from a stored 0.
std::optional<double> get(const DevelopSettings& s, std::string_view id) {
  if (int row = fixed_row(id); row >= 0)
    return fixed_field(const_cast<DevelopSettings&>(s), static_cast<std::size_t>(row));
  if (const double* f = indexed_field(s, id)) return *f;
  return std::nullopt;
}

// The result says whether the id named a field, not whether the value was kept as given: setting
// "light.exposure" to 9 stores 5 and returns true, and NaN stores the default and returns true. On
// false nothing in s has changed. Each row is clamped alone, so the order of the three curve
// splits, whose ranges overlap, is not enforced here.
bool set(DevelopSettings& s, std::string_view id, double value) {
  if (int row = fixed_row(id); row >= 0) {
    std::size_t r = static_cast<std::size_t>(row);
    // The row number serves both tables, giving the limits from CONTROLS and the field from
    // kFields.
    fixed_field(s, r) = clamp_or_default(CONTROLS[r], value);
    return true;
  }
  // An item needs two lookups: find for its limits, which does not depend on s, and indexed_field
  // for its storage.
  const ControlSpec* spec = find(id);
  if (!spec) return false;
  double* f = indexed_field(s, id);
  // Reached when the row is known but the item is not there, such as "redEye.3.darken" with two
  // entries. The list is not extended to make room.
  if (!f) return false;
  *f = clamp_or_default(*spec, value);
  return true;
}

// Lists an id and its row for each field of the items now in s. The order follows INDEXED first
// and the items second: with two point colours it begins "pointColor.0.hueShift",
// "pointColor.1.hueShift", "pointColor.0.satShift". Two point colours and one red-eye entry give 8
// * 2 + 2 * 1 = 18 pairs. The ids are new strings and the rows are pointers into INDEXED, so the
// list holds no pointer into s, but it must be built again when items are added or removed.
std::vector<std::pair<std::string, const ControlSpec*>> indexed_instances(const DevelopSettings& s) {
  std::vector<std::pair<std::string, const ControlSpec*>> out;
  for (const ControlSpec& row : INDEXED) {
    std::size_t dot = row.id.find('.');
    std::string_view prefix = row.id.substr(0, dot);
    std::string_view field = row.id.substr(dot + 1);
    // A prefix without a branch here counts as 0 items, so its rows would be left out of the list
    // without an error.
    std::size_t count = prefix == "pointColor" ? s.point_colors.size() : prefix == "redEye" ? s.red_eye.size() : 0;
    for (std::size_t k = 0; k < count; ++k) {
      std::string id(prefix);
      id += '.';
      // Written in plain decimal with no plus or leading zeros, which split_indexed reads back to
      // the same k.
      id += std::to_string(k);
      id += '.';
      id += field;
      out.emplace_back(std::move(id), &row);
    }
  }
  return out;
}

// Turns a value into a slider position from 0 to 1. The value is clamped first, so one past a
// limit lands at that end of the slider, and a NaN or infinity lands at the position of the
// default. On a linear row such as exposure, 1.0 gives (1 + 5) / 10 = 0.6.
double ControlSpec::position(double value) const {
  const double a = clamp_or_default(*this, value);
  double p;
  // Both halves of the split scale give 0.5 at 7000, so the slider does not jump there. Below it,
  // 4500 gives 0.5 * 2500 / 5000 = 0.25. Above it, 12000 gives 0.5 + 0.5 * ln 6 / ln 44, about
  // 0.737, and 50000 gives 1.
  if (uses_split_scale(*this)) {
    if (a <= kSplitKelvin)
      p = 0.5 * (a - min) / (kSplitKelvin - min);
    else
      p = 0.5 + 0.5 * std::log(1.0 + (a - kSplitKelvin) / 1000.0) / std::log(1.0 + (max - kSplitKelvin) / 1000.0);
  } else {
    // The small floor keeps the divisor above zero for a row whose minimum and maximum are equal;
    // its position is then 0.
    p = (a - min) / std::max(max - min, 1e-9);
  }
  // Comes before the clamp because std::min and std::max would let a NaN through.
  if (!std::isfinite(p)) return 0.0;
  return std::min(std::max(p, 0.0), 1.0);
}

// The inverse of position: the same split, with the logarithm undone by an exponential. A position
// outside 0 to 1 is held to the nearer end, but a NaN or an infinity of either sign counts as 0
// and so gives the minimum. The result is not rounded to the row's decimals.
double ControlSpec::value_at(double position) const {
  double p = std::isfinite(position) ? std::min(std::max(position, 0.0), 1.0) : 0.0;
  double v;
  if (uses_split_scale(*this)) {
    // The same divisor that position uses, ln 44 for a maximum of 50000. The two functions must
    // share the 1000 and the split, or a value would move when it is turned into a position and
    // back.
    double h = std::log(1.0 + (max - kSplitKelvin) / 1000.0);
    // At 0.25 this gives 2000 + 0.5 * 5000 = 4500. At 0.75 the exponential branch gives 7000 +
    // 1000 * (√44 - 1), about 12633. The right end has its own branch, so it returns the maximum
    // exactly, free of the rounding in a logarithm followed by an exponential.
    if (p <= 0.5)
      v = min + 2.0 * p * (kSplitKelvin - min);
    else if (p < 1.0)
      v = kSplitKelvin + 1000.0 * (std::exp((2.0 * p - 1.0) * h) - 1.0);
    else
      v = max;
  } else {
    // For exposure, 0.6 gives -5 + 0.6 * 10 = 1.
    v = min + p * (max - min);
  }
  if (!std::isfinite(v)) return default_value;
  // Rounding can carry the result slightly past a limit, so it is held to the range once more.
  return std::min(std::max(v, min), max);
}

// Writes the value with the row's number of decimals. It does not clamp, so a number outside the
// limits is shown as it is.
std::string ControlSpec::format(double value) const {
  std::string text;
  // These are spelled here because the C library may choose between forms such as "inf" and
  // "infinity", or add a sign to a NaN.
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value > 0 ? "inf" : "-inf";
  } else {
    // printf rounds the exact binary value, ties to even.
    int n = std::snprintf(nullptr, 0, "%.*f", int{decimals}, value);
    // The first call writes nothing and returns the length without the closing zero byte. The text
    // is given one char more for that byte and is cut back to n afterwards, so the string does not
    // end in a zero. The decimal point follows the C locale.
    text.resize(static_cast<std::size_t>(n) + 1);
    std::snprintf(text.data(), text.size(), "%.*f", int{decimals}, value);
    text.resize(static_cast<std::size_t>(n));
  }
  // A plus is shown on rows that can also go negative: an exposure of 0.5 reads "+0.50", while a
  // temperature reads "6500". The test uses the value before rounding, so an exposure of 0.001
  // reads "+0.00" and an exact 0 reads "0.00". An infinity gets the plus too, and a NaN does not,
  // since its comparison is false.
  if (value > 0.0 && min < 0.0) text.insert(text.begin(), '+');
  return text;
}

}  // namespace develop::controls
