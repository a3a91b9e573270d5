/*
 * Lists the members of the two result trees for the json library, which picks the record by its
 * tag argument and writes the keys in the order they are listed here.
 */
#include "catalog/query_json.hpp"

namespace catalog::query {

const json::Record<DateGroup>& json_describe(json::tag<DateGroup>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const auto r = json::Record<DateGroup>("DateGroup")
                            .field("year", &DateGroup::year)
                            .field("count", &DateGroup::count)
                            .field("months", &DateGroup::months)
                            .field("days", &DateGroup::days);
  return r;
}

}  // namespace catalog::query

namespace catalog::keywords {

const json::Record<KeywordNode>& json_describe(json::tag<KeywordNode>) {
  static const auto r = json::Record<KeywordNode>("KeywordNode")
                            .field("name", &KeywordNode::name)
                            .field("path", &KeywordNode::path)
                            .field("count", &KeywordNode::count)
                            .field("children", &KeywordNode::children);
  return r;
}

}  // namespace catalog::keywords
