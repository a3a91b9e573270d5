// A light scan of JSON text that finds where values begin and end, so that
// the parts of a large text can be read apart (and on several threads). It
// checks only what it needs to find the ends: the full reader still reads
// every part, and text the scan can't follow gives no answer, after which
// the caller reads the whole text the ordinary way.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace catalog::internal::scan {

// Member: one key and value of an object. `key` is the raw text between the
// quotes (escapes not decoded; `escaped` tells whether it holds any), and
// `nesting` the depth of containers inside the value (0 for a scalar, 1 for
// an object or array holding only scalars).
struct Member {
  std::string_view key;
  bool escaped = false;
  std::size_t begin = 0;  // the value's first character in the text
  std::size_t end = 0;    // one past its last character
  std::size_t nesting = 0;
};

// skip_space: the first position at or after `at` that is not JSON white
// space.
std::size_t skip_space(std::string_view text, std::size_t at);

// value_end: one past the end of the value that starts at `at`, and the
// depth of containers it holds; none when the text can't be followed.
std::optional<std::size_t> value_end(std::string_view text, std::size_t at, std::size_t& nesting);

// Descend: called for a member whose value is an object or an array before the value is
// scanned; it may scan the value itself (with object()) and return its end,
// or return none to leave the scan to the caller.
using Descend = std::function<std::optional<std::size_t>(const Member&)>;

// Object: the members of an object, in text order, and one past its '}'.
struct Object {
  std::vector<Member> members;
  std::size_t end = 0;
};

// object: the object that starts at `at` (its '{'); none when the text
// can't be followed. `descend` lets the caller look into values on the way,
// so that every byte is scanned once.
std::optional<Object> object(std::string_view text, std::size_t at, const Descend& descend = {});

// object_in_parts: object() without `descend`, the text cut into parts of
// about `part_bytes` that are scanned on the pool; the same answer.
std::optional<Object> object_in_parts(std::string_view text, std::size_t at, std::size_t part_bytes);

// guess_starts: for the members of an object from `first` (its first key)
// on, `first` and then, past each `part_bytes` of text, the next place that
// looks like the start of a member keyed by a number: the next
// "},"<digits>":{". A guess may be wrong (such text can stand inside a
// string); a reader of the parts trusts one only when the part before it,
// itself read from a true start, ends there.
std::vector<std::size_t> guess_starts(std::string_view text, std::size_t first, std::size_t part_bytes);

// guess_start: the guess of guess_starts made from `from` on: the place of
// the next "},"<digits>":{" plus two, or none.
std::optional<std::size_t> guess_start(std::string_view text, std::size_t from);

// members: object()'s members alone.
std::optional<std::vector<Member>> members(std::string_view text, std::size_t at);

}  // namespace catalog::internal::scan
