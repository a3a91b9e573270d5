// LUT profiles: importing .cube tables as creative profiles, and
// registering the recorded ones with the render pipeline when a library
// opens.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::lut_profiles {

// import: profile.import ({paths}) → {imported: [{id, name, group}], failed}.
std::expected<json::Value, EngineError> import(Session& s, const json::Value& params);
// register_all: every recorded profile whose file reads and parses is
// registered under its id (the others are passed over).
void register_all(Session& s);
// cube_files: the .cube files below a folder, in walk order.
std::vector<std::string> cube_files(const std::filesystem::path& folder);

}  // namespace engine::cmd::lut_profiles
