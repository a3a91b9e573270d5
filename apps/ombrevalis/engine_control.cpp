/*
 * Turns one channel request, a method name with its arguments, into a reply object. Methods are
 * tried in a fixed order: those that carry a command's name inside their arguments, the two fixed
 * ones, then a method that is itself a command id. Commands run through the virtual host.run, so a
 * host's override decides how they are carried out.
 */
#include "engine_control.hpp"

#include "engine/cmd/command.hpp"
#include "engine/session.hpp"
#include "ui/control.hpp"

namespace ombrevalis {
namespace {

// Asks for the repaint after a failed command too.
json::Value run_command(engine::Session& session, EngineHost& host, std::string_view name, const json::Value& params) {
  auto result = host.run(session, name, params);
  host.request_repaint();
  return ui::control::wrap(std::move(result));
}

}  // namespace

std::expected<json::Value, std::string> EngineHost::run(engine::Session& session, std::string_view name,
                                                        const json::Value& params) {
  auto result = session.execute(name, params);
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

json::Value all_commands(const engine::Session& session) {
  json::Value list = json::Value::array();
  for (const auto& info : session.commands()) list.as_array().push_back(info.to_json());
  return list;
}

json::Value answer_request(engine::Session& session, EngineHost& host, std::string_view method, const json::Value& args) {
  if (method == "engine.execute" || method == "command" || method == "ui.menu.invoke") {
    const json::Value* name = args.find("command");
    // With {"command": 5, "id": "x"} the command is x, because a `command` that is not a string
    // counts as absent.
    if (!name || !name->is_string()) name = args.find("id");
    if (!name || !name->is_string()) return ui::control::err("missing `command`");
    const json::Value* params = args.find("params");
    // Absent and null parameters both become an empty object.
    json::Value p = params && !params->is_null() ? *params : json::Value::object();
    return run_command(session, host, name->as_string(), p);
  }
  if (method == "engine.commands") return ui::control::ok(all_commands(session));
  if (method == "app.quit") {
    host.request_close();
    return ui::control::ok(json::Value());
  }
  // Here the whole of `args` is the command's parameters, without a `params` wrapper.
  if (engine::cmd::find_command(method) != nullptr || host.has_command(method)) {
    return run_command(session, host, method, args);
  }
  return ui::control::err("unknown method `" + std::string(method) + "`");
}

}  // namespace ombrevalis
