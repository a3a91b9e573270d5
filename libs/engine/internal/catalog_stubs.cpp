/*
 * Answers photo queries, gathers stacks, and inspects or words rule sets, working from the catalog
 * without changing it. A query filters first, computes the costly sort keys once per kept photo,
 * sorts, and returns just the ids; stack arrangement is a separate step over such an id list. The
 * time for relative-date rules is held per thread, so it has to be set on the thread that reads
 * it.
 */
#include "engine/internal/catalog_stubs.hpp"

#include <algorithm>
#include <compare>
#include <set>
#include <unordered_set>

#include "catalog/paths.hpp"
#include "catalog/text.hpp"
#include "json/json.hpp"

namespace engine::internal {
namespace {

using catalog::model::Photo;
using catalog::model::PhotoId;
using catalog::query::SortKey;

// Scrambles a 64-bit value with wrapping arithmetic. Each step is reversible, so two different
// inputs never give the same result, and the same input gives the same result on every run.
std::uint64_t mix(std::uint64_t x) {
  std::uint64_t z = x + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::strong_ordering bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Keyed: a kept photo with its sort keys worked out once (the lower-case
// file name, the shuffle key), so the sort does no allocation.
struct Keyed {
  // Borrowed from the catalog, so a Keyed must not outlive the photo there.
  const Photo* photo;
  std::string name;
  std::uint64_t shuffle;
};

// Compares in ascending sense only; the caller turns the result round for descending order. Equal
// keys fall through to the name and then the id, so photos with different ids never compare equal.
std::strong_ordering compare(const Keyed& ka, const Keyed& kb, const catalog::query::Sort& sort) {
  const Photo& a = *ka.photo;
  const Photo& b = *kb.photo;
  std::strong_ordering c = std::strong_ordering::equal;
  switch (sort.key) {
    case SortKey::CaptureDate:
      if (a.captured && b.captured) c = bytes(*a.captured, *b.captured);
      else if (a.captured || b.captured) c = a.captured ? std::strong_ordering::greater : std::strong_ordering::less;
      if (c == 0) c = bytes(a.imported, b.imported);
      break;
    case SortKey::ImportDate: c = bytes(a.imported, b.imported); break;
    case SortKey::EditDate:
      if (a.edited && b.edited) c = bytes(*a.edited, *b.edited);
      else if (a.edited || b.edited) c = a.edited ? std::strong_ordering::greater : std::strong_ordering::less;
      break;
    case SortKey::FileName: c = bytes(ka.name, kb.name); break;
    case SortKey::Rating: c = a.rating <=> b.rating; break;
    case SortKey::FileSize: c = a.file_size <=> b.file_size; break;
    case SortKey::Random: c = ka.shuffle <=> kb.shuffle; break;
  }
  if (c == 0 && sort.key != SortKey::FileName) c = bytes(ka.name, kb.name);
  if (c == 0) c = a.id.value <=> b.id.value;
  return c;
}

// True for the empty text too; the range from tab to carriage return also covers line feed,
// vertical tab and form feed.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); });
}

thread_local std::string t_now;

// Searches nested groups recursively and stops at the first relative-date operator.
bool uses_now(const catalog::rules::RuleSet& rules) {
  for (const auto& r : rules.rules) {
    if (const auto* g = std::get_if<catalog::rules::GroupRule>(&r.v)) {
      if (uses_now(g->group)) return true;
    } else if (const auto* f = std::get_if<catalog::rules::FieldRule>(&r.v)) {
      if (f->op == "inLast" || f->op == "notInLast") return true;
    }
  }
  return false;
}

}  // namespace

std::vector<PhotoId> query(const catalog::Catalog& catalog, const catalog::query::Filter& filter,
                           const catalog::query::Sort& sort) {
  std::optional<std::string> root;
  // A blank library folder counts as none. The key is worked out once here rather than for every
  // photo in the loop.
  if (filter.library_folder && !blank(*filter.library_folder)) {
    root = catalog::query::folder_key(*filter.library_folder);
  }
  std::vector<Keyed> kept;
  // The seed is mixed before it meets the id; otherwise seed 1 with id 2 and seed 2 with id 1
  // would both give 3 and share a shuffle key.
  const std::uint64_t seed = mix(sort.seed);
  for (const auto& [id, photo] : catalog.photos()) {
    if (!filter.matches_in(*photo, catalog, root)) continue;
    // cmp_name compares the lower-case forms byte by byte (UTF-8 order is
    // code point order), so comparing them once made gives the same order.
    kept.push_back(Keyed{photo.get(), catalog::text::lower(photo->file_name), mix(seed ^ id.value)});
  }
  std::stable_sort(kept.begin(), kept.end(), [&](const Keyed& a, const Keyed& b) {
    auto c = compare(a, b, sort);
    // Descending tests for greater instead of negating less, since the sort needs a comparison
    // that is false for equal elements.
    return sort.ascending ? c < 0 : c > 0;
  });
  std::vector<PhotoId> out;
  out.reserve(kept.size());
  for (const Keyed& k : kept) out.push_back(k.photo->id);
  return out;
}

// For a stack 5, 6, 7 and the ids 6, 1, 5 the result is 5, 6, 1, or 5, 1 when the stack is
// collapsed: 7 is left out because it was not in the input.
std::vector<PhotoId> arrange_stacks(const catalog::Catalog& catalog, const std::vector<PhotoId>& ids) {
  if (catalog.stacks().empty()) return ids;
  std::unordered_set<PhotoId> present(ids.begin(), ids.end());
  std::set<catalog::model::StackId> done;
  std::vector<PhotoId> out;
  out.reserve(ids.size());
  for (PhotoId id : ids) {
    const auto* stack = catalog.stack_of(id);
    if (!stack) {
      out.push_back(id);
      continue;
    }
    // Later members of a stack already written out are dropped here, as the first one met brought
    // them all.
    if (!done.insert(stack->id).second) continue;
    for (PhotoId member : stack->photos) {
      if (!present.count(member)) continue;
      const auto* own = catalog.stack_of(member);
      // A member is written only if the catalog also assigns it to this stack, so a photo listed
      // by two stacks is not output twice.
      if (!own || own->id != stack->id) continue;
      out.push_back(member);
      if (stack->collapsed) break;
    }
  }
  return out;
}

void set_rules_now(std::string_view now) { t_now.assign(now); }
const std::string& rules_now() { return t_now; }

bool depends_on_now(const catalog::query::Filter& filter) { return filter.rule_set && uses_now(*filter.rule_set); }

// Nested groups are worded by recursion and put in parentheses, so a group of alternatives reads
// as "a and (b or c)".
std::string describe_rules(const catalog::rules::RuleSet& rules, const catalog::Catalog& catalog) {
  std::string out;
  for (std::size_t i = 0; i < rules.rules.size(); ++i) {
    if (i) out += rules.match == catalog::rules::Match::Any ? " or " : " and ";
    const auto& r = rules.rules[i];
    if (const auto* g = std::get_if<catalog::rules::GroupRule>(&r.v)) {
      out += "(" + describe_rules(g->group, catalog) + ")";
    } else if (const auto* f = std::get_if<catalog::rules::FieldRule>(&r.v)) {
      out += f->field + " " + f->op + " " + json::to_text(f->value);
    }
  }
  if (rules.match == catalog::rules::Match::None) out = "not (" + out + ")";
  return out;
}

}  // namespace engine::internal
