/*
 * Moves the session's settings to and from JSON files: preferences, presets and the view. The
 * json_describe functions map struct fields to keys, and SettingsLoad reads each file through
 * read_file, which collects warnings and the names it could not read. apply_prefs, merge_presets
 * and apply_view put a parsed file into the session; prefs_of, presets_json and view_of build the
 * same records from it. Preferences have to be applied before presets, since merge_presets looks
 * profile ids up in the LUT profiles that apply_prefs sets, and apply_view needs the catalog in
 * place, since it drops what the catalog does not hold.
 */
#include "engine/store/prefs.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/log.hpp"
#include "catalog/json_forms.hpp"
#include "develop/settings_json.hpp"
#include "engine/cmd/library/filters.hpp"
#include "engine/presets/presets.hpp"
#include "engine/store/library_folder.hpp"
#include "engine/store/store.hpp"
#include "preview/hash.hpp"

namespace engine {

namespace exports {
const json::Record<ExportPreset>& json_describe(json::tag<ExportPreset>) {
  // Built at the first call and kept for the life of the program, so the returned reference stays
  // valid; initialization of a local static is thread-safe.
  static const auto r = json::Record<ExportPreset>("ExportPreset")
                            .field("name", &ExportPreset::name, json::required)
                            .field("params", &ExportPreset::params, json::use_default);
  return r;
}
}  // namespace exports

namespace cmd::curves {
// The builtin flag is left out of the text when it is false, so only built-in curves carry the
// key.
const json::Record<CurvePreset>& json_describe(json::tag<CurvePreset>) {
  static const auto r = json::Record<CurvePreset>("CurvePreset")
                            .defaults()
                            .field("name", &CurvePreset::name)
                            .field("master", &CurvePreset::master)
                            .field("red", &CurvePreset::red)
                            .field("green", &CurvePreset::green)
                            .field("blue", &CurvePreset::blue)
                            .field("builtin", &CurvePreset::builtin, json::skip_if_false);
  return r;
}
}  // namespace cmd::curves

namespace cmd::manage {
const json::Record<LabelSet>& json_describe(json::tag<LabelSet>) {
  static const auto r = json::Record<LabelSet>("LabelSet")
                            .field("name", &LabelSet::name, json::required)
                            .field("names", &LabelSet::names, json::use_default);
  return r;
}
}  // namespace cmd::manage

namespace cmd::lut_profiles {
const json::Record<LutProfile>& json_describe(json::tag<LutProfile>) {
  static const auto r = json::Record<LutProfile>("LutProfile")
                            .field("id", &LutProfile::id, json::required)
                            .field("name", &LutProfile::name, json::required)
                            .field("group", &LutProfile::group, json::required)
                            .field("file", &LutProfile::file, json::required);
  return r;
}
}  // namespace cmd::lut_profiles

namespace cmd::keywords {
const json::Record<KeywordSet>& json_describe(json::tag<KeywordSet>) {
  static const auto r = json::Record<KeywordSet>("KeywordSet")
                            .field("name", &KeywordSet::name, json::required)
                            .field("keywords", &KeywordSet::keywords, json::use_default);
  return r;
}
}  // namespace cmd::keywords

namespace library {
namespace {

constexpr std::string_view kTarget = "engine::library";

// Guards g_profile_check, which set_profile_check may replace while another thread asks.
std::mutex g_profile_mutex;
std::function<bool(std::string_view)> g_profile_check;

// An installed check replaces the lookup in presets altogether; its "no" is final. It runs with
// the mutex held, and the mutex is not recursive, so a check must not call set_profile_check or
// come back here.
bool profile_known(std::string_view id) {
  std::lock_guard lock(g_profile_mutex);
  if (g_profile_check) return g_profile_check(id);
  return presets::profile(id).has_value();
}

// parse_file: the file's record from its text; only the object form is a
// file (a JSON array is refused as the wrong type).
template <class T>
std::expected<T, json::Error> parse_file(std::string_view text) {
  // The unqualified call finds the right json_describe by argument-dependent lookup through T, so
  // the function has to stay in the namespace of its type.
  const auto& record = json_describe(json::tag<T>{});
  json::TextReader in(text);
  T out{};
  auto st = record.read_erased(in, &out, record.expecting(), {}, false);
  // A record that was read well can still fail here; the end of the text is checked only after a
  // good read, so the first error is the one reported.
  if (st) st = in.finish();
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// read_file: the shared reading rule of the three files.
template <class T>
std::optional<T> read_file(SettingsLoad& load, catalog::store::Store& store, std::string_view name,
                           std::uint64_t secs) {
  // An empty result can mean that there is no file, that it could not be read, or that it was
  // damaged; the caller tells these apart by the warnings and the unreadable names left in load.
  const std::string n(name);
  auto bytes = store.read(name);
  if (!bytes) {
    const std::string& err = bytes.error().message();
    base::log::error(kTarget, "library: " + n + ": " + err);
    load.unreadable.push_back(n);
    load.warnings.push_back(Wording{std::string(kSettingsUnreadable), {n, err}});
    return std::nullopt;
  }
  // The read succeeded but there is no content to parse: no warning, and the caller goes on
  // without a file.
  if (!*bytes) return std::nullopt;
  auto parsed = parse_file<T>(**bytes);
  if (parsed) return std::move(*parsed);
  const std::string why = parsed.error().message();
  // With secs 1000, a damaged presets.json is copied to presets.json.corrupt-1000. Two backups of
  // one file within the same second would share a name.
  const std::string backup = n + ".corrupt-" + std::to_string(secs);
  base::log::error(kTarget, "library: " + n + " is damaged: " + why);
  if (auto w = store.write_atomic(backup, **bytes); !w) {
    // The damaged file is now the only copy of its content, so it is listed as unreadable, just
    // like one that failed to read. Once a backup exists the name is not listed.
    load.unreadable.push_back(n);
    load.warnings.push_back(Wording{std::string(kSettingsNotSetAside), {n, why, w.error().message()}});
  } else {
    load.warnings.push_back(Wording{std::string(kSettingsKeptAside), {n, why, backup}});
  }
  return std::nullopt;
}

// Keeps the order of the ids and any duplicates, and drops those that are neither a LUT profile of
// this session nor known to profile_known. The session's own list is asked first, which spares the
// lock for its ids.
std::vector<std::string> keep_profiles(const std::vector<std::string>& ids, const Session& s) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    bool lut = std::any_of(s.lut_profiles.begin(), s.lut_profiles.end(), [&](const auto& p) { return p.id == id; });
    if (lut || profile_known(id)) out.push_back(id);
  }
  return out;
}

// True for an empty string as well. The range from tab to carriage return covers line feed,
// vertical tab and form feed; bytes outside ASCII never count as blank, whether char is signed or
// not.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

const json::Record<PrefsFile>& json_describe(json::tag<PrefsFile>) {
  static const auto r = json::Record<PrefsFile>("PrefsFile")
                            .defaults()
                            .field("xmp", &PrefsFile::xmp)
                            .field("lastExport", &PrefsFile::last_export, json::alias{"last_export"})
                            .field("exportPresets", &PrefsFile::export_presets)
                            .field("metadataPresets", &PrefsFile::metadata_presets)
                            .field("filterPresets", &PrefsFile::filter_presets)
                            .field("curvePresets", &PrefsFile::curve_presets)
                            .field("labelSets", &PrefsFile::label_sets)
                            .field("lutProfiles", &PrefsFile::lut_profiles)
                            .field("keywordSets", &PrefsFile::keyword_sets)
                            .field("keywordSet", &PrefsFile::keyword_set)
                            .field("recentKeywords", &PrefsFile::recent_keywords)
                            .field("import", &PrefsFile::import)
                            .field("cacheMb", &PrefsFile::cache_mb)
                            .field("smartPreviewsDir", &PrefsFile::smart_previews_dir)
                            .field("forgetLocalDays", &PrefsFile::forget_local_days);
  return r;
}

const json::Record<PresetsFile>& json_describe(json::tag<PresetsFile>) {
  static const auto r = json::Record<PresetsFile>("PresetsFile")
                            .defaults()
                            .field("user", &PresetsFile::user)
                            .field("favorites", &PresetsFile::favorites)
                            .field("profileFavorites", &PresetsFile::profile_favorites)
                            .field("profileRecent", &PresetsFile::profile_recent);
  return r;
}

const json::Record<ViewFile>& json_describe(json::tag<ViewFile>) {
  static const auto r = json::Record<ViewFile>("ViewFile")
                            .defaults()
                            .field("source", &ViewFile::source)
                            .field("browse", &ViewFile::browse)
                            .field("library_folder", &ViewFile::library_folder)
                            .field("sort", &ViewFile::sort)
                            .field("selection", &ViewFile::selection);
  return r;
}

std::optional<PrefsFile> SettingsLoad::read_prefs(catalog::store::Store& store, std::uint64_t secs) {
  return read_file<PrefsFile>(*this, store, kPrefsFile, secs);
}
std::optional<PresetsFile> SettingsLoad::read_presets(catalog::store::Store& store, std::uint64_t secs) {
  return read_file<PresetsFile>(*this, store, kPresetsFile, secs);
}
std::optional<ViewFile> SettingsLoad::read_view(catalog::store::Store& store, std::uint64_t secs) {
  return read_file<ViewFile>(*this, store, kViewFile, secs);
}

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

PresetsSaved PresetsSaved::of(const Session& s) {
  return PresetsSaved{s.preset_generation, s.profile_favorites, s.profile_recent};
}

// The presets themselves are compared only by generation, so code that changes them must also give
// the session a new preset_generation, or persist sees nothing to save. The two profile lists are
// compared by value.
bool PresetsSaved::differs(const Session& s) const {
  return generation != s.preset_generation || profile_favorites != s.profile_favorites ||
         profile_recent != s.profile_recent;
}

// The counterpart of apply_prefs: a new preference needs a line here, one there and a key in
// json_describe, or it is lost between sessions.
PrefsFile prefs_of(const Session& s) {
  PrefsFile f;
  f.xmp = s.xmp_prefs();
  f.last_export = s.last_export;
  f.export_presets = s.export_presets;
  f.metadata_presets = s.metadata_presets;
  f.filter_presets = s.filter_presets;
  f.curve_presets = s.curve_presets;
  f.label_sets = s.label_sets;
  f.lut_profiles = s.lut_profiles;
  f.keyword_sets = s.keyword_sets;
  f.keyword_set = s.keyword_set;
  f.recent_keywords = s.recent_keywords;
  f.import = s.import_defaults;
  f.cache_mb = s.cache_mb;
  f.smart_previews_dir = s.smart_previews_dir;
  f.forget_local_days = s.forget_local_days;
  return f;
}

std::string prefs_json(const Session& s) { return json::to_pretty(prefs_of(s)); }

std::string presets_json(const Session& s) {
  PresetsFile f;
  for (const auto& p : s.presets) {
    // User presets are stored whole; of a built-in one only the id is stored, and only when it is
    // a favorite.
    if (!p.builtin) f.user.push_back(p);
    else if (p.favorite) f.favorites.push_back(p.id);
  }
  f.profile_favorites = s.profile_favorites;
  f.profile_recent = s.profile_recent;
  return json::to_pretty(f);
}

ViewFile view_of(const Session& s) {
  ViewFile f;
  f.source = s.source;
  f.browse = s.browse;
  // The folder is recorded only while it is the source shown; with any other source the file's
  // folder stays unset, and apply_view then clears the session's.
  if (s.source.kind == view::LibrarySource::Kind::LibraryFolder) f.library_folder = s.library_folder;
  f.sort = s.sort;
  f.selection = s.selection;
  return f;
}

void apply_prefs(Session& s, const std::optional<PrefsFile>& file) {
  // Without a file the defaults of PrefsFile are applied, so values of a library open before do
  // not linger.
  const PrefsFile f = file ? *file : PrefsFile{};
  s.auto_write_xmp = f.xmp.auto_write;
  s.xmp_naming = static_cast<std::uint8_t>(f.xmp.naming);
  s.last_export = f.last_export;
  s.export_presets = f.export_presets;
  s.metadata_presets = f.metadata_presets;
  s.filter_presets = f.filter_presets;
  s.curve_presets = f.curve_presets;
  s.label_sets = f.label_sets;
  s.lut_profiles = f.lut_profiles;
  s.keyword_sets = f.keyword_sets;
  s.keyword_set = f.keyword_set;
  s.recent_keywords = f.recent_keywords;
  s.import_defaults = f.import;
  s.cache_mb = f.cache_mb;
  s.smart_previews_dir = f.smart_previews_dir;
  // A file without this value gives 30, and the next prefs_of writes that 30 out explicitly.
  s.forget_local_days = f.forget_local_days.value_or(30);
  if (f.smart_previews_dir) s.media.set_smart_dir(std::filesystem::path(*f.smart_previews_dir));
}

void merge_presets(Session& s, const std::optional<PresetsFile>& file) {
  // User presets belong to their library: those of the library left go.
  const auto before = s.presets.size();
  std::erase_if(s.presets, [](const develop::presets::Preset& p) { return !p.builtin; });
  // fetch_add returns the number before the increment and moves the shared counter on, so the next
  // taker gets a different one and PresetsSaved::differs notices the change.
  if (s.presets.size() != before) s.preset_generation = presets::PRESET_GENERATION.fetch_add(1);
  if (!file) {
    s.profile_favorites.clear();
    s.profile_recent.clear();
    return;
  }
  s.preset_generation = presets::PRESET_GENERATION.fetch_add(1);
  const std::set<std::string> favorites(file->favorites.begin(), file->favorites.end());
  // Seeded with the ids of the presets already there, so a user preset can't take the id of a
  // built-in one. With a built-in "a" and user presets a, b, b in the file, only the first b is
  // added.
  std::unordered_set<std::string> ids;
  for (auto& p : s.presets) {
    if (p.builtin) p.favorite = favorites.contains(p.id);
    ids.insert(p.id);
  }
  for (const auto& p : file->user) {
    if (!ids.insert(p.id).second) continue;
    develop::presets::Preset copy = p;
    // Set whatever the file says: a preset marked built-in would not be written back in full by
    // presets_json, nor removed when the next library's presets are merged.
    copy.builtin = false;
    s.presets.push_back(std::move(copy));
    s.preset_generation = presets::PRESET_GENERATION.fetch_add(1);
  }
  s.profile_favorites = keep_profiles(file->profile_favorites, s);
  s.profile_recent = keep_profiles(file->profile_recent, s);
  // Cut after the unknown ids are dropped, so they take none of the five places: seven ids with
  // two unknown still leave five. The first ones in the list stay.
  if (s.profile_recent.size() > 5) s.profile_recent.resize(5);
}

void apply_view(Session& s, const std::optional<ViewFile>& file) {
  // Without a file the session's view stays as it is, unlike the preferences, which fall back to
  // defaults.
  if (!file) return;
  s.source = file->source;
  s.browse = file->browse;
  s.sort = file->sort;
  s.library_folder = file->library_folder;
  if (s.library_folder && blank(*s.library_folder)) s.library_folder.reset();
  if (s.source.kind == view::LibrarySource::Kind::LibraryFolder) {
    bool keep = false;
    if (s.library_folder) {
      catalog::query::Filter only;
      only.library_folder = s.library_folder;
      // A folder in which the catalog finds no photo is not kept as the source; the view falls
      // back to all photos instead of opening empty.
      keep = !s.catalog.query(only, catalog::query::Sort{}).empty();
    }
    if (!keep) {
      s.source = view::LibrarySource::of(view::LibrarySource::Kind::All);
      s.library_folder.reset();
    }
  }
  view::Selection sel;
  // Photos no longer in the catalog are left out and the others keep their order. The active photo
  // is checked against the catalog by itself, not against this list.
  for (auto id : file->selection.ids) {
    if (s.catalog.photo(id)) sel.ids.push_back(id);
  }
  if (file->selection.active && s.catalog.photo(*file->selection.active)) sel.active = file->selection.active;
  s.selection = std::move(sel);
}

// Hashes the length first, then the bytes. save_presets compares the result with that of the last
// text saved and skips the write when they are equal.
std::uint64_t bytes_hash(std::string_view bytes) {
  char length[8];
  const std::uint64_t n = bytes.size();
  // Lowest byte first by shifting, so the result does not depend on the machine's byte order: a
  // length of 300 gives 44, 1 and six zeros.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  preview::internal::Sip sip(0, 0, 1, 3, false);
  sip.update(std::string_view(length, 8));
  sip.update(bytes);
  return sip.finish64();
}

std::uint64_t disk_cache_bytes(std::uint32_t mb) {
  // Zero stands for the default size. The cast comes before the multiplication because 4096 MB is
  // 4,294,967,296 bytes, which would wrap to 0 in 32 bits.
  return mb == 0 ? media::kDefaultDiskCache : static_cast<std::uint64_t>(mb) * 1'048'576;
}

// An empty function brings back the lookup in presets. Lists already filtered by merge_presets are
// not checked again.
void set_profile_check(std::function<bool(std::string_view)> check) {
  std::lock_guard lock(g_profile_mutex);
  g_profile_check = std::move(check);
}

}  // namespace library

// ---- session: view.json and prefs.json

std::string Session::view_json() const { return json::to_pretty(library::view_of(*this)); }

}  // namespace engine
