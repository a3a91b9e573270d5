// The GUI-thread half of the control channel: one request on its way from a
// connection thread to the GUI thread, the one-byte hand-over flag that
// decides race-free whether the GUI thread runs it or the waiting
// connection gives up on it, the reply objects, and `handle`, which
// answers one request with the application object.
//
//   auto [request, reply] = ui::control::ControlRequest::make("ui.inspect", params);
//   requests.send(std::move(request));          // connection thread
//   ...
//   if (request.take()) answer(ui::control::handle(app, ctx, request));   // GUI thread
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "gui/image.hpp"
#include "gui/input.hpp"
#include "gui/types.hpp"
#include "json/error.hpp"
#include "json/value.hpp"
#include "ui/app/channel.hpp"
#include "ui/app/services.hpp"

namespace gui {
class Context;
}

namespace ui {
class OmbrevalisApp;
}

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
inline json::Value err(std::string_view text) { return err(std::string(text)); }
inline json::Value err(const char* text) { return err(std::string(text)); }
// err of a JSON reading error: its display text.
json::Value err(const json::Error& error);
// wrap: a value gives ok, an error text err.
json::Value wrap(std::expected<json::Value, std::string> outcome);

// Screenshot: a deferred answer: the picture is taken by a later frame
// (from the window, or off-screen when `headless`), written to `path`
// when there is one, and the reply sent then.
struct Screenshot {
  std::optional<std::string> path;
  bool headless = false;
};

// AwaitJob: a deferred answer: the command started a job (its activity
// id) and the reply is sent when the job ends.
struct AwaitJob {
  std::uint64_t id = 0;
};

// Handled: what answering one request yields: a reply to send now, a
// screenshot to queue, or a job to wait for.
struct Handled {
  std::variant<json::Value, Screenshot, AwaitJob> v;
  Handled(json::Value reply) : v(std::move(reply)) {}  // NOLINT: replies convert
  Handled(Screenshot shot) : v(std::move(shot)) {}     // NOLINT
  Handled(AwaitJob job) : v(job) {}                    // NOLINT
  const json::Value* reply() const { return std::get_if<json::Value>(&v); }
  const Screenshot* screenshot() const { return std::get_if<Screenshot>(&v); }
  const AwaitJob* job() const { return std::get_if<AwaitJob>(&v); }
};

// handle: answers one taken request on the GUI thread. Methods outside
// the table that name a command of the user interface or the engine run
// as that command with the request's params; a command that starts a job
// (an export) is answered when the job ends, unless its params say
// `background: true`.
Handled handle(OmbrevalisApp& app, gui::Context& ctx, const ControlRequest& request);
Handled handle(OmbrevalisApp& app, gui::Context& ctx, std::string_view method, const json::Value& args);

// is_command: whether `id` is a command the channel runs by name: the
// engine's, and every command of the window (its menus' and keys', and each
// row of its key table).
bool is_command(std::string_view id);

// without_library: whether the method is answered while the library is
// still opening: those that look at the window (inspecting it, its
// widgets, texts, menus and commands, a screenshot, its zoom and size),
// quitting, and input as a person gives it (pointer, keys, typed text),
// which the window takes as it takes theirs. Every other request (commands,
// dropped files, the clipboard, ui.set) waits for the library.
bool without_library(std::string_view method);

// channel_methods: the methods of the channel's own, each of which refuses
// a key it does not read ("invalid parameters for `{method}`: unknown
// parameter `{key}` …"; for the engine.execute family, as for a request's
// own keys, only a key near one of its own); every other method names a
// command.
std::vector<std::string_view> channel_methods();

// rect_json: [x, y, width, height], each a single-precision value as a JSON
// number; a value that is not finite is null.
json::Value rect_json(const gui::Rect& rect);

// modifiers: alt, ctrl, shift from their flags; `cmd` sets both the
// platform command key and the logical command modifier.
gui::Modifiers modifiers(const json::Value& args);
// push_drag: move to `from`, press, `steps` moves (0 counts as 1) ending
// on `to`, release; the buttons carry `mods`.
void push_drag(OmbrevalisApp& app, std::size_t steps, gui::Modifiers mods, gui::Pos2 from, gui::Pos2 to);
// key_from_text: the toolkit's key name, else the automation aliases
// ("esc", "return", "delete" (= Backspace), "slash" …), case-insensitive.
std::optional<gui::Key> key_from_text(std::string_view text);

// all_commands: the engine's commands, then the user interface's, each with
// the shortcut in force and whether it can run now.
json::Value all_commands(const OmbrevalisApp& app);
// inspect: the state report of ui.inspect; memory: its `memory` member.
json::Value inspect(const OmbrevalisApp& app, const gui::Context& ctx);
json::Value memory(const OmbrevalisApp& app);

// write_png: encodes the picture as PNG and writes it to `path` through the
// platform services; the error text when that fails (`no_writer` when there
// is no file writer).
std::optional<std::string> write_png(const Services& services, const raster::Image<raster::Rgba8>& picture,
                                     const std::string& path, std::string_view no_writer);

// save_screenshot: the reply for a picture: its size only without a path,
// else the PNG written there through the platform services.
json::Value save_screenshot(const OmbrevalisApp& app, const gui::ColorImage& image,
                            const std::optional<std::string>& path);

// export_active: the app.export command: the photos named (or the
// selection, or the active photo) exported with the given options: as the
// export task when the platform gives a writer that works on another
// thread, else at once.
std::expected<json::Value, std::string> export_active(OmbrevalisApp& app, const json::Value& params);
// default_export_dir: "Kessimbra Veloro Exports" in the user's Pictures
// folder, the one the default library lives in
// (engine::library::pictures_dir); empty without a home folder.
std::string default_export_dir();

}  // namespace ui::control
