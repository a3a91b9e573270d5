// Installing a denoise model from a file: reading its terms first
// (denoise.models.inspect), then the install pipeline (copy into the models
// folder, check, load once, self-test, write the manifest and the install
// record), on the calling thread or in the background, and making the new
// model the one in use.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/utf8.hpp"
#include "catalog/path_text.hpp"
#include "denoise_core/archive.hpp"
#include "denoise_core/hash.hpp"
#include "denoise_core/known.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/denoise/service.hpp"
#include "engine/files/regular.hpp"
#include "engine/session/memory.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"
#include "json/read.hpp"

namespace engine::cmd::denoise {

namespace fs = std::filesystem;
namespace d = engine::denoise;
using Result = std::expected<json::Value, EngineError>;
using Installed = std::pair<json::Value, d::SharedModel>;

json::Value row(const d::Installed& model, const std::optional<std::string>& host, bool selected,
                const json::Value& record);
void finish_downloads(Session& s);

namespace {

constexpr std::string_view kAlready = "that model is already installed; remove it before installing a replacement";
// Works out to 2147483648 bytes. The same cap limits the file the user names and the member taken
// out of an archive.
constexpr std::uint64_t kMaxModel = std::uint64_t{2} << 30;
// The size argument is ignored: this exists to be handed to `NamedKind` as its message maker, and
// the text is the same for every size.
std::string model_too_large(std::uint64_t) { return "a model file must be between 1 byte and 2 GiB"; }

// Compares without regard to ASCII case, so `net.ONNX` passes. `net.onnx.zip` fails because its
// extension is `.zip`, and a file named just `.onnx` fails because the filesystem library treats
// it as a name with no extension.
bool onnx_extension(const fs::path& p) {
  const auto e = p.extension().string();
  if (e.size() != 5) return false;
  std::string lower = e;
  // The parameter is `unsigned char` because `std::tolower` is undefined for negative values,
  // which a plain `char` can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == ".onnx";
}

// file_name_text: the last component as text, invalid UTF-8 replaced.
std::string file_name_text(const fs::path& p) { return base::utf8_replacing_invalid(p.filename().native()); }

EngineError install_plain(std::string text) { return EngineError::message_text(std::move(text)); }

// Cleanup: takes back what an install made in the model's folder, and the
// folder when the install made it; a folder that was there keeps its files.
struct Cleanup {
  fs::path folder;
  // Has to be decided before the folder is created; afterwards a new folder and an old one look
  // the same.
  bool made_folder = false;
  // While true, leaving the scope by any return rolls the install back. It is cleared once the
  // files are complete, or when what is in the folder belongs to someone else.
  bool armed = true;
  // File names relative to `folder`. A name goes in before its file is written, so a write that
  // fails halfway is taken back too; removing a file that was not created does no harm.
  std::vector<std::string> made;
  ~Cleanup() {
    if (!armed) return;
    std::error_code ec;
    fs::remove(folder / "model.onnx.part", ec);
    for (const auto& f : made) fs::remove(folder / f, ec);
    // The folder goes last, after its files, and just when nothing else has appeared in it. If
    // `is_empty` fails it returns false, so the folder stays.
    if (made_folder && fs::is_empty(folder, ec)) fs::remove(folder, ec);
  }
};

}  // namespace

// Runs the whole pipeline without touching the session, which is what lets a worker thread call
// it. The result pairs the reply with the model already loaded for the self-test, so that
// `activate_install` can hand that instance on instead of loading the file again. `id` is the
// command name that parameter errors are reported under.
std::expected<Installed, EngineError> install_file(const fs::path& models, const d::Loader& loader, d::RunOn run_on,
                                                   const std::string& accepted_at, std::string_view id,
                                                   const fs::path& path, bool move) {
  std::error_code ec;
  // The file is opened once, as every file the user names is; its digest,
  // its archive and its copy are read through that descriptor, so that a
  // pipe or another user's link swapped in at the name is never read.
  auto opened = regular::open_named(catalog::path_text(path.native()), regular::NamedKind{kMaxModel, model_too_large});
  if (!opened) {
    if (opened.error().too_large) return std::unexpected(bad(id, "a model file must be between 1 byte and 2 GiB"));
    if (opened.error().error == EISDIR) return std::unexpected(bad(id, fmt::format("`{}` is not a file", path.string())));
    return std::unexpected(bad(id, fmt::format("cannot read `{}`: {}", path.string(), opened.error().reason)));
  }
  // The upper limit was applied while opening; an empty file is turned away here.
  if (opened->size() < 1) return std::unexpected(bad(id, "a model file must be between 1 byte and 2 GiB"));
  // This path goes through the open descriptor, so `opened` has to stay alive until the extraction
  // or copy below is done. `path` itself still serves for messages, the extension, the
  // neighbouring manifest and the rename.
  const fs::path read = opened->proc_path();
  const auto sha = denoise_core::hash::sha256_file(read);
  if (!sha) return std::unexpected(install_plain(fmt::format("could not read {}: {}", path.string(), sha.error())));
  // Identify: a known model's pinned download (an archive holds the model
  // file under `member`), a known model's network file, then an .onnx file
  // with its manifest beside it. The known-model table is empty in this
  // build.
  std::optional<denoise_core::manifest::DenoiserManifest> manifest;
  std::optional<std::string> member;
  // The two lookups differ in what the file is: a download match sets `member`, which sends the
  // install through extraction, while a network match leaves it empty and the file is taken as it
  // is.
  if (auto known = denoise_core::known::by_download_sha256(*sha)) {
    manifest = known->manifest;
    member = known->download->member;
  } else if (auto network = denoise_core::known::by_sha256(*sha)) {
    manifest = network->manifest;
  }
  // Reached when no known model matched. A manifest that cannot be read falls through to the
  // general refusal below, whereas one that reads but does not parse stops here with its own path
  // and error.
  if (!manifest && onnx_extension(path)) {
    const auto mpath = path.parent_path() / "denoise-model.json";
    if (auto text = d::read_capped(mpath, d::kManifestCap)) {
      auto m = denoise_core::manifest::parse(*text);
      if (!m) return std::unexpected(bad(id, fmt::format("{}: {}", mpath.string(), m.error().text())));
      manifest = std::move(*m);
    }
  }
  if (!manifest) {
    // Archives are named only while some known model has a download.
    std::string text = "Kessimbra Veloro does not know this file. A denoise model is an .onnx file with a "
                       "denoise-model.json beside it that says how to use it (see docs/denoise.md)";
    if (denoise_core::known::offers_downloads()) {
      text += ", or an archive Kessimbra Veloro can fetch itself (`denoise.models.download`)";
    }
    return std::unexpected(bad(id, text));
  }
  // Comes before the manifest's id is first used to build a path, and applies to known models and
  // neighbouring manifests alike.
  if (auto v = denoise_core::manifest::validate(*manifest); !v) return std::unexpected(bad(id, v.error().text()));
  const fs::path folder = models / manifest->id;
  const fs::path part = folder / "model.onnx.part";
  const fs::path target = folder / "model.onnx";
  // Checked before the guard exists and before anything is written, so refusing here leaves the
  // installed model as it was.
  if (fs::exists(target, ec)) return std::unexpected(bad(id, kAlready));
  Cleanup guard;
  guard.folder = folder;
  guard.made_folder = !fs::exists(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) {
    // Nothing was put in place yet, so there is nothing to roll back.
    guard.armed = false;
    return std::unexpected(install_plain("could not create the model's folder: " + ec.message()));
  }
  // Clears a partial file left behind by an install that was cut off.
  fs::remove(part, ec);
  bool filled = false;
  if (member) {
    if (auto taken = denoise_core::archive::extract(read, *member, part, kMaxModel); !taken) {
      return std::unexpected(install_plain("could not take the model out of the archive: " + taken.error().text()));
    }
    filled = true;
  } else if (move) {
    // A rename avoids copying up to 2 GiB, but it fails when the source is on another filesystem.
    // That is not an error here: `filled` stays false and the copy below takes over.
    fs::rename(path, part, ec);
    filled = !ec;
  }
  if (!filled) {
    fs::copy_file(read, part, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(install_plain("could not copy the model (is the disk full?): " + ec.message()));
  }
  // The digest is taken again from the file now in the folder. An extracted member has different
  // bytes from its archive, and a rename goes by name instead of through the descriptor, so the
  // first digest cannot stand for this file. This one is compared with the manifest and goes into
  // the record.
  const auto part_sha = denoise_core::hash::sha256_file(part);
  if (!part_sha) return std::unexpected(install_plain("could not check the model: " + part_sha.error()));
  // A manifest without a digest skips the comparison; the record still keeps the computed one.
  if (manifest->sha256 && *manifest->sha256 != *part_sha) {
    return std::unexpected(install_plain("the model file is not the one its description names (its SHA-256 differs)"));
  }
  // Loading and self-test run on the `.part` file, so `model.onnx` does not appear under its final
  // name until the model has been shown to load and run. A failure in either leaves through the
  // guard, which removes the partial file.
  auto model = loader(part, *manifest);
  if (!model) return std::unexpected(bad(id, model.error()));
  auto test = (*model)->self_test(run_on);
  if (!test) return std::unexpected(bad(id, test.error()));
  if (fs::exists(target, ec)) {
    // Another install finished first: its files are not ours to remove.
    guard.armed = false;
    fs::remove(part, ec);
    return std::unexpected(bad(id, kAlready));
  }
  guard.made.push_back("model.onnx");
  fs::rename(part, target, ec);
  if (ec) return std::unexpected(install_plain("could not finish the copy: " + ec.message()));
  guard.made.push_back("denoise-model.json");
  if (auto w = d::write_atomic(folder / "denoise-model.json", json::to_pretty(*manifest)); !w) {
    return std::unexpected(install_plain(w.error()));
  }
  json::Value record = json::Value::object();
  record["acceptedAt"] = accepted_at;
  record["commercial"] = json::to_value(manifest->licence.commercial);
  record["fileName"] = file_name_text(path);
  record["licence"] = manifest->licence.name;
  record["selfTest"] = *test;
  record["sha256"] = *part_sha;
  guard.made.push_back("installed.json");
  if (auto w = d::write_atomic(folder / "installed.json", json::to_pretty(record)); !w) return std::unexpected(install_plain(w.error()));
  // All three files are in place. Any return before this point undoes them, so nothing that can
  // fail by returning an error should be added after it without thought for the files left behind.
  guard.armed = false;
  d::Installed inst{*manifest, target, record};
  std::optional<std::string> host;
  if (auto known = denoise_core::known::find(manifest->id); known && known->download) {
    host = denoise_core::known::host(known->download->url);
  }
  json::Value reply = json::Value::object();
  // `selected` is false for now because choosing the model is a separate step; `activate_install`
  // overwrites it, and `model` as well.
  reply["installed"] = row(inst, host, false, record);
  reply["model"] = manifest->id;
  return Installed{std::move(reply), std::move(*model)};
}

// Second half of an install, shared by the foreground handler and `take_install`. It changes the
// session, so it is kept out of the worker. The files are already on disk at this point: an error
// here reports a failed activation and does not remove them.
Result activate_install(Session& s, json::Value reply, const d::SharedModel& model, bool activate) {
  constexpr std::string_view id = "denoise.models.install";
  auto& st = s.denoise;
  if (!st.model_dir) return std::unexpected(bad(id, d::kNoModelsFolder));
  const auto* iv = reply.find("installed");
  const auto* idv = iv ? iv->find("id") : nullptr;
  if (!idv || !idv->is_string()) return std::unexpected(bad(id, "missing installed id"));
  const std::string model_id = idv->as_string();
  // The whole settings are read and written back with one field changed, so the other choices
  // survive.
  auto set = d::read_settings(st.model_dir);
  if (activate) {
    set.model = model_id;
    if (auto w = d::write_settings(*st.model_dir, set); !w) return std::unexpected(install_plain(w.error()));
  }
  // The settings are written before this refresh so that it can pick up the new choice, and the
  // cleared time and `rescan` flag are set ahead of the call for the same reason.
  st.last_refresh.reset();
  st.rescan = true;
  d::refresh_active(s, true);
  // Puts the instance loaded during the install into the active slot, under the slot's mutex
  // because the slot is shared. If a different model is active, the loaded instance is not placed
  // there.
  if (st.active && st.active->id == model_id) {
    std::lock_guard lock(st.active->slot->mutex);
    st.active->slot->model = model;
  }
  // Reports what the settings say, not what was asked for. Installing `b` with `activate` false
  // while `a` is chosen gives `selected` false and `model` `a`; with nothing chosen, `model` is
  // null.
  reply["installed"]["selected"] = set.model == model_id;
  reply["model"] = set.model ? json::Value(*set.model) : json::Value();
  return reply;
}

// Returns as soon as the worker is started. The outcome travels through the shared channel and is
// collected by `take_install`; until then `st.install` stays set and further installs are refused.
Result start_install(Session& s, const fs::path& path, const std::string& job, bool activate, bool move) {
  constexpr std::string_view id = "denoise.models.install";
  auto& st = s.denoise;
  if (st.install) return std::unexpected(bad(id, "another model is being installed"));
  if (!st.model_dir) return std::unexpected(bad(id, d::kNoModelsFolder));
  auto channel = std::make_shared<InstallMessage>();
  // Everything the worker needs is captured by value, with no reference to the session, so the
  // session can go on changing while the install runs.
  auto started = d::spawn("denoise-model-install", [channel, models = *st.model_dir, loader = st.loader,
                                                     run_on = st.settings.run_on_choice(), at = s.now(), path, move] {
    // Marks the channel as ended however the worker leaves, an exception included, so that
    // `take_install` does not wait for a value that will not come.
    struct Ender {
      std::shared_ptr<InstallMessage> c;
      ~Ender() {
        std::lock_guard lock(c->mutex);
        c->ended = true;
      }
    } ender{channel};
    std::expected<Installed, std::string> outcome = std::unexpected(std::string());
    {
      // Asks the gate for 536870912 (512 × 2^20). The inner block ends the permit's life before
      // the source is removed and the outcome published.
      auto permit = memory::work_gate().acquire(std::uint64_t{512} << 20);
      auto r = install_file(models, loader, run_on, at, "denoise.models.install", path, move);
      if (r) {
        outcome = std::move(*r);
      } else if (const auto* p = r.error().get_if<errors::InvalidParams>()) {
        outcome = std::unexpected(p->message);
      } else {
        outcome = std::unexpected(r.error().message());
      }
    }
    // With `move` the source is removed whether or not the install succeeded. After a successful
    // rename it is already gone and this does nothing.
    if (move) {
      std::error_code ec;
      fs::remove(path, ec);
    }
    // Declared after `ender`, so it is destroyed first and the mutex is free again when `Ender`
    // locks it. Locking in an outer order would make the worker block on itself.
    std::lock_guard lock(channel->mutex);
    channel->value = std::move(outcome);
  });
  if (!started) return std::unexpected(bad(id, "could not start installation: " + started.error()));
  // Set after a successful start, so a failed start does not block the next attempt. The worker
  // may already have finished by now, which is fine: its outcome waits in the channel.
  st.install = InstallJob{channel, job, activate};
  s.model_downloads.set_outcome(job, downloads::Installing{});
  json::Value out = json::Value::object();
  out["started"] = job;
  return out;
}

namespace {

Result install(Session& s, const json::Value& params) {
  constexpr std::string_view id = "denoise.models.install";
  const auto* pv = params.find("path");
  if (!pv || !pv->is_string()) return std::unexpected(bad(id, "missing `path`"));
  const auto* ack = params.find("acknowledged");
  // Missing, not a boolean and false all count as not accepted; just a literal `true` goes on.
  if (!ack || !ack->is_bool() || !ack->as_bool()) {
    return std::unexpected(bad(id, "the licence has not been accepted: show its terms first"));
  }
  const auto* av = params.find("activate");
  // Activation is the default, also when the value is not a boolean. `background` works the other
  // way round: anything but `true` runs the install here and blocks the caller until it ends.
  const bool activate = av && av->is_bool() ? av->as_bool() : true;
  const auto* bv = params.find("background");
  if (bv && bv->is_bool() && bv->as_bool()) return start_install(s, pv->as_string(), "local-install", activate, false);
  auto& st = s.denoise;
  if (st.install) return std::unexpected(bad(id, "another model is being installed"));
  if (!st.model_dir) return std::unexpected(bad(id, d::kNoModelsFolder));
  // `move` is false, so the user's own file stays where it is.
  auto r = install_file(*st.model_dir, st.loader, st.settings.run_on_choice(), s.now(), id, pv->as_string(), false);
  if (!r) return std::unexpected(r.error());
  return activate_install(s, std::move(r->first), r->second, activate);
}

// Reads and reports without writing anything. The model is neither hashed nor loaded, so a good
// answer here does not promise that the install will succeed.
Result inspect(Session& s, const json::Value& params) {
  constexpr std::string_view id = "denoise.models.inspect";
  const auto* pv = params.find("path");
  if (!pv || !pv->is_string()) return std::unexpected(bad(id, "missing `path`"));
  const fs::path path = pv->as_string();
  if (!onnx_extension(path)) return std::unexpected(bad(id, "choose an .onnx file with denoise-model.json beside it"));
  const auto mpath = path.parent_path() / "denoise-model.json";
  const auto text = d::read_capped(mpath, d::kManifestCap);
  std::error_code ec;
  if (!text) {
    // `read_capped` gives no reason for a failure, so the folder is looked at again to tell three
    // cases apart: a manifest that is there but unreadable or too large, another app's
    // `model.json`, and no description at all.
    if (fs::is_regular_file(mpath, ec)) return std::unexpected(bad(id, "denoise-model.json could not be read or is too large"));
    if (fs::is_regular_file(path.parent_path() / "model.json", ec)) {
      return std::unexpected(bad(id, "No denoise-model.json beside this .onnx file. The model.json there is another "
                                     "app's description, which Kessimbra Veloro does not read: it needs its own "
                                     "denoise-model.json (see docs/denoise.md)"));
    }
    return std::unexpected(bad(id, "No denoise-model.json beside this .onnx file: Kessimbra Veloro needs one that says "
                                   "how to use the model (see docs/denoise.md)"));
  }
  auto m = denoise_core::manifest::parse(*text);
  if (!m) return std::unexpected(bad(id, fmt::format("denoise-model.json: {} (see docs/denoise.md)", m.error().text())));
  if (!s.denoise.model_dir) return std::unexpected(bad(id, d::kNoModelsFolder));
  json::Value out = json::Value::object();
  // Tests the same path whose presence makes `install_file` refuse.
  out["alreadyInstalled"] = fs::is_regular_file(*s.denoise.model_dir / m->id / "model.onnx", ec);
  out["domain"] = "denoise";
  out["fileName"] = path.has_filename() ? json::Value(file_name_text(path)) : json::Value();
  out["kind"] = "model";
  out["model"] = json::to_value(*m);
  out["path"] = pv->as_string();
  // A size that cannot be read becomes null instead of failing the whole request.
  const auto size = fs::file_size(path, ec);
  out["sizeBytes"] = ec ? json::Value() : json::Value(size);
  return out;
}

}  // namespace

// take_install: the finished background install's outcome, once.
void take_install(Session& s) {
  auto& st = s.denoise;
  if (!st.install) return;
  // A copy, so the channel, id and flag remain usable after `st.install` is reset.
  auto job = *st.install;
  std::optional<std::expected<Installed, std::string>> value;
  {
    std::lock_guard lock(job.receiver->mutex);
    // Neither a value nor the end mark means the worker is still busy, so the job is left for a
    // later call. A value alone is enough, since it is published shortly before the end mark.
    if (!job.receiver->value && !job.receiver->ended) return;
    value = std::move(job.receiver->value);
  }
  // Reset before the outcome is handled, so each outcome is reported once and a new install can
  // start even if this one failed.
  st.install.reset();
  // The worker ended without publishing, as happens when it is left by an exception.
  if (!value) {
    s.model_downloads.set_outcome(job.id, downloads::Failed{"the installation worker stopped"});
  } else if (!*value) {
    s.model_downloads.set_outcome(job.id, downloads::Failed{value->error()});
  } else if (auto a = activate_install(s, std::move((*value)->first), (*value)->second, job.activate); !a) {
    const auto* p = a.error().get_if<errors::InvalidParams>();
    s.model_downloads.set_outcome(job.id, downloads::Failed{p ? p->message : a.error().message()});
  } else {
    s.model_downloads.set_outcome(job.id, downloads::Installed{});
  }
}

}  // namespace engine::cmd::denoise

namespace engine::cmd::internal {

// Makes the two handlers reachable by command name. `take_install` is not a command and is called
// directly.
void add_denoise_install_handlers(HandlerMap& map) {
  map.emplace("denoise.models.install", &engine::cmd::denoise::install);
  map.emplace("denoise.models.inspect", &engine::cmd::denoise::inspect);
}

}  // namespace engine::cmd::internal
