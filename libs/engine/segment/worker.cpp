#include "engine/segment/worker.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <system_error>
#include <thread>
#include <tuple>

#include "base/log.hpp"
#include "segment/sam3.hpp"

namespace engine::segment::worker {

namespace {

constexpr std::string_view kLog = "engine::segment::worker";
constexpr std::string_view kFailed = "the AI model failed unexpectedly (it will be reloaded on the next try)";

using Clock = std::chrono::steady_clock;

std::string ms(Clock::duration d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

void take_one(std::atomic<std::uint64_t>& count) {
  std::uint64_t v = count.load();
  while (v != 0 && !count.compare_exchange_weak(v, v - 1)) {
  }
}

std::atomic<std::uint64_t>& count_of(Shared& shared, const Job&) { return shared.pending; }

struct State {
  std::optional<std::pair<std::filesystem::path, ::segment::Sam3>> model;
  std::optional<std::pair<std::uint64_t, ::segment::Encoded>> encoded;
};

using Picture = std::tuple<std::vector<std::uint8_t>, std::size_t, std::size_t>;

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

struct Flag {
  std::atomic<bool>& flag;
  explicit Flag(std::atomic<bool>& f) : flag(f) { flag.store(true); }
  ~Flag() { flag.store(false); }
};

std::expected<::segment::Sam3*, std::string> model(State& state, Shared& shared, const Options& options,
                                                    const std::filesystem::path& folder) {
  if (state.model && state.model->first == folder) return &state.model->second;
  state.model.reset();
  state.encoded.reset();
  Flag busy(shared.analyzing);
  const auto start = Clock::now();
  auto loaded = ::segment::Sam3::load(folder, options.sizes);
  if (!loaded) return std::unexpected(loaded.error().display());
  base::log::info(kLog, "SAM 3 loaded in " + ms(Clock::now() - start));
  state.model.emplace(folder, std::move(*loaded));
  shared.loaded.store(true);
  return &state.model->second;
}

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
  const auto start = Clock::now();
  auto e = (*m)->encode(rgb, w, h);
  if (!e) return std::unexpected(e.error().display());
  if (auto p = (*m)->prepare_clicks(*e); !p) return std::unexpected(p.error().display());
  base::log::info(kLog, fmt::format("SAM 3 encoded {}×{} in {}", w, h, ms(Clock::now() - start)));
  shared.encodings.fetch_add(1);
  state.encoded.emplace(job.key, std::move(*e));
  return std::pair{*m, &state.encoded->second};
}

// phrase_logits: a prompt of several phrases (parted by ";" and ","), each
// run at the score threshold 0.5; the masks found are united by a NaN-aware
// maximum over their common length. None when no phrase matched.
std::expected<std::optional<std::vector<float>>, std::string> phrase_logits(::segment::Sam3& model,
                                                                           ::segment::Encoded& encoding,
                                                                           std::string_view text) {
  std::optional<std::vector<float>> result;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(";,", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view phrase = text.substr(start, end - start);
    start = end + 1;
    const auto first = phrase.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) continue;
    phrase = phrase.substr(first, phrase.find_last_not_of(" \t\n\r\f\v") - first + 1);
    auto mask = model.segment_text(encoding, std::string(phrase), 0.5f);
    if (!mask) return std::unexpected(mask.error().display());
    if (!*mask) continue;
    if (!result) {
      result = std::move((*mask)->logits);
      continue;
    }
    const auto& more = (*mask)->logits;
    result->resize(std::min(result->size(), more.size()));
    for (std::size_t i = 0; i < result->size(); ++i) result->at(i) = ::segment::detector::nan_max(result->at(i), more[i]);
  }
  return result;
}

Result run_job(State& state, Shared& shared, const Options& options, Job& job) {
  auto e = encoded(state, shared, options, job);
  if (!e) return std::unexpected(e.error());
  if (std::holds_alternative<Prepare>(job.kind)) return std::nullopt;
  const auto side = static_cast<std::uint32_t>(4 * e->first->sizes().grid());
  if (const auto* text = std::get_if<Text>(&job.kind)) {
    auto logits = phrase_logits(*e->first, *e->second, text->prompt);
    if (!logits) return std::unexpected(logits.error());
    if (!*logits) return std::nullopt;
    return ::develop::segmask::SegMask::from_logits(side, **logits);
  }
  const auto& clicks = std::get<Clicks>(job.kind).clicks;
  auto mask = e->first->segment_clicks(*e->second, clicks);
  if (!mask) return std::unexpected(mask.error().display());
  return ::develop::segmask::SegMask::from_logits(side, mask->logits);
}

bool supersedes(const Job& front, const Job& later) {
  if (front.tag.kind == Tag::Kind::Clicks) return front.tag.same_target(later.tag);
  if (front.tag.kind == Tag::Kind::Prepare) return later.tag.kind == Tag::Kind::Prepare && front.key == later.key;
  return false;
}

void body(std::shared_ptr<Channel<Job>> jobs, std::shared_ptr<Shared> shared, Options options) {
  State state;
  std::deque<Job> queue;
  for (;;) {
    if (queue.empty()) {
      auto waited = jobs->wait_until(Clock::now() + options.idle);
      if (waited == Channel<Job>::Wait::Closed) break;
      if (waited == Channel<Job>::Wait::Timeout) {
        if (state.model) {
          state = State{};
          shared->loaded.store(false);
          base::log::info(kLog, "SAM 3 unloaded after 10 minutes without use");
        }
        continue;
      }
    }
    for (auto& j : jobs->drain()) queue.push_back(std::move(j));
    if (queue.empty()) continue;
    Job job = std::move(queue.front());
    queue.pop_front();
    bool skipped = false;
    for (const Job& later : queue) skipped = skipped || supersedes(job, later);
    if (skipped) {
      take_one(count_of(*shared, job));
      (void)job.reply->send(Outcome{std::nullopt, std::move(job.tag), true});
      continue;
    }
    Result result = std::unexpected(std::string(kFailed));
    try {
      result = run_job(state, *shared, options, job);
    } catch (const std::exception& e) {
      base::log::error(kLog, std::string("SAM 3 panicked: ") + e.what());
      state = State{};
    } catch (...) {
      base::log::error(kLog, "SAM 3 panicked: ");
      state = State{};
    }
    if (!result) state.encoded.reset();
    shared->loaded.store(state.model.has_value());
    take_one(count_of(*shared, job));
    (void)job.reply->send(Outcome{std::move(result), std::move(job.tag), false});
  }
  shared->ended.store(true);
}

}  // namespace

std::string render_error(const std::optional<std::string>& missing_file, const std::string& error) {
  if (missing_file)
    return fmt::format(
        "This photo's file is missing (moved or deleted), so it can't be analyzed for AI masks: {}. Library ▸ Find "
        "Missing Photos can relink it.",
        *missing_file);
  return "couldn't render the photo for AI masks: " + error;
}

Worker::~Worker() {
  if (jobs_) jobs_->close();
}

std::expected<void, std::string> Worker::submit(Job job) {
  if (jobs_ && shared_->ended.load()) {
    jobs_.reset();
    shared_ = std::make_shared<Shared>();
  }
  count_of(*shared_, job).fetch_add(1);
  if (jobs_) {
    if (jobs_->send(std::move(job))) return {};
    jobs_.reset();
  }
  auto channel = std::make_shared<Channel<Job>>();
  try {
    std::thread t([channel, shared = shared_, options = options]() mutable {
      pthread_setname_np(pthread_self(), "sam3");
      body(std::move(channel), std::move(shared), std::move(options));
    });
    t.detach();
  } catch (const std::system_error& e) {
    take_one(count_of(*shared_, job));
    return std::unexpected(std::string("could not start the AI mask worker: ") + e.what());
  }
  jobs_ = channel;
  if (!jobs_->send(std::move(job))) return std::unexpected(std::string("the AI mask worker stopped"));
  return {};
}

}  // namespace engine::segment::worker
