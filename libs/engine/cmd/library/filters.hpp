// Saved filters: named copies of the library filter, kept with the library
// (prefs.json key "filterPresets"), and their JSON form {"name","filter"}
// (a two-element array [name, filter] is read too).
#pragma once

#include <string_view>

#include "engine/session/session.hpp"
#include "json/record.hpp"

namespace engine::cmd::filters {

const json::Record<FilterPreset>& json_describe(json::tag<FilterPreset>);

// names_match: same length and equal when ASCII letters ignore case.
bool names_match(std::string_view a, std::string_view b);

// presets_json: the session's presets as a JSON array, in list order.
json::Value presets_json(const Session& session);

}  // namespace engine::cmd::filters
