// Comparison of texts by the full Unicode lower-case mapping of each
// character (one character may map to several), without building
// lower-cased copies. Used for file-name order and the ties of stacking.
#pragma once

#include <compare>
#include <string_view>

namespace catalog::internal {

// compare_folded: compares the sequences of lower-cased code points of `a`
// and `b` lexicographically; a proper prefix is less. Every character is
// mapped on its own (no context: a final capital sigma becomes σ). A byte
// that is not valid UTF-8 stands for itself, after every code point.
std::strong_ordering compare_folded(std::string_view a, std::string_view b);

}  // namespace catalog::internal
