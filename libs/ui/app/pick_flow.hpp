// Native file dialogs asked for by commands that lack their path: the
// dialog runs on its own thread; when it answers, the command runs again
// with the answer in its arguments. Without a background dialog the
// call site's synchronous picker answers at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gui/context.hpp"
#include "catalog/ids.hpp"
#include "json/value.hpp"
#include "ui/app/channel.hpp"
#include "ui/app/pick.hpp"
#include "ui/app/services.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::pick {

// One open dialog.
struct Pending {
  Receiver<Paths> answer;
  std::string command;
  json::Value args;
  std::string key;  // "path", "paths" or "folder"
  PickKind kind = PickKind::File;
  // library: the library's generation when it was asked; photos: the
  // photos a command on photos was asked for (none for another command).
  std::uint64_t library = 0;
  std::optional<std::vector<catalog::model::PhotoId>> photos;
};

// Asked: Pending (a dialog is open), Unavailable, or the paths a
// synchronous picker answered (empty: cancelled).
struct AskedPending {};
struct AskedUnavailable {
  std::optional<std::string> reason;  // the services' own text, when they gave one
};
using Asked = std::variant<AskedPending, AskedUnavailable, Paths>;

// Fallback: runs one synchronous picker; none when no dialog could be shown.
using Fallback = std::function<std::optional<Paths>(const Services&)>;

Asked ask(OmbrevalisApp& app, std::string command, json::Value args, std::string key, PickRequest request,
          const Fallback& fallback);

// poll: runs the commands whose dialogs answered; asks for a frame every
// 250 ms while dialogs are open.
void poll(OmbrevalisApp& app, gui::Context& ctx);

// with_answer: `args` (an object, else {}) with `key` set to the first path
// (single) or to all of them.
json::Value with_answer(const json::Value& args, std::string_view key, bool single, const Paths& paths);

// The dialog a command asks for, with its answer key, its synchronous
// fallback and what it reports when no dialog can be shown (none: a null
// result).
struct DialogSpec {
  PickRequest request;
  std::string key;
  Fallback fallback;
  std::optional<std::string> unavailable_error;
};
// spec_for: the dialog of a command; `suggested` is the save name the
// command computed (preset export). None for other commands.
std::optional<DialogSpec> spec_for(std::string_view command, std::string suggested = {});

// photo_extensions: the importable extensions, for the photo dialogs.
const std::vector<std::string>& photo_extensions();

}  // namespace ui::pick
