// The error of the user interface's command road: a message and a one-byte
// kind telling where it came from (engine variants 2 … 9, a coded engine
// error's own code, 11 for the user interface's own commands).
#pragma once

#include <cstdint>
#include <string>

#include "engine/session/error.hpp"

namespace ui::command_error {

struct CommandError {
  std::string message;
  std::uint8_t kind = 11;
  bool operator==(const CommandError&) const = default;

  static CommandError from_engine(const engine::EngineError& e);
  static CommandError ui(std::string message) { return {std::move(message), 11}; }
};

}  // namespace ui::command_error
