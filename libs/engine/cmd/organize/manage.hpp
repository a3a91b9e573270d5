// What the file-rename commands share: their parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::manage {

struct RenameArgs {
  std::vector<catalog::model::PhotoId> targets;
  std::string tmpl;
  std::uint64_t start = 1;
};

// rename_args: `template` (text, empty allowed; else "missing `template`"
// as the invalid parameters of `id`), `start` (a whole number ≥ 0 written
// as an integer, else 1) and the command targets.
[[nodiscard]] std::expected<RenameArgs, EngineError> rename_args(const Session& s, const json::Value& params,
                                                                 std::string_view id);

}  // namespace engine::cmd::manage
