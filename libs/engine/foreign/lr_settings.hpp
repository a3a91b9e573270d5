// Lightroom develop tables (the Lua text of .lrtemplate presets and of
// catalog photos) turned into the Camera Raw property and structure maps,
// so that they convert exactly like XMP settings.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/foreign/crs.hpp"
#include "engine/foreign/lua_table.hpp"

namespace engine::crs_masks {

// from_lua: a Lua value as the XMP value Camera Raw writes for it: tables
// with keys become structures of "crs:" fields (the later of two equal keys
// wins), other tables lists; numbers their shortest text, booleans "true"
// or "false", nil the empty text.
meta::xmp::XmpValue from_lua(const preset_import::Lua& value);

}  // namespace engine::crs_masks

namespace engine::preset_import {

// delocalize: Lightroom's "$$$/Key=Text" marker removed (the text after the
// first "=", else the key path); other texts unchanged.
std::string delocalize(std::string_view text);

// lua_settings_props: a develop table as property map ("crs:" + key, one
// text per value, curves as "x, y" items) and structure map (the local
// correction lists).
std::expected<std::pair<crs::Props, crs::Structures>, std::string> lua_settings_props(const Lua& settings);

struct Template {
  std::optional<std::string> name;
  crs::Props props;
  crs::Structures structures;
};

// lrtemplate_props: the name (title, else internalName) and the settings
// (value.settings) of an .lrtemplate text.
std::expected<Template, std::string> lrtemplate_props(std::string_view text);

}  // namespace engine::preset_import
