// The control channel under load (label "slow"): many processes' worth of
// hostile connections at once, while the owner's requests are answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control_server.hpp"
#include "json/json.hpp"
#include "test_client.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ombrevalis;
using ombrevalis::testing::Client;

class DrawingFrames : public control_server::Frames {
 public:
  void request_repaint() override {}
  std::uint64_t frame_count() const override { return ticks_.fetch_add(1); }

 private:
  mutable std::atomic<std::uint64_t> ticks_{0};
};

// Responder: a GUI thread that answers every request with its method.
struct Responder {
  control_server::Started server;
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit Responder(control_server::Timing timing = {}) {
    server = control_server::start(0, {"s3cret"}, std::make_shared<DrawingFrames>(), timing);
    thread = std::thread([this] {
      while (!stop) {
        while (auto r = server.requests.try_recv()) {
          if (!r->take()) continue;
          json::Value reply = json::Value::object();
          reply["ok"] = true;
          reply["result"] = r->method;
          r->reply.send(reply);
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~Responder() {
    stop = true;
    thread.join();
  }
};

const std::string kOwner = R"({"token":"s3cret","method":"owner.ask","id":1})";
const std::string kAnswered = R"({"id":1,"ok":true,"result":"owner.ask"})";

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Sixty-four connections without a token, each sending a 4 MB line at
// once: none of them is read beyond its first bytes, so the program's
// memory hardly grows, and the owner is answered meanwhile.
TEST(ControlServerLoad, TokenlessLongLinesCostNoMemory) {
  Responder gui;
  ASSERT_TRUE(gui.server.port);
  const std::size_t before = resident_bytes();
  std::atomic<std::size_t> peak{before};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), resident_bytes());
      std::this_thread::sleep_for(5ms);
    }
  });
  // {"a":[0,0,…,0]}: two million zeros.
  std::string line = R"({"a":[0)";
  while (line.size() < 4'000'000) line += ",0";
  line += "]}\n";
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int i = 0; i < 64; ++i) {
    senders.emplace_back([&] {
      Client c(*gui.server.port);
      c.send(line);
      if (c.line().starts_with(R"({"error":"unauthorised: a valid control token is needed)")) ++refused;
    });
  }
  for (int i = 0; i < 10; ++i) {
    Client owner(*gui.server.port);
    EXPECT_EQ(owner.ask(kOwner), kAnswered) << i;
  }
  for (auto& t : senders) t.join();
  done = true;
  watch.join();
  // (A refusal may be lost when the server closes a socket with unread
  // bytes on it, which resets the connection.)
  EXPECT_GT(refused.load(), 0);
  std::printf("resident memory: %zu MB before, %zu MB at the most\n", before >> 20, peak.load() >> 20);
  EXPECT_LT(peak.load() - before, std::size_t{200} << 20) << "resident before " << (before >> 20) << " MB, peak "
                                                          << (peak.load() >> 20) << " MB";
}

// 150 clients that connect, send "{" and connect again as soon as they are
// closed: every new connection of the owner's is still answered within a
// second.
TEST(ControlServerLoad, AReconnectingFloodNeverKeepsTheOwnerWaiting) {
  // (Each flooding connection is closed to make room long before its time
  // is up; the shorter time only ends the last ones sooner.)
  Responder gui(control_server::Timing{.first_line = 1500ms});
  ASSERT_TRUE(gui.server.port);
  std::atomic<bool> stop{false};
  std::atomic<long> reconnects{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 150; ++i) {
    flood.emplace_back([&] {
      while (!stop) {
        Client c(*gui.server.port);
        c.send("{");
        (void)c.line();  // until the server closes it
        ++reconnects;
      }
    });
  }
  while (reconnects.load() < 300) std::this_thread::sleep_for(1ms);
  std::vector<double> waits;
  for (int i = 0; i < 30; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Client owner(*gui.server.port);
    EXPECT_EQ(owner.ask(kOwner), kAnswered) << i;
    waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : flood) t.join();
  for (std::size_t i = 0; i < waits.size(); ++i) EXPECT_LT(waits[i], 1.0) << "owner connection " << i;
  std::printf("owner waits: longest %.3f s of %zu\n", *std::max_element(waits.begin(), waits.end()), waits.size());
  EXPECT_GT(reconnects.load(), 300);
}

}  // namespace
