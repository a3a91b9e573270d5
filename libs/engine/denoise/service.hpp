// The denoise service's operations on the session: choosing the active
// model, naming each photo's denoised picture by its product key, queueing
// and cancelling, the per-frame pump with its maker thread, making one
// picture, and the cache of pictures in the library's `denoise` folder.
// Everything here runs on the session's thread except make_product, which
// runs on the maker thread and touches only its job.
//
//   engine::denoise::enqueue(session, {id}, false, false);
//   engine::denoise::pump(session, engine::denoise::Pace::Normal);  // every frame
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/photo.hpp"
#include "engine/denoise/state.hpp"
#include "engine/media/media.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::denoise {

// kNoModelsFolder: the refusal of the commands that need the models folder.
inline constexpr std::string_view kNoModelsFolder = "this build has nowhere to keep denoise models (the desktop app does)";

// ---- names and states
std::string identity(const catalog::model::Photo& photo);
// product_key: SipHash-1-3-128 of "zvdn", 1, the model key and the identity.
std::string product_key(std::string_view model_key, const catalog::model::Photo& photo);
// model_key: "{id}@{sha256}:{size}".
std::string model_key(const Installed& model);
bool denoisable(const catalog::model::Photo& photo);
std::optional<std::filesystem::path> products_dir(const Session& s);

void refresh_active(Session& s, bool force);
std::optional<std::pair<media::DenoiseSpec, std::string>> spec(const Session& s, const catalog::model::Photo& photo);
std::optional<JobSpec> job_spec(const Session& s, const catalog::model::Photo& photo, unsigned threads);
inline constexpr std::size_t kMaxQueue = 5000;
std::size_t enqueue(Session& s, const std::vector<PhotoId>& ids, bool front, bool retry);
void check_photo(Session& s, PhotoId id);
json::Value photo_state(Session& s, PhotoId id);
std::vector<PhotoId> wanted(Session& s);
void track(Session& s);
std::size_t cancel(Session& s, std::optional<PhotoId> photo, bool queued);
// remember_cancelled: the photos a user's cancel stopped stay stopped
// under the current model key until asked for again.
void remember_cancelled(Session& s, const std::vector<PhotoId>& ids);
json::Value running_json(const Session& s);
json::Value device_json(Session& s);

// ---- the pump
enum class Pace : std::uint8_t { Pause = 0, Light = 1, Normal = 2, Full = 3 };
// pace_threads: the tiles-at-once figure of a pace, capped by `threads`.
unsigned pace_threads(Pace pace, std::optional<std::uint32_t> threads, unsigned processors);
void pump(Session& s, Pace pace);
// finish_install: takes in a finished background install (the downloads'
// finishing step); set by the commands.
using FinishDownloads = void (*)(Session&);
void set_finish_downloads(FinishDownloads f);

// ---- making one picture
struct MakeError {
  enum class Kind : std::uint8_t { Unsupported, Failed, Cancelled };
  Kind kind = Kind::Failed;
  std::string text;
};
std::expected<SharedModel, std::string> loaded(const JobSpec& job);
// make_product: true when a file was written, false when a current one was there.
std::expected<bool, MakeError> make_product(const JobSpec& job, const std::shared_ptr<Progress>& progress);
// maker_body: the maker thread's body: one make, its outcome stored.
void maker_body(const JobSpec& job, const std::shared_ptr<Progress>& progress, const std::shared_ptr<OutcomeSlot>& out);

// for_export: the picture spec an export of the photo reads, with the
// action that makes the picture first when it is missing (on the export's
// worker, its tiles capped by `threads` like the pump's); none when the
// photo cannot be denoised here.
std::optional<media::DenoiseSpec> for_export(Session& s, const catalog::model::Photo& photo);

// ---- the cache
struct ScanEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::filesystem::file_time_type modified;
};
std::vector<ScanEntry> products_in(const std::filesystem::path& folder);
std::pair<std::uint64_t, std::uint64_t> cache_usage(const Session& s);
void evict(Session& s, const std::optional<std::filesystem::path>& keep);
void evict_to(Session& s, std::uint64_t limit, const std::optional<std::filesystem::path>& keep);
std::pair<std::uint64_t, std::uint64_t> clear(Session& s);
void reindex(Session& s);
// remove_leftovers: `<key>.tmp` files in the products folder and `*.part`
// files in model folders that no job of this process is writing (never in
// `.downloads`).
void remove_leftovers(Session& s);

}  // namespace engine::denoise
