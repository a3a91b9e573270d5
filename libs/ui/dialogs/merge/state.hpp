// Running Photo Merges from the window: the merge state the application
// keeps, the tasks that run merge jobs on worker threads ("photo-merge",
// never joined), opening the merge dialog for the selected photos, the
// per-frame step that keeps a live preview in step with the dialog's
// options, and the final merge (from the dialog's Merge button or with the
// last options used), a cancellable activity whose worker also writes and
// prepares the result, which the GUI thread then files.
//
// A worker shares with the GUI thread only its progress pair (behind a
// mutex), the cancel flag and a channel that carries exactly one message.
//
//   ui::dialogs::merge::open(app, "merge.hdr");           // {"photos": 3}
//   ... every frame: ui::dialogs::merge::poll(app, ctx);
//   ui::dialogs::merge::start_final(app, dialog);         // {"photos": 3, "started": true}
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/ids.hpp"
#include "engine/merge/filing.hpp"
#include "engine/merge/merge.hpp"
#include "engine/session/activity.hpp"
#include "engine/session/view.hpp"
#include "gui/context.hpp"
#include "gui/image.hpp"
#include "gui/texture.hpp"
#include "json/value.hpp"
#include "ui/app/channel.hpp"
#include "ui/dialogs/merge/dialog.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::dialogs::merge {

using Reply = std::expected<json::Value, std::string>;

// TaskProgress: the worker's last report; starts at (0, "Starting").
struct TaskProgress {
  std::mutex mutex;
  float fraction = 0.0f;
  std::string stage = "Starting";
  // read: a copy taken under the lock.
  std::pair<float, std::string> read();
};

// Message: what a merge job gives: the output, or the error text.
using Message = std::expected<engine::merge::MergeOutput, std::string>;
// Delivered: what a worker sends once: a preview's output, or a final
// merge's DNG placed beside its first source and prepared for the import
// (all its file work done); or the error text.
struct Finished {
  engine::merge::MergeOutput output;
  std::optional<engine::merge::PlacedMerge> placed;
};
using Delivered = std::expected<Finished, std::string>;

struct MergeTask {
  engine::merge::MergeJob job;
  MergeDialog dialog;
  std::shared_ptr<TaskProgress> progress;
  engine::activity::Flag cancel;
  Receiver<Delivered> rx;
  std::optional<engine::activity::TaskGuard> guard;
  std::uint64_t library_gen = 0;  // the library the job was planned in
  engine::view::Selection selection;  // where the user was when it started
};

// Preview: the last finished preview, shown in the dialog.
struct Preview {
  gui::TextureHandle texture;
  std::uint32_t width = 0, height = 0;
  MergeDialog dialog;
  json::Value info;
};

struct MergeState {
  std::optional<MergeTask> preview_task;
  std::optional<MergeTask> task;  // the final merge, at most one
  std::optional<Preview> preview;
  std::shared_ptr<const gui::ColorImage> preview_image;  // for off-screen screenshots
  std::optional<std::string> error;
  std::optional<MergeDialog> failed_for;
  std::optional<json::Value> last_result;
  std::vector<catalog::model::PhotoId> sources;
  std::map<std::string, MergeDialog, std::less<>> last_options;

  // running: a preview or a final merge is under way.
  bool running() const { return preview_task.has_value() || task.has_value(); }
};

// Runner: what a worker runs (the merge job by default; tests and
// benchmarks put their own in).
using Runner = std::function<Message(const engine::merge::MergeJob&, const engine::merge::Progress&)>;
Runner& runner();

// cancel: the task taken out of its slot, told to stop and dropped.
void cancel(std::optional<MergeTask>& slot);

// sources_now: the photos the merge works on now: those left of the open
// merge dialog's subject (after one of them was deleted, the rest), else
// the sources a merge without a dialog was given. What the dialog counts,
// what its preview merges and what its OK merges.
std::vector<catalog::model::PhotoId> sources_now(const OmbrevalisApp& app);

// open: the merge dialog for the targets with `command`'s defaults.
Reply open(OmbrevalisApp& app, std::string_view command);
// spawn: the job planned and its worker started.
std::expected<MergeTask, std::string> spawn(OmbrevalisApp& app, const MergeDialog& dialog,
                                            std::vector<catalog::model::PhotoId> ids, bool preview);
// poll: the frame's step: the preview kept in step, its result picked up,
// the final merge followed and filed.
void poll(OmbrevalisApp& app, gui::Context& ctx);
// start_final: the final merge of the sources with `dialog`'s options.
Reply start_final(OmbrevalisApp& app, const MergeDialog& dialog);
// start_last: the targets merged with the last options used for `command`.
Reply start_last(OmbrevalisApp& app, std::string_view command);

// activity_done: the activity's count (of 1000) for a progress fraction.
std::uint64_t activity_done(float fraction);

}  // namespace ui::dialogs::merge
