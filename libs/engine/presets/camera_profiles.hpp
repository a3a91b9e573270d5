// engine::camera_profiles: colour corrections fitted for one camera model
// (a 3 × 3 matrix and an optional hue/saturation/value table). A few are
// built in; JSON files in the camera-profile folder add or replace them.
// The camera-look fit asks for a model's profile when a raw is first
// developed, and one number summing up the whole set enters every render
// cache key (declared in engine/media/render_job.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "raw/profile.hpp"

namespace engine::camera_profiles {

struct CameraProfile {
  std::uint32_t version = 0;
  std::string model;
  std::uint64_t files = 0;
  std::uint64_t samples = 0;
  std::array<std::array<double, 3>, 3> matrix{};
  std::optional<raw::profile::HsvTable> hue_sat;
};

// dir: OMBREVALIS_CAMERA_PROFILES when set (whatever it holds), else
// "camera-profiles" in the settings folder, else none.
std::optional<std::filesystem::path> dir();
// file_name: the model trimmed, every character but ASCII letters, digits
// and "-" replaced by "_", then ".json".
std::string file_name(std::string_view model);
// load: a profile file (at most 4 MiB), or a message naming the path.
std::expected<CameraProfile, std::string> load(const std::filesystem::path& path);
// parse: a profile from JSON text, or a message starting with `label`.
std::expected<CameraProfile, std::string> parse(std::span<const std::uint8_t> bytes, std::string_view label);
// get: the profile of a model (a user file first, then the built-in
// ones), cached for the life of the process; problems go to standard
// error.
std::shared_ptr<const CameraProfile> get(std::string_view model);
// key_for: the render cache key that a camera-profile folder (or none)
// gives: its JSON files' names, sizes and modification times, then the
// built-in texts. cache_key() is key_for(dir()) taken once per process.
std::uint64_t key_for(const std::optional<std::filesystem::path>& folder);
// builtin_models: the models with a built-in profile, in key order.
std::span<const std::string_view> builtin_models();

}  // namespace engine::camera_profiles
