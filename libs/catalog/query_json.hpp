// JSON forms of the query results: the capture-date tree (DateGroup) and
// the keyword tree (KeywordNode). Both are only written, into command
// results: {"year":"2021","count":3,"months":[["2021-06",3]],"days":[…]}
// and {"name":"Dogs","path":"Animals|Dogs","count":2,"children":[]}.
#pragma once

#include "catalog/keyword_list.hpp"
#include "catalog/query.hpp"
#include "json/json.hpp"

namespace catalog::query {
const json::Record<DateGroup>& json_describe(json::tag<DateGroup>);
}  // namespace catalog::query

namespace catalog::keywords {
const json::Record<KeywordNode>& json_describe(json::tag<KeywordNode>);
}  // namespace catalog::keywords
