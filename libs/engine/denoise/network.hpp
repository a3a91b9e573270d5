// A loaded denoise model as the service uses it: the CPU runner, the
// graphics card set up once on a thread of its own under a crash marker
// (trusted only when its check tile matches the CPU's and, in auto mode,
// when it is faster), and an optional remote denoise server named in the
// environment, checked the same way. The network is itself a tile runner
// that sends each tile where it should go and falls back to the CPU.
//
//   auto model = engine::denoise::default_loader(path, manifest);
//   auto [runner, at_once] = (*model)->runner(RunOn::Auto, 8);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "denoise/remote.hpp"
#include "denoise/runtime.hpp"
#include "denoise_core/bayer.hpp"
#include "denoise_core/manifest.hpp"
#include "denoise_core/run.hpp"
#include "engine/denoise/settings.hpp"
#include "json/value.hpp"

namespace raw {
struct Cfa;
}

namespace engine::denoise {

using denoise_core::run::TileRunner;

// Model: a loaded model, shared between threads.
class Model {
 public:
  virtual ~Model() = default;
  struct Choice {
    const TileRunner* runner = nullptr;
    unsigned at_once = 1;
  };
  // runner: the runner to use and how many tiles to give it at once; may
  // wait for the card set-up and the server's greeting.
  virtual Choice runner(RunOn run_on, unsigned threads) = 0;
  virtual std::expected<json::Value, std::string> self_test(RunOn run_on) = 0;
  virtual std::uint64_t bytes_per_tile() const = 0;
  // device: the device description; never waits.
  virtual json::Value device(RunOn run_on) = 0;
};
using SharedModel = std::shared_ptr<Model>;
using Loader = std::function<std::expected<SharedModel, std::string>(const std::filesystem::path&,
                                                                     const denoise_core::manifest::DenoiserManifest&)>;
// Slot: the chosen model's loaded network, filled on first use.
struct Slot {
  std::mutex mutex;
  SharedModel model;
};

// ---- threads
// spawn: a detached thread with a 16 MiB stack; the system's text on failure.
[[nodiscard]] std::expected<void, std::string> spawn(const char* name, std::function<void()> body);
// processors: the processors this process may run on (sched_getaffinity),
// 1 when unknown; tests may fix it.
unsigned processors();
void set_processors_for_testing(std::optional<unsigned> n);

// ---- the graphics card
// CardRunner: a runner built for the card and its adapter text.
struct CardRunner {
  std::unique_ptr<TileRunner> runner;
  std::string adapter;
};
// GpuFactory: builds the card runner of a model file for a tile side (slow;
// runs on the set-up thread). The default one reads the network and asks
// the GPU renderer.
using GpuFactory = std::function<std::expected<CardRunner, std::string>(const std::filesystem::path& model,
                                                                        std::uint32_t tile)>;
void set_gpu_factory_for_testing(GpuFactory factory);  // empty: the default
// set_setup_deadline_for_testing: the set-up deadline (30 s by default).
void set_setup_deadline_for_testing(std::optional<std::chrono::milliseconds> deadline);
// wait_for_gpu_set_ups_for_testing: returns once no set-up thread runs
// (one that outlived its deadline has ended and its marker is gone).
void wait_for_gpu_set_ups_for_testing();
// broken_reason: the GPU renderer's failure mark (tests may replace it).
std::optional<std::string> card_broken_reason();

struct GpuSide {
  std::string adapter_name;
  std::unique_ptr<TileRunner> gpu_runner;
  double card_ms = 0;
  double cpu_ms = 0;
};

inline constexpr std::string_view kStillSettingUp = "the graphics card is still setting up from before (it took too long)";
inline constexpr std::string_view kCrashed =
    "Kessimbra Veloro closed while it was setting up the graphics card for AI Denoise last time";

// agreement: max |p − c| / max(max |p|, 1e-12) over the common length, or
// none when the lengths differ or a card value is not finite (then the
// ratio is still given in `ratio`).
struct Agreement {
  bool comparable = false;
  float ratio = 0;
};
Agreement agreement(const std::vector<float>& cpu, const std::vector<float>& card);
std::string sci1(double v);  // "2.5e-2"

// card_tile_ms: one warm-up run, then at most three timed runs (stopping
// after 2 s); the best in milliseconds, infinite when the warm-up failed.
double card_tile_ms(const TileRunner& runner, const std::vector<float>& tile);
// make_gpu: sets the card up for the model file under gpu-setup.marker.
std::expected<GpuSide, std::string> make_gpu(const TileRunner& cpu, const std::filesystem::path& model_file,
                                             std::uint32_t tile);
// forget_gpu_set_ups: deletes the crash marker of every installed model.
void forget_gpu_set_ups(const std::optional<std::filesystem::path>& models_dir);

// ---- the remote server
// remote_server: the denoise server OMBREVALIS_DENOISE_URL names, in the
// form the client reaches it (host and port); none when it names none.
std::optional<std::string> remote_server();

struct RemoteSide {
  RemoteSide(std::string address, std::string token, std::string sha256, std::uint32_t tile);
  ::denoise::remote::Remote client;
  std::uint32_t tile;
  struct Hello {
    ::denoise::remote::ServerInfo info;
    double remote_ms = 0;
  };
  std::mutex mutex;
  std::condition_variable cv;
  bool greeting = false;
  std::optional<std::variant<Hello, std::string>> hello;
  bool was_slower = false;
  double remote_ms = 0, local_ms = 0;
  std::atomic<bool> use_remote{false};

  // from_env: OMBREVALIS_DENOISE_URL / OMBREVALIS_DENOISE_TOKEN, trimmed.
  static std::unique_ptr<RemoteSide> from_env(const std::string& sha256, std::uint32_t tile);
  // greet: hello, then the check tile twice, compared with the CPU's answer.
  std::variant<Hello, std::string> greet(const TileRunner& cpu);
  // usable: the client when it may be used now, or why not.
  std::expected<::denoise::remote::Remote*, std::string> usable(bool wait, const TileRunner& cpu);
};

// ---- the network
class Network final : public Model, public TileRunner {
 public:
  Network(std::unique_ptr<TileRunner> cpu, std::uint64_t cpu_bytes_per_tile,
          std::function<::denoise::runtime::SelfTest()> cpu_self_test, std::filesystem::path model_file,
          std::uint32_t tile, std::unique_ptr<RemoteSide> remote);
  Choice runner(RunOn run_on, unsigned threads) override;
  std::expected<json::Value, std::string> self_test(RunOn run_on) override;
  std::uint64_t bytes_per_tile() const override { return cpu_bytes_; }
  json::Value device(RunOn run_on) override;
  std::expected<std::vector<float>, denoise_core::run::Error> run(std::span<const float> tile) const override;

  // card: the card side, or why it cannot be used now.
  std::expected<const GpuSide*, std::string> card(bool wait) const;
  std::expected<const GpuSide*, std::string> choose(RunOn run_on, unsigned threads, bool wait) const;
  std::uint64_t wrong_tiles() const { return wrong_.load(); }

 private:
  std::unique_ptr<TileRunner> cpu_;
  std::uint64_t cpu_bytes_;
  std::function<::denoise::runtime::SelfTest()> cpu_self_test_;
  std::filesystem::path model_file_;
  std::uint32_t tile_;
  std::unique_ptr<RemoteSide> remote_;
  mutable std::mutex card_mutex_;
  mutable std::condition_variable card_cv_;
  mutable bool card_busy_ = false;
  mutable std::optional<std::variant<GpuSide, std::string>> card_;
  mutable std::atomic<std::uint64_t> wrong_{0};
  std::atomic<unsigned> threads_{0};
  std::atomic<bool> use_card_{true};
};

// network: the CPU runner loaded for the manifest, wrapped as a network.
std::expected<SharedModel, std::string> network(const std::filesystem::path& model,
                                                const denoise_core::manifest::DenoiserManifest& manifest,
                                                std::unique_ptr<RemoteSide> remote);
std::expected<SharedModel, std::string> default_loader(const std::filesystem::path& model,
                                                       const denoise_core::manifest::DenoiserManifest& manifest);
// layout_of: the Bayer layout of the pattern's top-left 2 × 2 cell.
std::optional<denoise_core::bayer::Layout> layout_of(const raw::Cfa& cfa);

}  // namespace engine::denoise
