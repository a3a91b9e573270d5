// One control-channel request on its way from a connection thread to the
// GUI thread, the one-byte hand-over flag that decides race-free whether the
// GUI thread runs it or the waiting connection gives up on it, and the reply
// objects.
//
//   auto [request, reply] = ui::control::ControlRequest::make("photo.rate", params);
//   requests.send(std::move(request));          // connection thread
//   ...
//   if (request.take()) request.reply.send(ui::control::ok(result));   // GUI thread
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "json/value.hpp"
#include "ui/channel.hpp"

namespace ui::control {

inline constexpr std::uint8_t kWaiting = 0, kTaken = 1, kAbandoned = 2;

struct ControlRequest {
  std::string method;
  json::Value args;
  Sender<json::Value> reply;
  std::shared_ptr<std::atomic<std::uint8_t>> state;

  // make: the request (waiting) and the receiving end of its reply.
  static std::pair<ControlRequest, Receiver<json::Value>> make(std::string method, json::Value args);

  // take (GUI thread): 0 → 1; true when the request is to be run (taken
  // now or before), false when the connection abandoned it.
  bool take() const;
};

// abandon (connection thread): 0 → 2; true when the request is now or was
// already abandoned, false when the GUI thread took it first.
bool abandon(std::atomic<std::uint8_t>& state);

// ok: {"ok": true, "result": value}; err: {"error": text, "ok": false}.
json::Value ok(json::Value result);
json::Value err(std::string text);
// wrap: a value gives ok, an error text err.
json::Value wrap(std::expected<json::Value, std::string> outcome);

}  // namespace ui::control
