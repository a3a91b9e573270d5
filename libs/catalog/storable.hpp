// What the catalog can store: an operation is taken only when its JSON form
// reads back as the same operation, in the log and in the snapshot that
// later holds its records.
//
// That rules out text that is not valid UTF-8 (the JSON writer would put
// U+FFFD in its place; paths enter through path_text, which keeps any bytes
// as valid text), numbers that are not finite (written as null, which the
// readers refuse or read as a default), and nesting deeper than the readers
// follow (128 levels, of which a frame of several operations and the
// snapshot's own objects take a few).
//
//   if (auto why = catalog::unstorable(op)) return CatalogError::invalid(*why);
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace catalog {

class Op;

// The deepest nesting of an operation's JSON form that is stored (the
// operation's own object is level 1). The reader's limit is 128; the rest
// leaves room for the batches that frames and undo steps wrap around
// operations.
inline constexpr std::size_t kMaxStoredDepth = 120;

// unstorable: why the op can't be stored as it is (the text of an
// "invalid" refusal), or none. `max_depth` is the deepest nesting allowed
// (the log itself checks against the reader's own limit).
std::optional<std::string> unstorable(const Op& op, std::size_t max_depth = kMaxStoredDepth);

}  // namespace catalog
