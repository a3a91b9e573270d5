// Answers control-channel requests on the GUI thread until the user
// interface's automation methods exist: the engine methods of the channel
// (engine.execute and its aliases, engine.commands, app.quit), and every
// command id of the command tables as a method of its own.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace engine {
class Session;
}

namespace ombrevalis {

// EngineHost: what the methods may ask of the window.
class EngineHost {
 public:
  virtual ~EngineHost() = default;
  virtual void request_repaint() = 0;
  // request_close: the window's ordinary close path follows.
  virtual void request_close() = 0;
  // run: one command, by default the engine's; the window runs it through
  // the user interface's command road (its own commands, then the engine's).
  virtual std::expected<json::Value, std::string> run(engine::Session& session, std::string_view name,
                                                      const json::Value& params);
  // has_command: a name the host's road knows besides the engine's table.
  virtual bool has_command(std::string_view) const { return false; }
};

// answer_request: the reply object ({"ok", "result"} or {"error", "ok"}).
json::Value answer_request(engine::Session& session, EngineHost& host, std::string_view method, const json::Value& args);

// all_commands: the command table's published descriptions, as the
// engine.commands method lists them.
json::Value all_commands(const engine::Session& session);

}  // namespace ombrevalis
