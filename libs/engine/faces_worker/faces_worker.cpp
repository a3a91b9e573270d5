/*
 * Turns prepared photo jobs into face boxes and vectors on a limited number of background threads.
 * Worker::send queues a job with its model, a worker thread takes it, waits at the Limit gate and
 * runs process on the scan pool of the current pace; the result then waits for Worker::take.
 * process gets a picture first and hands it to process_picture, or reports every requested face
 * without a vector if there is none. The sizing functions are plain arithmetic on processors,
 * memory budget and cap. The job queue, the results and the gate each have their own mutex.
 */
#include "engine/faces_worker/faces_worker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <pthread.h>

#include "base/pool.hpp"
#include "faces/align/align.hpp"
#include "faces/runtime/embedder.hpp"

namespace engine::faces_worker {

namespace {

// fmin/fmax take the other operand when one is NaN.
double lo(double a, double b) { return std::fmin(a, b); }
double hi(double a, double b) { return std::fmax(a, b); }

// Landmarks are fractions of the picture and are scaled to pixels before alignment: (0.25, 0.5) in
// a 2000 by 1000 picture becomes (500, 500). Empty when either the alignment or the embedding
// fails.
std::optional<std::vector<float>> embed_aligned(const cmd::face_detect::Rgb& rgb, const faces::yunet::Face& f,
                                                const faces::runtime::Embedder& e) {
  std::array<faces::align::Point, 5> points;
  const float w = static_cast<float>(rgb.width), h = static_cast<float>(rgb.height);
  for (std::size_t k = 0; k < 5; ++k) points[k] = {f.landmarks[k].x * w, f.landmarks[k].y * h};
  const faces::align::Picture pic{rgb.pixels, rgb.width, rgb.height};
  auto face = faces::align::align_to_template(pic, points, e.width(), e.height());
  if (!face) return std::nullopt;
  auto v = e.embed(*face);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// clamped_box: the box clamped to 0 … 1 when finite and wider and higher
// than 0.005.
std::optional<geom::Rect> clamped_box(const std::array<float, 4>& b) {
  // std::clamp would let a NaN through, so non-finite values are turned away first.
  for (const float v : b)
    if (!std::isfinite(v)) return std::nullopt;
  const geom::Rect r{std::clamp<double>(b[0], 0, 1), std::clamp<double>(b[1], 0, 1), std::clamp<double>(b[2], 0, 1),
                     std::clamp<double>(b[3], 0, 1)};
  // The size is taken after clamping: a box from -0.2 to 0.004 is only 0.004 wide by now and is
  // dropped. Inverted boxes fail here too.
  if (!(r.x1 - r.x0 > 0.005 && r.y1 - r.y0 > 0.005)) return std::nullopt;
  return r;
}

std::uint64_t clamp24(std::uint64_t x) { return x == 0 ? 1 : std::min<std::uint64_t>(x, 24); }

}  // namespace

// Boxes 0 to 0.4 and 0.2 to 0.6 wide, both 0 to 0.5 high, share 0.1 of a union of 0.3, which gives
// 0.33. Disjoint boxes give 0, and so does a union that is zero, negative or NaN.
float overlap(const geom::Rect& r, const std::array<float, 4>& d) {
  const double iw = std::max(0.0, lo(r.x1, d[2]) - hi(r.x0, d[0]));
  const double ih = std::max(0.0, lo(r.y1, d[3]) - hi(r.y0, d[1]));
  const double inter = iw * ih;
  const double uni = static_cast<double>((d[2] - d[0]) * (d[3] - d[1])) + (r.x1 - r.x0) * (r.y1 - r.y0) - inter;
  return uni > 0 ? static_cast<float>(inter / uni) : 0.0f;
}

// The longer side decides whether the preview will do: 900 by 1200 is used, 800 by 600 falls
// through to the render. The render moves the job's contents out, so it can be asked for only once
// per job.
std::expected<cmd::face_detect::Rgb, std::string> picture_of(Prepared& job) {
  if (job.preview && job.preview->loader) {
    if (auto p = (*job.preview->loader)(job.preview->path, 2048); p && std::max(p->width, p->height) >= 1000) {
      return cmd::face_detect::rgb_of(*p);
    }
  }
  if (!job.job) return std::unexpected(std::string("no picture"));
  return cmd::face_detect::render_rgb(std::move(*job.job));
}

Done process_picture(const Prepared& job, const cmd::face_detect::Rgb& rgb, const faces::runtime::Embedder& e) {
  Done d{job.photo, job.generation, job.key, job.search, std::nullopt, {}, std::nullopt};
  d.searched_by = job.searched_by;
  std::vector<faces::yunet::Face> found;
  bool searched = false;
  // Detection also runs without a search, since its landmarks help to align the faces already
  // known; a failure is then not reported as an error.
  if (job.detector) {
    faces::yunet::DetectOptions o;
    o.max_faces = 200;
    o.score = 0.5f;
    o.nms_iou = 0.3f;
    if (auto f = job.detector->detect(rgb.pixels, rgb.width, rgb.height, o)) {
      found = std::move(*f);
      searched = true;
    } else if (job.search) {
      d.error = f.error().display();
    }
  }
  const faces::align::Picture pic{rgb.pixels, rgb.width, rgb.height};
  const float w = static_cast<float>(rgb.width), h = static_cast<float>(rgb.height);
  for (const geom::Rect& r : job.faces) {
    const faces::yunet::Face* match = nullptr;
    float best = 0;
    for (const auto& f : found) {
      const float o = overlap(r, f.rect);
      // Of the detections overlapping by at least 0.3 the largest overlap wins, and on a tie the
      // later one.
      if (o >= 0.3f && (match == nullptr || o >= best)) {
        match = &f;
        best = o;
      }
    }
    std::optional<std::vector<float>> vector;
    geom::Rect view = r;
    if (match) {
      vector = embed_aligned(rgb, *match, e);
      // The crop around the given rectangle is tried only when no detection matched; a matched
      // face whose alignment fails keeps an empty vector.
      if (auto b = clamped_box(match->rect)) view = *b;
    } else if (auto face = faces::align::crop_box(pic, e.width(), e.height(), static_cast<float>(r.x0) * w,
                                                  static_cast<float>(r.y0) * h, static_cast<float>(r.x1) * w,
                                                  static_cast<float>(r.y1) * h, 1.5f)) {
      if (auto v = e.embed(*face)) vector = std::move(*v);
    }
    d.faces.push_back({r, std::move(vector), view});
  }
  // A search that ran says so with its list, also when it found nobody.
  if (job.search && searched) {
    d.found.emplace();
    for (const auto& f : found) {
      // Detections scoring from 0.5 up to 0.6 serve only to match known faces above; they are not
      // added as found ones.
      if (!(f.score >= 0.6f)) continue;
      const auto box = clamped_box(f.rect);
      if (!box) continue;
      d.faces.push_back({*box, embed_aligned(rgb, f, e), *box});
      d.found->push_back(*box);
    }
  }
  return d;
}

Done process(Prepared job, const faces::runtime::Embedder& e) {
  auto rgb = picture_of(job);
  if (!rgb) {
    Done d{job.photo, job.generation, job.key, job.search, std::nullopt, {}, std::move(rgb.error())};
    d.searched_by = job.searched_by;
    d.unreadable = true;
    for (const geom::Rect& r : job.faces) d.faces.push_back({r, std::nullopt, r});
    return d;
  }
  return process_picture(job, *rgb, e);
}

// Accepts surrounding blanks and one leading plus: " +8 " gives 8. Empty text, other characters
// such as a minus, and values beyond 64 bits give none, while "0" is returned as 0 and raised to 1
// by the sizing functions.
std::optional<std::uint64_t> cap_from(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = *value;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::optional<std::uint64_t> cap_from_env() {
  const char* v = std::getenv("OMBREVALIS_FACE_THREADS");
  return cap_from(v ? std::optional<std::string>(v) : std::nullopt);
}

// A cap replaces the budget altogether. Otherwise there is one worker per 360 MiB: 4 GiB gives 11,
// and a budget below one share still gives 1.
std::uint64_t memory_term(std::uint64_t budget, std::optional<std::uint64_t> cap) {
  if (cap) return *cap;
  return std::max<std::uint64_t>(budget / 377'487'360ull, 1);
}

std::uint64_t max_workers(std::uint64_t cpus, std::uint64_t budget, std::optional<std::uint64_t> cap) {
  return std::min(clamp24(memory_term(budget, cap)), clamp24(4 * cpus / 5));
}

// With 8 processors and a memory term of 11, Full gives 6 and Normal 4. Light ignores both memory
// and cap, and Pause is the one pace that gives 0.
std::uint64_t target_workers(Pace pace, std::uint64_t cpus, std::uint64_t budget, std::optional<std::uint64_t> cap) {
  const std::uint64_t m = clamp24(memory_term(budget, cap));
  switch (pace) {
    case Pace::Pause: return 0;
    case Pace::Light: return 1;
    case Pace::Normal: return std::min(m, clamp24(cpus / 2));
    case Pace::Full: break;
  }
  return std::min(m, clamp24(4 * cpus / 5));
}

std::uint64_t pool_threads(Pace pace, std::uint64_t cpus, std::optional<std::uint64_t> cap) {
  std::uint64_t n = 2;
  if (pace == Pace::Normal) n = cpus / 2;
  if (pace == Pace::Full) n = 4 * cpus / 5;
  n = std::clamp<std::uint64_t>(n, 2, 32);
  // The cap comes after the lower bound of 2, so it can bring the pool down to a single thread.
  if (cap) n = std::min(n, std::max<std::uint64_t>(*cap, 1));
  return n;
}

base::TaskPool* scan_pool(Pace pace) {
  const std::size_t k = pace == Pace::Full ? 2 : pace == Pace::Normal ? 1 : 0;
  static std::once_flag once[3];
  static base::TaskPool* pools[3] = {};  // kept until the process ends
  // Workers may arrive here together, so call_once builds each pool once. Its size is fixed then,
  // and a pool that could not be built stays null for later calls.
  std::call_once(once[k], [k] {
    const Pace of = k == 2 ? Pace::Full : k == 1 ? Pace::Normal : Pace::Light;
    const std::uint64_t n = pool_threads(of, base::processors(), cap_from_env());
    pools[k] = base::TaskPool::create(static_cast<std::size_t>(n), "ombrevalis-faces-" + std::to_string(k + 1) + "-").release();
  });
  return pools[k];
}

Done process_in_background(Prepared job, const faces::runtime::Embedder& e, Pace pace) {
  base::TaskPool* pool = scan_pool(pace);
  if (pool == nullptr) return process(std::move(job), e);
  return pool->run([&] { return process(std::move(job), e); });
}

bool Limit::enter() {
  // max_ starts at 0, so jobs wait until set gives a positive limit. Lowering it stops no running
  // job: with 4 active and a new limit of 2, three must leave before another enters.
  std::unique_lock lock(mutex_);
  while (!closed_ && active_ >= max_) cv_.wait_for(lock, std::chrono::milliseconds(100));
  if (closed_) return false;
  ++active_;
  return true;
}

// Has to follow each successful enter once, or the slot stays taken.
void Limit::leave() {
  {
    std::lock_guard lock(mutex_);
    if (active_ > 0) --active_;
  }
  cv_.notify_one();
}

void Limit::set(Pace pace, std::uint64_t max) {
  {
    std::lock_guard lock(mutex_);
    pace_ = pace;
    max_ = max;
  }
  // A higher limit can free several slots at once, so all waiters are woken.
  cv_.notify_all();
}

void Limit::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

Pace Limit::pace() const {
  std::lock_guard lock(mutex_);
  return pace_;
}

// Asks for 1 to 24 threads and carries on with those the system grants; null only when none could
// be started.
std::unique_ptr<Worker> Worker::start(std::size_t threads) {
  std::unique_ptr<Worker> w(new Worker());
  const std::size_t n = threads == 0 ? 1 : std::min<std::size_t>(threads, 24);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      w->threads_.emplace_back([raw = w.get(), i] {
        const std::string name = "ombrevalis-faces-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        raw->loop();
      });
    } catch (const std::system_error&) {
    }
  }
  if (w->threads_.empty()) return nullptr;
  return w;
}

Worker::~Worker() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
  // The gate must close before the joins, or a thread waiting there under a limit of 0 would never
  // end.
  limit_.close();
  for (auto& t : threads_) t.join();
}

// The model must not be null, as loop dereferences it. False means the worker is closing and the
// job was not queued.
bool Worker::send(Prepared job, Model model) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.emplace_back(std::move(job), std::move(model));
  }
  cv_.notify_one();
  return true;
}

std::vector<Done> Worker::take() {
  std::lock_guard lock(results_mutex_);
  return std::exchange(results_, {});
}

void Worker::loop() {
  for (;;) {
    std::pair<Prepared, Model> next;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      if (closed_) return;
      // The job leaves the queue before the gate, so a paused worker thread can hold one job while
      // mutex_ stays free for send.
      next = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (!limit_.enter()) return;  // closed while waiting: the job is dropped
    Done d = process_in_background(std::move(next.first), *next.second, limit_.pace());
    limit_.leave();
    // Gives up the model reference before the result becomes visible, so whoever takes the result
    // no longer finds this job holding the model.
    next.second.reset();
    std::lock_guard lock(results_mutex_);
    results_.push_back(std::move(d));
  }
}

}  // namespace engine::faces_worker
