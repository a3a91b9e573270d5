// engine::faces_worker: one face-scan job: a photo rendered with neutral
// settings (or its embedded preview), its faces detected, aligned and
// embedded, and the sizing of the scan by the machine and the memory
// budget. A job carries copies and counted references only; its result
// names the generation and model key it was made for.
//
//   Done d = faces_worker::process(job, *embedder);
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "catalog/ids.hpp"
#include "engine/cmd/face_detect/face_detect.hpp"
#include "engine/media/media.hpp"
#include "engine/media/render_job.hpp"
#include "geom/geom.hpp"

namespace faces::runtime {
class Embedder;
}

namespace base {
class TaskPool;
}

namespace engine::faces_worker {

using PhotoId = catalog::model::PhotoId;

struct Preview {
  std::string path;
  media::SharedPreviewLoader loader;
};

struct Prepared {
  std::optional<media::RenderJob> job;
  std::string key;
  std::vector<geom::Rect> faces;
  std::optional<Preview> preview;
  std::uint64_t generation = 0;
  PhotoId photo{0};
  cmd::face_detect::Detector detector;  // may be null
  bool search = false;
  // searched_by: the detector whose list of searched photos the search
  // counts in.
  std::string searched_by = {};
};

struct FaceResult {
  geom::Rect rect;
  std::optional<std::vector<float>> vector;
  geom::Rect view;
};

struct Done {
  PhotoId photo{0};
  std::uint64_t generation = 0;
  std::string key;
  bool search = false;
  // found: the boxes of the new faces, present (possibly empty) exactly
  // when the search ran.
  std::optional<std::vector<geom::Rect>> found;
  std::vector<FaceResult> faces;
  // error: why the search did not run (the picture or the detector failed).
  std::optional<std::string> error;
  std::string searched_by = {};
  // unreadable: the picture could not be made (the detector never ran).
  bool unreadable = false;
};

// overlap: IoU of a face rectangle and a detector box, in 32 bits.
float overlap(const geom::Rect& r, const std::array<float, 4>& d);
// picture_of: the RGB picture of a job (preview when big enough, else the
// render), or the render's error.
std::expected<cmd::face_detect::Rgb, std::string> picture_of(Prepared& job);
// process_picture: detection, alignment and embedding on a picture.
Done process_picture(const Prepared& job, const cmd::face_detect::Rgb& rgb, const faces::runtime::Embedder& embedder);
Done process(Prepared job, const faces::runtime::Embedder& embedder);

enum class Pace : std::uint8_t { Pause = 0, Light = 1, Normal = 2, Full = 3 };

// Sizing, from the machine's parallelism, the memory budget in bytes and
// the value of OMBREVALIS_FACE_THREADS (none when unset).
std::optional<std::uint64_t> cap_from(const std::optional<std::string>& value);
std::optional<std::uint64_t> cap_from_env();
std::uint64_t memory_term(std::uint64_t budget, std::optional<std::uint64_t> cap);
std::uint64_t max_workers(std::uint64_t cpus, std::uint64_t budget, std::optional<std::uint64_t> cap);
std::uint64_t target_workers(Pace pace, std::uint64_t cpus, std::uint64_t budget, std::optional<std::uint64_t> cap);
std::uint64_t pool_threads(Pace pace, std::uint64_t cpus, std::optional<std::uint64_t> cap);

// scan_pool: the process-wide data-parallel pool of a pace (the light one
// also serves Pause), built on first use with pool_threads threads and
// kept; none when it could not be built.
base::TaskPool* scan_pool(Pace pace);
// process_in_background: process run on the pace's scan pool, so the
// pixel work of the render spreads over that pool's threads only (on the
// calling thread alone when the pool is absent).
Done process_in_background(Prepared job, const faces::runtime::Embedder& embedder, Pace pace);

// Limit: the admission gate of the workers: at most `max` jobs run at once
// (none while paused); closing it wakes every waiter, and a job waiting at
// the gate is then dropped.
class Limit {
 public:
  // enter: false when the gate was closed while waiting.
  bool enter();
  void leave();
  void set(Pace pace, std::uint64_t max);
  void close();
  Pace pace() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t max_ = 0;
  std::uint64_t active_ = 0;
  Pace pace_ = Pace::Normal;
  bool closed_ = false;
};

using Model = std::shared_ptr<const faces::runtime::Embedder>;

// Worker: face-scan threads fed over a job channel; results come back over
// a result channel. Destroying it closes both and the gate: running jobs
// finish, waiting ones are dropped, and the threads are joined.
class Worker {
 public:
  static std::unique_ptr<Worker> start(std::size_t threads);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool send(Prepared job, Model model);
  // take: every result waiting, without blocking.
  std::vector<Done> take();
  Limit& limit() { return limit_; }

 private:
  Worker() = default;
  void loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<Prepared, Model>> jobs_;
  bool closed_ = false;
  std::mutex results_mutex_;
  std::vector<Done> results_;
  Limit limit_;
  std::vector<std::thread> threads_;
};

}  // namespace engine::faces_worker
