// engine::segment: the AI object-mask service of a session: where the
// segmentation model lives and whether it is complete, why AI masks cannot
// run yet, and the model's download in the background with its progress.
//
// Used on the GUI thread only; the download thread ("sam3-download") shares
// only the downloader's atomics and one guarded text, and download_status
// never waits for that text's lock (it serves the last copy it managed to
// read).
//
// Click and text masks and photo analysis run on the session's worker thread
// (engine/segment/worker.hpp): a session without a user interface waits
// for the answer, one with `in_background` set queues the job, and
// `segment_poll` (engine/segment/session_ops.hpp) applies the answers on
// the GUI thread. With OMBREVALIS_SAM3_REMOTE set the worker sends the
// pictures and prompts to a model server on this computer instead.
#pragma once

#include <atomic>
#include <functional>
#include <tuple>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/session/activity.hpp"
#include "engine/session/error.hpp"
#include "fetch/download.hpp"
#include "json/value.hpp"
#include "engine/segment/worker.hpp"
#include "segment/sam3.hpp"

namespace engine::segment {

// The answer of every question that needs the model to run.
inline constexpr std::string_view kNotAvailable =
    "AI object masks are not available yet: this version of Kessimbra Veloro does not run the SAM 3 model";

// Size of the model file, and its licence.
inline constexpr std::uint64_t kModelBytes = 3439938512;
inline constexpr std::uint64_t kTokenizerBytes = 16777216;
inline constexpr std::string_view kLicense = "SAM License (Meta)";
inline constexpr std::string_view kLicenseUrl = "https://github.com/facebookresearch/sam3/blob/main/LICENSE";
inline constexpr std::uint8_t kModelKind = 1;

// DownloadStatus: the model download's progress.
struct DownloadStatus {
  bool running = false;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string file;
  std::optional<std::string> error;
  bool cancelled = false;
  bool finished = false;
  // to_json: {cancelled, done, error, file, finished, running, total}.
  json::Value to_json() const;
};

// The answer when the model code fails in a way it cannot report.
inline constexpr std::string_view kModelFailed = "the AI model failed unexpectedly (it will be reloaded on the next try)";

// picture_key: the key of the whole-photo picture the model sees: the
// mask-free settings' hash, the photo id and the source identity, folded
// FNV-style.
std::uint64_t picture_key(std::uint64_t settings_hash, std::uint64_t photo, std::string_view identity);

// PendingClicks: the click set last queued for a mask component.
struct PendingClicks {
  std::vector<Point> points;
  std::vector<Point> exclude;
  std::uint64_t photo = 0;
  std::uint64_t component = 0;
  std::int64_t mask = 0;
};

// default_sizes: the published model's sizes, or the tests' tiny ones when
// OMBREVALIS_SAM3_SIZES is "tiny".
::segment::Sizes default_sizes();

// model_files: the download set; model.safetensors carries no digest in
// this build (the published file's is not pinned yet).
std::vector<fetch::FileSpec> model_files();
// no_mirrors_message: the answer of a download without any mirror.
std::string no_mirrors_message();
// not_downloadable_message: the answer of a download while the model
// file's digest is not pinned (whatever mirrors are set): the files by
// hand, into `folder`, is the only way.
std::string not_downloadable_message(const std::filesystem::path& folder);
// downloading_message, not_installed_message: the missing-model texts; the
// latter offers the download only where this build can make it.
std::string downloading_message(std::uint64_t done, std::uint64_t total);
std::string not_installed_message(const std::filesystem::path& folder, bool can_download);

namespace download {

struct Text {
  std::string file;
  std::optional<std::string> error;
  bool cancelled = false;
};

struct Shared {
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::mutex text_lock;
  Text text;
};

// Cached: the GUI thread's last copy of the shared text.
struct Cached {
  std::mutex lock;
  Text text;
};

struct Downloader {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::unique_ptr<Cached> cached = std::make_unique<Cached>();
};

}  // namespace download

struct Segmenter {
  std::optional<std::filesystem::path> model_dir;
  std::optional<std::filesystem::path> mirrors_file;
  // in_background: AI work would be queued instead of waited for (set by
  // the desktop program).
  bool in_background = false;
  // files: the download set (tests give a pinned set of their own files).
  std::vector<fetch::FileSpec> files = model_files();
  // options: the download's time-outs, token variable and retries.
  fetch::Options options{std::chrono::milliseconds(15000), std::chrono::milliseconds(30000),
                         std::string("OMBREVALIS_SAM3_TOKEN"), 3};

  // require_model: the model folder, or why AI masks cannot run.
  std::expected<std::filesystem::path, EngineError> require_model() const;
  // model_path: require_model with the error as its text.
  std::expected<std::filesystem::path, std::string> model_path() const;
  bool installed() const;
  bool loaded() const { return worker.alive() && worker.shared().loaded.load(); }
  bool busy() const { return worker.alive() && worker.shared().pending.load() != 0; }
  bool analyzing() const { return worker.alive() && worker.shared().analyzing.load(); }
  bool detail_busy() const { return worker.alive() && worker.shared().detail_pending.load() != 0; }
  // remote_endpoint: the model server's address (OMBREVALIS_SAM3_REMOTE),
  // which needs no model folder.
  std::optional<std::string> remote_endpoint() const;
  // mirrors: OMBREVALIS_SAM3_MIRRORS, then the mirrors file; only https
  // addresses.
  std::vector<std::string> mirrors() const;
  // can_download: whether a download could start: an https mirror is
  // configured and every file of the download set is pinned by its digest
  // (without both, the model is installed by hand).
  bool can_download() const;
  // start_download: true when a download thread started, false when there
  // was nothing to do, or why it cannot start.
  std::expected<bool, std::string> start_download(activity::Activity& activity);
  DownloadStatus download_status() const;
  // cancel_download: whether a download was running.
  bool cancel_download();

  // sizes: the model's architecture (tests load tiny models; the window
  // tests set OMBREVALIS_SAM3_SIZES=tiny for theirs).
  ::segment::Sizes sizes = default_sizes();
  // mask_side: the side of the click mask grids (288).
  std::uint32_t mask_side() const { return static_cast<std::uint32_t>(4 * sizes.grid()); }

  worker::Worker worker;
  // outcomes: where the worker answers queued jobs.
  std::shared_ptr<worker::Outcomes> outcomes = std::make_shared<worker::Outcomes>();
  // job_errors: failures to queue that the next poll reports.
  std::vector<std::string> job_errors;
  // pending_clicks: the click set last queued and not answered yet.
  std::optional<PendingClicks> pending_clicks;
  // wait_limit: how long a waiting caller waits for the worker.
  std::chrono::steady_clock::duration wait_limit = std::chrono::seconds(900);

  download::Downloader downloader;
};

}  // namespace engine::segment
