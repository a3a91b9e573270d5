// What the stack commands share with other commands: the collapse step,
// the repair that keeps the active photo visible, and the number of a
// virtual copy's name.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::organize {

// set_collapsed: the listed stacks that exist and are not in the state take
// it, as one undo step with `label`; after collapsing, fix_active.
// {"changed": number of stacks changed}.
[[nodiscard]] std::expected<json::Value, EngineError> set_collapsed(Session& s,
                                                                    const std::vector<catalog::model::StackId>& stacks,
                                                                    bool collapsed, std::string_view label);
// fix_active: an active photo hidden inside a stack passes (as the whole
// selection) to the first visible photo of its stack, else its top.
void fix_active(Session& s);
// copy_number: N of a name "Copy N" (white space around N and a leading +
// allowed, unsigned 32-bit), else 0.
std::uint32_t copy_number(std::string_view name);

}  // namespace engine::cmd::organize
