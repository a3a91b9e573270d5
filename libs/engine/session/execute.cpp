// The guarded command frame: lookup, availability, the handler inside the
// panic guard, and the work at the end of every outermost action
// (automatic version of the photo left, journal, sidecars, persisting).

#include "engine/cmd/command.hpp"
#include "engine/cmd/param_rules.hpp"
#include "engine/session/guard.hpp"
#include "engine/session/session.hpp"
#include "engine/sidecars/write.hpp"

namespace engine {
namespace {

using catalog::Op;
namespace ops = catalog::ops;

void add_unique(std::vector<PhotoId>& ids, PhotoId id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

}  // namespace

namespace sidecar {

// op_photos: the photos whose rating, flag, label, develop settings,
// metadata or capture date an operation changes, each once (batches
// expanded). A date corrected here is the sidecar's too: another library
// takes it from there.
void op_photos(const Op& op, std::vector<PhotoId>& ids) {
  if (const auto* b = op.get_if<ops::Batch>()) {
    for (const auto& m : b->ops) op_photos(m, ids);
    return;
  }
  if (const auto* r = op.get_if<ops::SetRating>()) add_unique(ids, r->id);
  else if (const auto* f = op.get_if<ops::SetFlag>()) add_unique(ids, f->id);
  else if (const auto* l = op.get_if<ops::SetLabel>()) add_unique(ids, l->id);
  else if (const auto* d = op.get_if<ops::SetDevelop>()) add_unique(ids, d->id);
  else if (const auto* m = op.get_if<ops::SetMeta>()) add_unique(ids, m->id);
  else if (const auto* c = op.get_if<ops::SetCaptured>()) add_unique(ids, c->id);
}

}  // namespace sidecar

std::vector<std::string> Session::auto_write_sidecars_since(std::size_t queued_len) {
  std::vector<PhotoId> ids;
  for (std::size_t i = queued_len; i < queued_ops.size(); ++i) sidecar::op_photos(queued_ops[i], ids);
  return auto_write_sidecar_ids(ids);
}

std::vector<PhotoId> Session::due_sidecars_since(std::size_t queued_len) {
  std::vector<PhotoId> ids;
  if (!auto_write_xmp || interaction) return ids;
  for (std::size_t i = queued_len; i < queued_ops.size(); ++i) sidecar::op_photos(queued_ops[i], ids);
  if (!ids.empty() && sidecars_due) sidecars_due(*this, ids);
  return ids;
}

namespace {

struct Frame {
  std::size_t queued_before = 0;
  std::optional<PhotoId> photo_before;
};

Frame open_frame(Session& s) {
  Frame f{s.queued_ops.size(), s.active()};
  ++s.depth;
  return f;
}

// close_frame: leaves the frame; the outermost frame makes an automatic
// version of the photo the user left and remembers it as the previous one.
void close_frame(Session& s, const Frame& f) {
  --s.depth;
  if (s.depth == 0 && f.photo_before && s.active() != f.photo_before) {
    s.previous_photo = f.photo_before;
    s.auto_version(*f.photo_before);
  }
}

// finish_outer: the end of an outermost action that queued operations from
// `queued_before` on: the catalog is persisted first, then (auto-write on,
// no develop interaction open, not skipped once) the sidecars of the photos
// the operations changed are rewritten. A sidecar that could not be written
// is reported in the result's "xmpWarnings" (and kept for the user); a
// failure to persist skips the sidecars, which must not run ahead of the
// catalog on disk.
Result finish_outer(Session& s, std::size_t queued_before, Result result) {
  const bool skip = s.skip_sidecars_once;
  s.skip_sidecars_once = false;
  std::vector<PhotoId> stale;
  if (result && !skip) stale = s.due_sidecars_since(queued_before);
  if (s.library) {
    const std::size_t noted = s.queued_ops.size();
    auto saved = s.persist();
    if (!saved) {
      const bool held = saved.error().kind() == EngineError::Kind::NotSaved || s.library_replaced();
      if (held && result && noted > queued_before) {
        return std::unexpected(std::move(saved.error()));
      }
      return result;
    }
  }
  if (stale.empty()) return result;
  auto failures = s.auto_write_sidecar_ids(stale);
  if (failures.empty() || !result) return result;
  if (result->is_null()) *result = json::Value::object();
  if (json::Object* o = result->if_object()) {
    json::Array list;
    for (auto& f : failures) list.emplace_back(std::move(f));
    o->insert_or_assign("xmpWarnings", json::Value(std::move(list)));
  }
  return result;
}

// changes_nothing: a command asked only to count what it would do (the
// auto-stack preview, run every time its dialog's gap changes): it leaves
// no journal entry and nothing to persist.
bool changes_nothing(std::string_view id, const json::Value& args) {
  if (id != "stack.auto") return false;
  const json::Value* preview = args.find("preview");
  return preview && preview->is_bool() && preview->as_bool();
}

}  // namespace

std::expected<void, EngineError> Session::may_run(std::string_view id, const json::Value& params) const {
  const cmd::CommandSpec* row = cmd::find_command(id);
  if (!row) return std::unexpected(EngineError::unknown_command(std::string(id)));
  // Parameters of the wrong shape are refused before anything runs.
  if (auto ok = cmd::check_params_of(id, params); !ok) return std::unexpected(std::move(ok.error()));

  bool skip_check = false;
  if (row->ids_override) {
    const json::Value* ids = params.find("ids");
    const json::Value* one = params.find("id");
    skip_check = (ids && !ids->is_null()) || (one && !one->is_null());
  }
  if (!skip_check && row->enabled) {
    if (auto a = row->enabled(*this); !a) {
      return std::unexpected(EngineError::not_available(std::string(id), a.error()));
    }
  }
  return {};
}

Result Session::execute(std::string_view id, const json::Value& params) {
  if (auto ok = may_run(id, params); !ok) return std::unexpected(std::move(ok.error()));
  const cmd::CommandSpec* row = cmd::find_command(id);
  // The parameters as given (no copy: a track log's text can be large), an
  // empty object for none.
  const json::Value no_params = json::Value::object();
  const json::Value& args = params.is_null() ? no_params : params;

  Frame frame = open_frame(*this);
  std::string label = "`" + std::string(id) + "`";
  auto caught = guard::catch_panic(label, [&] { return row->run(*this, args); });
  Result result = caught ? std::move(*caught) : Result(std::unexpected(EngineError::failed(std::move(caught.error()))));
  close_frame(*this, frame);

  if (depth != 0) return result;
  if (changes_nothing(id, args)) return result;
  if (result) journal_command(id, args);
  return finish_outer(*this, frame.queued_before, std::move(result));
}

void Session::journal_command(std::string_view id, const json::Value& params) {
  const cmd::CommandSpec* row = cmd::find_command(id);
  if (!row || !row->journaled || changes_nothing(id, params)) return;
  const bool full = journal.size() >= kJournalLimit;
  journal.push_back(JournalEntry{std::string(id), params});
  if (full) journal.erase(journal.begin(), journal.begin() + kJournalTrim);
}

Result Session::run_command(std::string_view id, const std::function<Result(Session&)>& f) {
  Frame frame = open_frame(*this);
  std::string label = "`" + std::string(id) + "`";
  auto caught = guard::catch_panic(label, [&] { return f(*this); });
  Result result = caught ? std::move(*caught) : Result(std::unexpected(EngineError::failed(std::move(caught.error()))));
  close_frame(*this, frame);

  if (depth != 0) return result;
  return finish_outer(*this, frame.queued_before, std::move(result));
}

}  // namespace engine
