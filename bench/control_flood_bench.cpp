// How long the control channel's owner waits for an answer while a flood
// of clients sends `{"token":"`, stops there and comes again as soon as it
// is closed: the seconds the load test (ControlServerLoad.APartialTokenFlood...)
// leaves out, bounding the asks by counts. The server runs in a process of
// its own (control_test_server) under an open-file limit of 1,024 with 500
// descriptors held besides, as the program's fonts, library and display
// hold them, so that the flood of 8,000 clients fills its room; each
// iteration is one owner's connection and request, and the counters give
// the median and the 99th percentile of the iterations, and how many of
// them TCP sent again.
//
//   bash scripts/bench.sh control_flood
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_client.hpp"
#include "test_flood.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kClients = 8000;
const std::string kOwner = R"({"token":"s3cret","method":"owner.ask","id":1})";
const std::string kAnswered = R"({"id":1,"ok":true,"result":"owner.ask"})";

void BM_OwnerUnderAPartialTokenFlood(benchmark::State& state) {
  if (!ombrevalis::testing::raise_file_limit(kClients + 512)) {
    state.SkipWithError("the open-file limit is below the flood's");
    return;
  }
  const auto server_program =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "apps" / "ombrevalis" /
      "control_test_server";
  ombrevalis::testing::ServerProcess server(1024, 500, server_program);
  if (!server.port()) {
    state.SkipWithError("no control server");
    return;
  }
  ombrevalis::testing::Flood flood(*server.port(), kClients, "{\"token\":\"");
  // The room full, and every client closed and come again.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto w = server.waiting();
    if (!w) break;
    if ((w->count == w->room || w->queued) && flood.reconnects() >= kClients) break;
    std::this_thread::sleep_for(5ms);
  }
  std::vector<double> waits;
  int resent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ombrevalis::testing::Client owner(*server.port());
    if (owner.ask(kOwner) != kAnswered) {
      state.SkipWithError("the owner was not answered");
      break;
    }
    waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    resent += owner.retransmits() > 0 ? 1 : 0;
  }
  if (waits.empty()) return;
  std::sort(waits.begin(), waits.end());
  state.counters["median_ms"] = waits[waits.size() / 2] * 1000;
  state.counters["p99_ms"] = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)] * 1000;
  state.counters["sent_again"] = resent;
}
BENCHMARK(BM_OwnerUnderAPartialTokenFlood)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
