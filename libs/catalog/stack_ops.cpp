// Stack queries and builders: the stack index, the display list with
// collapsed stacks, groups of photos taken close together, and the
// operations of the stack commands.
#include "catalog/stack_ops.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/parallel.hpp"
#include "catalog/catalog.hpp"
#include "catalog/internal/fold.hpp"

namespace catalog {

using model::PhotoId;
using model::StackId;

// insert_or_assign lets the last stack in map order win for a photo held by several stacks.
// arrange_stacks falls back on this index when stacks overlap.
stacks::StackIndex Catalog::stack_index() const {
  stacks::StackIndex index;
  for (const auto& [id, s] : d_->stacks)
    for (std::size_t i = 0; i < s.photos.size(); ++i) index.insert_or_assign(s.photos[i], std::pair{id, i});
  return index;
}

namespace {

// IdMarks: a set of ids, one bit each up to a bound when the ids are dense
// enough, hashed above it.
class IdMarks {
 public:
  // The bitmap is used only while it stays within about one byte per expected id plus a small
  // allowance: 1000 ids qualify up to a bound of 12096. The extra slot makes the bound itself a
  // valid index. Otherwise bits_ stays empty and every id goes to the hash set.
  IdMarks(std::uint64_t bound, std::size_t count) {
    if (bound <= 8 * static_cast<std::uint64_t>(count) + 4096) bits_.assign(static_cast<std::size_t>(bound) + 1, false);
  }
  // Returns true only the first time an id is seen, so callers can test and mark in one step.
  bool insert(std::uint64_t id) {
    if (id >= bits_.size()) return hashed_.insert(id).second;
    if (bits_[id]) return false;
    bits_[id] = true;
    return true;
  }
  bool contains(std::uint64_t id) const { return id < bits_.size() ? bits_[id] : hashed_.contains(id); }

 private:
  std::vector<bool> bits_;
  std::unordered_set<std::uint64_t> hashed_;
};

}  // namespace

// A stack appears where its first member turns up in the sorted list, with its members in stack
// order rather than sort order. With sorted 5, 2, 9, 3 and a stack of 3, 2 the result is 5, 3, 2,
// 9, or 5, 3, 9 when the stack is collapsed.
std::vector<PhotoId> Catalog::arrange_stacks(const std::vector<PhotoId>& sorted) const {
  if (d_->stacks.empty()) return sorted;
  if (!stacks_overlap_) {
    std::uint64_t top = 0;
    for (const PhotoId p : sorted) top = std::max(top, p.value);
    IdMarks present(top, sorted.size());
    for (const PhotoId p : sorted) present.insert(p.value);
    // rbegin() needs at least one stack, which the early return for an empty map ensures.
    IdMarks placed(d_->stacks.rbegin()->first.value, d_->stacks.size());
    std::vector<PhotoId> out;
    out.reserve(sorted.size());
    for (const PhotoId p : sorted) {
      const auto it = stacked_.find(p);
      if (it == stacked_.end()) {
        out.push_back(p);
        continue;
      }
      // The whole stack was written out when its first member was met, so later members add
      // nothing.
      if (!placed.insert(it->second.value)) continue;
      const model::Stack* s = stack(it->second);
      for (const PhotoId member : s->photos) {
        // Members absent from the input stay absent. If the top of a collapsed stack is missing,
        // the next member that is present stands for it, because the break below comes only after
        // a push.
        if (!present.contains(member.value)) continue;
        out.push_back(member);
        if (s->collapsed) break;
      }
    }
    return out;
  }
  // A photo may belong to several stacks here, so one index is built up front to settle which
  // stack places it.
  const stacks::StackIndex index = stack_index();
  const std::unordered_set<PhotoId> present(sorted.begin(), sorted.end());
  std::unordered_set<StackId> placed;
  std::vector<PhotoId> out;
  out.reserve(sorted.size());
  for (const PhotoId p : sorted) {
    const auto it = index.find(p);
    if (it == index.end()) {
      out.push_back(p);
      continue;
    }
    const StackId sid = it->second.first;
    if (!placed.insert(sid).second) continue;
    const model::Stack* s = stack(sid);
    if (s == nullptr) {
      out.push_back(p);
      continue;
    }
    for (const PhotoId member : s->photos) {
      if (!present.contains(member)) continue;
      out.push_back(member);
      if (s->collapsed) break;
    }
  }
  return out;
}

// The last result is reused only when the catalog state matches and the same photos are asked for
// in the same order. Callers share ownership, so a result they hold outlives its replacement in
// the cache.
std::shared_ptr<const Catalog::StackTimes> Catalog::stack_times(const std::vector<PhotoId>& photos) const {
  if (auto kept = kept_stack_times_.get(); kept && kept->state == state_ && kept->asked == photos) return kept;
  // The capture time of each unstacked photo, looked up and read in
  // parallel: the records and their texts lie all over memory. The order
  // of the candidates is settled by the sort below (the same photo given
  // twice is kept once).
  std::vector<const model::Photo*> records(photos.size());
  std::vector<std::optional<std::int64_t>> seconds(photos.size());
  const bool any_stacks = !d_->stacks.empty();
  // Each index writes only its own slots in records and seconds, so the workers need no lock.
  base::parallel_for(photos.size(), 2048, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const model::Photo* p = records[i] = photo(photos[i]);
      // Missing, deleted, undated and already stacked photos leave their slot empty, as does a
      // capture text that iso_seconds can't read. The gathering loop below then drops them.
      if (p == nullptr || p->deleted || !p->captured || (any_stacks && stack_of(p->id) != nullptr)) continue;
      seconds[i] = stacks::iso_seconds(*p->captured);
    }
  });
  // The time sits beside the pointer, so most comparisons need not touch the photo record.
  struct Candidate {
    std::int64_t seconds;
    const model::Photo* photo;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    if (seconds[i]) candidates.push_back(Candidate{*seconds[i], records[i]});
  // Orders by time, then folded file name, then id. The id makes ties between different photos
  // impossible, so only copies of the same photo compare equal and they end up side by side.
  const auto before = [](const Candidate& a, const Candidate& b) {
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
    const auto names = internal::compare_folded(a.photo->file_name, b.photo->file_name);
    if (names != 0) return names < 0;
    return a.photo->id < b.photo->id;
  };
  // Photos are mostly numbered in the order they were taken.
  if (!std::is_sorted(candidates.begin(), candidates.end(), before))
    std::stable_sort(candidates.begin(), candidates.end(), before);
  // std::unique drops only neighbouring repeats, so this must follow the sort.
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) { return a.photo->id == b.photo->id; }),
                   candidates.end());
  auto times = std::make_shared<StackTimes>();
  times->state = state_;
  times->asked = photos;
  // seconds and ids run in parallel: the same index means the same photo in both, which
  // auto_stack_groups relies on.
  times->seconds.reserve(candidates.size());
  times->ids.reserve(candidates.size());
  for (const Candidate& c : candidates) {
    times->seconds.push_back(c.seconds);
    times->ids.push_back(c.photo->id);
  }
  kept_stack_times_.set(times);
  return times;
}

// The gap is measured between neighbours, not from the start of the run. With a gap of 2 and times
// 0, 2, 4, 9, the first three form one group although they span 4 seconds, and the last is left
// out. A negative or NaN gap joins nothing.
std::vector<std::vector<PhotoId>> Catalog::auto_stack_groups(const std::vector<PhotoId>& photos, double gap) const {
  const auto times = stack_times(photos);
  const std::vector<std::int64_t>& seconds = times->seconds;
  // Runs of photos each at most `gap` after the one before; the runs of
  // two or more are the groups.
  const auto joins = [&](std::size_t i) {
    // The distance to the photo before, as an exact integer turned float.
    std::int64_t diff = 0;
    // A difference too large for 64 bits counts as too far apart.
    const bool overflow = __builtin_sub_overflow(seconds[i], seconds[i - 1], &diff);
    return !overflow && gap >= static_cast<double>(diff);
  };
  std::vector<std::vector<PhotoId>> groups;
  for (std::size_t i = 0; i < seconds.size();) {
    std::size_t end = i + 1;
    while (end < seconds.size() && joins(end)) ++end;
    if (end - i >= 2) groups.emplace_back(times->ids.begin() + static_cast<std::ptrdiff_t>(i),
                                          times->ids.begin() + static_cast<std::ptrdiff_t>(end));
    // Continuing at the end of the run puts each photo in at most one group.
    i = end;
  }
  return groups;
}

// Merges the given photos and every stack they touch into one stack led by top. With top 4 from
// stack A (7, 4) and photo 9 from stack B (9, 8), the list becomes 4, 9, 7, 8; B is removed and A
// keeps its id with the new list.
std::optional<Op> Catalog::group_ops(PhotoId top, const std::vector<PhotoId>& photos, bool collapsed) {
  std::vector<PhotoId> list;
  std::unordered_set<PhotoId> listed;
  auto add = [&](PhotoId p) {
    if (d_->photos.contains(p) && listed.insert(p).second) list.push_back(p);
  };
  add(top);
  for (const PhotoId p : photos) add(p);
  // Stacks are noted in the order first met, so the stack of top, if it has one, comes first and
  // is the one that survives.
  std::vector<StackId> noted;
  for (const PhotoId p : std::vector<PhotoId>(list)) {
    const model::Stack* s = stack_of(p);
    if (s != nullptr && std::find(noted.begin(), noted.end(), s->id) == noted.end()) noted.push_back(s->id);
  }
  for (const StackId sid : noted)
    for (const PhotoId p : d_->stacks.at(sid).photos) add(p);
  // The front differs from top when top isn't in the catalog, since add then skipped it.
  if (list.size() < 2 || list.front() != top) return std::nullopt;
  std::vector<Op> out;
  for (std::size_t i = 1; i < noted.size(); ++i) out.emplace_back(ops::RemoveStack{noted[i]});
  if (!noted.empty())
    out.emplace_back(ops::SetStack{noted.front(), std::move(list), collapsed});
  else
    out.emplace_back(ops::AddStack{model::Stack{alloc_stack_id(), std::move(list), collapsed}});
  return Op(ops::Batch{std::move(out)});
}

std::optional<Op> Catalog::stack_with_ops(PhotoId top, const std::vector<PhotoId>& photos) {
  return group_ops(top, photos, true);
}

// The photo starts the second part. Splitting a, b, c, d, e at c leaves a, b under the old id and
// puts c, d, e in a new stack. A part of one photo becomes unstacked, so splitting a, b at b only
// removes the stack.
std::optional<Op> Catalog::split_stack_ops(PhotoId photo) {
  const model::Stack* s = stack_of(photo);
  if (s == nullptr) return std::nullopt;
  const std::size_t k = *s->position(photo);
  if (k == 0) return std::nullopt;
  const model::Stack stack = *s;
  std::vector<Op> out;
  if (k == 1)
    out.emplace_back(ops::RemoveStack{stack.id});
  else
    out.emplace_back(ops::SetStack{stack.id, std::vector<PhotoId>(stack.photos.begin(), stack.photos.begin() + static_cast<std::ptrdiff_t>(k)),
                                   stack.collapsed});
  if (stack.photos.size() - k >= 2)
    out.emplace_back(ops::AddStack{model::Stack{
        alloc_stack_id(), std::vector<PhotoId>(stack.photos.begin() + static_cast<std::ptrdiff_t>(k), stack.photos.end()),
        stack.collapsed}});
  return Op(ops::Batch{std::move(out)});
}

std::optional<Op> Catalog::move_in_stack_ops(PhotoId photo, std::int64_t step) const {
  const model::Stack* s = stack_of(photo);
  if (s == nullptr) return std::nullopt;
  const std::size_t from = *s->position(photo);
  const std::size_t last = s->photos.size() - 1;
  std::size_t to = from;
  if (step < 0) {
    // Negating INT64_MIN would overflow, so its magnitude is written out directly.
    const std::uint64_t back = step == INT64_MIN ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(-step);
    // Comparing before subtracting keeps the unsigned result from wrapping; steps past either end
    // stop there.
    to = back >= from ? 0 : from - static_cast<std::size_t>(back);
  } else {
    const auto ahead = static_cast<std::uint64_t>(step);
    to = ahead >= last - from ? last : from + static_cast<std::size_t>(ahead);
  }
  if (to == from) return std::nullopt;
  std::vector<PhotoId> list = s->photos;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
  // The target is the position after the move, so it needs no shift for the erased slot: moving a
  // by 2 in a, b, c, d gives b, c, a, d.
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(to), photo);
  return Op(ops::SetStack{s->id, std::move(list), s->collapsed});
}

// The other members keep their relative order: making c the top of a, b, c gives c, a, b.
std::optional<Op> Catalog::set_top_ops(PhotoId photo) const {
  const model::Stack* s = stack_of(photo);
  if (s == nullptr) return std::nullopt;
  const std::size_t at = *s->position(photo);
  if (at == 0) return std::nullopt;
  std::vector<PhotoId> list{photo};
  for (std::size_t i = 0; i < s->photos.size(); ++i)
    if (i != at) list.push_back(s->photos[i]);
  return Op(ops::SetStack{s->id, std::move(list), s->collapsed});
}

// One given member is enough to dissolve its whole stack. Walking the stacks rather than the
// photos yields one op per stack, however many members were given.
std::vector<Op> Catalog::ungroup_ops(const std::vector<PhotoId>& photos) const {
  const std::unordered_set<PhotoId> given(photos.begin(), photos.end());
  std::vector<Op> out;
  for (const auto& [id, s] : d_->stacks)
    if (std::any_of(s.photos.begin(), s.photos.end(), [&](PhotoId p) { return given.contains(p); }))
      out.emplace_back(ops::RemoveStack{id});
  return out;
}

std::vector<Op> Catalog::set_collapsed_ops(const std::vector<StackId>& ids, bool collapsed) const {
  std::vector<Op> out;
  for (const StackId id : ids) {
    const model::Stack* s = stack(id);
    // Unknown ids and stacks already in the wanted state produce no op.
    if (s != nullptr && s->collapsed != collapsed) out.emplace_back(ops::SetStack{id, s->photos, collapsed});
  }
  return out;
}

std::vector<Op> Catalog::remove_from_stacks_ops(const std::vector<PhotoId>& photos) const {
  const std::unordered_set<PhotoId> given(photos.begin(), photos.end());
  std::vector<Op> out;
  for (const auto& [id, s] : d_->stacks) {
    if (std::none_of(s.photos.begin(), s.photos.end(), [&](PhotoId p) { return given.contains(p); })) continue;
    std::vector<PhotoId> rest;
    for (const PhotoId p : s.photos)
      if (!given.contains(p)) rest.push_back(p);
    // A stack needs two photos to remain: a, b, c without b stays as a, c, but without b and c it
    // is removed.
    if (rest.size() >= 2)
      out.emplace_back(ops::SetStack{id, std::move(rest), s.collapsed});
    else
      out.emplace_back(ops::RemoveStack{id});
  }
  return out;
}

}  // namespace catalog
