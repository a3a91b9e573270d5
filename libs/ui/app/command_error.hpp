// The error of the user interface's command road: a message and a one-byte
// kind telling where it came from (engine variants 2 … 9, a coded engine
// error's own code, 11 for the user interface's own commands).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/session/error.hpp"

namespace ui::command_error {

struct CommandError {
  std::string message;
  std::uint8_t kind = 11;
  bool operator==(const CommandError&) const = default;

  static CommandError from_engine(const engine::EngineError& e);
  static CommandError ui(std::string message) { return {std::move(message), 11}; }
};

// sentence: a refusal as the window shows it: the reason alone, without
// the control channel's "invalid parameters for `id`: " or "command `id`
// is not available right now: "; the channel's texts, which start in
// lower case, start with a capital letter and end with a full stop
// ("Empty name."); a text written for the window is kept as it is.
std::string sentence(std::string_view message);
// without_channel: the reason alone, without the control channel's
// "invalid parameters for `id`: " or "command `id` is not available right
// now: " (the message itself when it holds nothing else).
std::string_view without_channel(std::string_view message);

// reason: a text of the engine or of the libraries under it (or of the
// window) as a part of one of the window's sentences ("{} not converted:
// {}"), in the UI language where the catalogs know it or the template it
// fills, else as it is.
std::string reason(std::string_view text);

// known_texts: the texts of the engine, of the libraries under it and of
// the program's services that the window shows in its own words, each with
// its entry in the catalogs: why photos are skipped, why a library doesn't
// open, why the GPU is off, what a refused save says, why there is no file
// dialog.
std::span<const std::string_view> known_texts();

// WindowWords: a reason the engine gives with advice for a control-channel
// client ("a generated demo photo has no folder: give `dir`"), and what
// the window says instead, in English (the catalogs' key): the window
// never names a command's id or a parameter.
struct WindowWords {
  std::string_view engine, window;
};
std::span<const WindowWords> window_words();
// window_words (text): the window's words for an engine text, or none.
std::optional<std::string_view> window_words(std::string_view engine_text);

}  // namespace ui::command_error
