// Helpers shared by the files of the UI command interpreter.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json/value.hpp"
#include "ui/widgets/dialog.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::menus::impl {

using Result = std::expected<json::Value, std::string>;
using Handler = Result (*)(OmbrevalisApp&, std::string_view, const json::Value&);

Result fail(std::string text);
// compact: the value as compact JSON text.
std::string compact(const json::Value& v);
// flag: the boolean under `key`, else the opposite of `current`.
bool flag(const json::Value& args, std::string_view key, bool current);
const std::string* text_arg(const json::Value& args, std::string_view key);
// photo_id_arg: a non-negative integer under `key`.
std::optional<std::uint64_t> photo_id_arg(const json::Value& args, std::string_view key);
std::string trimmed(std::string_view s);
// saturating_round: half away from zero, held within the 64-bit range;
// none for NaN.
std::optional<std::int64_t> saturating_round(double v);
// nested: another command through the whole road; engine: the engine only.
Result nested(OmbrevalisApp& app, std::string_view id, json::Value args);
Result engine(OmbrevalisApp& app, std::string_view id, const json::Value& args);
json::Value obj(std::initializer_list<std::pair<std::string_view, json::Value>> members);
void end_interaction(OmbrevalisApp& app);
// open_dialog: the dialog becomes the open one (null).
Result open_dialog(OmbrevalisApp& app, state::Dialog::Kind kind);
// toast_failure: a refusal shown in an error toast (as the menus show the
// refusal of the command they run), and the result as it was.
Result toast_failure(OmbrevalisApp& app, Result r);

// The file, dialog, editor and application commands (menus_files.cpp).
void add_file_handlers(std::unordered_map<std::string_view, Handler>& table);
// intercepted: engine ids the user interface answers itself.
bool intercepted(std::string_view id);
std::optional<Result> run_intercepted(OmbrevalisApp& app, std::string_view id, const json::Value& args);

}  // namespace ui::menus::impl
