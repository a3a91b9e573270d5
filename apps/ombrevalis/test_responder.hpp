// The window's side of the control channel as its load tests stand it in:
// frames always drawing, and a thread that answers every request with its
// method at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "control_server.hpp"
#include "json/json.hpp"

namespace ombrevalis::testing {

class DrawingFrames : public control_server::Frames {
 public:
  void request_repaint() override {}
  std::uint64_t frame_count() const override { return ticks_.fetch_add(1); }

 private:
  mutable std::atomic<std::uint64_t> ticks_{0};
};

// Responder: the server on a free port with the token "s3cret", and a GUI
// thread that answers every request with its method.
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
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~Responder() {
    stop = true;
    thread.join();
  }
};

}  // namespace ombrevalis::testing
