/*
 * Fills the place fields of photos from their GPS positions, reports the state of the GeoNames
 * folder, and downloads that dataset on a background thread. The handlers share s.place_names: a
 * cache of the loaded dataset for lookups, and a mutex-guarded record through which the download
 * thread reports its outcome. A download claims the downloading flag, joins the previous thread,
 * then starts one that calls download::run. That work installs the cities file last, and the cache
 * is keyed on that file, so the next lookup sees the tables installed with it.
 */
#include "engine/cmd/metadata/geocode.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "catalog/catalog.hpp"
#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/session/config.hpp"
#include "engine/session/session.hpp"
#include "geocode/geonames.hpp"
#include "geocode/text.hpp"
#include "geocode/unzip.hpp"

namespace engine::cmd::geocode {

namespace fs = std::filesystem;
using R = std::expected<json::Value, EngineError>;
using catalog::model::PhotoId;

constexpr std::string_view kLogTarget = "engine::cmd::geocode::download";

// DownloadThread: the running download. Dropping it (a new download, or the
// session ending) stops the work at its next check and waits for it.
struct DownloadThread {
  CancelFlag cancel;
  std::thread thread;
  // The flag is raised before the join; the other way round, the join would last until the
  // download finished by itself. A thread that failed to start isn't joinable, so nothing is
  // waited for.
  ~DownloadThread() {
    if (cancel) cancel->store(true);
    if (thread.joinable()) thread.join();
  }
};

// The worker clears this flag after storing its outcome, so a caller that sees it turn false can
// fetch the outcome at once.
bool PlaceNames::downloading() const {
  std::lock_guard lock(download->mutex);
  return download->downloading;
}

// Hands the outcome over once: the exchange empties `pending` under the lock, so a second call
// gives nothing until another download ends. `last` is left alone, which is why the status can
// still report it.
std::optional<DownloadOutcome> PlaceNames::take_outcome() {
  std::lock_guard lock(download->mutex);
  return std::exchange(download->pending, std::nullopt);
}

namespace {

std::string path_text(const fs::path& p) { return catalog::path_text(p.native()); }

json::Value place_json(const ::geocode::Place& p) {
  json::Object o;
  o.insert_or_assign("city", p.city);
  o.insert_or_assign("country", p.country);
  o.insert_or_assign("distance", p.distance);
  o.insert_or_assign("iso", p.iso);
  o.insert_or_assign("state", p.state);
  o.insert_or_assign("sublocation", p.sublocation);
  return json::Value(std::move(o));
}

// dataset: the cached dataset while the cities file is unchanged, else a
// fresh load (a failed load keeps the cache as it was).
std::expected<std::shared_ptr<const ::geocode::GeoNames>, ::geocode::GeocodeError> dataset(PlaceNames& names,
                                                                                            const fs::path& folder) {
  // Size and time are read before the load. If the file is replaced in between, the cache holds
  // the older stamp, so the next call sees a difference and loads again.
  const fs::path file = folder / ::geocode::kCitiesFile;
  std::error_code ec;
  std::uint64_t size = 0;
  std::optional<fs::file_time_type> modified;
  // A file that can't be examined leaves size 0 and no time instead of failing here; the error to
  // report comes from the load below.
  if (const auto st = fs::status(file, ec); !ec && fs::exists(st)) {
    size = fs::file_size(file, ec);
    if (ec) size = 0;
    const auto t = fs::last_write_time(file, ec);
    if (!ec) modified = t;
  }
  if (names.cache && names.cache->path == file && names.cache->size == size && names.cache->modified == modified &&
      names.cache->names) {
    return names.cache->names;
  }
  auto loaded = ::geocode::GeoNames::load(folder);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto shared = std::make_shared<const ::geocode::GeoNames>(std::move(*loaded));
  // The cache takes a second owner of the dataset, so a caller still holding the earlier one keeps
  // it alive when this entry is replaced.
  names.cache = PlaceNames::Cache{file, modified, size, shared};
  return shared;
}

// Both numbers must be finite and within 90 degrees of latitude and 180 of longitude, bounds
// included: (90, 180) passes, (90.5, 0) doesn't.
bool located(const catalog::model::Meta& m) {
  return m.gps && std::isfinite(m.gps->first) && std::isfinite(m.gps->second) && std::abs(m.gps->first) <= 90 &&
         std::abs(m.gps->second) <= 180;
}

// Gathers the edits of all photos into one batch and commits once, so a run is a single undo step
// and a cancel on the way changes nothing. The photos are checked first, so a request without a
// located photo fails before any dataset file is read.
R reverse(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "metadata.reverseGeocode";
  std::vector<std::pair<PhotoId, ::geocode::LatLon>> photos;
  // Ids the catalog doesn't know and photos without a usable position are dropped without an
  // error, so `looked` counts what remains, not the ids asked for.
  for (PhotoId id : s.targets(p)) {
    const auto* photo = s.catalog.photo(id);
    if (photo && located(photo->meta)) photos.emplace_back(id, ::geocode::LatLon{photo->meta.gps->first, photo->meta.gps->second});
  }
  if (photos.empty()) return std::unexpected(bad(kId, "none of these photos has a GPS position"));
  auto folder = dataset_dir(p);
  if (!folder) return std::unexpected(bad(kId, folder.error()));
  // No settings folder, place names not downloaded or unreadable, a run
  // cancelled: none is the parameters' fault.
  if (!*folder) return std::unexpected(EngineError::message_text("no settings folder: give `dataset`"));
  auto names = dataset(s.place_names, **folder);
  if (!names) {
    return std::unexpected(EngineError::message_text(names.error().message() +
                                                     ": download the place names first (Photo ▸ Download Place Names)"));
  }
  // Both options count only as JSON booleans; absent or of another type, they are false.
  const bool overwrite = p.find("overwrite") && p.find("overwrite")->if_bool() && *p.find("overwrite")->if_bool();
  const bool dry_run = p.find("dryRun") && p.find("dryRun")->if_bool() && *p.find("dryRun")->if_bool();
  std::optional<activity::TaskGuard> task;
  // A single photo is looked up without an activity; from two on there is progress, and a cancel
  // is noticed before each photo.
  if (photos.size() > 1) task.emplace(s.activity.start("geocode", "Looking up places", activity::CancelMode::new_flag()));
  catalog::ops::Batch batch;
  json::Array found;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (task) {
      if (task->is_cancelled()) return std::unexpected(EngineError::message_text("cancelled"));
      task->progress(i, photos.size());
    }
    const auto& [id, at] = photos[i];
    const auto place = (*names)->reverse(at.lat, at.lon);
    if (!place) continue;
    // The id was found in the first loop and the catalog isn't changed before the commit, so the
    // pointer isn't tested again. The edits go to a copy, which leaves the old record for the
    // comparison below.
    const auto& old = s.catalog.photo(id)->meta;
    catalog::model::Meta meta = old;
    // An empty value returns first, so even `overwrite` can't clear a field. Without `overwrite`,
    // a city of two spaces is trimmed to nothing and filled, while a state that holds text is
    // kept.
    auto fill = [&](std::string& field, const std::string& value) {
      if (value.empty()) return;
      if (overwrite || catalog::text::trim(field).empty()) field = value;
    };
    fill(meta.location, place->sublocation);
    fill(meta.city, place->city);
    fill(meta.state, place->state);
    fill(meta.country, place->country);
    // A photo that already has these names adds no operation but is still listed in `photos`, so
    // `changed` can be smaller than `found`.
    if (!(meta == old)) batch.ops.emplace_back(catalog::ops::SetMeta{id, std::move(meta)});
    json::Object entry;
    entry.insert_or_assign("id", id.value);
    entry.insert_or_assign("place", place_json(*place));
    found.emplace_back(std::move(entry));
  }
  task.reset();
  // Counted before the batch is moved into the commit. In a dry run this is the number of photos
  // that would change.
  const std::uint64_t changed = batch.ops.size();
  if (changed > 0 && !dry_run) {
    if (auto c = s.commit("Reverse Geocode", catalog::Op(std::move(batch))); !c) return std::unexpected(std::move(c.error()));
  }
  json::Object o;
  o.insert_or_assign("attribution", std::string(kAttribution));
  o.insert_or_assign("changed", changed);
  // The count has to be read before `found` is moved into `photos` two lines down.
  o.insert_or_assign("found", static_cast<std::uint64_t>(found.size()));
  o.insert_or_assign("looked", static_cast<std::uint64_t>(photos.size()));
  o.insert_or_assign("photos", json::Value(std::move(found)));
  return json::Value(std::move(o));
}

R status(Session& s, const json::Value& p) {
  auto folder = dataset_dir(p);
  if (!folder) return std::unexpected(bad("metadata.placeNamesStatus", folder.error()));
  std::optional<std::uint64_t> bytes;
  // Having no settings folder is not an error here: `path` and `bytes` are then null and
  // `downloaded` is false.
  if (*folder) {
    std::error_code ec;
    const auto size = fs::file_size(**folder / ::geocode::kCitiesFile, ec);
    if (!ec) bytes = size;
  }
  bool downloading = false;
  std::optional<DownloadOutcome> last;
  {
    // Both values are copied under one lock, so they belong to the same moment; the JSON is built
    // after it is released.
    std::lock_guard lock(s.place_names.download->mutex);
    downloading = s.place_names.download->downloading;
    last = s.place_names.download->last;
  }
  // Both stay null until a download has ended. After that `lastDownload` is an object with the
  // count, or the text "failed" or "cancelled", and `lastError` is set for a failure only.
  json::Value last_json;
  json::Value last_error;
  if (last) {
    switch (last->kind) {
      case DownloadOutcome::Kind::Places: {
        json::Object o;
        o.insert_or_assign("places", last->places);
        last_json = json::Value(std::move(o));
        break;
      }
      case DownloadOutcome::Kind::Failed:
        last_json = json::Value("failed");
        last_error = json::Value(last->message);
        break;
      case DownloadOutcome::Kind::Cancelled: last_json = json::Value("cancelled"); break;
    }
  }
  json::Object o;
  o.insert_or_assign("attribution", std::string(kAttribution));
  o.insert_or_assign("bytes", bytes ? json::Value(*bytes) : json::Value());
  o.insert_or_assign("downloaded", bytes.has_value());
  o.insert_or_assign("downloading", downloading);
  o.insert_or_assign("lastDownload", std::move(last_json));
  o.insert_or_assign("lastError", std::move(last_error));
  o.insert_or_assign("path", *folder ? json::Value(path_text(**folder)) : json::Value());
  o.insert_or_assign("source", std::string(kDefaultBase));
  return json::Value(std::move(o));
}

// set_thread_name: Linux keeps the first 15 bytes of a thread's name.
void set_thread_name(std::string_view name) {
  // "place-names-download" becomes "place-names-dow". Given a longer name, pthread_setname_np
  // fails and sets nothing, hence the cut.
  const std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

// outcome_of: the thread's result as the outcome the user sees.
DownloadOutcome outcome_of(const std::optional<std::expected<std::uint64_t, std::string>>& result, bool cancelled) {
  // Success is tested before the flag, so a download that completed in spite of a late cancel
  // counts as places. `*result` is the expected value, `**result` the count in it.
  if (result && *result) return {DownloadOutcome::Kind::Places, **result, {}};
  // Tested before the error text, because a cancelled client also returns an error, and that must
  // not be shown as a failed connection.
  if (cancelled) return {DownloadOutcome::Kind::Cancelled, 0, {}};
  // No result at all means that the work threw an exception.
  if (!result) return {DownloadOutcome::Kind::Failed, 0, "The place names download stopped unexpectedly. Try again."};
  return {DownloadOutcome::Kind::Failed, 0,
          "Could not download the place names: " + result->error() + ". Check the connection and try again."};
}

R start(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "metadata.downloadPlaceNames";
  auto folder = dataset_dir(p);
  if (!folder) return std::unexpected(bad(kId, folder.error()));
  if (!*folder) return std::unexpected(EngineError::message_text("no settings folder: give `dataset`"));
  const std::string base = str_param(p, "base").value_or(std::string(kDefaultBase));
  if (!base_accepted(base)) return std::unexpected(bad(kId, "`base` must be an https:// address"));
  std::shared_ptr<DownloadClient> client = s.place_names.client;
  if (!client) {
    return std::unexpected(EngineError::other(
        "`metadata.downloadPlaceNames` is not available yet: this version of Kessimbra Veloro has no HTTPS download "
        "client; put cities15000.txt, admin1CodesASCII.txt and countryInfo.txt from the GeoNames dump into " +
        path_text(**folder)));
  }
  std::shared_ptr<DownloadShared> shared = s.place_names.download;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->downloading) return std::unexpected(EngineError::message_text("the place names are already downloading"));
    // Set under the same lock as the test above, so two calls can't both pass. The thread clears
    // it at its end, or the catch below if the thread can't be started.
    shared->downloading = true;
  }
  // The previous download's thread has ended; it is joined here.
  s.place_names.thread.reset();
  // One flag is shared by the activity, the DownloadThread and the worker, so a cancel in the
  // activity list and the end of the session stop the work the same way.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto task = s.activity.start("download", "Downloading place names", activity::CancelMode::shared(cancel));
  task.set_unit(activity::Unit::bytes);
  task.detail("GeoNames");
  auto worker = std::make_shared<DownloadThread>();
  worker->cancel = cancel;
  const fs::path dataset = **folder;
  try {
    // The thread outlives this call, so it captures copies and shared pointers, with no reference
    // to the session or the parameters.
    worker->thread = std::thread([client, base, dataset, cancel, shared, task = std::move(task)]() mutable {
      set_thread_name("place-names-download");
      std::optional<std::expected<std::uint64_t, std::string>> result;
      // An exception that leaves a thread's function ends the whole process, so it is turned into
      // an empty result for outcome_of.
      try {
        result = download::run(*client, base, dataset, cancel, task);
      } catch (...) {
        result.reset();
      }
      const DownloadOutcome outcome = outcome_of(result, cancel->load());
      if (outcome.kind == DownloadOutcome::Kind::Failed) base::log::warn(kLogTarget, outcome.message);
      {
        std::lock_guard lock(shared->mutex);
        shared->last = outcome;
        shared->pending = outcome;
      }
      // The activity leaves the registry before the download counts as ended, so whoever sees
      // `downloading` turn false also sees the activity gone and the outcome waiting.
      task.end();
      std::lock_guard lock(shared->mutex);
      shared->downloading = false;
    });
  } catch (const std::system_error& e) {
    // The thread never ran, so nobody else would clear the flag, and later starts would be refused
    // as already downloading.
    std::lock_guard lock(shared->mutex);
    shared->downloading = false;
    return std::unexpected(EngineError::message_text(std::string("could not start the download: ") + e.what()));
  }
  s.place_names.thread = std::move(worker);
  json::Object o;
  o.insert_or_assign("attribution", std::string(kAttribution));
  o.insert_or_assign("path", path_text(dataset));
  o.insert_or_assign("started", true);
  return json::Value(std::move(o));
}

// Reads errno, so it must be called right after the operation that failed.
std::string system_error() { return std::error_code(errno, std::generic_category()).message(); }

std::expected<std::string, std::string> read_bytes(const fs::path& path, std::uint64_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  // The limit is checked before the buffer is allocated, so an oversized file costs no memory.
  if (size > limit) return std::unexpected(path_text(path.filename()) + " is larger than " + std::to_string(limit) + " bytes");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(system_error());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::unexpected(system_error());
  // If the file got shorter after its size was read, the buffer is cut to what arrived, so no zero
  // bytes trail the text.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// get: one file of the dump fetched into the staging folder.
std::expected<void, std::string> get(DownloadClient& client, std::string_view name, std::string_view base,
                                     const fs::path& staging, const CancelFlag& cancel, activity::TaskGuard& task) {
  std::error_code ec;
  // A run that failed earlier can have left a file of this name in the staging folder.
  fs::remove(staging / name, ec);
  const std::string url = std::string(base) + std::string(name);
  FileSpec spec{std::string(name), std::nullopt, std::nullopt, kMaxFetched};
  // The total is never reported below what has arrived: with a total of 0 and 500 bytes received,
  // the activity shows 500 of 500.
  return client.download_url(spec, url, staging, FetchOptions{}, cancel, [&task](const Progress& pr) {
    task.progress(pr.received, std::max(pr.total, pr.received));
  });
}

}  // namespace

// An error means a relative path was given, an empty optional that there is no settings folder;
// callers must check both. A `dataset` that isn't text is ignored, and the settings folder is
// used.
std::expected<std::optional<fs::path>, std::string> dataset_dir(const json::Value& params) {
  if (const json::Value* d = params.find("dataset"); d && d->is_string()) {
    const fs::path folder(d->as_string());
    if (!folder.is_absolute()) return std::unexpected(std::string("`dataset` must be an absolute folder"));
    return std::optional<fs::path>(folder);
  }
  if (auto config = config::config_dir()) return std::optional<fs::path>(*config / "geonames");
  return std::optional<fs::path>();
}

bool base_accepted(std::string_view base) {
  // The authority ends at the first "/", "?" or "#"; with none of them, the whole rest is taken.
  auto authority_of = [&](std::string_view rest) { return rest.substr(0, rest.find_first_of("/?#")); };
  if (base.starts_with("https://")) return !authority_of(base.substr(8)).empty();
  if (!base.starts_with("http://")) return false;
  const std::string_view authority = authority_of(base.substr(7));
  if (authority == "127.0.0.1") return true;
  if (!authority.starts_with("127.0.0.1:")) return false;
  const std::string_view port = authority.substr(10);
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace download {

// An error from the city list returns before anything in the dataset folder is touched, so an
// earlier dataset stays usable. Files go through the staging folder and are then written
// atomically to their places.
std::expected<std::uint64_t, std::string> run(DownloadClient& client, std::string_view base, const fs::path& dataset,
                                              const CancelFlag& cancel, activity::TaskGuard& task) {
  const fs::path staging = dataset / kStaging;
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected("could not create " + path_text(staging) + ": " + ec.message());
  if (auto g = get(client, kCitiesZip, base, staging, cancel, task); !g) return std::unexpected(g.error());
  auto zip = read_bytes(staging / kCitiesZip, kMaxFetched);
  if (!zip) return std::unexpected(zip.error());
  auto cities = ::geocode::unzip::extract(*zip, ::geocode::kCitiesFile, kMaxExtracted);
  if (!cities) return std::unexpected(cities.error().message());
  // Parsed only to count the places, so the region and country tables are left out. What gets
  // saved is the extracted bytes, not this converted text.
  const std::uint64_t count =
      ::geocode::GeoNames::parse(::geocode::text::utf8_lossy(*cities), std::nullopt, std::nullopt).cities().size();
  if (count == 0) return std::unexpected(std::string("the downloaded place list is empty"));
  fs::remove(staging / kCitiesZip, ec);
  for (const std::string_view name : {::geocode::kAdmin1File, ::geocode::kCountryFile}) {
    const std::string file(name);
    // A failed optional file is logged and the loop goes on, which keeps any earlier copy. That
    // includes a cancel: once the flag is raised here, the cities file is still installed and the
    // run reports its count.
    if (auto g = get(client, name, base, staging, cancel, task); !g) {
      base::log::warn(kLogTarget, "place names: " + file + ": " + g.error());
    } else if (auto bytes = read_bytes(staging / name, kMaxFetched); !bytes) {
      base::log::warn(kLogTarget, "place names: " + file + ": " + bytes.error());
    } else if (auto w = catalog::safe_file::write_atomic(dataset / name, *bytes); !w) {
      // Failing to save is treated differently from failing to fetch: it ends the run before the
      // cities file is replaced.
      return std::unexpected("could not save " + file + ": " + w.error().message());
    }
    fs::remove(staging / name, ec);
  }
  if (auto w = catalog::safe_file::write_atomic(dataset / ::geocode::kCitiesFile, *cities); !w) {
    return std::unexpected("could not save " + std::string(::geocode::kCitiesFile) + ": " + w.error().message());
  }
  // Removes the folder only if it is empty, which is why each staged file is deleted after use.
  // The error is ignored, since the dataset is already installed.
  fs::remove(staging, ec);
  return count;
}

}  // namespace download

}  // namespace engine::cmd::geocode

namespace engine::cmd::internal {

// The handlers repeat these names in their parameter errors, so a renamed command has to be
// changed in both places.
void add_geocode_handlers(HandlerMap& map) {
  map.emplace("metadata.reverseGeocode", geocode::reverse);
  map.emplace("metadata.placeNamesStatus", geocode::status);
  map.emplace("metadata.downloadPlaceNames", geocode::start);
}

}  // namespace engine::cmd::internal
