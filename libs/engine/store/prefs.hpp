// The library's preference files: prefs.json (library preferences),
// presets.json (the user's develop presets and favourite and recent
// profiles) and view.json (the view at the last closing).
//
// All three are pretty JSON objects (two-space indent, ": ", no final line
// end), written through the library's settings store with an atomic whole
// file write, their keys in the declared order below. Readers ignore keys
// they do not know; a repeated key or a value of the wrong form makes the
// file damaged. A damaged file is copied aside as "<name>.corrupt-<secs>"
// and the defaults are used (the file is overwritten at its next save); a
// file that cannot be read, or is damaged and cannot be copied aside, is
// put on the library's unreadable list and never overwritten while the
// library stays open. Opening never fails because of these files: the user
// gets a warning instead.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/filter.hpp"
#include "catalog/store.hpp"
#include "engine/importing/defaults.hpp"
#include "engine/session/session.hpp"
#include "engine/session/view.hpp"
#include "json/record.hpp"

namespace engine::library {

inline constexpr std::string_view kPrefsFile = "prefs.json";
inline constexpr std::string_view kPresetsFile = "presets.json";
inline constexpr std::string_view kViewFile = "view.json";

// PrefsFile: prefs.json; every key is always written.
struct PrefsFile {
  sidecar::XmpPrefs xmp;
  std::optional<json::Value> last_export;  // also read from "last_export"
  std::vector<exports::ExportPreset> export_presets;
  std::vector<cmd::metadata::MetadataPreset> metadata_presets;
  std::vector<cmd::filters::FilterPreset> filter_presets;
  std::vector<cmd::curves::CurvePreset> curve_presets;
  std::vector<cmd::manage::LabelSet> label_sets;
  std::vector<cmd::lut_profiles::LutProfile> lut_profiles;
  std::vector<cmd::keywords::KeywordSet> keyword_sets;
  std::optional<std::string> keyword_set;
  std::vector<std::string> recent_keywords;
  import::ImportDefaults import;
  std::uint32_t cache_mb = 0;  // 0: 2 GiB
  std::optional<std::string> smart_previews_dir;
  std::optional<std::uint32_t> forget_local_days;  // none: 30
};

// PresetsFile: presets.json.
struct PresetsFile {
  std::vector<develop::presets::Preset> user;
  std::vector<std::string> favorites;
  std::vector<std::string> profile_favorites;
  std::vector<std::string> profile_recent;
};

// ViewFile: view.json. `library_folder` is written only for the
// LibraryFolder source (null otherwise).
struct ViewFile {
  view::LibrarySource source;
  std::optional<view::Browse> browse;
  std::optional<std::string> library_folder;
  catalog::query::Sort sort;
  view::Selection selection;
};

const json::Record<PrefsFile>& json_describe(json::tag<PrefsFile>);
const json::Record<PresetsFile>& json_describe(json::tag<PresetsFile>);
const json::Record<ViewFile>& json_describe(json::tag<ViewFile>);

// SettingsLoad: what reading the files produced, in order.
// The warnings of a library's settings file (its name, then why) that
// could not be read, or was damaged and kept aside or not.
inline constexpr std::string_view kSettingsUnreadable =
    "{} couldn't be read ({}). Kessimbra Veloro uses the defaults for now and won't overwrite the file; reopen the "
    "library to try again.";
inline constexpr std::string_view kSettingsNotSetAside =
    "{} is damaged ({}) and couldn't be set aside ({}). Kessimbra Veloro uses the defaults and won't overwrite the "
    "file.";
inline constexpr std::string_view kSettingsKeptAside = "{} is damaged ({}). It was kept as {}, and the defaults are used.";

struct SettingsLoad {
  std::vector<Wording> warnings;
  std::vector<std::string> unreadable;

  // read_*: the parsed file, or none (missing, unreadable or damaged).
  // `now_secs` names the copy of a damaged file.
  std::optional<PrefsFile> read_prefs(catalog::store::Store& store, std::uint64_t now_secs);
  std::optional<PresetsFile> read_presets(catalog::store::Store& store, std::uint64_t now_secs);
  std::optional<ViewFile> read_view(catalog::store::Store& store, std::uint64_t now_secs);
};

// now_secs: whole seconds since 1970 by the system clock (0 before it).
std::uint64_t now_secs();

// PresetsSaved: the presets state that presets.json corresponds to.
struct PresetsSaved {
  std::uint64_t generation = 0;
  std::vector<std::string> profile_favorites;
  std::vector<std::string> profile_recent;

  static PresetsSaved of(const Session& session);
  bool differs(const Session& session) const;
};

// The texts of the three files for a session.
PrefsFile prefs_of(const Session& session);
std::string prefs_json(const Session& session);
std::string presets_json(const Session& session);
ViewFile view_of(const Session& session);

// Applying what was read at opening (none: the defaults / nothing).
void apply_prefs(Session& session, const std::optional<PrefsFile>& file);
// merge_presets: the user presets become the file's (built-in presets stay;
// a preset whose id is taken is dropped); the profile lists are filtered.
void merge_presets(Session& session, const std::optional<PresetsFile>& file);
void apply_view(Session& session, const std::optional<ViewFile>& file);

// bytes_hash: SipHash-1-3 under a zero key of the byte count (64-bit,
// little-endian) followed by the bytes.
std::uint64_t bytes_hash(std::string_view bytes);

// disk_cache_bytes: a cache size preference in bytes (0: 2 GiB).
std::uint64_t disk_cache_bytes(std::uint32_t mb);

// set_profile_check replaces the test of whether an id names a built-in
// creative profile (the built-in table when none is set), for tests.
void set_profile_check(std::function<bool(std::string_view)> check);

}  // namespace engine::library

// JSON forms of the records other families keep in prefs.json.
namespace engine::exports {
const json::Record<ExportPreset>& json_describe(json::tag<ExportPreset>);
}
namespace engine::cmd::curves {
const json::Record<CurvePreset>& json_describe(json::tag<CurvePreset>);
}
namespace engine::cmd::manage {
const json::Record<LabelSet>& json_describe(json::tag<LabelSet>);
}
namespace engine::cmd::lut_profiles {
const json::Record<LutProfile>& json_describe(json::tag<LutProfile>);
}
namespace engine::cmd::keywords {
const json::Record<KeywordSet>& json_describe(json::tag<KeywordSet>);
}
