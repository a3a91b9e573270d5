// Value readers shared by the Camera Raw conversion, its masks and spots,
// and the Lightroom and Luminar readers that feed it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/foreign/crs.hpp"
#include "engine/foreign/internal/text_read.hpp"
#include "json/value.hpp"

namespace engine::crs {

// number_text: the number rule of property texts: trimmed, one leading "+"
// dropped, a decimal number or a fraction "a/b"; only finite values.
std::optional<double> number_text(std::string_view text);

// note: records a property as consulted by the conversion in progress on
// this thread (nothing outside a conversion).
void note(std::string_view name);
// skipped: records a note of the conversion in progress on this thread.
void skipped(std::string text);
// unusable: records a property whose present value the conversion looked at
// and could not use (unparseable, not finite, a bad curve point, a tint that
// nothing wrote): it is reported like an unread property.
void unusable(std::string_view name);

// num: the number of a property (noted whether present or not).
std::optional<double> num(const Props& props, std::string_view name);
// boolean: the flag of a property: true for "1" or "true" in any case.
std::optional<bool> boolean(const Props& props, std::string_view name);
// put: sets the value at a dotted path, creating objects on the way; does
// nothing where the way runs through a value that is not an object.
void put(json::Value& object, std::string_view path, json::Value value);
// copy: the number of crs:<local> put unchanged at the path.
void copy(const Props& props, json::Value& out, std::string_view local, std::string_view path);

// The groups of the conversion, in the order to_partial applies them.
void map_tone(const Props& props, json::Value& out);
void map_white_balance(const Props& props, json::Value& out, Target target);
void map_treatment_mixers(const Props& props, json::Value& out);
void map_curves(const Props& props, json::Value& out);
void map_grading(const Props& props, json::Value& out);
void map_detail_lens(const Props& props, json::Value& out);
void map_calibration(const Props& props, json::Value& out);
void map_geometry_crop(const Props& props, json::Value& out);

}  // namespace engine::crs
