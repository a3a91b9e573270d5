/*
 * Fetches the SAM 3 model files on a detached background thread and decides, for callers that need
 * the model, whether it can be used or which message explains why not. start_download claims the
 * `running` flag, resets the shared state and moves everything the thread needs into a Payload for
 * run_download. From then on the two sides meet only in download::Shared: atomics for the numbers
 * and flags, one mutex for the text. download_status reads that state without waiting, and
 * cancel_download only raises a flag.
 */
#include "engine/segment/segment.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <bit>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "fetch/url.hpp"
#include "segment/remote/remote.hpp"
#include "segment/sam3.hpp"
#include "segment/testing.hpp"

namespace engine::segment {

namespace {

constexpr std::string_view kDownloadLog = "engine::segment::download";

download::Text copy_text(const download::Text& t) { return t; }

// RunningGuard: clears `running` when the download's work ends in any way.
struct RunningGuard {
  std::shared_ptr<download::Shared> shared;
  // Copies are deleted because two live guards for one download would clear `running` twice, the
  // first time while work may still go on. A moved-from guard holds a null pointer, so its
  // destructor does nothing.
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard(RunningGuard&& o) noexcept : shared(std::move(o.shared)) {}
  explicit RunningGuard(std::shared_ptr<download::Shared> s) : shared(std::move(s)) {}
  ~RunningGuard() {
    if (shared) shared->running.store(false);
  }
};

// Everything the thread owns, held by value so that it never reads the Segmenter. Member order
// matters: destruction runs in reverse, so `task` goes before `running` clears even when the
// payload is dropped without run_download being called.
struct Payload {
  std::vector<std::string> mirrors;
  std::filesystem::path folder;
  fetch::Options options;
  std::vector<fetch::FileSpec> files;
  RunningGuard running;
  std::optional<activity::TaskGuard> task;
};

void run_download(Payload p) {
  // This extra reference keeps the shared state usable after the guard has been moved out and
  // released at the end.
  auto shared = p.running.shared;
  std::string last_file;
  auto progress = [&](const fetch::Progress& pr) {
    shared->done.store(pr.done);
    shared->total.store(pr.total);
    if (p.task) {
      // Keeps the activity entry from passing its total: 120 of 100 is reported as 100. A total of
      // 0 leaves `done` as it is.
      std::uint64_t done = pr.total != 0 && pr.total < pr.done ? pr.total : pr.done;
      p.task->progress(done, pr.total);
    }
    // The lock is taken only when the file name changes, so most progress calls within one file
    // touch atomics alone.
    if (pr.file != last_file) {
      last_file = pr.file;
      std::lock_guard lock(shared->text_lock);
      shared->text.file = pr.file;
    }
  };
  std::optional<std::string> error;
  bool cancelled = false;
  try {
    auto r = fetch::download(p.files, p.mirrors, p.folder, p.options, shared->cancel, progress);
    if (r) {
      shared->finished.store(true);
      base::log::info(kDownloadLog, "SAM 3 model downloaded to " + p.folder.string());
    } else {
      error = r.error().display();
      // A cancelled download sets both fields: `error` holds its text and `cancelled` tells it
      // apart from a failure.
      cancelled = r.error().kind == fetch::DownloadError::Kind::Cancelled;
    }
  } catch (...) {
    error = "the download failed unexpectedly";
  }
  if (error) base::log::warn(kDownloadLog, "SAM 3 download: " + *error);
  {
    std::lock_guard lock(shared->text_lock);
    shared->text.cancelled = cancelled;
    shared->text.error = error;
  }
  // The activity entry goes before `running` clears, so whoever sees the download stopped also
  // sees its entry gone.
  p.task.reset();
  { RunningGuard release = std::move(p.running); }
}

}  // namespace

json::Value DownloadStatus::to_json() const {
  json::Object o;
  o.insert_or_assign("running", running);
  o.insert_or_assign("done", done);
  o.insert_or_assign("total", total);
  o.insert_or_assign("file", file);
  // The key is present even without an error, with a default-constructed JSON value.
  o.insert_or_assign("error", error ? json::Value(*error) : json::Value());
  o.insert_or_assign("cancelled", cancelled);
  o.insert_or_assign("finished", finished);
  return json::Value(std::move(o));
}

::segment::Sizes default_sizes() {
  const char* v = std::getenv("OMBREVALIS_SAM3_SIZES");
  if (!v || std::string_view(v) != "tiny") return {};
  return ::segment::testing::tiny_sizes();
}

std::vector<fetch::FileSpec> model_files() {
  return {{"vocab.json", std::nullopt, std::nullopt, kTokenizerBytes},
          {"merges.txt", std::nullopt, std::nullopt, kTokenizerBytes},
          {"model.safetensors", kModelBytes, std::nullopt, kModelBytes}};
}

std::string no_mirrors_message() {
  return "no download location is configured for the SAM 3 model in this build (set OMBREVALIS_SAM3_MIRRORS, or put "
         "the files in the model folder yourself; see docs/ai-masks.md)";
}

std::string not_downloadable_message(const std::filesystem::path& folder) {
  return fmt::format(
      "this build cannot download the SAM 3 model: put model.safetensors, vocab.json and merges.txt in {} yourself "
      "(see docs/ai-masks.md)",
      folder.string());
}

std::string downloading_message(std::uint64_t done, std::uint64_t total) {
  // `done * 100` would wrap above a hundredth of the 64-bit range, so larger values saturate
  // instead. The division truncates: 999 of 1000 gives 99, and an unknown total of 0 gives 0.
  std::uint64_t product =
      done > std::numeric_limits<std::uint64_t>::max() / 100 ? std::numeric_limits<std::uint64_t>::max() : done * 100;
  std::uint64_t percent = total == 0 ? 0 : product / total;
  return fmt::format("The SAM 3 model is not installed yet: it is downloading ({} %).", percent);
}

std::string not_installed_message(const std::filesystem::path& folder, bool can_download) {
  if (!can_download)
    return fmt::format(
        "The SAM 3 model is not installed. This build cannot download it: put model.safetensors, vocab.json and "
        "merges.txt in {}.",
        folder.string());
  // The size is kModelBytes in units of 10^9 bytes, printed as 3.4, and must be changed together
  // with that constant. Doubled braces print as single ones.
  return fmt::format(
      "The SAM 3 model is not installed. Download it (about {:.1f} GB, {}) when Kessimbra Veloro offers it, with "
      "`segment.model.download {{\"acknowledged\": true}}`, or put model.safetensors, vocab.json and merges.txt in {}.",
      3.439938512, kLicense, folder.string());
}

std::uint64_t picture_key(std::uint64_t settings_hash, std::uint64_t photo, std::string_view identity) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The rotation brings high bits down to where the next multiplication can spread them, since
  // multiplying only carries upwards. The result depends on the order of the folds.
  auto fold = [&h](std::uint64_t x) { h = std::rotl((h ^ x) * 0x100000001b3ull, 29); };
  fold(settings_hash);
  fold(photo);
  // Reading the bytes as unsigned keeps those above 127 from being sign-extended, which would make
  // the key depend on the platform's `char`.
  for (unsigned char c : identity) fold(c);
  return h;
}

std::optional<std::string> Segmenter::remote_endpoint() const { return ::segment::remote::configured(); }

// Looks at the folder only, so it can be false while require_model succeeds through a remote
// endpoint.
bool Segmenter::installed() const { return model_dir && ::segment::is_model_dir(*model_dir); }

// The remote endpoint is checked first and yields an empty path, so success doesn't imply a usable
// folder. Errors for a missing or downloading model carry kModelKind; the one for an unset folder
// is plain text.
std::expected<std::filesystem::path, EngineError> Segmenter::require_model() const {
  if (remote_endpoint()) return std::filesystem::path();
  if (!model_dir) return std::unexpected(EngineError::message_text("no folder is set for the SAM 3 model"));
  if (::segment::is_model_dir(*model_dir)) return *model_dir;
  const auto& s = *downloader.shared;
  if (s.running.load())
    return std::unexpected(EngineError::with_kind(kModelKind, downloading_message(s.done.load(), s.total.load())));
  return std::unexpected(EngineError::with_kind(kModelKind, not_installed_message(*model_dir, can_download())));
}

std::expected<std::filesystem::path, std::string> Segmenter::model_path() const {
  auto r = require_model();
  if (!r) return std::unexpected(r.error().message());
  return *r;
}

std::vector<std::string> Segmenter::mirrors() const {
  std::optional<std::string_view> env;
  // A value that isn't valid UTF-8 is treated as if the variable were unset.
  if (const char* v = std::getenv("OMBREVALIS_SAM3_MIRRORS"); v && base::valid_utf8(v)) env = v;
  // Only https mirrors are used: the access token and the unpinned files
  // travel over TLS alone.
  std::vector<std::string> out;
  for (auto& m : fetch::mirrors(env, mirrors_file, {}))
    if (m.starts_with("https://")) out.push_back(std::move(m));
  return out;
}

bool Segmenter::can_download() const {
  // A file with a known size but no digest blocks the download; one with neither doesn't. The set
  // from model_files is therefore refused because of model.safetensors.
  for (const auto& f : files)
    if (f.size && !f.sha256) return false;
  return !mirrors().empty();
}

std::expected<bool, std::string> Segmenter::start_download(activity::Activity& activity) {
  if (!model_dir) return std::unexpected(std::string("no folder is set for the SAM 3 model"));
  if (::segment::is_model_dir(*model_dir)) return false;
  // Without a pinned digest no mirror helps: say only what the user can do.
  for (const auto& f : files)
    if (f.size && !f.sha256) return std::unexpected(not_downloadable_message(*model_dir));
  auto list = mirrors();
  if (list.empty()) return std::unexpected(no_mirrors_message());
  auto shared = downloader.shared;
  // The exchange tests and claims in one step, so of two simultaneous calls only one goes on. The
  // resets below must follow it, or a refused call would wipe the cancel request and progress of
  // the running download.
  if (shared->running.exchange(true)) return false;
  shared->cancel->store(false);
  shared->finished.store(false);
  shared->done.store(0);
  std::uint64_t total = 0;
  // Files without a size count as 0, so the total covers only the known sizes.
  for (const auto& f : files) total += f.size.value_or(0);
  shared->total.store(total);
  {
    std::lock_guard lock(shared->text_lock);
    shared->text = {};
  }
  {
    // The cached copy is cleared too, otherwise a status call that misses the text lock would show
    // the previous download's error.
    std::lock_guard lock(downloader.cached->lock);
    downloader.cached->text = {};
  }
  // The activity entry gets the same flag that cancel_download raises.
  auto task = activity.start("download", "Downloading model", activity::CancelMode::shared(shared->cancel));
  task.set_unit(activity::Unit::bytes);
  task.detail("SAM 3");
  task.progress(0, total);
  // From here the guard is responsible for clearing `running`.
  Payload payload{std::move(list), *model_dir, options, files, RunningGuard(shared), std::move(task)};
  try {
    // The lambda is `mutable` so that the move-only payload can be moved on into run_download.
    std::thread t([p = std::move(payload)]() mutable {
      pthread_setname_np(pthread_self(), "sam3-download");
      run_download(std::move(p));
    });
    t.detach();
  } catch (const std::system_error& e) {
    // When no thread starts, the closure is destroyed along with its guard, which clears `running`
    // and lets a later call try again.
    return std::unexpected("could not start the download: " + std::string(e.what()));
  }
  return true;
}

DownloadStatus Segmenter::download_status() const {
  auto& shared = *downloader.shared;
  {
    // Both locks are only tried: if either is held, the earlier copy stays and is served below.
    std::unique_lock text(shared.text_lock, std::try_to_lock);
    if (text.owns_lock()) {
      std::unique_lock cached(downloader.cached->lock, std::try_to_lock);
      if (cached.owns_lock()) downloader.cached->text = copy_text(shared.text);
    }
  }
  DownloadStatus st;
  {
    std::unique_lock cached(downloader.cached->lock, std::try_to_lock);
    if (cached.owns_lock()) {
      st.file = downloader.cached->text.file;
      st.error = downloader.cached->text.error;
      st.cancelled = downloader.cached->text.cancelled;
    }
  }
  // The atomics are read fresh, so they can be newer than the text beside them.
  st.running = shared.running.load();
  st.done = shared.done.load();
  st.total = shared.total.load();
  st.finished = shared.finished.load();
  return st;
}

// True means the request was made, not that the download has stopped: `running` stays set until
// the thread finishes. A flag raised just as the thread ends does no harm, because the next start
// clears it.
bool Segmenter::cancel_download() {
  if (!downloader.shared->running.load()) return false;
  downloader.shared->cancel->store(true);
  return true;
}

}  // namespace engine::segment
