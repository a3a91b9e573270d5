// engine::segment::worker: the session's AI-mask worker thread ("sam3").
//
// The GUI thread hands it jobs (a render of the picture, what to compute,
// where the answer belongs, the picture key); the thread renders, loads the
// model once, encodes a picture once per key, decodes the prompt and sends
// an Outcome back on the job's reply channel. Queued jobs that a newer job
// for the same target makes pointless are answered `superseded` without
// work; everything is dropped after 600 s without a job; a failure escaping
// the model code answers kModelFailed and the next job reloads the model.
// With OMBREVALIS_SAM3_REMOTE set the jobs go to the model server instead
// (segment/remote/remote.hpp), the picture only when the server does not
// hold it already.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "develop/masks.hpp"
#include "develop/segmask.hpp"
#include "engine/media/render_job.hpp"
#include "segment/sizes.hpp"
#include "segment/tracker/tracker.hpp"

namespace engine::segment {

using Point = ::develop::settings::Point;

// Click: one click prompt in the photo's normalised coordinates.
struct Click {
  double x = 0;
  double y = 0;
  bool positive = true;
};

// Tag: where a job's answer belongs; the worker reads it only to supersede.
// A Detail tag carries the component's shape without its detail patches.
struct Tag {
  enum class Kind : std::uint8_t { Reply, Prepare, Clicks, Detail, Text };
  Kind kind = Kind::Reply;
  std::vector<Point> points;
  std::vector<Point> exclude;
  std::uint64_t photo = 0;
  std::uint64_t component = 0;
  std::int64_t mask = 0;
  // Text: the mask operation, the prompt, the new mask's name and the mask
  // the selection goes into (none: a new mask).
  std::string op;
  std::string prompt;
  std::optional<std::string> name;
  std::optional<std::uint32_t> target;
  std::optional<::develop::settings::MaskShape> shape;
  // same_target: both are Clicks tags, or both Detail tags, of one photo,
  // mask and component.
  bool same_target(const Tag& o) const {
    return (kind == Kind::Clicks || kind == Kind::Detail) && o.kind == kind && photo == o.photo &&
           component == o.component && mask == o.mask;
  }
};

// Channel: an unbounded, ordered channel between threads; `close` ends the
// receiver's waits once it is empty.
template <class T>
class Channel {
 public:
  // send: false when the channel is closed, leaving `value` as it was.
  bool send(T&& value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }
  // send, then `after()` under the channel's lock (also when the channel is closed): a
  // receiver that gets the value sees what `after` did, and whoever sees that finds the
  // value sent.
  template <class After>
  bool send(T&& value, After after) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        after();
        return false;
      }
      queue_.push_back(std::move(value));
      after();
    }
    ready_.notify_one();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // drain: every value already sent, without waiting.
  std::vector<T> drain() {
    std::lock_guard lock(mutex_);
    std::vector<T> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
  }
  enum class Wait : std::uint8_t { Value, Timeout, Closed };
  // wait_until: a value arrives, the deadline passes, or the channel is
  // closed and empty.
  Wait wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; })) return Wait::Timeout;
    return queue_.empty() ? Wait::Closed : Wait::Value;
  }
  // wait_for: a value arrives, the channel closes, or `over()` turns true
  // (checked under the channel's lock at each `poke`).
  template <class Over>
  Wait wait_for(Over over) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_ || over(); });
    if (!queue_.empty()) return Wait::Value;
    return closed_ ? Wait::Closed : Wait::Timeout;
  }
  // poke: wakes a waiter to check its condition again.
  void poke() {
    { std::lock_guard lock(mutex_); }
    ready_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

namespace worker {

// Shared: the worker's activity, written by the thread and by submit, read
// by the GUI thread without locks.
struct Shared {
  std::atomic<std::uint64_t> pending{0};
  std::atomic<std::uint64_t> detail_pending{0};
  std::atomic<bool> loaded{false};
  std::atomic<bool> analyzing{false};
  std::atomic<bool> ended{false};
  // encodings: whole-photo encodings made so far.
  std::atomic<std::uint64_t> encodings{0};
  // loads: models loaded so far.
  std::atomic<std::uint64_t> loads{0};
};

struct Prepare {};
struct Clicks {
  std::vector<::segment::tracker::Click> clicks;
};
// Text: the prompt, trimmed and never empty; phrases are parted by ";" or ",".
struct Text {
  std::string prompt;
};
// Detail: a pass over a region (x0, y0, x1, y1 in fractions of the
// picture) whose picture is the render of that region alone.
struct Detail {
  std::variant<std::vector<Click>, std::string> prompt;
  std::array<double, 4> region{};
};
using Kind = std::variant<Prepare, Clicks, Text, Detail>;

using Result = std::expected<std::optional<::develop::segmask::SegMask>, std::string>;

struct Outcome {
  Result result;
  Tag tag;
  bool superseded = false;
};
using Outcomes = Channel<Outcome>;

struct Job {
  std::optional<media::RenderJob> render;
  std::shared_ptr<Outcomes> reply;
  Kind kind;
  Tag tag;
  std::filesystem::path model_dir;
  std::optional<std::string> missing_file;
  std::uint64_t key = 0;
};

// Clock: what the thread keeps its idle time by (tests give a fake one).
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  // wait_until: a job arrives, the channel closes, or now() reaches the
  // deadline.
  virtual Channel<Job>::Wait wait_until(Channel<Job>& jobs, time_point deadline) = 0;
};
std::shared_ptr<Clock> system_clock();

// Options: what the thread needs besides its jobs.
struct Options {
  ::segment::Sizes sizes;
  std::chrono::steady_clock::duration idle = std::chrono::seconds(600);
  std::shared_ptr<Clock> clock = system_clock();
  // before_run: called on the thread, inside the model's guard, before each
  // job that is computed (tests hold the worker busy or fail there).
  std::function<void(const Job&)> before_run;
};

class Worker {
 public:
  Worker() = default;
  Worker(Worker&& o) noexcept
      : options(std::move(o.options)), jobs_(std::move(o.jobs_)), shared_(std::exchange(o.shared_, std::make_shared<Shared>())) {}
  Worker& operator=(Worker&& o) noexcept {
    if (this != &o) {
      if (jobs_) jobs_->close();
      options = std::move(o.options);
      jobs_ = std::move(o.jobs_);
      shared_ = std::exchange(o.shared_, std::make_shared<Shared>());
    }
    return *this;
  }
  // Closing the job channel lets the thread end after the job in hand.
  ~Worker();

  std::expected<void, std::string> submit(Job job);
  // alive: a thread was started and has not ended.
  bool alive() const { return jobs_ && !shared_->ended.load(); }
  const Shared& shared() const { return *shared_; }

  Options options;

 private:
  std::shared_ptr<Channel<Job>> jobs_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// render_text: the error of a failed render of a job's picture.
std::string render_error(const std::optional<std::string>& missing_file, const std::string& error);

}  // namespace worker
}  // namespace engine::segment
