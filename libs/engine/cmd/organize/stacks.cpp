// The stack family: grouping photos into stacks, reordering, splitting,
// dissolving, expanding and collapsing them, auto-stacking runs of shots by
// capture time and virtual copies stacked with their originals. Every
// command that changes something is one undo step; collapsing keeps the
// active photo visible.

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "catalog/text.hpp"
#include "engine/cmd/face_recognize/face_recognize.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/organize/stacks.hpp"
#include "engine/session/session.hpp"

namespace engine::cmd::organize {

using catalog::Op;
using catalog::model::PhotoId;
using catalog::model::StackId;
namespace ops = catalog::ops;
using R = std::expected<json::Value, EngineError>;

// Replaces the whole selection by one visible photo of the active photo's stack when the active
// photo is no longer shown. It has to run after the commit that collapsed the stack, since it
// judges by the visible list as it is then.
void fix_active(Session& s) {
  const auto active = s.selection.active;
  if (!active) return;
  const auto& visible = s.visible();
  if (std::find(visible.begin(), visible.end(), *active) != visible.end()) return;
  const auto* stack = s.catalog.stack_of(*active);
  // An active photo hidden for a reason other than a stack is left alone, as there is no sibling
  // to move to.
  if (stack == nullptr) return;
  const std::unordered_set<PhotoId> members(stack->photos.begin(), stack->photos.end());
  // Used when no member of the stack is visible: the top photo becomes active anyway.
  PhotoId replacement = stack->photos.front();
  // Goes through the view, not the stack, so the member that comes first in the displayed order is
  // chosen.
  for (const PhotoId p : visible) {
    if (members.contains(p)) {
      replacement = p;
      break;
    }
  }
  s.selection = view::Selection::single(replacement);
}

// Shared by the toggle and the all-stacks commands. An empty list of operations leaves no undo
// step and still answers with `changed` 0.
R set_collapsed(Session& s, const std::vector<StackId>& stacks, bool collapsed, std::string_view label) {
  auto list = s.catalog.set_collapsed_ops(stacks, collapsed);
  // Read before the list is moved into the batch, after which its size would no longer tell
  // anything.
  const auto changed = static_cast<std::uint64_t>(list.size());
  if (!list.empty()) {
    if (auto r = s.commit(label, Op(ops::Batch{std::move(list)})); !r) return std::unexpected(std::move(r.error()));
  }
  // Runs even when nothing changed, and after a failed commit it is not reached, so the selection
  // then stays as it was. Expanding hides no photo of a stack and needs no such step.
  if (collapsed) fix_active(s);
  json::Object o;
  o.insert_or_assign("changed", changed);
  return json::Value(std::move(o));
}

// The number in a copy name, or 0 for a name of another shape: "Copy 3" gives 3, "Copy +7" gives
// 7, while "Copy 3b", "copy 3" and "Copy ++3" give 0. A number too large for 32 bits also gives 0,
// so it does not influence the next name.
std::uint32_t copy_number(std::string_view name) {
  if (!name.starts_with("Copy ")) return 0;
  std::string_view rest = catalog::text::trim(name.substr(5));
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return 0;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
  return n;
}

}  // namespace engine::cmd::organize

namespace engine::cmd::internal {
namespace {

using catalog::Op;
using catalog::model::PhotoId;
using catalog::model::StackId;
namespace ops = catalog::ops;
using R = std::expected<json::Value, EngineError>;

json::Value object1(std::string_view key, std::uint64_t n) {
  json::Object o;
  o.insert_or_assign(std::string(key), n);
  return json::Value(std::move(o));
}

// A value that is absent and one of the wrong type look the same to the caller: "id":"7" as text
// is passed over and the command falls back to its default photo instead of refusing.
std::optional<PhotoId> photo_id_param(const json::Value& params, std::string_view key) {
  const auto* v = params.find(key);
  if (v == nullptr || !v->if_u64()) return std::nullopt;
  return PhotoId{*v->if_u64()};
}

// Returns an empty optional rather than false, because the defaults differ: grouping collapses
// unless told otherwise, a preview is off, and toggling derives its own value.
std::optional<bool> flag_param(const json::Value& params, std::string_view key) {
  const auto* v = params.find(key);
  if (v == nullptr || !v->if_bool()) return std::nullopt;
  return *v->if_bool();
}

// one_photo: the photo of the commands on a single stacked photo: `id`,
// else the active photo.
std::expected<PhotoId, EngineError> one_photo(const Session& s, const json::Value& params, std::string_view id) {
  if (auto p = photo_id_param(params, "id")) return *p;
  if (auto a = s.active()) return *a;
  return std::unexpected(bad(id, "no photo"));
}

// commit_counted: the operations as one undo step (none when empty), then
// {key: the number of operations}.
R commit_counted(Session& s, std::string_view label, std::vector<Op> list, std::string_view key) {
  const auto n = static_cast<std::uint64_t>(list.size());
  if (!list.empty()) {
    if (auto r = s.commit(label, Op(ops::Batch{std::move(list)})); !r) return std::unexpected(std::move(r.error()));
  }
  return object1(key, n);
}

// An empty operation means there is nothing to do, for which the answer is `changed` 0 without an
// undo step and not an error.
R commit_optional(Session& s, std::string_view label, std::optional<Op> op) {
  if (!op) return object1("changed", 0);
  if (auto r = s.commit(label, *op); !r) return std::unexpected(std::move(r.error()));
  return object1("changed", 1);
}

// The top photo is the `top` parameter, else the active photo, else the first target. After the
// commit the selection shrinks to that photo.
R group(Session& s, const json::Value& params) {
  const auto targets = s.targets(params);
  std::optional<PhotoId> top = photo_id_param(params, "top");
  if (!top) {
    const auto active = s.selection.active;
    // The active photo qualifies only if it is a target itself: with ids [5,6] and photo 2 active,
    // photo 5 becomes the top.
    if (active && std::find(targets.begin(), targets.end(), *active) != targets.end()) {
      top = *active;
    } else if (!targets.empty()) {
      top = targets.front();
    }
  }
  if (!top) return std::unexpected(bad("stack.group", "no photos"));
  const bool collapsed = flag_param(params, "collapsed").value_or(true);
  auto op = s.catalog.group_ops(*top, targets, collapsed);
  if (!op) return std::unexpected(bad("stack.group", "select at least two photos"));
  if (auto r = s.commit("Group into Stack", *op); !r) return std::unexpected(std::move(r.error()));
  s.selection = view::Selection::single(*top);
  // Looked up after the commit, as the grouping decides which stack the photo belongs to.
  const auto* stack = s.catalog.stack_of(*top);
  json::Object o;
  o.insert_or_assign("count", static_cast<std::uint64_t>(stack ? stack->photos.size() : 0));
  o.insert_or_assign("stack", stack ? stack->id.value : 0);
  return json::Value(std::move(o));
}

R ungroup(Session& s, const json::Value& params) {
  return commit_counted(s, "Ungroup Stack", s.catalog.ungroup_ops(s.targets(params)), "ungrouped");
}

R remove_from_stack(Session& s, const json::Value& params) {
  // The number reported is that of the catalog operations, which need not equal the number of
  // photos removed.
  return commit_counted(s, "Remove from Stack", s.catalog.remove_from_stacks_ops(s.targets(params)), "changed");
}

R set_top(Session& s, const json::Value& params) {
  auto photo = one_photo(s, params, "stack.setTop");
  if (!photo) return std::unexpected(std::move(photo.error()));
  return commit_optional(s, "Set Top of Stack", s.catalog.set_top_ops(*photo));
}

// Makes the handlers for both directions; a negative step moves up. The handler keeps `id` as a
// view for its error message, so the text behind it must outlive the handler, as the string
// literals passed at registration do.
Handler move_by(std::string_view id, std::int64_t step) {
  return [id, step](Session& s, const json::Value& params) -> R {
    auto photo = one_photo(s, params, id);
    if (!photo) return std::unexpected(std::move(photo.error()));
    return commit_optional(s, "Move in Stack", s.catalog.move_in_stack_ops(*photo, step));
  };
}

R split(Session& s, const json::Value& params) {
  auto photo = one_photo(s, params, "stack.split");
  if (!photo) return std::unexpected(std::move(photo.error()));
  const auto* stack = s.catalog.stack_of(*photo);
  // The null test must come first, since the second half reads the stack. The top is refused
  // because no photo above it would remain in the old stack.
  if (stack == nullptr || stack->photos.front() == *photo) {
    return std::unexpected(bad("stack.split", "pick a photo below the top of a stack"));
  }
  return commit_optional(s, "Split Stack", s.catalog.split_stack_ops(*photo));
}

// All the stacks go the same way, decided by the first stacked target: if that one is collapsed
// and the next is expanded, both end up expanded. An explicit `collapsed` overrides this.
R toggle(Session& s, const json::Value& params) {
  std::vector<StackId> stacks;
  std::optional<bool> first;
  for (const PhotoId p : s.targets(params)) {
    const auto* stack = s.catalog.stack_of(p);
    // Several targets can lie in one stack; it is taken once, so it is neither changed nor counted
    // twice.
    if (stack == nullptr || std::find(stacks.begin(), stacks.end(), stack->id) != stacks.end()) continue;
    if (!first) first = stack->collapsed;
    stacks.push_back(stack->id);
  }
  const bool collapsed = flag_param(params, "collapsed").value_or(first ? !*first : true);
  return organize::set_collapsed(s, stacks, collapsed, collapsed ? "Collapse Stack" : "Expand Stack");
}

Handler all_stacks(bool collapsed) {
  return [collapsed](Session& s, const json::Value&) -> R {
    // The ids are gathered before the commit, so the stacks are not modified while they are being
    // iterated.
    std::vector<StackId> stacks;
    stacks.reserve(s.catalog.stacks().size());
    for (const auto& [id, stack] : s.catalog.stacks()) stacks.push_back(id);
    return organize::set_collapsed(s, stacks, collapsed, collapsed ? "Collapse All Stacks" : "Expand All Stacks");
  };
}

R auto_stack(Session& s, const json::Value& params) {
  double gap = 60.0;
  // A negative gap becomes 0, and a value that is not a number leaves the 60 seconds in place.
  if (const auto* v = params.find("gap"); v && v->number()) gap = std::max(0.0, *v->number());
  // A single selected photo is not taken as a range to stack: without `ids` the command then works
  // on all visible photos.
  const bool by_targets = params.find("ids") != nullptr || s.selection.ids.size() >= 2;
  const auto photos = by_targets ? s.targets(params) : s.visible_cloned();
  auto groups = s.catalog.auto_stack_groups(photos, gap);
  std::uint64_t in_groups = 0;
  // Counted before the groups are moved into their stacks below.
  for (const auto& g : groups) in_groups += g.size();
  json::Object o;
  o.insert_or_assign("photos", in_groups);
  o.insert_or_assign("stacks", static_cast<std::uint64_t>(groups.size()));
  // Leaves before any stack id is allocated, so a preview changes neither the catalog nor the undo
  // list.
  if (flag_param(params, "preview").value_or(false)) return json::Value(std::move(o));
  // Each group is of distinct, unstacked photos the catalog has: the
  // grouping is a new collapsed stack of them, as group_ops makes it.
  std::vector<Op> list;
  list.reserve(groups.size());
  for (auto& g : groups) list.emplace_back(ops::AddStack{catalog::model::Stack{s.catalog.alloc_stack_id(), std::move(g), true}});
  if (!list.empty()) {
    if (auto r = s.commit("Auto-Stack", Op(ops::Batch{std::move(list)})); !r) return std::unexpected(std::move(r.error()));
  }
  // The new stacks are collapsed, which can hide the active photo.
  organize::fix_active(s);
  return json::Value(std::move(o));
}

// Commits one batch per target, so that each copy sees the ones made before it, and merges the
// steps into one at the end. The new copies become the selection, with the last one active.
R virtual_copy(Session& s, const json::Value& params) {
  std::optional<std::string> given;
  // A blank name counts as absent and gets a numbered one; a name that is used is kept as given,
  // surrounding spaces included.
  if (const auto* v = params.find("name"); v && v->if_string() && !catalog::text::trim(*v->if_string()).empty()) {
    given = *v->if_string();
  }
  std::vector<PhotoId> made;
  json::Array ids;
  for (const PhotoId target : s.targets(params)) {
    const auto* photo = s.catalog.photo(target);
    if (photo == nullptr) continue;
    // A copy of a copy refers to the original too, so copies form one flat family and share one
    // numbering.
    const PhotoId original = photo->master();
    std::string name;
    if (given) {
      name = *given;
    } else {
      std::uint32_t highest = 0;
      bool any = false;
      for (const auto& [id, p] : s.catalog.photos()) {
        if (p->copy_of != original) continue;
        any = true;
        highest = std::max(highest, organize::copy_number(p->copy_name.value_or("")));
      }
      // With copies named "Copy 3" and "Sunset" the next is "Copy 4"; with "Sunset" alone it is
      // "Copy 1". If an original and its copy are both targets, the second pass finds the first
      // new copy and counts on.
      name = "Copy " + std::to_string(any ? highest + 1u : 1u);
    }
    catalog::model::Photo copy = *photo;
    copy.id = s.catalog.alloc_photo_id();
    copy.copy_of = original;
    copy.copy_name = std::move(name);
    copy.versions.clear();
    // The copy starts from the current develop settings as its single history step, without the
    // earlier steps or versions of the source photo.
    copy.history = {catalog::model::HistoryStep{"Virtual Copy", photo->develop}};
    copy.history_cursor = 0;
    copy.deleted = false;
    // Kept aside because the copy is moved into its operation next, while the id is needed for
    // albums, stack and selection.
    const PhotoId copy_id = copy.id;

    std::vector<Op> list;
    list.emplace_back(ops::AddPhoto{std::move(copy)});
    // In each ordinary album that holds the target, the copy goes right behind it: [1,2,3] with
    // target 2 and copy 9 becomes [1,2,9,3]. Smart albums are skipped.
    for (const auto& [aid, album] : s.catalog.albums()) {
      if (album.is_smart()) continue;
      auto at = std::find(album.photos.begin(), album.photos.end(), target);
      if (at == album.photos.end()) continue;
      auto photos = album.photos;
      // The position is measured in the album's own list, which `at` points into, and then applied
      // to the copied list; an iterator of one cannot be used in the other.
      photos.insert(photos.begin() + (at - album.photos.begin()) + 1, copy_id);
      list.emplace_back(ops::SetAlbumPhotos{aid, std::move(photos)});
    }
    if (const auto* stack = s.catalog.stack_of(target)) {
      auto photos = stack->photos;
      photos.insert(std::find(photos.begin(), photos.end(), target) + 1, copy_id);
      // The stack is set to expanded, as is the new one made below for an unstacked photo.
      list.emplace_back(ops::SetStack{stack->id, std::move(photos), false});
    } else {
      list.emplace_back(ops::AddStack{catalog::model::Stack{s.catalog.alloc_stack_id(), {target, copy_id}, false}});
    }
    if (auto r = s.commit("Create Virtual Copy", Op(ops::Batch{std::move(list)})); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // The copy shows the photo's picture: no face detector puts a face the
    // user removed from the photo on it.
    face_recognize::imp::note_copied(s, target, copy_id);
    made.push_back(copy_id);
    ids.push_back(json::Value(copy_id.value));
  }
  // Joins the steps committed in the loop, one for each copy, so a single undo takes back all the
  // copies.
  s.merge_undo(made.size(), "Create Virtual Copy");
  if (!made.empty()) s.selection = view::Selection{made.back(), made};
  json::Object o;
  o.insert_or_assign("ids", json::Value(std::move(ids)));
  return json::Value(std::move(o));
}

}  // namespace

void add_stack_handlers(HandlerMap& map) {
  map.emplace("photo.virtualCopy", virtual_copy);
  map.emplace("stack.group", group);
  map.emplace("stack.ungroup", ungroup);
  map.emplace("stack.remove", remove_from_stack);
  map.emplace("stack.setTop", set_top);
  // The name is given twice on purpose: once as the key and once for the handler's error message.
  // The two have to agree for the message to name the right command.
  map.emplace("stack.moveUp", move_by("stack.moveUp", -1));
  map.emplace("stack.moveDown", move_by("stack.moveDown", 1));
  map.emplace("stack.split", split);
  map.emplace("stack.toggle", toggle);
  map.emplace("stack.expandAll", all_stacks(false));
  map.emplace("stack.collapseAll", all_stacks(true));
  map.emplace("stack.auto", auto_stack);
}

}  // namespace engine::cmd::internal
