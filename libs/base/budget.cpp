/*
 * Works out the memory budget in bytes by taking a setting from the environment first and the RAM
 * size second. The parsing and the rule work on their arguments alone; the environment is read on
 * each call, the RAM size once.
 */
#include "base/budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace base::budget {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<std::uint64_t> parse_whole(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Only one sign goes, after the trimming: "+" alone, "++5" and "+ 5" give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d cannot wrap.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t budget_from(std::optional<std::string_view> env, std::optional<std::uint64_t> ram) {
  // An accepted setting skips the clamp below: "64" gives 64 MiB, under kMinBudget.
  if (env) {
    // A byte count beyond 64 bits counts as invalid: the RAM rule applies.
    if (auto mb = parse_whole(*env); mb && *mb >= 64 && *mb <= kMax / kMiB) return *mb * kMiB;
  }
  if (!ram) return kMaxDefaultBudget;
  // 512 MiB of RAM gives 256 MiB, 4 GiB gives 1 GiB, 16 GiB gives 1.5 GiB.
  return std::clamp(*ram / 4, kMinBudget, kMaxDefaultBudget);
}

std::optional<std::uint64_t> total_ram() {
  // A failed reading is kept too.
  static const std::optional<std::uint64_t> ram = []() -> std::optional<std::uint64_t> {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return std::nullopt;
    const auto p = static_cast<std::uint64_t>(pages), s = static_cast<std::uint64_t>(page);
    if (p > kMax / s) return kMax;
    return p * s;
  }();
  return ram;
}

std::uint64_t default_budget() {
  const char* env = std::getenv("OMBREVALIS_MEMORY_MB");
  return budget_from(env ? std::optional<std::string_view>(env) : std::nullopt, total_ram());
}

}  // namespace base::budget
