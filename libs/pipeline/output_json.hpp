// JSON forms of the output space, the soft-proof request, the automatic tone
// values and the camera tone curve.
//
// OutputSpace: its name ("srgb" …), or {"name": null}. Proof: "space",
// "destWarning", "displayWarning", then "profile" only when not 0; read from
// an object (unknown keys ignored, missing ones default) or a positional
// array of at most four elements. AutoTone: the eight values in order.
// CameraToneWire: "knots" (32 pairs, required) and "chroma" (8 values, or
// absent or null).
#pragma once

#include "json/json.hpp"
#include "pipeline/output.hpp"

namespace pipeline::output {

const json::Enum<OutputSpace>& json_describe(json::tag<OutputSpace>);
const json::Record<Proof>& json_describe(json::tag<Proof>);
const json::Record<AutoTone>& json_describe(json::tag<AutoTone>);
const json::Record<CameraToneWire>& json_describe(json::tag<CameraToneWire>);

}  // namespace pipeline::output
