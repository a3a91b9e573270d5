// Commit, undo and redo: catalog operations as labelled undo steps, with
// the file and folder moves that go with them, automatic versions, and
// bringing an undone change into view.

#include <algorithm>
#include <filesystem>

#include "base/log.hpp"
#include "catalog/dates.hpp"
#include "catalog/limits.hpp"
#include "catalog/path_text.hpp"
#include "engine/files/internal/folders.hpp"
#include "engine/files/rename.hpp"
#include "engine/importing/move.hpp"
#include "engine/session/session.hpp"

namespace engine {

using catalog::Op;
namespace ops = catalog::ops;
namespace fs = std::filesystem;

std::optional<PhotoId> single_photo(const Op& op, std::uint32_t depth) {
  if (const auto* b = op.get_if<ops::Batch>()) {
    if (depth + 1 >= 8 || b->ops.empty()) return std::nullopt;
    auto first = single_photo(b->ops.front(), depth + 1);
    if (!first) return std::nullopt;
    for (std::size_t i = 1; i < b->ops.size(); ++i) {
      if (single_photo(b->ops[i], depth + 1) != first) return std::nullopt;
    }
    return first;
  }
  return op.visit(
      [](const auto& k) -> std::optional<PhotoId> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ops::SetRating> || std::is_same_v<K, ops::SetFlag> ||
                      std::is_same_v<K, ops::SetLabel> || std::is_same_v<K, ops::SetDevelop> ||
                      std::is_same_v<K, ops::SetMeta> || std::is_same_v<K, ops::SetVersions> ||
                      std::is_same_v<K, ops::SetHistory> || std::is_same_v<K, ops::PushHistory> ||
                      std::is_same_v<K, ops::SetHistoryCursor>) {
          return k.id;
        } else {
          return std::nullopt;
        }
      });
}

namespace {

// forget_changed_files tells the media cache about photos whose file or
// content an operation changes.
void forget_changed_files(media::MediaCache& media, const Op& op) {
  if (const auto* b = op.get_if<ops::Batch>()) {
    for (const auto& m : b->ops) forget_changed_files(media, m);
    return;
  }
  if (const auto* a = op.get_if<ops::AddPhoto>()) media.forget(a->photo.id);
  else if (const auto* r = op.get_if<ops::RemovePhoto>()) media.forget(r->id);
  else if (const auto* f = op.get_if<ops::SetFile>()) media.forget(f->id);
  else if (const auto* l = op.get_if<ops::Relink>()) media.forget(l->id);
  else if (const auto* c = op.get_if<ops::SetContent>()) media.forget(c->id);
}

void take_sidecar_moves(std::vector<rename::SidecarMove>& into, std::vector<UndoEntry>& entries) {
  for (auto& e : entries) {
    for (auto& m : e.sidecar_moves) into.push_back(std::move(m));
  }
  entries.clear();
}

}  // namespace

std::expected<Op, EngineError> Session::apply_catalog(const Op& op) {
  auto inverse = catalog.apply(op);
  if (!inverse) return std::unexpected(EngineError(inverse.error()));
  forget_changed_files(media, op);
  return std::move(*inverse);
}

std::expected<void, EngineError> Session::apply_system(const Op& op) {
  if (auto why = catalog::limits::op_too_long(op, &catalog)) return std::unexpected(EngineError(catalog::CatalogError::invalid(std::move(*why))));
  auto inverse = catalog.apply(op);
  if (!inverse) return std::unexpected(EngineError(inverse.error()));
  queued_ops.push_back(op);
  return {};
}

std::expected<void, EngineError> Session::commit(std::string_view label, Op op) {
  // A new text beyond the library's limits is refused before anything
  // changes (commands name the parameter before they get here; this holds
  // for every other way a text comes in). Undo and redo only ever bring
  // back what was stored.
  if (auto why = catalog::limits::op_too_long(op, &catalog)) return std::unexpected(EngineError(catalog::CatalogError::invalid(std::move(*why))));
  // The catalog takes its own copy apart; the journal keeps the op itself.
  auto inverse = apply_catalog(op);
  if (!inverse) return std::unexpected(std::move(inverse.error()));
  queued_ops.push_back(std::move(op));
  bool full = undo.size() >= kMaxUndo;
  undo.push_back(UndoEntry{std::string(label), std::move(*inverse), std::nullopt, {}, {}, std::nullopt});
  ++commit_count;
  if (full) {
    for (auto& m : undo.front().sidecar_moves) sidecar_repairs.push_back(std::move(m));
    undo.erase(undo.begin());
  }
  take_sidecar_moves(sidecar_repairs, redo);
  return {};
}

std::expected<void, EngineError> Session::take_filed(Session& filed, std::uint64_t base_state, std::string_view label) {
  if (catalog.state() != base_state) {
    // Changed meanwhile: the filed operations are committed here again.
    ops::Batch all;
    for (auto& op : filed.queued_ops) all.ops.push_back(std::move(op));
    filed.queued_ops.clear();
    if (all.ops.empty()) return {};
    return commit(label, Op(std::move(all)));
  }
  // The filed catalog is what this one becomes; the one it replaces is
  // left to `filed` (dropped with it).
  std::swap(catalog, filed.catalog);
  const bool text_fits = queued_ops.empty() && filed.queued_text && filed.queued_text->ops == filed.queued_ops.size();
  for (auto& op : filed.queued_ops) {
    forget_changed_files(media, op);
    queued_ops.push_back(std::move(op));
  }
  filed.queued_ops.clear();
  const std::size_t steps = filed.undo.size();
  for (auto& entry : filed.undo) {
    if (undo.size() >= kMaxUndo) {
      for (auto& m : undo.front().sidecar_moves) sidecar_repairs.push_back(std::move(m));
      undo.erase(undo.begin());
    }
    undo.push_back(std::move(entry));
    ++commit_count;
  }
  filed.undo.clear();
  if (steps > 0) take_sidecar_moves(sidecar_repairs, redo);
  merge_undo(steps, label);
  if (text_fits) queued_text = QueuedText{queued_ops.size(), commit_count, std::move(filed.queued_text->text)};
  filed.queued_text.reset();
  return {};
}

std::expected<void, EngineError> Session::commit_with_folder(std::string_view label, Op op, FolderMove folder) {
  auto r = commit(label, std::move(op));
  if (!r) return r;
  undo.back().folder = std::move(folder);
  return {};
}

std::expected<Op, EngineError> Session::apply_with_files(UndoEntry& entry) {
  if (finish_sidecar_writes) finish_sidecar_writes(*this);
  auto fail = [](std::string text) { return std::unexpected(EngineError::failed(std::move(text))); };
  rename::RealFs real;
  rename::MoveFs& fs = move_fs ? *move_fs : static_cast<rename::MoveFs&>(real);
  auto check_own = [&]() -> std::optional<std::string> {
    for (const auto& m : entry.sidecar_moves) {
      if (auto v = rename::validate_repair(m, fs); !v) return v.error();
    }
    return std::nullopt;
  };
  if (auto why = check_own()) return fail("can't move the files back: " + *why);
  auto moves = file_moves(entry.op);
  if (entry.folder || !entry.sidecar_moves.empty() || !moves.empty()) {
    if (auto r = repair_sidecars_with(fs); !r) return fail("can't move the files back: " + r.error().message());
  }
  if (auto why = check_own()) return fail("can't move the files back: " + *why);
  while (!entry.sidecar_moves.empty()) {
    if (auto why = rename::apply_repair(fs, entry.sidecar_moves, 0)) return fail("can't move the files back: " + *why);
  }
  if (entry.folder) {
    if (auto why = internal::folder_on_disk(entry.folder->from, entry.folder->to)) {
      return fail("can't move the folder back: " + *why);
    }
  }
  auto moved = rename::move_all(fs, moves);
  if (!moved) {
    auto inverse = apply_catalog(entry.op);
    if (inverse) {
      follow_sidecar_records(fs, moves);
      if (entry.folder) internal::follow_folder(*this, entry.folder->from, entry.folder->to);
      if (entry.extra_ops.empty()) return std::move(*inverse);
      ops::Batch batch;
      if (auto* b = inverse->get_if<ops::Batch>()) {
        batch.ops = std::move(b->ops);
      } else {
        batch.ops.push_back(std::move(*inverse));
      }
      for (auto& extra : entry.extra_ops) batch.ops.push_back(std::move(extra));
      entry.extra_ops.clear();
      return Op(std::move(batch));
    }
    std::vector<std::pair<std::string, std::string>> back;
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) back.emplace_back(it->second, it->first);
    if (auto m = rename::move_all(fs, back)) {
      for (auto& s : m->sidecars) entry.sidecar_moves.push_back(std::move(s));
      return fail(inverse.error().message() + "; the files could not all be moved back: " + m->message);
    }
    if (entry.folder) (void)internal::folder_on_disk(entry.folder->to, entry.folder->from);
    return std::unexpected(std::move(inverse.error()));
  }
  for (auto& s : moved->sidecars) entry.sidecar_moves.push_back(std::move(s));
  moved->sidecars.clear();
  if (moved->stuck.empty() && entry.folder) (void)internal::folder_on_disk(entry.folder->to, entry.folder->from);
  auto [text, follow] = follow_stuck(entry.op, std::move(*moved), false);
  entry.extra_ops.insert(entry.extra_ops.begin(), std::make_move_iterator(follow.begin()),
                         std::make_move_iterator(follow.end()));
  return fail("can't move the files back: " + text);
}

namespace {

// CarriedFiles: the files of a moving import on their way out of the
// library (back where they came from) or into it again: each first placed
// at its other place, the one it leaves removed once the library holds the
// step; so nothing is lost whatever stops half way.
struct CarriedFiles {
  std::vector<import_move::Placed> placed;
  std::vector<std::pair<std::string, std::string>> moved;  // (from, to) as the import moved them
  std::vector<std::pair<std::string, std::string>> left;   // (where it stays, why)
};

// place_carried: every file of the step at its other place. Out of the
// library a file that cannot go back stays (and is named); into the
// library again every file must go, or none does (the error).
std::expected<CarriedFiles, EngineError> place_carried(const ImportedFiles& files) {
  CarriedFiles out;
  for (const auto& [from, to] : files.files) {
    const fs::path origin(catalog::native_path(from)), library(catalog::native_path(to));
    auto placed = files.out ? import_move::place_exactly(library, origin, false)
                            : import_move::place_exactly(origin, library, true);
    if (placed) {
      out.placed.push_back(std::move(*placed));
      out.moved.emplace_back(from, to);
    } else if (files.out) {
      out.left.emplace_back(to, placed.error());
    } else {
      for (const auto& p : out.placed) import_move::rollback(p);
      return std::unexpected(EngineError::failed("can't move the files back into the library: " + placed.error()));
    }
  }
  return out;
}

// finish_carried: once the library holds the step, the files are removed
// from the places they left (each only while its copy is whole).
void finish_carried(Session& s, const CarriedFiles& files) {
  if (files.placed.empty()) return;
  if (auto saved = s.persist(); !saved) {
    base::log::warn("engine::undo", "the library could not be saved (" + saved.error().message() +
                                        "): the moved files stay in both places");
    return;
  }
  for (const auto& p : files.placed) {
    auto done = import_move::finish(p);
    if (!done) base::log::warn("engine::undo", catalog::path_text(p.from.native()) + ": " + done.error());
  }
}

std::expected<std::string, EngineError> step(Session& s, std::vector<UndoEntry>& from, std::vector<UndoEntry>& to,
                                             std::string_view empty_text) {
  if (from.empty()) return std::unexpected(EngineError::failed(std::string(empty_text)));
  UndoEntry entry = std::move(from.back());
  from.pop_back();
  // A moving import's files go with it: placed first, removed from where
  // they were once the catalog has taken the step.
  CarriedFiles carried;
  if (entry.imported) {
    auto placed = place_carried(*entry.imported);
    if (!placed) {
      from.push_back(std::move(entry));
      return std::unexpected(std::move(placed.error()));
    }
    carried = std::move(*placed);
  }
  auto opposite = s.apply_with_files(entry);
  if (!opposite) {
    for (const auto& p : carried.placed) import_move::rollback(p);
    from.push_back(std::move(entry));
    return std::unexpected(std::move(opposite.error()));
  }
  s.show_undone(entry);
  // Photos the step took away (an undone import) leave the selection.
  auto& sel = s.selection;
  std::erase_if(sel.ids, [&s](PhotoId id) { return s.catalog.photo(id) == nullptr; });
  if (sel.active && s.catalog.photo(*sel.active) == nullptr)
    sel.active = sel.ids.empty() ? std::nullopt : std::optional<PhotoId>(sel.ids.back());
  s.queued_ops.push_back(std::move(entry.op));
  std::optional<FolderMove> folder;
  if (entry.folder) folder = FolderMove{entry.folder->to, entry.folder->from};
  // The opposite step carries the files this one moved (those that stayed
  // in the library are where it wants them).
  std::optional<ImportedFiles> imported;
  if (entry.imported) {
    finish_carried(s, carried);
    if (!carried.moved.empty()) imported = ImportedFiles{std::move(carried.moved), !entry.imported->out};
    for (const auto& [path, why] : carried.left) {
      base::log::warn("engine::undo", path + " stays in the library: " + why);
      s.files_left.emplace_back(path, why);
    }
  }
  to.push_back(UndoEntry{entry.label, std::move(*opposite), std::move(folder), {}, {}, std::move(imported)});
  return std::move(entry.label);
}

}  // namespace

std::expected<std::string, EngineError> Session::undo_step() { return step(*this, undo, redo, "nothing to undo"); }

std::expected<std::string, EngineError> Session::redo_step() { return step(*this, redo, undo, "nothing to redo"); }

void Session::show_undone(const UndoEntry& entry) {
  auto p = single_photo(entry.op, 0);
  if (!p || selection.active == *p) return;
  const auto& list = visible();
  if (std::find(list.begin(), list.end(), *p) == list.end()) return;
  if (selection.contains(*p)) {
    selection.active = *p;
  } else {
    selection = view::Selection::single(*p);
  }
  selected_mask.reset();
  selected_spot.reset();
}

void Session::merge_undo(std::size_t n, std::string_view label) {
  if (n <= 1 || undo.size() < n) return;
  for (std::size_t i = undo.size() - n; i < undo.size(); ++i) {
    const auto& e = undo[i];
    if (e.folder || !e.extra_ops.empty() || !e.sidecar_moves.empty()) return;
  }
  ops::Batch batch;
  // The files of the steps' imports (the chunks of one import) go together.
  std::optional<ImportedFiles> imported;
  for (std::size_t i = 0; i < n; ++i) {
    batch.ops.push_back(std::move(undo.back().op));
    if (auto& files = undo.back().imported) {
      if (!imported) imported = ImportedFiles{{}, files->out};
      imported->files.insert(imported->files.end(), files->files.begin(), files->files.end());
    }
    undo.pop_back();
  }
  undo.push_back(UndoEntry{std::string(label), Op(std::move(batch)), std::nullopt, {}, {}, std::move(imported)});
}

void Session::auto_version(PhotoId photo) {
  const auto* p = catalog.photo(photo);
  if (!p || !p->is_edited()) return;
  if (interaction) return;
  if (!p->versions.empty() && catalog::model::same_settings(p->versions.back().settings, p->develop)) return;
  std::string now = clock();
  auto versions = p->versions;
  versions.push_back(catalog::model::Version{catalog::dates::display_time(now), now, p->develop, true});
  auto autos = std::count_if(versions.begin(), versions.end(), [](const auto& v) { return v.auto_saved; });
  if (autos > static_cast<std::ptrdiff_t>(kMaxAutoVersions)) {
    versions.erase(std::find_if(versions.begin(), versions.end(), [](const auto& v) { return v.auto_saved; }));
  }
  Op op(ops::SetVersions{photo, std::move(versions)});
  if (catalog.apply(op)) queued_ops.push_back(std::move(op));
}

}  // namespace engine
