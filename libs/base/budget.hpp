// The rule of the process's memory budget, shared by every library that
// sizes a cache from it: OMBREVALIS_MEMORY_MB (a whole number of MiB, at
// least 64) or else a quarter of the RAM, held to 256 MiB … 1.5 GiB (1.5 GiB
// when the RAM is unknown). The engine keeps the budget the process uses
// (engine/session/memory.hpp); libraries below it take this rule until the engine
// hands them its budget.
//
//   std::uint64_t bytes = base::budget::default_budget();
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base::budget {

inline constexpr std::uint64_t kMiB = 1'048'576;
inline constexpr std::uint64_t kMinBudget = 256 * kMiB;
inline constexpr std::uint64_t kMaxDefaultBudget = 1'610'612'736;  // 1.5 GiB

// parse_whole: white space trimmed, an optional leading '+', then decimal
// digits only, within 64 bits.
std::optional<std::uint64_t> parse_whole(std::string_view text);

// budget_from: the budget rule for a value of OMBREVALIS_MEMORY_MB (none:
// unset) and a RAM size (none: unknown).
std::uint64_t budget_from(std::optional<std::string_view> env, std::optional<std::uint64_t> ram);

// total_ram: the machine's physical memory, read once.
std::optional<std::uint64_t> total_ram();

// default_budget: the budget from the environment and the machine.
std::uint64_t default_budget();

}  // namespace base::budget
