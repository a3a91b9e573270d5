// The denoise models folder: its settings file, the installed models found
// by scanning it, and the two file operations every small denoise file goes
// through (a capped read and a durable whole-file replacement).
//
//   auto s = engine::denoise::read_settings(dir);
//   s.cache_gb = 40;
//   if (auto r = engine::denoise::write_settings(dir, s); !r) report(r.error());
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "denoise_core/manifest.hpp"
#include "json/value.hpp"

namespace engine::denoise {

// RunOn: where the network runs, as the settings choose it.
enum class RunOn : std::uint8_t { Auto, Gpu, Cpu };

// Settings: settings.json; every key optional (absent and null alike).
struct Settings {
  std::optional<std::string> model;
  std::optional<bool> auto_;  // "auto"
  std::optional<std::uint32_t> cache_gb;
  std::optional<std::uint32_t> threads;
  std::optional<std::string> run_on;
  std::optional<bool> gpu;
  bool operator==(const Settings&) const = default;

  // run_on_choice: `runOn` when it is exactly auto, gpu or cpu; else `gpu`
  // false gives Cpu and anything else Auto.
  RunOn run_on_choice() const;
  // cache_limit_gb: `cacheGb` (20 when absent) clamped to 1..10000.
  std::uint32_t cache_limit_gb() const;
  bool auto_on() const { return auto_.value_or(true); }
};

std::string_view run_on_text(RunOn r);

// Installed: one installed model as the folder scan found it.
struct Installed {
  denoise_core::manifest::DenoiserManifest manifest;
  std::filesystem::path model;  // its model.onnx
  json::Value record;           // installed.json, or null
};

inline constexpr std::uint64_t kSettingsCap = 4096;
inline constexpr std::uint64_t kInstalledCap = 8192;
inline constexpr std::uint64_t kManifestCap = 65536;

// read_capped: the whole file, or none when it cannot be read or holds more
// than `cap` bytes (at most cap + 1 bytes are read).
std::optional<std::string> read_capped(const std::filesystem::path& path, std::uint64_t cap);
// write_atomic: replaces the file whole and durably ("could not write {}: {}").
[[nodiscard]] std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// parse_settings: the record of a settings text; every key absent when the
// text is not an object of the expected types.
Settings parse_settings(std::string_view text);
// settings_text: pretty JSON with all six keys in file order.
std::string settings_text(const Settings& s);
Settings read_settings(const std::optional<std::filesystem::path>& folder);
// write_settings: creates the folder, moves a settings.json that exists but
// does not read aside to settings.json.bad (once), then writes.
[[nodiscard]] std::expected<void, std::string> write_settings(const std::filesystem::path& folder, const Settings& s);

// installed_models: the folder's valid model folders, sorted by id.
std::vector<Installed> installed_models(const std::optional<std::filesystem::path>& folder);
// read_manifest_file: a capped, validated denoise-model.json.
std::optional<denoise_core::manifest::DenoiserManifest> read_manifest_file(const std::filesystem::path& path);

}  // namespace engine::denoise
