// json_delta: what changed between two JSON values, as a value of the same
// shape holding only the changed parts of the new one.
//
// Objects are compared key by key (recursively) over the keys of `now`;
// anything else is replaced whole when it differs (arrays are never looked
// into). Equality is by JSON kind: 1 and 1.0 differ. Keys that only `before`
// has leave no trace, and a null in `now` for a key `before` lacks counts
// as unchanged.
//
//   json_delta({"a":1,"b":2}, {"a":1,"b":3})  ==  {"b":3}
#pragma once

#include <optional>

#include "json/value.hpp"

namespace engine {

// json_delta: none when nothing changed.
std::optional<json::Value> json_delta(const json::Value& before, const json::Value& now);

}  // namespace engine
