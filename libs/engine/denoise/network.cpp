/*
 * Sends each tile of a denoise model to a remote server, the graphics card or the processor, and
 * ends at the processor when the others decline or fail. Network::runner makes the choice for a
 * job: it may wait for the card set-up and the server's greeting, then leaves the result in
 * atomics that Network::run reads for each tile. Card and server must both reproduce the CPU's
 * answer on a check tile first. make_gpu does this for the card on a detached thread, under a
 * marker file that outlives the process if it dies meanwhile. Each Network keeps the first result,
 * good or bad, for its whole life.
 */
#include "engine/denoise/network.hpp"

#include <pthread.h>
#include <sched.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <fmt/format.h>
#include <set>

#include "base/log.hpp"
#include "denoise/onnx.hpp"
#include "denoise/tiles.hpp"
#include "denoise_core/hash.hpp"
#include "gpu/nn.hpp"
#include "json/json.hpp"
#include "raw/raw.hpp"

namespace engine::denoise {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using denoise_core::run::Error;

// ---- threads

namespace {
// Carries the callable and the thread name through the single pointer that pthread_create can hand
// over. The new thread owns it once it has started.
struct Body {
  std::function<void()> fn;
  std::string name;
};
// Takes ownership of the Body, so it is freed on either way out. Linux accepts thread names of at
// most 15 characters and refuses longer ones, hence the cut: "denoise-gpu-setup" shows as
// "denoise-gpu-set". An exception must not leave a thread's entry function, as that would end the
// process, so it is swallowed here; a body that has to report a failure must catch it itself.
void* thread_main(void* p) {
  std::unique_ptr<Body> body(static_cast<Body*>(p));
  ::pthread_setname_np(::pthread_self(), body->name.substr(0, 15).c_str());
  try {
    body->fn();
  } catch (...) {
  }
  return nullptr;
}
// Guards the three overrides below. An empty one means the normal behaviour.
std::mutex g_mutex;
std::optional<unsigned> g_processors;
GpuFactory g_factory;
std::optional<std::chrono::milliseconds> g_deadline;
}  // namespace

std::expected<void, std::string> spawn(const char* name, std::function<void()> body) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, 16u << 20);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // After a successful pthread_create the thread may already have deleted this, so it must not be
  // touched again here. It is deleted below just when no thread was started.
  auto* b = new Body{std::move(body), name};
  pthread_t t;
  // pthread functions return the error number instead of setting errno, which is why strerror gets
  // rc.
  const int rc = ::pthread_create(&t, &attr, &thread_main, b);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete b;
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return {};
}

unsigned processors() {
  {
    std::lock_guard lock(g_mutex);
    if (g_processors) return std::max(1u, *g_processors);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails, for example, when the kernel's mask is larger than cpu_set_t; one processor is
  // the answer then.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void set_processors_for_testing(std::optional<unsigned> n) {
  std::lock_guard lock(g_mutex);
  g_processors = n;
}

void set_gpu_factory_for_testing(GpuFactory factory) {
  std::lock_guard lock(g_mutex);
  g_factory = std::move(factory);
}

void set_setup_deadline_for_testing(std::optional<std::chrono::milliseconds> deadline) {
  std::lock_guard lock(g_mutex);
  g_deadline = deadline;
}

std::optional<std::string> card_broken_reason() {
  {
    std::lock_guard lock(g_mutex);
    if (g_factory) return std::nullopt;  // a test's card has no device to break
  }
  return gpu::nn::broken_reason();
}

namespace {

// Returns a copy, so the slow set-up runs without g_mutex held and a later change of the override
// does not disturb it.
GpuFactory factory() {
  std::lock_guard lock(g_mutex);
  if (g_factory) return g_factory;
  return [](const fs::path& model, std::uint32_t tile) -> std::expected<CardRunner, std::string> {
    auto net = ::denoise::onnx::read(model);
    if (!net) return std::unexpected(net.error().text());
    auto r = gpu::nn::runner(*net, tile);
    if (!r) return std::unexpected(r.error());
    // Read before the runner is moved into the CardRunner: afterwards *r is a null pointer.
    std::string adapter = (*r)->adapter();
    return CardRunner{std::move(*r), std::move(adapter)};
  };
}

std::chrono::milliseconds deadline() {
  std::lock_guard lock(g_mutex);
  return g_deadline.value_or(std::chrono::milliseconds(30000));
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The marker paths whose set-up thread still runs. A marker leaves the
// folder and the list under one lock, so that a set-up asked for meanwhile
// sees either both (still setting up) or neither (free), never the marker
// gone while its thread still counts as running.
std::mutex g_setting_up_mutex;
std::condition_variable g_setting_up_ended;
std::vector<fs::path> g_setting_up;

// Ends a set-up when its last shared owner lets go, whether the thread finished, threw or could
// not be started. If the process dies first, this destructor does not run and the marker stays on
// disk, which is what make_gpu later reports as kCrashed.
struct SetUpEnded {
  fs::path marker;
  explicit SetUpEnded(fs::path p) : marker(std::move(p)) {}
  ~SetUpEnded() {
    {
      std::lock_guard lock(g_setting_up_mutex);
      std::error_code ec;
      // The error_code form is used because a throwing destructor would end the process.
      fs::remove(marker, ec);
      std::erase(g_setting_up, marker);
    }
    g_setting_up_ended.notify_all();
  }
};

bool all_finite(const std::vector<float>& v) {
  for (float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

}  // namespace

// NaN values are left out of both the scale and the difference, but one in the card's answer still
// makes it not comparable through all_finite. Example: cpu {2, -4} and card {2, -3.99} give scale
// 4, difference 0.01 and ratio 0.0025, too much for the card's limit of 0.001 and within the
// server's 0.01. The floor of the scale avoids a division by zero when the CPU's answer is all
// zeros.
Agreement agreement(const std::vector<float>& cpu, const std::vector<float>& card) {
  float scale = 1e-12f;
  for (float p : cpu) {
    if (!std::isnan(p)) scale = std::max(scale, std::fabs(p));
  }
  float diff = 0;
  const auto n = std::min(cpu.size(), card.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float d = std::fabs(cpu[i] - card[i]);
    if (!std::isnan(d)) diff = std::max(diff, d);
  }
  return Agreement{cpu.size() == card.size() && all_finite(card), diff / scale};
}

// Shortens the exponent: 0.025 formats as "2.5e-02", splits into "2.5" and "-02" and comes back as
// "2.5e-2". The loop keeps the last digit, so 1 gives "1.0e0". Infinity and NaN have no 'e' in
// their text and are returned as formatted.
std::string sci1(double v) {
  std::string s = fmt::format("{:.1e}", v);  // "2.5e-02"
  const auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e), exp = s.substr(e + 1);
  bool neg = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + (neg ? "-" : "") + exp;
}

double card_tile_ms(const TileRunner& runner, const std::vector<float>& tile) {
  if (!runner.run(tile)) return INFINITY;
  const auto start = Clock::now();
  double best = INFINITY;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    // A failing timed run keeps the best time so far, which is still infinite if it was the first.
    // Auto mode reads an infinite time as not faster.
    if (!runner.run(tile)) break;
    best = std::min(best, ms_since(t));
    // Tested after a run, so a slow card still gets one timing. With 1.5 s per run, the second
    // ends at 3 s and the third is skipped.
    if (Clock::now() - start > std::chrono::seconds(2)) break;
  }
  return best;
}

// Registers the marker, starts the set-up thread, runs the check tile on the CPU meanwhile, then
// waits for the thread and compares the two answers. Failures come back as text that Network::card
// stores and shows.
std::expected<GpuSide, std::string> make_gpu(const TileRunner& cpu, const fs::path& model_file, std::uint32_t tile) {
  auto check = std::make_shared<const std::vector<float>>(::denoise::runtime::check_tile(tile));
  const fs::path marker = model_file.parent_path() / "gpu-setup.marker";
  std::shared_ptr<SetUpEnded> guard;
  {
    // The test and the registration share one lock, so two callers with the same model folder
    // cannot both start. The list is looked at before the file because a running set-up has both,
    // and must be reported as still setting up and not as a crash.
    std::lock_guard lock(g_setting_up_mutex);
    for (const auto& p : g_setting_up) {
      if (p == marker) return std::unexpected(std::string(kStillSettingUp));
    }
    std::error_code ec;
    if (fs::exists(marker, ec)) return std::unexpected(std::string(kCrashed));
    {
      std::ofstream out(marker, std::ios::binary);
      const auto now = std::time(nullptr);
      out << "setting up the graphics card for AI Denoise (unix time " << (now > 0 ? now : 0) << ")\n";
    }
    g_setting_up.push_back(marker);
    guard = std::make_shared<SetUpEnded>(marker);
  }
  struct Result {
    CardRunner card;
    std::vector<float> out;
    double card_ms = 0;
  };
  // Shared ownership, because the thread can outlive make_gpu when the deadline passes. `ended`
  // without a `value` means that the thread's body threw.
  struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    std::optional<std::expected<Result, std::string>> value;
  };
  auto channel = std::make_shared<Channel>();
  const auto start = Clock::now();
  auto make = factory();
  // Everything is captured by value for the same reason: after a timeout the caller's arguments
  // may be gone while the thread still runs. The CPU runner is deliberately not among the
  // captures, since it is borrowed from the caller.
  auto started = spawn("denoise-gpu-setup", [channel, guard, check, make, model_file, tile]() mutable {
    std::optional<std::expected<Result, std::string>> result;
    struct Ender {
      std::shared_ptr<Channel> c;
      ~Ender() {
        std::lock_guard lock(c->mutex);
        c->ended = true;
        c->cv.notify_all();
      }
    } ender{channel};
    // Destroyed before `ender`, also when the factory throws: the marker
    // is gone before anyone hears the set-up ended.
    auto held = std::move(guard);
    auto built = make(model_file, tile);
    if (!built) {
      result = std::unexpected(built.error());
    } else {
      auto out = built->runner->run(*check);
      if (!out) {
        result = std::unexpected("the GPU could not run the check tile: " + out.error().text());
      } else {
        const double ms = card_tile_ms(*built->runner, *check);
        result = Result{std::move(*built), std::move(*out), ms};
      }
    }
    held.reset();
    // Declared after `ender`, so this lock is released before Ender's destructor takes the same
    // mutex. The other way round, the thread would block on itself.
    std::lock_guard lock(channel->mutex);
    channel->value = std::move(result);
  });
  if (!started) return std::unexpected("could not start setting up the graphics card: " + started.error());
  // Drops this side's share, so that the thread alone decides when the marker goes. Kept here, the
  // marker would stay on disk until the CPU run and the wait were over.
  guard.reset();
  const auto t = Clock::now();
  auto local = cpu.run(*check);
  const double cpu_ms = ms_since(t);
  std::unique_lock lock(channel->mutex);
  const auto limit = deadline();
  // The limit counts from before the thread started, so the CPU's own run uses part of it. The
  // predicate is tested even when the time is already up, so a set-up that ended during a long CPU
  // run is still accepted. On a timeout the thread is not stopped: it keeps its marker until it
  // ends, and another attempt gets kStillSettingUp.
  if (!channel->cv.wait_until(lock, start + limit, [&] { return channel->ended; })) {
    // 30000 ms reads "30 s" and 2500 ms reads "2.5 s". Network::device recognises this message by
    // its opening words, so the two must be changed together.
    return std::unexpected(fmt::format("setting up the graphics card took longer than {} s, so it is not used",
                                       limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000)
                                                                 : fmt::format("{}", limit.count() / 1000.0)));
  }
  if (!channel->value) return std::unexpected(std::string("the GPU runner gave up"));
  auto result = std::move(*channel->value);
  lock.unlock();
  if (!result) return std::unexpected(result.error());
  if (!local) return std::unexpected("the CPU could not check the GPU: " + local.error().text());
  const auto a = agreement(*local, result->out);
  // Written as a negated <= so that a NaN ratio is refused as well.
  if (!a.comparable || !(a.ratio <= 0.001f)) {
    return std::unexpected("its answer on the check tile is not the CPU's (off by " + sci1(a.ratio) +
                           " of the largest value): not used");
  }
  return GpuSide{std::move(result->card.adapter), std::move(result->card.runner), result->card_ms, cpu_ms};
}

void wait_for_gpu_set_ups_for_testing() {
  std::unique_lock lock(g_setting_up_mutex);
  g_setting_up_ended.wait(lock, [] { return g_setting_up.empty(); });
}

// Removes just the files. A set-up still running stays in g_setting_up and goes on blocking a
// second one, and a Network that has already stored its failure keeps it; a newly loaded one tries
// again.
void forget_gpu_set_ups(const std::optional<fs::path>& models_dir) {
  for (const auto& m : installed_models(models_dir)) {
    std::error_code ec;
    fs::remove(m.model.parent_path() / "gpu-setup.marker", ec);
  }
}

// ---- the remote server

namespace {
// A variable holding nothing but white space counts as unset. "  host \n" has its first kept
// character at 2 and its last at 5, so substr(2, 4) gives "host".
std::optional<std::string> env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s = v;
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

std::optional<std::string> remote_server() {
  auto address = env_trimmed("OMBREVALIS_DENOISE_URL");
  if (!address) return std::nullopt;
  return ::denoise::remote::normalise(*address);
}

RemoteSide::RemoteSide(std::string address, std::string token, std::string sha256, std::uint32_t t)
    : client(address, std::move(token), sha256, t), tile(t) {}

std::unique_ptr<RemoteSide> RemoteSide::from_env(const std::string& sha256, std::uint32_t tile) {
  auto address = env_trimmed("OMBREVALIS_DENOISE_URL");
  if (!address) return nullptr;
  auto token = env_trimmed("OMBREVALIS_DENOISE_TOKEN").value_or("");
  // The client says once per server that tiles and the token travel unencrypted.
  auto side = std::make_unique<RemoteSide>(*address, std::move(token), sha256, tile);
  return side;
}

// The tile side comes from the server's own info, so the CPU runs the same size as the server
// does. The better of two timings counts, and the second answer is the one compared.
std::variant<RemoteSide::Hello, std::string> RemoteSide::greet(const TileRunner& cpu) {
  auto info = client.hello();
  if (!info) return info.error().text();
  const auto check = ::denoise::runtime::check_tile(info->tile);
  double best = INFINITY;
  std::vector<float> answer;
  for (int i = 0; i < 2; ++i) {
    const auto t = Clock::now();
    auto r = client.try_run(check);
    // The outer optional is empty when the client had no slot to send in; the inner result tells
    // whether the server answered.
    if (!r) return std::string("no free slot for the check tile");
    if (!*r) return "the check tile failed: " + r->error().text();
    best = std::min(best, ms_since(t));
    answer = std::move(**r);
  }
  // The server is used only when it gives the CPU's answer (within the
  // half precision it sends).
  auto local = cpu.run(check);
  if (!local) return "the CPU could not check the server: " + local.error().text();
  const auto a = agreement(*local, answer);
  if (!a.comparable || !(a.ratio <= 0.01f)) {
    return "its answer on the check tile is not the CPU's (off by " + sci1(a.ratio) +
           " of the largest value): not used";
  }
  return Hello{std::move(*info), best};
}

// One caller greets with the mutex released while later ones wait on cv, or return at once when
// wait is false. The stored greeting is final, but the client's health is asked again on every
// call, so a server that starts failing later is dropped as well.
std::expected<::denoise::remote::Remote*, std::string> RemoteSide::usable(bool wait, const TileRunner& cpu) {
  std::unique_lock lock(mutex);
  if (!hello) {
    if (!wait) return std::unexpected(std::string("not contacted yet"));
    if (greeting) {
      cv.wait(lock, [&] { return !greeting; });
    } else {
      greeting = true;
      // The greeting covers network calls and a CPU run. Holding the mutex through it would make
      // device() wait, which it promises not to do.
      lock.unlock();
      auto h = greet(cpu);
      lock.lock();
      hello = std::move(h);
      greeting = false;
      cv.notify_all();
    }
    if (!hello) return std::unexpected(std::string("not contacted yet"));
  }
  if (auto* text = std::get_if<std::string>(&*hello)) return std::unexpected(*text);
  if (client.healthy()) return &client;
  return std::unexpected(fmt::format("it failed {} tiles ({})", client.failures(), client.last_error().value_or("")));
}

// ---- the network

Network::Network(std::unique_ptr<TileRunner> cpu, std::uint64_t cpu_bytes_per_tile,
                 std::function<::denoise::runtime::SelfTest()> cpu_self_test, fs::path model_file, std::uint32_t tile,
                 std::unique_ptr<RemoteSide> remote)
    : cpu_(std::move(cpu)),
      cpu_bytes_(cpu_bytes_per_tile),
      cpu_self_test_(std::move(cpu_self_test)),
      model_file_(std::move(model_file)),
      tile_(tile),
      remote_(std::move(remote)) {}

// Same pattern as RemoteSide::usable: the first waiting caller sets the card up without the lock,
// others wait for it. Once set, card_ is not replaced, so the returned pointer stays valid as long
// as the Network. The broken mark and the count of wrong tiles are looked at on every call, so a
// card that was fine at first can be refused later.
std::expected<const GpuSide*, std::string> Network::card(bool wait) const {
  std::unique_lock lock(card_mutex_);
  if (!card_) {
    if (!wait) return std::unexpected(std::string("the graphics card is not set up yet"));
    if (card_busy_) {
      card_cv_.wait(lock, [&] { return !card_busy_; });
    } else {
      card_busy_ = true;
      lock.unlock();
      auto made = make_gpu(*cpu_, model_file_, tile_);
      if (!made) base::log::info("denoise", "denoise: running on the CPU (" + made.error() + ")");
      lock.lock();
      if (made) {
        card_.emplace(std::move(*made));
      } else {
        card_.emplace(made.error());
      }
      card_busy_ = false;
      card_cv_.notify_all();
    }
  }
  if (auto* text = std::get_if<std::string>(&*card_)) return std::unexpected(*text);
  const GpuSide* side = &std::get<GpuSide>(*card_);
  lock.unlock();
  if (auto reason = card_broken_reason()) return std::unexpected("the graphics card stopped working (" + *reason + ")");
  if (wrong_.load() >= 3) return std::unexpected(side->adapter_name + " got 3 tiles wrong");
  return side;
}

std::expected<const GpuSide*, std::string> Network::choose(RunOn run_on, unsigned threads, bool wait) const {
  if (run_on == RunOn::Cpu) return std::unexpected(std::string("the processor is chosen in Settings"));
  auto side = card(wait);
  if (!side) return side;
  if (run_on == RunOn::Gpu) return side;
  // Each thread beyond the first is counted as half a processor's worth of speed-up. With 4
  // threads the divisor is 3 * 0.5 + 1 = 2.5, so a CPU tile of 500 ms counts as 200 ms and the
  // card is taken at 200 ms or less. Zero is handled apart because unsigned 0 - 1 would wrap to a
  // huge number.
  const double t = threads == 0 ? 0.0 : static_cast<double>(threads - 1);
  const double cpu_share = (*side)->cpu_ms / (t * 0.5 + 1);
  if (std::isfinite((*side)->card_ms) && (*side)->card_ms <= cpu_share) return side;
  return std::unexpected("it is faster than " + (*side)->adapter_name + " on this computer");
}

Model::Choice Network::runner(RunOn run_on, unsigned threads) {
  threads = std::max(1u, threads);
  // Remembered so that device() repeats the automatic choice with the thread count of the latest
  // job.
  threads_ = threads;
  unsigned at_once = threads;
  const auto side = choose(run_on, threads, true);
  if (side) at_once = std::min(threads, 4u);
  use_card_ = side.has_value();
  if (remote_) {
    // Stays infinite when no card was measured, because then there is no CPU time either; a server
    // that passed its greeting wins in that case. Otherwise it is the time of whichever local side
    // would do the work, and a tie goes to the local side.
    double local = INFINITY;
    {
      std::lock_guard lock(card_mutex_);
      if (card_) {
        if (const auto* g = std::get_if<GpuSide>(&*card_)) {
          local = use_card_ ? g->card_ms : g->cpu_ms / ((threads - 1) * 0.5 + 1);
        }
      }
    }
    bool use = false;
    if (auto r = remote_->usable(true, *cpu_)) {
      std::lock_guard lock(remote_->mutex);
      // usable() has just succeeded, so hello holds a Hello and not a text, and it is not replaced
      // afterwards.
      const auto& h = std::get<RemoteSide::Hello>(*remote_->hello);
      if (local > h.remote_ms) {
        remote_->was_slower = false;
        use = true;
      } else {
        remote_->was_slower = true;
        remote_->remote_ms = h.remote_ms;
        remote_->local_ms = local;
      }
    }
    remote_->use_remote = use;
    // The server's tiles come on top of the local ones, so that the local side stays busy while
    // the server works. `this` must be returned here, since the bare CPU runner knows nothing of
    // the server.
    if (use && remote_->usable(false, *cpu_)) return Choice{this, at_once + ::denoise::remote::MAX_IN_FLIGHT};
  }
  if (use_card_) return Choice{this, at_once};
  return Choice{cpu_.get(), at_once};
}

// Tries server, card and CPU in turn, without waiting for a set-up or a greeting. A server with no
// free slot or a failed answer simply passes the tile on. The caller sees an error just when the
// CPU fails too.
std::expected<std::vector<float>, Error> Network::run(std::span<const float> tile) const {
  if (remote_ && remote_->use_remote.load()) {
    if (auto r = remote_->usable(false, *cpu_)) {
      if (auto answer = (*r)->try_run(tile); answer && *answer) return std::move(**answer);
    }
  }
  if (use_card_.load()) {
    if (auto side = card(false)) {
      auto out = (*side)->gpu_runner->run(tile);
      std::string reason;
      if (out && all_finite(*out)) return out;
      reason = out ? "numbers that are not finite" : out.error().text();
      // fetch_add gives each thread a different number, so each of the two warnings is logged once
      // however many tiles fail together. Tiles already on the card can push the count past 3.
      const auto n = wrong_.fetch_add(1) + 1;
      if (n == 1) base::log::warn("denoise", "denoise: a tile came back wrong from the GPU (" + reason + "); the CPU runs it");
      if (n == 3) base::log::warn("denoise", fmt::format("denoise: the GPU got {} tiles wrong; the CPU does the rest", n));
    }
  }
  return cpu_->run(tile);
}

std::expected<json::Value, std::string> Network::self_test(RunOn run_on) {
  const auto test = cpu_self_test_();
  if (!test.ok) {
    std::string failed;
    for (const auto& [text, passed] : test.checks) {
      if (passed) continue;
      if (!failed.empty()) failed += ", and does not ";
      failed += text;
    }
    return std::unexpected("the model failed its self-test: it does not " + failed);
  }
  auto v = json::parse(test.serialize());
  if (!v) return std::unexpected(v.error().message());
  // Waits for the card, so that the device description added below is the settled one and not
  // "pending".
  if (run_on != RunOn::Cpu) (void)card(true);
  if (v->is_object()) (*v)["device"] = device(run_on);
  return std::move(*v);
}

// The locked blocks end before choose() is called, because choose() goes through card(), which
// locks the same non-recursive mutex.
json::Value Network::device(RunOn run_on) {
  json::Value out = json::Value::object();
  {
    std::lock_guard lock(card_mutex_);
    if (run_on != RunOn::Cpu && !card_) {
      out["kind"] = "pending";
      return out;
    }
  }
  unsigned threads = threads_.load();
  // No job has set the count yet, so a full-speed one is assumed: 8 processors give 8 * 4 / 5 = 6.
  if (threads == 0) threads = std::clamp(processors() * 4 / 5, 1u, 16u);
  const auto side = choose(run_on, threads, false);
  if (side) {
    out["kind"] = "gpu";
    out["adapter"] = (*side)->adapter_name;
  } else {
    out["kind"] = "cpu";
    out["reason"] = side.error();
    const auto& r = side.error();
    // Marks the refusals that another attempt may cure, by comparing the texts make_gpu produces.
    out["retry"] = r == kStillSettingUp || r == kCrashed || r.starts_with("setting up the graphics card took longer than");
  }
  {
    std::lock_guard lock(card_mutex_);
    if (card_) {
      if (const auto* g = std::get_if<GpuSide>(&*card_)) {
        out["cardMs"] = std::isfinite(g->card_ms) ? json::Value(g->card_ms) : json::Value();
        out["cpuMs"] = g->cpu_ms;
        out["fellBack"] = wrong_.load();
      }
    }
  }
  if (remote_) {
    json::Value r = json::Value::object();
    std::lock_guard lock(remote_->mutex);
    r["address"] = remote_->client.address();
    if (!remote_->hello) {
      r["state"] = "pending";
    } else if (const auto* text = std::get_if<std::string>(&*remote_->hello)) {
      r["state"] = "unavailable";
      r["reason"] = *text;
    } else {
      const auto& h = std::get<RemoteSide::Hello>(*remote_->hello);
      // Health is tested first: a server that was chosen and then failed too often must read
      // "given up" although use_remote is still set.
      r["state"] = !remote_->client.healthy() ? "given up"
                   : remote_->was_slower      ? "slower"
                   : remote_->use_remote      ? "used"
                                              : "idle";
      r["device"] = h.info.device;
      r["remoteMs"] = h.remote_ms;
      r["failures"] = remote_->client.failures();
      if (remote_->was_slower) r["localMs"] = std::isfinite(remote_->local_ms) ? json::Value(remote_->local_ms) : json::Value();
      if (auto e = remote_->client.last_error()) r["lastError"] = *e;
    }
    out["remote"] = std::move(r);
  }
  return out;
}

std::expected<SharedModel, std::string> network(const fs::path& model,
                                                const denoise_core::manifest::DenoiserManifest& manifest,
                                                std::unique_ptr<RemoteSide> remote) {
  auto cpu = ::denoise::runtime::CpuRunner::load(model, manifest);
  if (!cpu) return std::unexpected(cpu.error().text());
  auto owned = std::make_shared<::denoise::runtime::CpuRunner>(std::move(*cpu));
  const auto bytes = owned->bytes_per_tile();
  // The CPU runner has two users, the tiles and the self-test closure. This wrapper shares it,
  // while Network wants sole ownership of a TileRunner.
  struct Borrowed final : TileRunner {
    std::shared_ptr<::denoise::runtime::CpuRunner> cpu;
    std::expected<std::vector<float>, Error> run(std::span<const float> tile) const override { return cpu->run(tile); }
  };
  auto runner = std::make_unique<Borrowed>();
  runner->cpu = owned;
  return std::make_shared<Network>(std::move(runner), bytes, [owned] { return owned->self_test(); }, model,
                                   manifest.tile, std::move(remote));
}

std::expected<SharedModel, std::string> default_loader(const fs::path& model,
                                                       const denoise_core::manifest::DenoiserManifest& manifest) {
  std::optional<std::string> sha = manifest.sha256;
  // Hashing reads the whole model file, so it is done just when a server is named and the manifest
  // has no hash. Without a hash no remote side is created.
  if (!sha && std::getenv("OMBREVALIS_DENOISE_URL")) {
    if (auto d = denoise_core::hash::sha256_file(model)) sha = *d;
  }
  std::unique_ptr<RemoteSide> remote;
  if (sha) remote = RemoteSide::from_env(*sha, manifest.tile);
  return network(model, manifest, std::move(remote));
}

// Packs the colours of the top-left cell in reading order, one byte each, lowest byte first:
// colours 0, 1, 1, 2 give 0x02010100. An empty pattern, or one shorter than width × height, gives
// none before any colour is looked up.
std::optional<denoise_core::bayer::Layout> layout_of(const raw::Cfa& cfa) {
  if (cfa.width == 0 || cfa.height == 0 || cfa.pattern.size() < cfa.width * cfa.height) return std::nullopt;
  std::uint32_t cell = 0;
  int shift = 0;
  for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
    cell |= static_cast<std::uint32_t>(cfa.color_at(x, y)) << shift;
    shift += 8;
  }
  return denoise_core::bayer::Layout::from_cell(cell);
}

}  // namespace engine::denoise
