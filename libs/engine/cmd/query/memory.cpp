// The process-wide rendering resources: the GPU switch and why the GPU is
// or is not used (app.gpu), the bytes each cache holds (library.memory) and
// the memory budget they share (app.memoryBudget).

#include <cmath>

#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/query/query.hpp"
#include "engine/session/memory.hpp"
#include "engine/session/session.hpp"
#include "gpu/gpu.hpp"
#include "gpu/service.hpp"
#include "json/json.hpp"

namespace engine::cmd::query {
namespace {

using R = std::expected<json::Value, EngineError>;

// Both memory commands answer with this, so the heap key is present, as null, even when the report
// has none.
json::Value report(Session& s) {
  json::Value out = json::to_value(s.memory_report());
  if (!out.find("heap")) out["heap"] = json::Value();  // not instrumented
  return out;
}

R app_gpu(Session&, const json::Value& params) {
  // An enabled value that is missing or not a boolean leaves the switch alone and the call only
  // reports. The switch is set first so that the values below describe the new state.
  if (const json::Value* on = params.is_object() ? params.find("enabled") : nullptr; on && on->is_bool()) {
    gpu::set_enabled(on->as_bool());
  }
  json::Object o;
  o.insert_or_assign("enabled", gpu::enabled());
  o.insert_or_assign("available", gpu::available());
  o.insert_or_assign("adapter", opt_text(gpu::adapter_name()));
  o.insert_or_assign("reason", opt_text(gpu::unavailable_reason()));
  o.insert_or_assign("lastFallback", opt_text(gpu::last_fallback()));
  return json::Value(std::move(o));
}

R library_memory(Session& s, const json::Value&) { return report(s); }

R memory_budget(Session& s, const json::Value& params) {
  constexpr double kMiB = 1048576.0;
  const json::Value* mb = params.is_object() ? params.find("mb") : nullptr;
  if (mb) {
    if (auto v = mb->number()) {
      // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
      // upper bound keeps the product at 2^40 bytes or less, well inside 64 bits.
      if (!(*v >= 64.0 && *v <= 1048576.0)) return std::unexpected(bad("app.memoryBudget", "mb must be 64..1048576"));
      // Fractions of a MiB count: 100.5 gives 105381888 bytes.
      const std::uint64_t budget = std::max<std::uint64_t>(static_cast<std::uint64_t>(*v * kMiB), 64ull << 20);
      // The process-wide budget and the one of this session's media are set separately; setting
      // one alone would leave them with different limits.
      memory::set_budget(budget);
      s.media.set_budget(budget);
    }
  }
  return report(s);
}

}  // namespace
}  // namespace engine::cmd::query

namespace engine::cmd::internal {

void add_query_memory_handlers(HandlerMap& map) {
  map.emplace("app.gpu", &query::app_gpu);
  map.emplace("library.memory", &query::library_memory);
  map.emplace("app.memoryBudget", &query::memory_budget);
}

}  // namespace engine::cmd::internal
