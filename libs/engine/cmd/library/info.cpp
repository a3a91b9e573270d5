// The library family's info and maintenance commands: the state of the
// library, its catalog log, persistence and caches; a catalog snapshot
// now; emptying the preview and source caches.

#include "catalog/json_forms.hpp"
#include "catalog/path_text.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/media/media.hpp"
#include "engine/session/session.hpp"
#include "engine/store/store.hpp"
#include "preview/cache.hpp"
#include "preview/disk.hpp"

namespace engine::cmd::internal {
namespace {

using R = std::expected<json::Value, EngineError>;

// Reports the library's state as one JSON object and offers two upkeep commands, compacting the
// catalog log and emptying the caches. The report is built in layers: photo and album counts and
// cache use come first for any session, and the persistence fields follow when a library folder is
// open. Values that may be absent are written as JSON null, so within each of the two forms the
// set of keys stays the same. The handlers are registered by name in the map and take no
// parameters into account.
json::Value cache_report(Session& s) {
  json::Object o;
  std::uint64_t rendered = 0, rendered_bytes = 0;
  const auto& previews = s.media.preview_cache();
  // Without a preview cache both numbers keep their initial 0.
  if (previews) std::tie(rendered, rendered_bytes) = previews->mem_usage();
  const auto usage = s.media.usage();
  o.insert_or_assign("renderedInMemory", rendered);
  o.insert_or_assign("renderedBytes", rendered_bytes);
  // Sources are held at three sizes; the report adds up their counts here and their bytes below.
  o.insert_or_assign("sourcesInMemory", usage.thumb_count + usage.preview_count + usage.full_count);
  o.insert_or_assign("sourceBytes", usage.thumb_bytes + usage.preview_bytes + usage.full_bytes);
  // The disk part needs both a preview cache and a disk store behind it; if either is lacking,
  // "disk" is null.
  auto* disk = previews ? previews->disk() : nullptr;
  if (disk != nullptr) {
    json::Object d;
    d.insert_or_assign("path", catalog::path_text(disk->root().native()));
    d.insert_or_assign("bytes", disk->size());
    d.insert_or_assign("hits", disk->hits());
    d.insert_or_assign("misses", disk->misses());
    d.insert_or_assign("writes", disk->writes());
    o.insert_or_assign("disk", json::Value(std::move(d)));
  } else {
    o.insert_or_assign("disk", json::Value());
  }
  return json::Value(std::move(o));
}

// Reads the session without changing it. A client should look at "persistent" first, since the
// keys from "path" onwards exist just when it is true.
R info(Session& s, const json::Value&) {
  json::Object o;
  o.insert_or_assign("photos", static_cast<std::uint64_t>(s.catalog.photos().size()));
  o.insert_or_assign("albums", static_cast<std::uint64_t>(s.catalog.albums().size()));
  o.insert_or_assign("cache", cache_report(s));
  const auto* lib = engine::library::folder_library(s);
  o.insert_or_assign("persistent", lib != nullptr);
  // An in-memory session ends here with four keys; what follows dereferences `lib`.
  if (lib == nullptr) return json::Value(std::move(o));
  const auto& journal = lib->journal;
  o.insert_or_assign("path", catalog::path_text(lib->folder().native()));
  o.insert_or_assign("seq", journal.seq());
  o.insert_or_assign("snapshotSeq", journal.snapshot_seq());
  // The records written since the last snapshot. The min keeps the unsigned subtraction from
  // wrapping: seq 10 with snapshot 7 gives 3, and seq 5 with snapshot 8 gives 5 - 5 = 0.
  o.insert_or_assign("logRecords", journal.seq() - std::min(journal.seq(), journal.snapshot_seq()));
  o.insert_or_assign("logBytes", journal.log_bytes());
  o.insert_or_assign("lastError", lib->write_error ? json::Value(*lib->write_error) : json::Value());
  json::Array warnings;
  for (const auto& w : lib->warnings) warnings.emplace_back(w);
  o.insert_or_assign("settingsWarnings", json::Value(std::move(warnings)));
  // Holds a count and an error text together, so "unsavedOps" is 0 exactly when "unsavedError" is
  // null or when the count itself is 0.
  const auto unsaved = s.unsaved();
  o.insert_or_assign("unsavedOps", static_cast<std::uint64_t>(unsaved ? unsaved->first : 0));
  o.insert_or_assign("unsavedError", unsaved ? json::Value(unsaved->second) : json::Value());
  o.insert_or_assign("forgotLocal", lib->forgot_local.value_or(json::Value()));
  // The copies of a session's catalog beside replaced files: this
  // session's, and one a session that stopped left, offered to the user.
  o.insert_or_assign("sessionCopy", lib->session_copy ? json::Value(*lib->session_copy) : json::Value());
  o.insert_or_assign("keptCopy", lib->kept_copy ? json::Value(*lib->kept_copy) : json::Value());
  o.insert_or_assign("persistence", json::to_value(journal.stats()));
  // These fields come from the report kept from loading the library, unlike the journal figures
  // above, which are read at the time of the call.
  json::Object load;
  load.insert_or_assign("created", lib->report.created);
  load.insert_or_assign("replayed", lib->report.applied);
  load.insert_or_assign("tornBytes", lib->report.torn_bytes);
  load.insert_or_assign("damaged", lib->report.damaged_log ? json::Value(*lib->report.damaged_log) : json::Value());
  load.insert_or_assign("damagedSnapshot",
                        lib->report.damaged_snapshot ? json::Value(*lib->report.damaged_snapshot) : json::Value());
  load.insert_or_assign("logMissing", lib->report.log_missing);
  load.insert_or_assign("foreignLog", lib->report.foreign_log);
  json::Array load_warnings;
  for (const auto& w : lib->load_warnings) load_warnings.emplace_back(w);
  load.insert_or_assign("warnings", json::Value(std::move(load_warnings)));
  o.insert_or_assign("load", json::Value(std::move(load)));
  return json::Value(std::move(o));
}

// Session::compact_library decides whether compacting is allowed; its refusal is passed on
// unchanged, and success answers null.
R compact(Session& s, const json::Value&) {
  if (auto r = s.compact_library(); !r) return std::unexpected(std::move(r.error()));
  return json::Value();
}

// Empties both levels, the rendered previews and the sources they are made from. A session may
// have no preview cache, in which case just the sources are cleared.
R clear_previews(Session& s, const json::Value&) {
  if (const auto& previews = s.media.preview_cache()) previews->clear();
  s.media.clear_sources();
  return json::Value();
}

}  // namespace

// The keys are the command ids clients send, so renaming one breaks its callers.
void add_library_info_handlers(HandlerMap& map) {
  map.emplace("library.info", info);
  map.emplace("library.compact", compact);
  map.emplace("library.clearPreviews", clear_previews);
}

}  // namespace engine::cmd::internal
