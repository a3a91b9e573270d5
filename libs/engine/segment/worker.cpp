/*
 * Runs segmentation jobs one at a time on a detached thread, which `submit` starts when it has no
 * channel that still takes jobs. `submit` counts a job as pending and sends it to `body`, which
 * picks the next job, passes it to `remote_job` or `run_job`, and sends the outcome on the job's
 * own reply channel. The model, the cached encoding and the server connection live in a `State` on
 * the thread's stack and need no lock. The two sides meet only in the channels and in the atomics
 * of `Shared`. Errors travel as text in `Result`, while an empty optional means success without a
 * mask.
 */
#include "engine/segment/worker.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <system_error>
#include <thread>
#include <tuple>

#include "base/log.hpp"
#include "segment/remote/remote.hpp"
#include "segment/sam3.hpp"

namespace engine::segment::worker {

namespace {

constexpr std::string_view kLog = "engine::segment::worker";
// `body` keeps the promise in this text by dropping its whole `State` when an exception escapes a
// job.
constexpr std::string_view kFailed = "the AI model failed unexpectedly (it will be reloaded on the next try)";

using Steady = std::chrono::steady_clock;

// The result is in seconds: 1234 ms reads "1.234s".
std::string ms(Steady::duration d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

// Lowers the count by one but never below zero, where an unsigned count would wrap to a huge
// number. A failed exchange reloads `v`, so the zero test is repeated on the fresh value.
void take_one(std::atomic<std::uint64_t>& count) {
  std::uint64_t v = count.load();
  while (v != 0 && !count.compare_exchange_weak(v, v - 1)) {
  }
}

// `submit` and `body` both choose the counter here, so a job is taken off the same one it was
// added to.
std::atomic<std::uint64_t>& count_of(Shared& shared, const Job& job) {
  return std::holds_alternative<Detail>(job.kind) ? shared.detail_pending : shared.pending;
}

// Server: the open connection to the model server and the key of the
// picture whose encoding it holds.
struct Server {
  ::segment::remote::Client client;
  // Empty on a new connection, which differs from any key, so the first job sends its picture.
  std::optional<std::uint64_t> held_key;
};

// `encoded` was made by `model` and must not outlive it: whoever drops or replaces the model drops
// the encoding too.
struct State {
  std::optional<Server> remote;
  std::optional<std::pair<std::filesystem::path, ::segment::Sam3>> model;
  std::optional<std::pair<std::uint64_t, ::segment::Encoded>> encoded;
};

using Picture = std::tuple<std::vector<std::uint8_t>, std::size_t, std::size_t>;

// Uses up `job.render`, so a second call for the same job gives an error. The bytes are the first
// three channels of each pixel, packed: 4 pixels give 12 bytes.
std::expected<Picture, std::string> render(Job& job) {
  if (!job.render) return std::unexpected(render_error(job.missing_file, "the picture was rendered already"));
  auto result = media::RenderJob::run(std::move(*job.render));
  job.render.reset();
  if (!result.rendered) return std::unexpected(render_error(job.missing_file, result.rendered.error()));
  const auto& img = result.rendered->image;
  std::vector<std::uint8_t> rgb;
  rgb.reserve(img.pixels.size() * 3);
  for (const auto& px : img.pixels) rgb.insert(rgb.end(), {px[0], px[1], px[2]});
  return Picture{std::move(rgb), static_cast<std::size_t>(img.width), static_cast<std::size_t>(img.height)};
}

// Clears the flag on every way out of the scope, exceptions included. It does not nest, as an
// inner one would clear the flag for the outer one; the one in `model` has ended before `encoded`
// takes its own.
struct Flag {
  std::atomic<bool>& flag;
  explicit Flag(std::atomic<bool>& f) : flag(f) { flag.store(true); }
  ~Flag() { flag.store(false); }
};

// The pointer leads into `state.model` and holds until the model is replaced or the state is
// dropped. The old model goes before the new one loads, so the two never share memory; after a
// failed load there is none, and the next job tries again.
std::expected<::segment::Sam3*, std::string> model(State& state, Shared& shared, const Options& options,
                                                    const std::filesystem::path& folder) {
  if (state.model && state.model->first == folder) return &state.model->second;
  state.model.reset();
  state.encoded.reset();
  Flag busy(shared.analyzing);
  const auto start = Steady::now();
  auto loaded = ::segment::Sam3::load(folder, options.sizes);
  if (!loaded) return std::unexpected(loaded.error().display());
  base::log::info(kLog, "SAM 3 loaded in " + ms(Steady::now() - start));
  state.model.emplace(folder, std::move(*loaded));
  shared.loads.fetch_add(1);
  shared.loaded.store(true);
  return &state.model->second;
}

// The model is settled first, because a change of folder drops the encoding and a matching key can
// then not return one made by another model. On a match the job's render is never run.
std::expected<std::pair<::segment::Sam3*, ::segment::Encoded*>, std::string> encoded(State& state, Shared& shared,
                                                                                     const Options& options, Job& job) {
  auto m = model(state, shared, options, job.model_dir);
  if (!m) return std::unexpected(m.error());
  if (state.encoded && state.encoded->first == job.key) return std::pair{*m, &state.encoded->second};
  state.encoded.reset();
  auto picture = render(job);
  if (!picture) return std::unexpected(picture.error());
  auto& [rgb, w, h] = *picture;
  Flag busy(shared.analyzing);
  const auto start = Steady::now();
  auto e = (*m)->encode(rgb, w, h);
  if (!e) return std::unexpected(e.error().display());
  // Done before the encoding is stored, so a cached one is ready for clicks whichever kind of job
  // made it.
  if (auto p = (*m)->prepare_clicks(*e); !p) return std::unexpected(p.error().display());
  base::log::info(kLog, fmt::format("SAM 3 encoded {}×{} in {}", w, h, ms(Steady::now() - start)));
  shared.encodings.fetch_add(1);
  state.encoded.emplace(job.key, std::move(*e));
  return std::pair{*m, &state.encoded->second};
}

// Logit grids are four times as fine as the model's own grid per side: a grid of 72 gives 288.
std::uint32_t mask_side(const Options& options) { return static_cast<std::uint32_t>(4 * options.sizes.grid()); }

// region_clicks: the clicks mapped into the region, those inside it kept
// (`narrow` judges them after rounding to 32-bit floats); none when no
// kept click is positive.
std::optional<std::vector<::segment::tracker::Click>> region_clicks(const std::vector<Click>& clicks,
                                                                    const std::array<double, 4>& region, bool narrow) {
  // Both sides must be above zero, which the callers check first. In the region (0.2, 0.4, 0.6,
  // 0.8) a click at (0.3, 0.5) becomes (0.25, 0.25), and one at (0.7, 0.5) gets u = 1.25 and is
  // dropped.
  const double w = region[2] - region[0], h = region[3] - region[1];
  std::vector<::segment::tracker::Click> out;
  bool positive = false;
  for (const Click& c : clicks) {
    const double u = (c.x - region[0]) / w, v = (c.y - region[1]) / h;
    const float fu = static_cast<float>(u), fv = static_cast<float>(v);
    // The choice matters just at the border: u = 1.00000001 rounds to 1.0f, so it is kept when
    // `narrow` is set and dropped otherwise.
    const bool inside = narrow ? (fu >= 0.0f && fu <= 1.0f && fv >= 0.0f && fv <= 1.0f)
                               : (u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0);
    if (!inside) continue;
    out.push_back({fu, fv, static_cast<std::uint8_t>(c.positive ? 1 : 0)});
    positive = positive || c.positive;
  }
  if (!positive) return std::nullopt;
  return out;
}

// The encoding here shows a region, not the whole photo, so it stays local and never enters
// `state.encoded`. The cached photo encoding thus survives a detail pass, unless the job names
// another model folder.
Result detail_job(State& state, Shared& shared, const Options& options, Job& job) {
  const auto& d = std::get<Detail>(job.kind);
  auto picture = render(job);
  if (!picture) return std::unexpected(picture.error());
  auto m = model(state, shared, options, job.model_dir);
  if (!m) return std::unexpected(m.error());
  auto& [rgb, w, h] = *picture;
  const auto start = Steady::now();
  auto e = (*m)->encode(rgb, w, h);
  if (!e) return std::unexpected(e.error().display());
  // Written as a negated test so that NaN bounds are turned away as well as empty or reversed
  // ones.
  if (!(d.region[2] - d.region[0] > 0 && d.region[3] - d.region[1] > 0)) return std::nullopt;
  std::vector<float> logits;
  if (const auto* clicks = std::get_if<std::vector<Click>>(&d.prompt)) {
    auto kept = region_clicks(*clicks, d.region, false);
    if (!kept) return std::nullopt;
    if (auto p = (*m)->prepare_clicks(*e); !p) return std::unexpected(p.error().display());
    auto mask = (*m)->segment_clicks(*e, *kept);
    if (!mask) return std::unexpected(mask.error().display());
    logits = std::move(mask->logits);
  } else {
    auto found = ::segment::remote::text_logits(**m, *e, std::get<std::string>(d.prompt));
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    logits = std::move(**found);
  }
  base::log::info(kLog, fmt::format("SAM 3 detail pass ({}×{}) in {}", w, h, ms(Steady::now() - start)));
  return ::develop::segmask::SegMask::from_logits_in(mask_side(options), logits, d.region);
}

Result run_job(State& state, Shared& shared, const Options& options, Job& job) {
  if (std::holds_alternative<Detail>(job.kind)) return detail_job(state, shared, options, job);
  auto e = encoded(state, shared, options, job);
  if (!e) return std::unexpected(e.error());
  // The job's whole effect is the cached encoding, which a later job with the same key picks up.
  if (std::holds_alternative<Prepare>(job.kind)) return std::nullopt;
  if (const auto* text = std::get_if<Text>(&job.kind)) {
    auto logits = ::segment::remote::text_logits(*e->first, *e->second, text->prompt);
    if (!logits) return std::unexpected(logits.error());
    if (!*logits) return std::nullopt;
    return ::develop::segmask::SegMask::from_logits(mask_side(options), **logits);
  }
  // The other kinds have returned by now. A kind added to the variant needs its own branch above,
  // or `std::get` throws here.
  const auto& clicks = std::get<Clicks>(job.kind).clicks;
  auto mask = e->first->segment_clicks(*e->second, clicks);
  if (!mask) return std::unexpected(mask.error().display());
  return ::develop::segmask::SegMask::from_logits(mask_side(options), mask->logits);
}

std::string remote_failed(const std::string& why) {
  return fmt::format("Remote SAM 3 failed: {}. Check the worker and SSH tunnel, then retry.", why);
}

// remote_request: one job on the model server, or the failure's text.
std::expected<::segment::remote::Logits, std::string> remote_request(State& state, const std::string& address,
                                                                     Job& job, std::optional<std::array<double, 4>>& rect) {
  namespace remote = ::segment::remote;
  // The connection is made by the first job that needs it and kept for the next ones.
  if (!state.remote) {
    auto client = remote::Client::connect(address);
    if (!client) return std::unexpected(client.error());
    state.remote.emplace(Server{std::move(*client), std::nullopt});
  }
  remote::Request request;
  // A job whose key matches the last accepted picture is neither rendered nor sent with pixels.
  bool send_picture = state.remote->held_key != job.key;
  if (const auto* c = std::get_if<Clicks>(&job.kind)) {
    remote::Clicks op;
    for (const auto& k : c->clicks) op.points.push_back({k.x, k.y, k.positive ? 1.0f : 0.0f});
    request.operation = std::move(op);
  } else if (const auto* t = std::get_if<Text>(&job.kind)) {
    request.operation = remote::Text{t->prompt};
  } else if (const auto* d = std::get_if<Detail>(&job.kind)) {
    // Empty logits count as a reply without a mask, so nothing is sent and the connection stays as
    // it is.
    if (!(d->region[2] - d->region[0] > 0 && d->region[3] - d->region[1] > 0)) return remote::Logits{};
    if (const auto* clicks = std::get_if<std::vector<Click>>(&d->prompt)) {
      auto kept = region_clicks(*clicks, d->region, true);
      if (!kept) return remote::Logits{};
      remote::Clicks op;
      for (const auto& k : *kept) op.points.push_back({k.x, k.y, k.positive ? 1.0f : 0.0f});
      request.operation = std::move(op);
    } else {
      request.operation = remote::Text{std::get<std::string>(d->prompt)};
    }
    // The picture is the region's own render, so it is sent even when the key matches, and
    // `held_key` keeps naming the whole photo. Setting `rect` tells `remote_job` to build the mask
    // for that region.
    request.temporary = true;
    send_picture = true;
    rect = d->region;
  } else {
    request.operation = remote::Prepare{};
  }
  std::vector<std::uint8_t> rgb;
  if (send_picture) {
    auto picture = render(job);
    if (!picture) return std::unexpected(picture.error());
    auto& [bytes, w, h] = *picture;
    rgb = std::move(bytes);
    request.width = w;
    request.height = h;
  }
  auto reply = state.remote->client.request(request, rgb);
  if (!reply) return std::unexpected(reply.error());
  // Recorded after the reply has come, so a failed request never marks a picture as held.
  if (!request.temporary) state.remote->held_key = job.key;
  return reply;
}

Result remote_job(State& state, Shared& shared, const std::string& address, Job& job) {
  Flag busy(shared.analyzing);
  std::optional<std::array<double, 4>> rect;
  auto reply = remote_request(state, address, job, rect);
  if (!reply) {
    // Any failure, even one in rendering, drops the connection together with `held_key`, so the
    // next job connects afresh and sends its picture again.
    state.remote.reset();
    return std::unexpected(remote_failed(reply.error()));
  }
  if (!*reply) return std::nullopt;
  // The server's grids are 288 × 288 whatever the local sizes.
  constexpr std::uint32_t side = 288;
  if (rect) return ::develop::segmask::SegMask::from_logits_in(side, **reply, *rect);
  return ::develop::segmask::SegMask::from_logits(side, **reply);
}

// Goes by the tag, not by the job's kind. With three click jobs queued for one mask, the first two
// are skipped and the third is computed. A Prepare yields only to another Prepare with the same
// key, and Text and Reply tags are never skipped.
bool supersedes(const Job& front, const Job& later) {
  if (front.tag.kind == Tag::Kind::Clicks || front.tag.kind == Tag::Kind::Detail) return front.tag.same_target(later.tag);
  if (front.tag.kind == Tag::Kind::Prepare) return later.tag.kind == Tag::Kind::Prepare && front.key == later.key;
  return false;
}

// Both methods use the steady clock, so a deadline built from `now()` fits the channel's wait.
class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  Channel<Job>::Wait wait_until(Channel<Job>& jobs, time_point deadline) override { return jobs.wait_until(deadline); }
};

void body(std::shared_ptr<Channel<Job>> jobs, std::shared_ptr<Shared> shared, Options options) {
  State state;
  std::deque<Job> queue;
  for (;;) {
    // Waiting, and so the idle time, starts only when no taken job is left.
    if (queue.empty()) {
      auto waited = options.clock->wait_until(*jobs, options.clock->now() + options.idle);
      // Closed is reported once the channel is empty too, so jobs sent before the close are still
      // answered.
      if (waited == Channel<Job>::Wait::Closed) break;
      if (waited == Channel<Job>::Wait::Timeout) {
        if (state.model || state.remote) {
          state = State{};
          shared->loaded.store(false);
          base::log::info(kLog, "SAM 3 unloaded after 10 minutes without use");
        }
        continue;
      }
    }
    // Drained before each job, not just after a wait, so that jobs which arrived during the last
    // one can supersede those still queued.
    for (auto& j : jobs->drain()) queue.push_back(std::move(j));
    if (queue.empty()) continue;
    Job job = std::move(queue.front());
    queue.pop_front();
    bool skipped = false;
    for (const Job& later : queue) skipped = skipped || supersedes(job, later);
    // A job stops counting as pending as its answer is sent (under the reply's lock), so a
    // poll that finds the worker idle also finds every answer waiting, and whoever has the
    // answer sees the job no longer pending.
    auto& count = count_of(*shared, job);
    if (skipped) {
      (void)job.reply->send(Outcome{std::nullopt, std::move(job.tag), true}, [&] { take_one(count); });
      continue;
    }
    // Stands as the answer if an exception cuts the job short before a result is assigned.
    Result result = std::unexpected(std::string(kFailed));
    try {
      if (options.before_run) options.before_run(job);
      if (auto address = ::segment::remote::configured())
        result = remote_job(state, *shared, *address, job);
      else
        result = run_job(state, *shared, options, job);
    } catch (const std::exception& e) {
      base::log::error(kLog, std::string("SAM 3 panicked: ") + e.what());
      // An exception may have left the model or the connection half changed, so nothing is kept
      // for the next job.
      state = State{};
    } catch (...) {
      base::log::error(kLog, "SAM 3 panicked: ");
      state = State{};
    }
    // A failed whole-photo job does not leave its encoding for reuse. A detail job never used the
    // cached one, so its failure says nothing about it.
    if (!result && !std::holds_alternative<Detail>(job.kind)) state.encoded.reset();
    // Stored before the answer is sent, so whoever receives it finds the flag up to date. An open
    // server connection counts as loaded.
    shared->loaded.store(state.model.has_value() || state.remote.has_value());
    (void)job.reply->send(Outcome{std::move(result), std::move(job.tag), false}, [&] { take_one(count); });
  }
  // Set last; `submit` reads it to know that a new thread is needed.
  shared->ended.store(true);
}

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

// A missing file takes precedence, and `error` is then left out of the text.
std::string render_error(const std::optional<std::string>& missing_file, const std::string& error) {
  if (missing_file)
    return fmt::format(
        "This photo's file is missing (moved or deleted), so it can't be analyzed for AI masks: {}. Library ▸ Find "
        "Missing Photos can relink it.",
        *missing_file);
  return "couldn't render the photo for AI masks: " + error;
}

// Does not wait for the thread, which is detached and shares ownership of the channel and of
// `Shared`, so both outlive this object as long as needed.
Worker::~Worker() {
  if (jobs_) jobs_->close();
}

std::expected<void, std::string> Worker::submit(Job job) {
  if (jobs_ && shared_->ended.load()) {
    jobs_.reset();
    shared_ = std::make_shared<Shared>();
  }
  // Counted before sending. Otherwise the thread could finish the job first, find the count at 0
  // and leave it, and the late increment would then show 1 pending with no job behind it.
  count_of(*shared_, job).fetch_add(1);
  if (jobs_) {
    // A refused send leaves `job` unmoved, so it can still go to the new channel below.
    if (jobs_->send(std::move(job))) return {};
    jobs_.reset();
  }
  auto channel = std::make_shared<Channel<Job>>();
  try {
    // The thread gets its own copy of `options`, so later changes to the member reach only a
    // thread started afterwards.
    std::thread t([channel, shared = shared_, options = options]() mutable {
      pthread_setname_np(pthread_self(), "sam3");
      body(std::move(channel), std::move(shared), std::move(options));
    });
    t.detach();
  } catch (const std::system_error& e) {
    // No thread will answer this job, so its count is taken back here. `jobs_` is still null, and
    // the next call tries to start a thread again.
    take_one(count_of(*shared_, job));
    return std::unexpected(std::string("could not start the AI mask worker: ") + e.what());
  }
  jobs_ = channel;
  if (!jobs_->send(std::move(job))) return std::unexpected(std::string("the AI mask worker stopped"));
  return {};
}

}  // namespace engine::segment::worker
