/*
 * Walks two JSON values together, going deeper only where both sides are objects.
 */
#include "engine/session/json_delta.hpp"

namespace engine {

std::optional<json::Value> json_delta(const json::Value& before, const json::Value& now) {
  const json::Object* a = before.if_object();
  const json::Object* b = now.if_object();
  if (a && b) {
    static const json::Value null_value;
    json::Object kept;
    for (const auto& member : *b) {
      const json::Value* old = a->find(member.key);
      if (auto d = json_delta(old ? *old : null_value, member.value)) kept.insert_or_assign(member.key, std::move(*d));
    }
    // None instead of an empty object, so the level above leaves out a key whose members are all
    // unchanged.
    if (kept.empty()) return std::nullopt;
    return json::Value(std::move(kept));
  }
  if (before == now) return std::nullopt;
  return now;
}

}  // namespace engine
