// The denoise.* commands: the service and photo commands (status, queue,
// pump, cancel, clear, toggle, settings), the model list, choice, removal
// and self-test, and the model downloads, which this build has none of.

#include <algorithm>
#include <fmt/format.h>

#include "denoise_core/known.hpp"
#include "denoise_core/licence.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/denoise/network.hpp"
#include "engine/denoise/service.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"

namespace engine::cmd::denoise {

namespace fs = std::filesystem;
namespace d = engine::denoise;
using catalog::model::PhotoId;
using Result = std::expected<json::Value, EngineError>;


namespace {

// A missing key and a value that is not an unsigned integer both give none, so callers cannot tell
// them apart: {"id":"7"} reads like {}. toggle checks its id itself, because it refuses the second
// case.
std::optional<PhotoId> photo_id(const json::Value& params, std::string_view key) {
  const auto* v = params.find(key);
  if (!v) return std::nullopt;
  if (const auto* u = v->if_u64()) return PhotoId(*u);
  return std::nullopt;
}

// An absent path becomes JSON null, so the key stays in the answer.
json::Value path_text(const std::optional<fs::path>& p) { return p ? json::Value(p->string()) : json::Value(); }

// The same rule for text: none is null, while an empty string stays a string.
json::Value opt_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }


}  // namespace

// Reads the service state as it stands and does not refresh the active model, so status and queue
// call refresh_active before it. The photo argument adds the state of one photo; without it the
// answer has no photo key.
json::Value status_json(Session& s, std::optional<PhotoId> photo) {
  auto& st = s.denoise;
  const auto [files, bytes] = d::cache_usage(s);
  json::Value out = json::Value::object();
  out["enabled"] = st.active.has_value();
  if (st.active) {
    json::Value m = json::Value::object();
    m["id"] = st.active->id;
    m["name"] = st.active->manifest.name;
    out["model"] = std::move(m);
  } else {
    // Without an active model the key is still written, as null.
    out["model"] = nullptr;
  }
  out["runtime"] = true;
  out["productsDir"] = path_text(d::products_dir(s));
  out["queued"] = static_cast<std::uint64_t>(st.queue.size());
  out["running"] = d::running_json(s);
  out["ready"] = static_cast<std::uint64_t>(s.media.denoise_index().ids().size());
  out["made"] = st.made;
  out["auto"] = st.settings.auto_on();
  out["runOn"] = d::run_on_text(st.settings.run_on_choice());
  out["device"] = d::device_json(s);
  json::Value cache = json::Value::object();
  cache["files"] = files;
  cache["bytes"] = bytes;
  // Gigabytes to bytes by a shift of 30: 20 becomes 21474836480. The cast comes first because that
  // result does not fit in 32 bits.
  cache["limitBytes"] = static_cast<std::uint64_t>(st.settings.cache_limit_gb()) << 30;
  out["cache"] = std::move(cache);
  out["generation"] = st.generation;
  if (photo) out["photo"] = d::photo_state(s, *photo);
  return out;
}

namespace {

Result status(Session& s, const json::Value& params) {
  d::refresh_active(s, false);
  return status_json(s, photo_id(params, "id"));
}

// Checks that a model is active and that there is a folder for the pictures, then collects photo
// ids and hands them to d::enqueue. The answer is the full status plus added, the count that
// enqueue returned.
Result queue(Session& s, const json::Value& params) {
  constexpr std::string_view id = "denoise.queue";
  d::refresh_active(s, true);
  if (!s.denoise.active) {
    // The advice names the download command only while the known-model table offers downloads, so
    // the user is not sent to a command that has nothing to fetch.
    return std::unexpected(bad(id, denoise_core::known::offers_downloads()
                                       ? "no denoise model is chosen: install one first (`denoise.models.download` or "
                                         "`denoise.models.install`)"
                                       : "no denoise model is chosen: install a model file first "
                                         "(`denoise.models.install`)"));
  }
  if (!d::products_dir(s)) {
    return std::unexpected(bad(id, "denoise keeps its pictures in the library's folder: open a library on disk first"));
  }
  std::vector<PhotoId> photos;
  // An ids array takes precedence over scope, even when it is empty. Entries that are not unsigned
  // integers are skipped without an error: [4,"x",-2,3.5,7] leaves 4 and 7.
  if (const auto* ids = params.find("ids"); ids && ids->is_array()) {
    for (const auto& v : ids->as_array()) {
      if (const auto* u = v.if_u64()) photos.emplace_back(*u);
    }
  } else {
    const auto* scope = params.find("scope");
    // No scope, or one that is not a string, means the selection.
    const std::string which = scope && scope->is_string() ? scope->as_string() : "selected";
    if (which == "selected") {
      // The active photo goes in front of the rest. It can also be among the selected ids, so the
      // list may hold it twice.
      if (s.selection.active) photos.push_back(*s.selection.active);
      photos.insert(photos.end(), s.selection.ids.begin(), s.selection.ids.end());
    } else if (which == "visible") {
      photos = s.visible();
    } else if (which == "withAmount") {
      for (const auto& [pid, p] : s.catalog.photos()) {
        // Photos without develop settings are passed over; the null test has to come before
        // denoise_amount().
        if (p->develop && p->develop->denoise_amount() > 0) photos.push_back(pid);
      }
    } else {
      return std::unexpected(bad(id, fmt::format("unknown scope `{}`: use selected, visible or withAmount", which)));
    }
  }
  const auto* retry = params.find("retry");
  // Only a literal true counts as retry; a missing or mistyped value is false.
  const auto added = d::enqueue(s, photos, false, retry && retry->is_bool() && retry->as_bool());
  auto out = status_json(s, std::nullopt);
  out["added"] = static_cast<std::uint64_t>(added);
  return out;
}

// One step of the background work: d::pump runs at the chosen pace, then d::track, and the answer
// is read afterwards so that it shows their effect. It carries fewer keys than the status and does
// not measure the cache.
Result pump(Session& s, const json::Value& params) {
  const auto* pace = params.find("pace");
  const std::string p = pace && pace->is_string() ? pace->as_string() : "";
  // An unknown pace is not refused but taken as Normal, and the match is exact: "Full" gives
  // Normal, "full" gives Full.
  const auto which = p == "pause" ? d::Pace::Pause : p == "light" ? d::Pace::Light : p == "full" ? d::Pace::Full : d::Pace::Normal;
  d::pump(s, which);
  d::track(s);
  json::Value out = json::Value::object();
  out["active"] = s.denoise.active.has_value();
  out["running"] = d::running_json(s);
  out["queued"] = static_cast<std::uint64_t>(s.denoise.queue.size());
  out["ready"] = static_cast<std::uint64_t>(s.media.denoise_index().ids().size());
  out["generation"] = s.denoise.generation;
  out["downloading"] = s.model_downloads.running();
  return out;
}

// Stops one photo, or the running job and the whole queue. With no parameters it stops everything;
// {"all":false} without an id stops the running job alone. The ids stopped go to
// remember_cancelled, so that later pumps do not queue them again by themselves.
Result cancel(Session& s, const json::Value& params) {
  auto& st = s.denoise;
  const auto photo = photo_id(params, "id");
  const auto* all_v = params.find("all");
  const bool all = all_v && all_v->is_bool() ? all_v->as_bool() : !photo;
  std::vector<PhotoId> stopped;
  std::uint64_t count = 0;
  // Takes one photo out of the queue. The size before and after tells whether it was there: three
  // entries shrinking to two add 1 to count, while an absent id adds 0 and is not remembered.
  const auto take = [&](PhotoId pid) {
    const auto before = st.queue.size();
    std::erase(st.queue, pid);
    if (before != st.queue.size()) stopped.push_back(pid);
    count += before - st.queue.size();
  };
  // Naming a photo other than the running one leaves the running job alone.
  if (st.running && photo && *photo != st.running->photo) {
    take(*photo);
  } else {
    if (st.running) {
      // The job is asked to stop through the shared flag; running itself is not cleared here.
      st.running->progress->cancel = true;
      stopped.push_back(st.running->photo);
      ++count;
    }
    if (photo) {
      // Reached for the running photo too: a second entry of it in the queue has to go as well.
      take(*photo);
    } else if (all) {
      // Copied into stopped before the queue is cleared, since afterwards the ids are gone.
      stopped.insert(stopped.end(), st.queue.begin(), st.queue.end());
      count += st.queue.size();
      st.queue.clear();
    }
  }
  d::remember_cancelled(s, stopped);
  json::Value out = json::Value::object();
  out["cancelled"] = count;
  return out;
}

Result clear(Session& s, const json::Value&) {
  const auto [files, bytes] = d::clear(s);
  json::Value out = json::Value::object();
  out["deleted"] = files;
  out["bytes"] = bytes;
  return out;
}

// Turns denoise on or off for one photo. It settles which photo, then whether it should be on,
// then whether the settings must change, and last it queues or cancels the work. The photo is the
// id given, or the active one when id is missing or null.
Result toggle(Session& s, const json::Value& params) {
  constexpr std::string_view id = "denoise.toggle";
  PhotoId photo_id_v{0};
  if (const auto* v = params.find("id"); v && !v->is_null()) {
    const auto* u = v->if_u64();
    if (!u) return std::unexpected(bad(id, "`id` must be a photo id"));
    photo_id_v = PhotoId(*u);
    if (!s.catalog.photo(photo_id_v)) return std::unexpected(bad(id, "no such photo"));
  } else {
    // The active id must also be in the catalog, because the photo is dereferenced below.
    if (!s.selection.active || !s.catalog.photo(*s.selection.active)) {
      return std::unexpected(bad(id, "select a raw photo"));
    }
    photo_id_v = *s.selection.active;
  }
  const auto* photo = s.catalog.photo(photo_id_v);
  // Has to pass before the develop settings are read through the pointer below.
  if (!d::denoisable(*photo)) {
    return std::unexpected(bad(id, "AI Denoise applies to raw photos developed from their sensor data"));
  }
  auto settings = *photo->develop;
  const double amount = settings.enhance.denoise;
  const auto on_flag = settings.enhance.denoise_on;
  // The stored flag decides when there is one; without it, a positive amount counts as on. So
  // amount 30 with no flag is on, and a plain toggle turns it off.
  const bool now_on = on_flag ? *on_flag : amount > 0;
  bool wanted = !now_on;
  if (const auto* v = params.find("enabled")) {
    if (!v->is_bool()) return std::unexpected(bad(id, "`enabled` must be true or false"));
    wanted = v->as_bool();
  }
  // Cleared when the settings already say what is wanted, so that no empty undo step is committed.
  bool edit = true;
  double new_amount = amount;
  if (wanted) {
    if (!std::isfinite(amount)) return std::unexpected(bad(id, "the photo has an invalid Denoise amount"));
    d::refresh_active(s, true);
    if (!s.denoise.active) {
      return std::unexpected(bad(id, "AI Denoise needs a model: install one in Settings > AI Denoise"));
    }
    if (!on_flag && amount <= 0) {
      // A photo with neither a flag nor a positive amount starts at 50. One turned off earlier has
      // a flag and keeps its stored amount, so off and on again returns to the user's value.
      new_amount = 50;
    } else if (on_flag == true) {
      // Already on: nothing to commit, but the photo is still passed to enqueue below.
      edit = false;
    }
  } else if (on_flag == false && !std::isnan(amount)) {
    edit = false;
  }
  if (edit) {
    // An interaction still open is ended first; if that fails, nothing is committed and nothing is
    // queued.
    if (auto r = s.end_interaction(); !r) return std::unexpected(r.error());
    settings.enhance.denoise = new_amount;
    settings.enhance.denoise_on = wanted;
    auto op = s.develop_op(photo_id_v, catalog::model::make_settings(std::move(settings)), "AI Denoise");
    if (!op) return std::unexpected(bad(id, "no such photo"));
    if (auto r = s.commit("AI Denoise", std::move(*op)); !r) return std::unexpected(r.error());
  }
  if (wanted) {
    // Runs with or without an edit, and after the commit, so the work is queued against the new
    // settings.
    d::enqueue(s, {photo_id_v}, true, false);
  } else {
    d::cancel(s, photo_id_v, false);
  }
  json::Value out = json::Value::object();
  out["id"] = photo_id_v.value;
  out["enabled"] = wanted;
  const auto* after = s.catalog.photo(photo_id_v);
  // Read back from the catalog, so the answer shows the amount as it was stored.
  out["amount"] = after ? after->develop->enhance.denoise : new_amount;
  return out;
}

// Answers with effective values: auto_on(), cache_limit_gb() and run_on_choice() stand for
// settings that may be unset, while unset threads are reported as null.
json::Value settings_answer(const d::Settings& st) {
  json::Value out = json::Value::object();
  out["auto"] = st.auto_on();
  out["cacheGb"] = st.cache_limit_gb();
  out["threads"] = st.threads ? json::Value(*st.threads) : json::Value();
  out["runOn"] = d::run_on_text(st.run_on_choice());
  return out;
}

// Changes only the keys given and answers with the whole set, so {} serves to read them, though
// they are written back too. Values are checked on a copy that is written afterwards, so one bad
// value leaves the stored file as it was. Then the active model is refreshed and the cache is held
// against the new limit.
Result settings(Session& s, const json::Value& params) {
  constexpr std::string_view id = "denoise.settings";
  auto& st = s.denoise;
  if (!st.model_dir) return std::unexpected(bad(id, d::kNoModelsFolder));
  auto set = d::read_settings(st.model_dir);
  if (const auto* v = params.find("auto")) {
    if (!v->is_bool()) return std::unexpected(bad(id, "`auto` must be true or false"));
    set.auto_ = v->as_bool();
  }
  if (const auto* v = params.find("cacheGb")) {
    const auto* u = v->if_u64();
    if (!u || *u < 1 || *u > 10000) {
      return std::unexpected(bad(id, "`cacheGb` must be a whole number of gigabytes from 1 to 10000"));
    }
    set.cache_gb = static_cast<std::uint32_t>(*u);
  }
  if (const auto* v = params.find("threads")) {
    if (v->is_null()) {
      // null takes away the explicit thread count; leaving the key out keeps it.
      set.threads.reset();
    } else {
      const auto* u = v->if_u64();
      if (!u || *u < 1 || *u > 64) return std::unexpected(bad(id, "`threads` must be from 1 to 64, or null"));
      set.threads = static_cast<std::uint32_t>(*u);
    }
  }
  const auto* run_on = params.find("runOn");
  if (run_on) {
    if (!run_on->is_string() || (run_on->as_string() != "auto" && run_on->as_string() != "gpu" &&
                                 run_on->as_string() != "cpu")) {
      return std::unexpected(bad(id, "`runOn` must be auto, gpu or cpu"));
    }
    set.run_on = run_on->as_string();
    // Cleared whenever runOn is given, even with the value it already had.
    set.gpu.reset();
  }
  if (auto w = d::write_settings(*st.model_dir, set); !w) return std::unexpected(EngineError::message_text(w.error()));
  if (run_on) {
    d::forget_gpu_set_ups(st.model_dir);
    if (st.active) {
      // Drops the loaded network so that it does not go on serving the old choice. The slot is
      // shared, so its pointer is changed under its mutex.
      std::lock_guard lock(st.active->slot->mutex);
      st.active->slot->model.reset();
    }
  }
  // The same three steps as refresh_after_change.
  st.last_refresh.reset();
  st.rescan = true;
  d::refresh_active(s, true);
  d::evict(s, std::nullopt);
  return settings_answer(set);
}

}  // namespace

// One installed model as the list shows it. Optional facts of the manifest come out as null, so
// the set of keys is the same for every row.
json::Value row(const d::Installed& model, const std::optional<std::string>& host, bool selected,
                const json::Value& record) {
  const auto& m = model.manifest;
  json::Value out = json::Value::object();
  out["accepted"] = record;
  out["downloadHost"] = opt_text(host);
  out["id"] = m.id;
  out["installed"] = true;
  out["known"] = denoise_core::known::find(m.id).has_value();
  out["licence"] = json::to_value(m.licence);
  out["name"] = m.name;
  out["provenance"] = m.provenance;
  out["selected"] = selected;
  out["sha256"] = opt_text(m.sha256);
  out["sizeBytes"] = m.sizeBytes ? json::Value(*m.sizeBytes) : json::Value();
  out["source"] = opt_text(m.source);
  out["tile"] = m.tile;
  out["version"] = m.version;
  return out;
}

namespace {

Result list(Session& s, const json::Value&) {
  d::refresh_active(s, true);
  const auto& dir = s.denoise.model_dir;
  const auto set = d::read_settings(dir);
  json::Value rows = json::Value::array();
  for (const auto& m : d::installed_models(dir)) {
    // A model in the known table is left out here; the rows are those the table does not know.
    if (denoise_core::known::find(m.manifest.id)) continue;
    rows.push_back(row(m, std::nullopt, set.model == m.manifest.id, m.record));
  }
  json::Value out = json::Value::object();
  out["auto"] = set.auto_on();
  out["cacheGb"] = set.cache_limit_gb();
  out["dir"] = path_text(dir);
  out["model"] = opt_text(set.model);
  out["models"] = std::move(rows);
  out["productsDir"] = path_text(d::products_dir(s));
  // A denoise server is reached over plain TCP: the tab says so.
  out["remoteServer"] = opt_text(engine::denoise::remote_server());
  out["runOn"] = d::run_on_text(set.run_on_choice());
  out["runtime"] = true;
  out["threads"] = set.threads ? json::Value(*set.threads) : json::Value();
  return out;
}

// To be called after the settings file or the models folder changed. Clearing last_refresh and
// setting rescan come before refresh_active, so that it looks again instead of going by an earlier
// look.
void refresh_after_change(Session& s) {
  s.denoise.last_refresh.reset();
  s.denoise.rescan = true;
  d::refresh_active(s, true);
}

// Writes the choice to the settings file; a missing or null id stores no choice. The id must
// belong to an installed model, and an unknown one is refused before the write.
Result select(Session& s, const json::Value& params) {
  constexpr std::string_view id = "denoise.models.select";
  if (!s.denoise.model_dir) return std::unexpected(bad(id, d::kNoModelsFolder));
  std::optional<std::string> choice;
  if (const auto* v = params.find("id"); v && !v->is_null()) {
    if (!v->is_string()) return std::unexpected(bad(id, "`id` must be a model id or null"));
    const auto models = d::installed_models(s.denoise.model_dir);
    if (std::none_of(models.begin(), models.end(), [&](const auto& m) { return m.manifest.id == v->as_string(); })) {
      return std::unexpected(bad(id, "that denoise model is not installed"));
    }
    choice = v->as_string();
  }
  auto set = d::read_settings(s.denoise.model_dir);
  set.model = choice;
  if (auto w = d::write_settings(*s.denoise.model_dir, set); !w) return std::unexpected(EngineError::message_text(w.error()));
  refresh_after_change(s);
  json::Value out = json::Value::object();
  out["model"] = opt_text(choice);
  return out;
}

// Deletes the model's folder and, if it was the chosen one, passes the choice to the first other
// installed model, or to none. With a10, a2 and b installed and b chosen, removing b makes a10 the
// choice.
Result remove(Session& s, const json::Value& params) {
  constexpr std::string_view id = "denoise.models.remove";
  const auto* v = params.find("id");
  if (!v || !v->is_string()) return std::unexpected(bad(id, "missing `id`"));
  const auto& dir = s.denoise.model_dir;
  if (!dir) return std::unexpected(bad(id, d::kNoModelsFolder));
  const std::string model = v->as_string();
  // The id becomes part of a path that is deleted with its contents, so its form is checked before
  // it is joined: "../x" would name a folder beside the models folder, not in it.
  if (!denoise_core::licence::valid_id(model)) return std::unexpected(bad(id, "not a model id"));
  std::error_code ec;
  // The manifest file marks a model folder. A folder without one is not touched, and with the
  // error code a failed look counts as not installed.
  if (!fs::is_regular_file(*dir / model / "denoise-model.json", ec)) {
    return std::unexpected(bad(id, "that model is not installed"));
  }
  fs::remove_all(*dir / model, ec);
  if (ec) return std::unexpected(EngineError::message_text("could not remove the model: " + ec.message()));
  auto set = d::read_settings(dir);
  // Removing a model that was not chosen leaves the settings file alone.
  if (set.model == model) {
    set.model.reset();
    for (const auto& m : d::installed_models(dir)) {
      if (m.manifest.id != model) {
        set.model = m.manifest.id;
        break;
      }
    }
    if (auto w = d::write_settings(*dir, set); !w) return std::unexpected(EngineError::message_text(w.error()));
  }
  refresh_after_change(s);
  json::Value out = json::Value::object();
  out["removed"] = model;
  out["model"] = opt_text(set.model);
  return out;
}

// Loads the model through the session's loader and runs its self-test. A model that fails to load
// or to pass is an answer with ok false and the reason in result, not a command error; errors are
// kept for bad parameters and for a record that cannot be written.
Result test(Session& s, const json::Value& params) {
  constexpr std::string_view id = "denoise.models.test";
  const auto* v = params.find("id");
  if (!v || !v->is_string()) return std::unexpected(bad(id, "missing `id`"));
  if (!s.denoise.model_dir) return std::unexpected(bad(id, d::kNoModelsFolder));
  const auto models = d::installed_models(s.denoise.model_dir);
  const auto it = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.manifest.id == v->as_string(); });
  if (it == models.end()) return std::unexpected(bad(id, "that model is not installed"));
  const auto run_on = s.denoise.settings.run_on_choice();
  bool ok = false;
  json::Value result;
  if (auto model = s.denoise.loader(it->model, it->manifest); !model) {
    result = model.error();
  } else if (auto t = (*model)->self_test(run_on); !t) {
    result = t.error();
  } else {
    ok = true;
    result = std::move(*t);
  }
  // The outcome is kept in installed.json beside the model file, but only where the model came
  // with a record; a folder without one does not get one.
  if (it->record.is_object()) {
    auto record = it->record;
    if (ok) {
      // Copied, not moved, because the answer below still needs it.
      record["selfTest"] = result;
    } else {
      json::Value failed = json::Value::object();
      failed["ok"] = false;
      failed["error"] = result;
      record["selfTest"] = std::move(failed);
    }
    if (auto w = d::write_atomic(it->model.parent_path() / "installed.json", json::to_pretty(record)); !w) {
      return std::unexpected(EngineError::message_text(w.error()));
    }
  }
  json::Value out = json::Value::object();
  out["id"] = v->as_string();
  out["ok"] = ok;
  out["result"] = std::move(result);
  return out;
}

// Starts a download and answers where it comes from; its progress is read through
// denoise.models.downloads. The checks go from the id and the folder to the known table, the
// accepted licence and the installed models, so nothing is fetched before the user has agreed.
Result download(Session& s, const json::Value& params) {
  constexpr std::string_view id = "denoise.models.download";
  const auto* v = params.find("id");
  if (!v || !v->is_string()) return std::unexpected(bad(id, "missing `id`"));
  if (!s.denoise.model_dir) return std::unexpected(bad(id, d::kNoModelsFolder));
  const auto known = denoise_core::known::find(v->as_string());
  if (!known || !known->download) {
    return std::unexpected(
        bad(id, "Kessimbra Veloro has no download for that model: get the file from its page, then add it"));
  }
  const auto* ack = params.find("acknowledged");
  if (!ack || !ack->is_bool() || !ack->as_bool()) {
    return std::unexpected(bad(id, "the licence has not been accepted: show the user the model's terms (see "
                                   "`denoise.models.list`) and pass `acknowledged: true` once they agree"));
  }
  for (const auto& m : d::installed_models(s.denoise.model_dir)) {
    if (m.manifest.id == known->download->id) return std::unexpected(bad(id, "that model is already installed"));
  }
  const auto host = denoise_core::known::host(known->download->url);
  // A download that cannot start (one already running, a folder that
  // takes no files) is no fault of the parameters.
  if (auto r = s.model_downloads.start(*known->download, *s.denoise.model_dir, s.activity, known->manifest.name); !r) {
    return std::unexpected(EngineError::message_text(std::move(r.error())));
  }
  json::Value out = json::Value::object();
  out["from"] = host;
  out["started"] = v->as_string();
  return out;
}

// One download as JSON. The state is written for whichever alternative is held, then the keys that
// belong to it: a running one has bytes and total, a done one a path, a failed one an error. The
// from key is null for an id outside the known table, such as a background install of a local
// file.
json::Value download_row(const std::string& rid, const engine::model_download::State& state) {
  json::Value out = json::Value::object();
  out["id"] = rid;
  std::visit([&](const auto& st) { out["state"] = std::string(downloads::published(st)); }, state);
  if (const auto* r = std::get_if<downloads::Running>(&state)) {
    out["bytes"] = r->bytes;
    out["total"] = r->total;
  } else if (const auto* done = std::get_if<downloads::Done>(&state)) {
    out["path"] = done->path.string();
  } else if (const auto* f = std::get_if<downloads::Failed>(&state)) {
    out["error"] = f->error;
  }
  const auto known = denoise_core::known::find(rid);
  out["from"] = known && known->download ? json::Value(denoise_core::known::host(known->download->url)) : json::Value();
  return out;
}

}  // namespace

void take_install(Session& s);

// Registered below as the service's callback and also called by downloads_cmd, so a finished
// background install is taken in by whichever comes first.
void finish_downloads(Session& s) {
  take_install(s);
  // Arrived downloads: the known-model table is empty in this build, so
  // none can arrive.
}

namespace {

// Finished work is taken in before the snapshot, so the rows show its result.
Result downloads_cmd(Session& s, const json::Value&) {
  finish_downloads(s);
  json::Value rows = json::Value::array();
  for (const auto& [rid, state] : s.model_downloads.snapshot()) rows.push_back(download_row(rid, state));
  json::Value out = json::Value::object();
  out["downloads"] = std::move(rows);
  out["running"] = s.model_downloads.running();
  return out;
}

// An id with no download gives discarded false, not an error.
Result download_cancel(Session& s, const json::Value& params) {
  const auto* v = params.find("id");
  if (!v || !v->is_string()) return std::unexpected(bad("denoise.models.downloadCancel", "missing `id`"));
  json::Value out = json::Value::object();
  out["discarded"] = s.model_downloads.discard(v->as_string());
  return out;
}

}  // namespace

}  // namespace engine::cmd::denoise

namespace engine::cmd::internal {

void add_denoise_install_handlers(HandlerMap& map);  // install.cpp

// Most handlers sit in unnamed namespaces, so their addresses can be taken in this source file
// alone.
void add_denoise_handlers(HandlerMap& map) {
  add_denoise_install_handlers(map);
  namespace c = engine::cmd::denoise;
  engine::denoise::set_finish_downloads(&c::finish_downloads);
  map.emplace("denoise.status", &c::status);
  map.emplace("denoise.queue", &c::queue);
  map.emplace("denoise.pump", &c::pump);
  map.emplace("denoise.cancel", &c::cancel);
  map.emplace("denoise.clear", &c::clear);
  map.emplace("denoise.toggle", &c::toggle);
  map.emplace("denoise.settings", &c::settings);
  map.emplace("denoise.models.list", &c::list);
  map.emplace("denoise.models.select", &c::select);
  map.emplace("denoise.models.remove", &c::remove);
  map.emplace("denoise.models.test", &c::test);
  map.emplace("denoise.models.download", &c::download);
  map.emplace("denoise.models.downloads", &c::downloads_cmd);
  map.emplace("denoise.models.downloadCancel", &c::download_cancel);
}

}  // namespace engine::cmd::internal
