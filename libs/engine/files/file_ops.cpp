// The session's renames and moves of photo files: planning, carrying a
// plan out with the catalog change as one undo step, the file moves an
// operation implies (for undo and redo), the pending sidecar moves kept
// with undo steps, and the catalog following files a failed batch could
// not move back.

#include <unordered_map>
#include <unordered_set>

#include "catalog/path_text.hpp"
#include "engine/files/rename.hpp"
#include "engine/session/session.hpp"
#include "engine/session/steps.hpp"
#include "engine/store/store.hpp"

namespace engine {

using catalog::Op;
namespace ops = catalog::ops;
namespace fs = std::filesystem;

namespace {

// Catalog paths are kept as text; they go through here whenever this file hands one to the file
// system.
fs::path native(const std::string& text) { return fs::path(catalog::native_path(text)); }

// each_pending calls f on every pending sidecar list: the session's own,
// then the undo steps' (oldest first), then the redo steps'.
template <class F>
void each_pending(Session& s, F&& f) {
  // f gets each list by reference, so a caller can take finished moves out or update packet
  // versions in place.
  f(s.sidecar_repairs);
  for (auto& e : s.undo) f(e.sidecar_moves);
  for (auto& e : s.redo) f(e.sidecar_moves);
}

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

}  // namespace

// Compares where the op would put each photo's file with where the catalog has it now, so it must
// run before the op is applied; afterwards both paths agree and the result is empty. Photos that
// are missing from the catalog or have no file path on either side imply no move.
std::vector<std::pair<std::string, std::string>> Session::file_moves(const Op& op) const {
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_set<std::string> used;
  for (const auto& set : rename::last_set_files(op)) {
    const std::string* to = catalog::model::file_path(set.source);
    const auto* photo = catalog.photo(set.id);
    if (!to || !photo) continue;
    const std::string* from = catalog::model::file_path(photo->source);
    if (!from || rename::same_path(*from, *to)) continue;
    // Two photos can share one file, which can move only once: the first pair for a source path
    // wins.
    if (!used.insert(*from).second) continue;
    out.emplace_back(*from, *to);
  }
  return out;
}

std::vector<rename::RenamePlan> Session::plan_rename(const std::vector<PhotoId>& ids, std::string_view tmpl,
                                                     std::uint64_t start) {
  rename::RealFs real;
  return plan_rename_with(real, ids, tmpl, start);
}

// The planner works on path text alone; the two callbacks convert it and ask fs, so a plan can be
// made against a disk other than the real one.
std::vector<rename::RenamePlan> Session::plan_rename_with(rename::MoveFs& fs, const std::vector<PhotoId>& ids,
                                                          std::string_view tmpl, std::uint64_t start) {
  return rename::plan_rename_core(
      rename::rename_photos(catalog, ids), tmpl, start, [&](const std::string& p) { return fs.exists(native(p)); },
      [&](const std::string& a, const std::string& b) { return fs.same_file(native(a), native(b)); });
}

// Files move first and the catalog is committed after, so a refused move leaves no ordinary rename
// step behind and a refused commit has to move the files back. Returns the number of photos
// changed; files, if given, receives the number of plans behind them and is written only after a
// successful commit. Two photos on one file give 2 and 1.
std::expected<std::size_t, EngineError> Session::apply_file_plans(
    rename::MoveFs& fs, const std::vector<rename::RenamePlan>& plans,
    const std::function<std::string(std::size_t)>& label, std::size_t* files) {
  // Pending sidecar moves are finished before new ones start; if one can't be, nothing has been
  // moved or changed yet.
  if (auto r = repair_sidecars_with(fs); !r) return std::unexpected(std::move(r.error()));

  // Keyed by path rather than photo id, so that every photo on a moved file follows it, including
  // photos the plan does not name. If two plans share a from_path, the later one is used.
  std::unordered_map<std::string, const rename::RenamePlan*> by_path;
  for (const auto& p : plans) {
    if (p.from_path) by_path[*p.from_path] = &p;
  }
  ops::Batch batch;
  std::unordered_set<const rename::RenamePlan*> applied;  // one plan per file
  for (const auto& [id, photo] : catalog.photos()) {
    const rename::RenamePlan* plan = nullptr;
    const std::string* path = catalog::model::file_path(photo->source);
    if (path) {
      if (auto it = by_path.find(*path); it != by_path.end()) plan = it->second;
    } else {
      // A photo without a file has no path to look up, so its plan is found by id, and only among
      // plans that have no from_path either.
      for (const auto& p : plans) {
        if (p.id == id && !p.from_path) {
          plan = &p;
          break;
        }
      }
    }
    if (!plan) continue;
    catalog::model::Source source = photo->source;
    // A target that is the same path written differently, such as /a//IMG_1.JPG for /a/IMG_1.JPG,
    // keeps the photo's present path text; a new name can still be recorded.
    if (plan->to_path && !(path && rename::same_path(*path, *plan->to_path))) {
      source = catalog::model::FileSource{*plan->to_path};
    }
    if (plan->to == photo->file_name && source == photo->source) continue;
    batch.ops.emplace_back(ops::SetFile{id, plan->to, std::move(source)});
    applied.insert(plan);
  }

  // Built from the plans, not from the batch: a file that no photo has is moved too. Plans that
  // only change the name, or give a file to a photo without one, move nothing.
  std::vector<rename::MovePair> pairs;
  for (const auto& p : plans) {
    if (p.from_path && p.to_path && !rename::same_path(*p.from_path, *p.to_path)) {
      pairs.emplace_back(*p.from_path, *p.to_path);
    }
  }
  const Op op(std::move(batch));
  // move_all tries to bring back what it had moved before it failed. follow_stuck then records the
  // files that stayed at their new path as a step of their own, so its second result is empty
  // here.
  if (auto failed = rename::move_all(fs, pairs)) {
    auto [text, unused] = follow_stuck(op, std::move(*failed), true);
    return std::unexpected(EngineError::message_text(std::move(text)));
  }
  const std::size_t count = op.get_if<ops::Batch>()->ops.size();
  // The files may have moved even so, but no photo changed, so there is no undo step.
  if (count == 0) return 0;
  auto committed = commit(label(count), op);
  if (committed) {
    if (files) *files = applied.size();
    follow_sidecar_records(fs, pairs);
    return count;
  }
  // Undone last to first, since a later move may have taken a name an earlier one freed: after B
  // to C and A to B, B must go back to A before C can return to B.
  std::vector<rename::MovePair> back;
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) back.emplace_back(it->second, it->first);
  if (auto failed = rename::move_all(fs, back)) {
    return std::unexpected(EngineError::message_text(committed.error().message() +
                                                     "; the renamed files could not all be moved back: " +
                                                     failed->message));
  }
  return std::unexpected(std::move(committed.error()));
}

std::expected<std::size_t, EngineError> Session::apply_rename_with(rename::MoveFs& fs,
                                                                   const std::vector<rename::RenamePlan>& plans) {
  std::size_t files = 0;
  auto photos = apply_file_plans(
      fs, plans, [](std::size_t n) { return steps::step_name(steps::kRenamePhotos, {n}); }, &files);
  if (!photos) return std::unexpected(std::move(photos.error()));
  return files;
}

// Works in two passes: every pending move in all lists is validated before the first is carried
// out, so one blocked move stops the repair while the disk is still untouched.
std::expected<void, EngineError> Session::repair_sidecars_with(rename::MoveFs& fs) {
  // Sidecar writes still under way are finished first, so that validation sees their result.
  if (finish_sidecar_writes) finish_sidecar_writes(*this);
  std::optional<std::string> why;
  each_pending(*this, [&](std::vector<rename::SidecarMove>& list) {
    for (const auto& m : list) {
      if (why) return;
      if (auto v = rename::validate_repair(m, fs); !v) why = v.error();
    }
  });
  if (why) return std::unexpected(EngineError::message_text(std::move(*why)));
  each_pending(*this, [&](std::vector<rename::SidecarMove>& list) {
    if (why || list.empty()) return;
    for (const auto& m : list) {
      // Checked again just before the list is worked through, because repairs from an earlier list
      // may have changed the disk since the first pass.
      if (auto v = rename::validate_repair(m, fs); !v) {
        why = v.error();
        return;
      }
    }
    // A successful apply_repair takes its entry out of the list, which is what ends this loop.
    // After a failure the remaining entries stay pending for the next attempt.
    while (!list.empty()) {
      if (auto e = rename::apply_repair(fs, list, 0)) {
        why = std::move(e);
        return;
      }
    }
  });
  if (why) return std::unexpected(EngineError::message_text(std::move(*why)));
  return {};
}

// Checks only, and repairs nothing. A pending move whose source or target is touched by one of the
// paths is validated as a whole; for other moves only the retained packets that are the same file
// as a path are checked.
std::expected<void, EngineError> Session::validate_sidecar_packets_for_paths(const std::vector<fs::path>& paths) {
  if (paths.empty()) return {};
  rename::RealFs real;
  std::optional<std::string> why;
  each_pending(*this, [&](std::vector<rename::SidecarMove>& list) {
    for (const auto& m : list) {
      if (why) return;
      const bool touched = std::any_of(paths.begin(), paths.end(), [&](const fs::path& p) {
        return rename::touches(m.from, p, real) || rename::touches(m.to, p, real);
      });
      if (touched) {
        if (auto v = rename::validate_repair(m, real); !v) why = v.error();
        continue;
      }
      for (const auto& packet : m.companions) {
        for (const auto& p : paths) {
          if (!real.same_file(p, packet.path)) continue;
          if (auto bad = rename::validate(packet, real)) {
            why = std::move(bad);
            return;
          }
          break;
        }
      }
    }
  });
  if (why) return std::unexpected(EngineError::message_text(std::move(*why)));
  return {};
}

void Session::remember_sidecar(const fs::path& path, sidecar::SidecarState state) {
  // One entry a sidecar of the library (the state file holds the same).
  const std::string key = path.lexically_normal().string();
  // A state without values is remembered in memory only: with lib null, neither the append nor the
  // line count below happens.
  const auto* lib = state.values.empty() ? nullptr : library::folder_library(*this);
  // Must come before the next statement, which moves state away.
  if (lib) sidecar::append_state(lib->folder(), key, state);
  sidecars_written.insert_or_assign(key, std::move(state));
  // The file grows by a line a write; rewritten whole from time to time.
  if (lib && sidecar::needs_compaction(++sidecar_state_lines, sidecars_written.size())) rewrite_sidecar_records();
}

void Session::rewrite_sidecar_records() {
  const auto* lib = library::folder_library(*this);
  if (!lib) return;
  sidecar::write_states(lib->folder(), sidecars_written);
  // A rewritten file has one line a record, so the count towards the next compaction starts again
  // from there.
  sidecar_state_lines = sidecars_written.size();
}

// Call it once the files have moved: it looks at the disk to see which sidecars left their old
// path and which arrived at the new one. A sidecar found at both paths ends up with a record for
// each.
void Session::follow_sidecar_records(rename::MoveFs& fs, const std::vector<rename::MovePair>& moves) {
  if (sidecars_written.empty() || moves.empty()) return;
  // Taken from the records as they were, so that a photo moving where
  // another one left does not pass its record on.
  std::vector<std::string> gone;
  std::vector<std::pair<std::string, SidecarWritten>> moved;
  for (const auto& [from, to] : moves) {
    const fs::path target = native(to);
    for (const auto& c : rename::sidecars(native(from))) {
      const auto it = sidecars_written.find(c.path.lexically_normal().string());
      if (it == sidecars_written.end()) continue;
      if (!fs.is_file(c.path)) gone.push_back(it->first);
      const fs::path dest = rename::sidecar_destination(c, target);
      if (fs.is_file(dest)) moved.emplace_back(dest.lexically_normal().string(), it->second);
    }
  }
  if (gone.empty() && moved.empty()) return;
  for (const auto& key : gone) sidecars_written.erase(key);
  for (auto& [key, state] : moved) sidecars_written.insert_or_assign(std::move(key), std::move(state));
  rewrite_sidecar_records();
}

void Session::follow_sidecar_folder(std::string_view from, std::string_view to) {
  if (sidecars_written.empty() || from.empty() || to.empty()) return;
  // Normalizing keeps a trailing separator, so it is trimmed below; otherwise the prefix test
  // would look for the slash one character too late.
  std::string old_top = fs::path(catalog::native_path(std::string(from))).lexically_normal().string();
  std::string new_top = fs::path(catalog::native_path(std::string(to))).lexically_normal().string();
  while (old_top.size() > 1 && old_top.back() == '/') old_top.pop_back();
  while (new_top.size() > 1 && new_top.back() == '/') new_top.pop_back();
  std::vector<std::pair<std::string, SidecarWritten>> moved;
  for (auto it = sidecars_written.begin(); it != sidecars_written.end();) {
    // The slash after the prefix keeps sibling folders out: /p/old matches /p/old/x.xmp, which
    // becomes /p/new/x.xmp, but not /p/older/x.xmp.
    if (it->first.size() > old_top.size() && it->first.starts_with(old_top) && it->first[old_top.size()] == '/') {
      // Collected first and inserted after the loop, so that a new key under the old folder, as
      // when /a becomes /a/b, is not met and moved a second time.
      moved.emplace_back(new_top + it->first.substr(old_top.size()), std::move(it->second));
      it = sidecars_written.erase(it);
    } else {
      ++it;
    }
  }
  if (moved.empty()) return;
  for (auto& [key, state] : moved) sidecars_written.insert_or_assign(std::move(key), std::move(state));
  rewrite_sidecar_records();
}

// Records the session's own write, and gives pending moves that retain this packet the new hash
// and size. Without that, their validation would take the session's bytes for a change by another
// program.
void Session::note_sidecar_write(const fs::path& path, std::string_view bytes, std::vector<std::uint64_t> values,
                                 std::optional<std::vector<std::string>> keywords,
                                 std::optional<sidecar::KeywordLists> lists) {
  const rename::PacketVersion version{preview::hash::hash_bytes(bytes), bytes.size()};
  remember_sidecar(path, SidecarWritten{version.hash.hi, version.hash.lo, bytes.size(), std::move(values),
                                        std::move(keywords), std::move(lists)});
  rename::RealFs real;
  each_pending(*this, [&](std::vector<rename::SidecarMove>& list) {
    for (auto& m : list) {
      for (auto& packet : m.companions) {
        if (real.same_file(path, packet.path)) packet.version = version;
      }
    }
  });
}

// Points the catalog at the files that kept their new path and extends the error's message to say
// so. With commit_step the change becomes an undo step; without it the change is applied directly
// and the ops that reverse it are returned.
std::pair<std::string, std::vector<Op>> Session::follow_stuck(const Op& op, rename::BatchMoveError error,
                                                              bool commit_step) {
  std::string message = std::move(error.message);
  // With nothing stuck, a step is still made when there are pending sidecar moves to keep, even
  // though its batch is empty.
  if (error.stuck.empty() && (!commit_step || error.sidecars.empty())) return {std::move(message), {}};
  std::set<std::string> targets;
  for (const auto& s : error.stuck) targets.insert(s.second);
  std::vector<Op> follow;
  // Of the op's file changes, only those leading to a path where a file got stuck are taken over.
  rename::set_file_ops_to(op, targets, follow);
  const std::size_t n = error.stuck.size();
  std::string list;
  for (const auto& s : error.stuck) {
    if (!list.empty()) list += ", ";
    list += rename::move_text(s);
  }
  const std::string kept = ". " + std::to_string(n) + " file" + plural(n) +
                           " could not be moved back and kept the new name; the library now points there: " + list;
  auto lost = [&](const EngineError& e) {
    return ". " + std::to_string(n) + " file" + plural(n) + " could not be moved back and the library could not follow (" +
           e.message() + "); relink with Find Missing Photos: " + list;
  };
  const Op batch(ops::Batch{std::move(follow)});
  if (commit_step) {
    const std::string label =
        n > 0 ? steps::step_name(steps::kRenamePhotosPartly, {n}) : std::string("Repair Rename Sidecars");
    if (auto r = commit(label, batch); r) {
      // Relies on commit having just pushed its step, so that the pending moves go with this one.
      for (auto& m : error.sidecars) undo.back().sidecar_moves.push_back(std::move(m));
      if (n > 0) message += kept;
    } else {
      message += lost(r.error());
    }
    return {std::move(message), {}};
  }
  auto inverse = apply_catalog(batch);
  if (!inverse) {
    message += lost(inverse.error());
    return {std::move(message), {}};
  }
  // The inverse may be a batch or a single op; the caller gets a flat list either way.
  std::vector<Op> out;
  if (auto* b = inverse->get_if<ops::Batch>()) {
    out = std::move(b->ops);
  } else {
    out.push_back(std::move(*inverse));
  }
  // Queued only after the catalog has accepted it; a failed apply returns above.
  queued_ops.push_back(batch);
  if (n > 0) message += kept;
  return {std::move(message), std::move(out)};
}

}  // namespace engine
