// Partial-read plans: which byte ranges of a large raw file must be read
// before its embedded preview and metadata can be taken from a buffer of
// the file's length of which only some ranges have been read.
//
// A plan walks the structures it can already see (TIFF IFDs, the RAF
// header and its TIFF container, CR3 boxes), asks for what they point to,
// and once the structure is complete asks for everything but the bulk of
// the raw samples. It never reads a file; the caller reads and asks again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace raw::sparse {

using Bytes = std::span<const std::uint8_t>;

// Ranges is a sorted set of half-open byte ranges that neither overlap nor
// touch.
class Ranges {
 public:
  // insert adds [start, end), merging what it overlaps or touches.
  void insert(std::uint64_t start, std::uint64_t end);
  // minus: every byte of this set that `other` does not cover.
  Ranges minus(const Ranges& other) const;
  // total: the number of bytes covered (saturating).
  std::uint64_t total() const;
  bool empty() const { return pairs_.empty(); }
  // covers: whether [start, end) lies inside one range.
  bool covers(std::uint64_t start, std::uint64_t end) const;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pairs() const { return pairs_; }
  bool operator==(const Ranges&) const = default;

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs_;
};

// Want collects what one planning pass finds missing.
struct Want {
  Ranges missing;
  const Ranges* have = nullptr;
  std::uint64_t file_len = 0;

  // want: true when [start, min(end, file_len)) is empty or already read;
  // else its unread parts join `missing`.
  bool want(std::uint64_t start, std::uint64_t end);
  std::optional<Ranges> into_plan() const;
};

struct Complete {
  bool operator==(const Complete&) const = default;
};
struct ReadMore {
  Ranges ranges;
  bool operator==(const ReadMore&) const = default;
};
struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};
using Plan = std::variant<Complete, ReadMore, Refused>;

// preview_plan: the next step of a partial read of `data` (the whole-file
// buffer, zero outside `have`).
Plan preview_plan(Bytes data, const Ranges& have);
Plan plan(Bytes data, const Ranges& have);

}  // namespace raw::sparse
