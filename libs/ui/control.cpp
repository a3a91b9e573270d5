/*
 * Builds control requests and their JSON replies, and settles by one atomic flag whether a request
 * is run or given up. take and abandon both try to move the flag away from waiting; the first to
 * do so wins.
 */
#include "ui/control.hpp"

namespace ui::control {

std::pair<ControlRequest, Receiver<json::Value>> ControlRequest::make(std::string method, json::Value args) {
  auto [tx, rx] = channel<json::Value>();
  ControlRequest r{std::move(method), std::move(args), std::move(tx),
                   std::make_shared<std::atomic<std::uint8_t>>(kWaiting)};
  return {std::move(r), std::move(rx)};
}

bool ControlRequest::take() const {
  std::uint8_t expected = kWaiting;
  // A failed exchange loads the current state into expected, so a repeated take still returns
  // true, while one after abandon returns false.
  if (state->compare_exchange_strong(expected, kTaken)) return true;
  return expected == kTaken;
}

bool abandon(std::atomic<std::uint8_t>& state) {
  std::uint8_t expected = kWaiting;
  if (state.compare_exchange_strong(expected, kAbandoned)) return true;
  return expected == kAbandoned;
}

json::Value ok(json::Value result) {
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["result"] = std::move(result);
  return v;
}

json::Value err(std::string text) {
  json::Value v = json::Value::object();
  v["error"] = std::move(text);
  v["ok"] = false;
  return v;
}

json::Value wrap(std::expected<json::Value, std::string> outcome) {
  if (outcome) return ok(std::move(*outcome));
  return err(std::move(outcome.error()));
}

}  // namespace ui::control
