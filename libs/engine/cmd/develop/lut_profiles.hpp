// LUT profiles: importing .cube tables as creative profiles
// (profile.import, planned by engine::cmd::reads::plan_profile_import), and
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

// register_all: every recorded profile whose file reads and parses is
// registered under its id (the others are passed over).
void register_all(Session& s);
// cube_files: the .cube files below a folder, in walk order.
std::vector<std::string> cube_files(const std::filesystem::path& folder);

}  // namespace engine::cmd::lut_profiles
