/*
 * Sets up a session and answers what commands ask of it: which photos they act on, which settings
 * count as "before", and whether kept folder changes still hold. Saving goes through the attached
 * library and succeeds without doing anything when there is none. The with_ methods replace
 * defaults of the constructor and return the session, so they can be chained. MemoryLibrary, at
 * the end, keeps written operations in memory and can be set to fail.
 */
#include "engine/session/session.hpp"

#include <algorithm>
#include <chrono>

#include "catalog/dates.hpp"
#include "catalog/paths.hpp"
#include "engine/cmd/metadata/geocode.hpp"
#include "engine/session/config.hpp"
#include "engine/sidecars/write.hpp"
#include "engine/store/store.hpp"

namespace engine {

// Each new session draws its number with fetch_add, which returns the old value, so no two draws
// from this counter are alike.
std::atomic<std::uint64_t> LIBRARY_GEN{1};
std::atomic<std::uint64_t> VISIBLE_GEN{1};

namespace {

// The clock of a new session, giving repeatable times until with_system_clock replaces it.
std::string fixed_clock() { return "2026-09-30T12:00:00"; }

std::string system_clock() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return catalog::dates::civil(secs);
}

}  // namespace

Session::Session()
    : selection(),
      copy_groups(develop::presets::default_copy()),
      presets(presets::builtin_presets()),
      preset_generation(presets::PRESET_GENERATION.fetch_add(1)),
      clock(fixed_clock),
      library_token(std::make_shared<const library::Token>()),
      photos_imports(std::make_shared<apple_photos::Imports>()),
      library_gen(LIBRARY_GEN.fetch_add(1)),
      sidecar_writer(sidecar::auto_write),
      visible_(std::make_shared<const std::vector<PhotoId>>()) {
  place_names.client = cmd::geocode::https_client();
}

Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Session& Session::with_system_clock() {
  clock = system_clock;
  return *this;
}

Session& Session::with_default_sam3_model() {
  segmenter.model_dir = config::default_sam3_dir();
  segmenter.mirrors_file = config::sam3_mirrors_file();
  return *this;
}

Session& Session::with_default_denoise_models() {
  denoise.model_dir = config::default_denoise_models_dir();
  // What was found in the previous folder says nothing about the new one, so the refresh time is
  // dropped and a rescan requested.
  denoise.last_refresh.reset();
  denoise.rescan = true;
  return *this;
}

std::optional<PhotoId> Session::active() const {
  // The selection can name a photo the catalog does not hold; that counts as no active photo.
  if (selection.active && catalog.photo(*selection.active)) return selection.active;
  return std::nullopt;
}

std::vector<PhotoId> Session::targets(const json::Value& params) const {
  // An "ids" array settles the matter even when empty, with no fallback to the selection. Entries
  // that are not unsigned integers are skipped: [3, "x", 5] gives 3 and 5. Neither duplicates nor
  // ids unknown to the catalog are filtered out.
  if (const json::Value* ids = params.find("ids"); ids && ids->is_array()) {
    std::vector<PhotoId> out;
    for (const auto& v : ids->as_array()) {
      if (const auto* u = v.if_u64()) out.push_back(PhotoId{*u});
    }
    return out;
  }
  if (const json::Value* id = params.find("id")) {
    if (const auto* u = id->if_u64()) return {PhotoId{*u}};
  }
  // Also reached when "id" is present but not an unsigned integer.
  if (!selection.ids.empty()) return selection.ids;
  if (selection.active) return {*selection.active};
  return {};
}

geom::Rect Session::face_view(PhotoId, const geom::Rect& rect) const {
  // The faces index keeps no view rectangles until face recognition lands.
  return rect;
}

Settings Session::develop_of(PhotoId photo) const {
  const auto* p = catalog.photo(photo);
  return p ? p->develop : Settings{};
}

develop::settings::DevelopSettings Session::before_settings(PhotoId photo) const {
  const auto* p = catalog.photo(photo);
  if (!p) return develop::settings::DevelopSettings{};
  develop::settings::DevelopSettings out;
  // An entry without a value is treated like a missing one and falls back to the import defaults.
  if (auto it = before_states.find(photo); it != before_states.end() && it->second) {
    out = *it->second;
  } else {
    out = p->import_defaults();
  }
  // Crop and orientation come from the current settings, so before and after show the same frame.
  out.crop = p->develop->crop;
  out.orientation = p->develop->orientation;
  return out;
}

// ---- the library

std::expected<void, EngineError> Session::persist() {
  if (!library) return {};
  auto written = library->persist(*this);
  // A library folder moved while it was open is followed where it went
  // (what can't be followed is kept as for any other touch).
  if (!written) {
    // After a successful follow the save is tried once more and that result is returned. Otherwise
    // the first error stands, even when a session copy is kept.
    if (library::follow_moved_library(*this)) written = library->persist(*this);
    else if (auto* lib = library::folder_library(*this); lib && lib->folder_moved()) lib->keep_session_copy(*this);
  }
  // The photos searched for faces join the list of the detector in use
  // once their faces are in the library's files (a failure waits for the
  // face scan's next save, which says so).
  if (written && faces.scanned.unsaved_any() && catalog_written()) (void)faces.scanned.save();
  return written;
}

std::expected<void, EngineError> Session::save_prefs() {
  if (!library) return {};
  return library->save_prefs(*this);
}

std::expected<void, EngineError> Session::set_cache_mb(std::uint32_t mb) {
  // Set before saving because save_prefs passes the whole session; the new size stays in force if
  // the save fails.
  cache_mb = mb;
  if (library) library->set_cache_mb(mb);
  return save_prefs();
}

std::optional<sync::FolderChanges> Session::take_folder_changes(std::string_view path) {
  // The kept changes are used up by this call, even when a check below rejects them.
  std::optional<sync::FolderChanges> kept = std::move(folder_changes);
  folder_changes.reset();
  if (!kept || catalog::query::folder_key(kept->path) != catalog::query::folder_key(path)) return std::nullopt;
  auto now = sync::folder_ids(catalog, path);
  std::vector<std::uint64_t> a, b;
  for (auto id : now) a.push_back(id.value);
  for (const auto& p : kept->photos) b.push_back(p->id.value);
  // The two lists may differ in order, so they are sorted first; any photo added or removed since
  // then makes them unequal.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) return std::nullopt;
  for (const auto& p : kept->photos) {
    // Equal ids are not enough, as a photo may have changed since the changes were kept.
    auto current = catalog.shared_photo(p->id);
    if (!current || !sync::same_for_sync(p, current)) return std::nullopt;
  }
  return kept;
}

std::vector<std::string> Session::auto_write_sidecar_ids(const std::vector<PhotoId>& ids) {
  if (!sidecar_writer || ids.empty()) return {};
  std::vector<std::string> failures = sidecar_writer(*this, ids);
  constexpr std::size_t kKeep = 100;
  xmp_warnings.insert(xmp_warnings.end(), failures.begin(), failures.end());
  if (xmp_warnings.size() > kKeep) {
    // Drops the oldest warnings: 95 kept plus 10 new is 105, so the first 5 go. The caller still
    // gets all 10.
    xmp_warnings.erase(xmp_warnings.begin(), xmp_warnings.end() - static_cast<std::ptrdiff_t>(kKeep));
  }
  return failures;
}


// ---- MemoryLibrary

namespace library {

std::expected<void, EngineError> MemoryLibrary::persist(Session& session) {
  // Counts every call, including those that fail or find nothing queued.
  ++persist_calls_;
  if (session.queued_ops.empty()) return {};
  // Returns before the queue is touched, so a later persist can still write these operations.
  if (fail_ops) return std::unexpected(EngineError::not_saved(*fail_ops));
  for (auto& op : session.queued_ops) written_.push_back(std::move(op));
  // The loop leaves moved-from operations behind; without this the next persist would write them
  // again.
  session.queued_ops.clear();
  return {};
}

std::expected<void, EngineError> MemoryLibrary::save_prefs(const Session&) {
  if (fail_prefs) return std::unexpected(EngineError::failed("prefs: " + *fail_prefs));
  ++prefs_writes_;
  return {};
}

}  // namespace library

}  // namespace engine
