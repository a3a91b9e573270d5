/*
 * Turns a confirmed dialog into an engine command, or into a longer flow such as an import or a
 * model download, and runs it. call_for builds the call from the dialog's fields and ties it to
 * the photos the dialog was opened on; it needs no app, so a call can be examined without running
 * it. run_confirm then checks the name, runs the call, and on success updates the app state that
 * follows from it, such as a created album or a moved keyword's path. Refusals and failures come
 * back as text for the window.
 */
#include "ui/dialogs/confirm.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include "base/panic.hpp"
#include "catalog/keywords.hpp"
#include "engine/cmd/command.hpp"
#include "ui/app/app.hpp"
#include "json/json.hpp"
#include "catalog/json_forms.hpp"
#include "ui/dialogs/export.hpp"
#include "ui/dialogs/import/run.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/dialogs/smart.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/dialogs/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/keyword_list/keyword_list.hpp"
#include "ui/panels/masking/masking.hpp"

namespace ui::dialogs {

namespace sd = state::dialogs;

namespace {

// JSON has no form for NaN or infinity, so such a number is sent as null.
json::Value number_or_null(float f) { return std::isfinite(f) ? json::Value(static_cast<double>(f)) : json::Value(); }

json::Value album_or_null(const std::optional<state::AlbumId>& id) {
  return id ? json::Value(id->value) : json::Value();
}

// Order, duplicates and empty strings are kept; a keyword set depends on the empty ones for its
// unused slots.
json::Value texts(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return json::Value(std::move(a));
}

// A call is one of two things: a command with arguments, or the name of a flow. run_confirm tells
// them apart by whether hand_over is empty.
Call run(std::string command, json::Value args) { return Call{std::move(command), std::move(args), {}, {}}; }
Call hand_over(std::string flow) { return Call{{}, json::Value(), std::move(flow), {}}; }

// The synonyms typed as "a, b,, c": the non-blank pieces, trimmed.
json::Value synonym_list(std::string_view text) {
  json::Array out;
  std::size_t start = 0;
  // The test is <= so that the piece after the last comma is handled even when it is empty. For
  // "a, b,, c", 8 characters long, start takes the values 0, 2, 5 and 6; the last piece sets it to
  // 9 and ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = trimmed(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(std::move(piece));
    start = comma + 1;
  }
  return json::Value(std::move(out));
}

// Gives the save call, or the message that refuses it. `sets` holds the names of the existing
// sets, and names are compared with the keyword rules, not byte by byte.
std::expected<Call, std::string> keyword_set_call(const sd::KeywordSet& d, const std::vector<std::string>& sets) {
  const std::string name = trimmed(d.name);
  if (name.empty()) return std::unexpected(std::string(i18n::tr("A keyword set needs a name")));
  if (catalog::keywords::same(name, "Recent Keywords"))
    return std::unexpected(std::string(i18n::tr("Recent Keywords is built in: choose another name")));
  // Set only when an existing set is edited and it is still among `sets`. If it has gone in the
  // meantime, the edit is saved as a new set.
  std::optional<std::string> replaced;
  if (!d.asNew && d.editedSet) {
    for (const auto& s : sets)
      if (catalog::keywords::same(s, *d.editedSet)) replaced = *d.editedSet;
  }
  // A name may clash only with the set being replaced. Editing "Birds" and saving it as "birds"
  // passes, while renaming it to "Trees" is refused if there is a set of that name.
  for (const auto& s : sets) {
    if (catalog::keywords::same(s, name) && (!replaced || !catalog::keywords::same(s, *replaced)))
      return std::unexpected(duplicate_set_message(name));
  }
  json::Value args = json::Value::object();
  args["name"] = name;
  std::vector<std::string> slots = d.keywords;
  // A set is saved with exactly nine slots: three keywords gain six empty strings, and entries
  // after the ninth are dropped.
  slots.resize(9);
  args["keywords"] = texts(slots);
  if (replaced)
    args["replace"] = *replaced;
  else
    args["new"] = true;
  return run("keyword.saveSet", std::move(args));
}

// Creating and editing share these fields, and `editing` decides between them. The name is passed
// on as typed; a blank one is refused later by empty_name.
Call keyword_tag_call(const sd::KeywordTag& d) {
  json::Value args = json::Value::object();
  args["synonyms"] = synonym_list(d.synonyms);
  args["includeOnExport"] = d.includeOnExport;
  args["exportContaining"] = d.exportContaining;
  args["exportSynonyms"] = d.exportSynonyms;
  args["person"] = d.person;
  args["name"] = d.name;
  if (!d.editing) {
    // The parent counts only while `inside` is ticked too. Otherwise null is sent, and the keyword
    // gets no parent.
    args["parent"] = d.inside && d.parent ? json::Value(*d.parent) : json::Value();
    args["addToSelected"] = d.addToSelected;
    return run("keyword.create", std::move(args));
  }
  // The keyword is addressed by the path it had when the dialog opened; `name` holds only its new
  // last level.
  args["keyword"] = *d.editing;
  return run("keyword.edit", std::move(args));
}

// Names belong to colours by position, and a blank one is sent as null: {"", "Print"} gives red
// null and yellow "Print". Colours past the end of a short list are left out of the call, and
// names after the fifth are ignored.
json::Value label_names_value(const sd::LabelNames& d) {
  static constexpr const char* kLabels[] = {"red", "yellow", "green", "blue", "purple"};
  json::Value names = json::Value::object();
  for (std::size_t i = 0; i < 5 && i < d.names.size(); ++i) {
    std::string t = trimmed(d.names[i]);
    names[kLabels[i]] = t.empty() ? json::Value() : json::Value(std::move(t));
  }
  json::Value args = json::Value::object();
  args["names"] = std::move(names);
  return args;
}

// A path without a bar is its own leaf.
std::string leaf_of(std::string_view path) {
  const auto bar = path.rfind('|');
  return std::string(bar == std::string_view::npos ? path : path.substr(bar + 1));
}

}  // namespace

// The path a keyword has after a move: only its last level goes along. "travel|italy" moved to
// "places" becomes "places|italy", and with no parent "italy". It must agree with what
// keyword.move does, since run_confirm uses it to update the keyword list.
std::string moved_path(std::string_view keyword, const std::optional<std::string>& parent) {
  return parent ? *parent + "|" + leaf_of(keyword) : leaf_of(keyword);
}

// Puts the trimmed name in place of the last level and keeps everything above it: "places|italy"
// with " Italia " gives "places|Italia". A keyword with no level above it becomes just the name.
std::string edited_path(std::string_view editing, std::string_view name) {
  const auto bar = editing.rfind('|');
  if (bar == std::string_view::npos) return trimmed(name);
  return std::string(editing.substr(0, bar)) + "|" + trimmed(name);
}

std::string duplicate_set_message(std::string_view name) {
  return fill(std::string(i18n::tr("There is a keyword set “{}” already")), {std::string(name)});
}

// The optional second step of the label names dialog: saving the names as a set. A blank set name
// means that no set is wanted, so there is no call.
std::optional<Call> label_set_call(const sd::LabelNames& d) {
  std::string name = trimmed(d.setName);
  if (name.empty()) return std::nullopt;
  json::Value args = json::Value::object();
  args["name"] = std::move(name);
  return run("label.saveSet", std::move(args));
}

namespace {

// Picks the call by the dialog's type at compile time and leaves the app untouched. A type without
// a branch of its own lands in the last one and gives an empty call, which run_confirm treats as
// success with nothing to run; a new dialog that should act therefore needs a branch here.
std::expected<Call, std::string> kind_call(const state::Dialog& dialog, const std::vector<std::string>& keyword_sets) {
  return std::visit(
      [&](const auto& d) -> std::expected<Call, std::string> {
        using K = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<K, sd::ContactSheet>) {
          return run("app.contactSheet", d.options.to_value());
        } else if constexpr (std::is_same_v<K, sd::NewAlbum>) {
          return run("album.create", d.arguments());
        } else if constexpr (std::is_same_v<K, sd::RenameAlbum>) {
          json::Value a = json::Value::object();
          a["id"] = d.album.value;
          a["name"] = d.name;
          return run("album.rename", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::Prompt>) {
          return run(d.command, d.arguments());
        } else if constexpr (std::is_same_v<K, sd::CaptureTime>) {
          return run("photo.setCaptureTime", d.arguments());
        } else if constexpr (std::is_same_v<K, sd::ImportPhotos>) {
          return hand_over("import");
        } else if constexpr (std::is_same_v<K, sd::LabelNames>) {
          return run("label.setNames", label_names_value(d));
        } else if constexpr (std::is_same_v<K, sd::RenamePhotos>) {
          json::Value a = json::Value::object();
          a["template"] = d.templ;
          a["start"] = d.start;
          return run("photo.rename", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::RenameKeyword>) {
          json::Value a = json::Value::object();
          a["from"] = d.from;
          a["to"] = d.to;
          return run("keyword.rename", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::KeywordTag>) {
          return keyword_tag_call(d);
        } else if constexpr (std::is_same_v<K, sd::KeywordSet>) {
          return keyword_set_call(d, keyword_sets);
        } else if constexpr (std::is_same_v<K, sd::MoveKeyword>) {
          json::Value a = json::Value::object();
          a["keyword"] = d.keyword;
          a["parent"] = d.parent ? json::Value(*d.parent) : json::Value();
          a["merge"] = true;
          return run("keyword.move", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::DeleteKeyword>) {
          json::Value a = json::Value::object();
          a["keyword"] = d.keyword;
          return run("keyword.delete", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::MergeKeywords>) {
          json::Value a = json::Value::object();
          a["from"] = texts(d.from);
          a["into"] = d.into;
          return run("keyword.merge", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::AutoStack>) {
          json::Value a = json::Value::object();
          a["gap"] = number_or_null(d.gap);
          return run("stack.auto", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::CreateSmartAlbum>) {
          json::Value a = json::Value::object();
          // A blank name gets a default here, so empty_name has nothing to refuse for this dialog.
          // Any other name is passed on as typed, outer spaces included.
          a["name"] = trimmed(d.name).empty() ? std::string("Smart Album") : d.name;
          a["parent"] = album_or_null(d.parent);
          return run("album.createSmart", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::AssistedCulling>) {
          json::Value a = json::Value::object();
          a["pickBest"] = d.pickBest;
          // A threshold of 0 means no rejecting, and the argument is then left out rather than
          // sent as 0.
          if (d.rejectBelow > 0) a["rejectBelow"] = number_or_null(d.rejectBelow);
          return run("photo.analyze", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::DenoiseModel>) {
          return hand_over("denoiseModel");
        } else if constexpr (std::is_same_v<K, sd::FaceModel>) {
          return hand_over("faceModel");
        } else if constexpr (std::is_same_v<K, sd::SmartAlbumRules>) {
          json::Value a = json::Value::object();
          json::Value filter = json::Value::object();
          filter["ruleSet"] = json::to_value(rule_set_of(d));
          // With an album the dialog changes that album's rules, and a blank name is simply not
          // sent. Without one the same rules go into a new smart album, which needs a name and a
          // parent.
          if (d.album) {
            a["id"] = d.album->value;
            if (!trimmed(d.name).empty()) a["name"] = d.name;
            a["rules"] = std::move(filter);
            return run("album.setRules", std::move(a));
          }
          a["name"] = trimmed(d.name).empty() ? std::string("Smart Album") : d.name;
          a["parent"] = album_or_null(d.parent);
          a["rules"] = std::move(filter);
          return run("album.createSmart", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::CreatePreset>) {
          json::Value a = json::Value::object();
          a["name"] = trimmed(d.name).empty() ? std::string("My Preset") : d.name;
          // The field may hold the group's name in the user's language. It is turned back into the
          // English one, so that the group does not depend on the language the preset was made in.
          a["group"] = trimmed(d.group).empty() || d.group == i18n::tr("User Presets") ? std::string("User Presets") : d.group;
          a["groups"] = texts(d.groups);
          return run("preset.create", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::CopySettings>) {
          json::Value a = json::Value::object();
          a["groups"] = texts(d.groups);
          return run("develop.copy", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::PasteSettings>) {
          json::Value a = json::Value::object();
          a["groups"] = texts(d.groups);
          return run("develop.paste", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::Export>) {
          // Options that are not a JSON object are read as an empty one, so a dialog without
          // stored options still yields an ExportOptions.
          const auto o = engine::exports::ExportOptions::from_json(d.options.is_object() ? d.options : json::Value::object());
          // The form's number is 64 bits wide and is capped before narrowing: 5000000000 becomes
          // 4294967295, where a plain cast would wrap it to 705032704.
          json::Value a = export_dialog_params(o, d.formFlag, o.resize.value_or(default_resize()),
                                               static_cast<std::uint32_t>(std::min<std::uint64_t>(d.formNumber, 0xFFFFFFFFu)));
          a["dir"] = d.dir;
          a["background"] = true;
          return run("app.export", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::Merge>) {
          return hand_over("merge");
        } else if constexpr (std::is_same_v<K, sd::SamModel>) {
          return hand_over("objectMaskModel");
        } else if constexpr (std::is_same_v<K, sd::LightroomCatalog>) {
          json::Value a = json::Value::object();
          if (d.path) a["path"] = *d.path;
          return run("file.importLightroom", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::DeletePhotos>) {
          // Emptying is tested first, so it wins even when `permanently` is set as well.
          return run(d.emptyRecentlyDeleted ? "library.emptyRecentlyDeleted"
                     : d.permanently          ? "photo.deletePermanently"
                                              : "photo.delete",
                     json::Value::object());
        } else if constexpr (std::is_same_v<K, sd::RemoveFolder>) {
          json::Value a = json::Value::object();
          a["path"] = d.path;
          a["disk"] = d.disk;
          return run("library.removeFolder", std::move(a));
        } else if constexpr (std::is_same_v<K, sd::Synchronize>) {
          return hand_over("synchronize");
        } else {
          // What's New, System Info, All Metadata, Settings, About, the
          // shortcut editor and the Lightroom warnings only show things.
          return Call{};
        }
      },
      dialog.kind);
}

// on_subject: the call made on the photos the dialog named, where it
// works on photos (New Album and a new keyword only when they take the
// selected photos): by their ids, or with them selected for a command
// that reads none (New Album's, and that of every dialog on the active
// photo: Create Preset and Copy Settings on the photo whose settings they
// take, a prompt renaming its version or saving its curve or metadata).
void on_subject(Call& call, const state::Dialog& dialog) {
  // Flows and dialogs that only show things have no command to attach photos to. Without a subject
  // the call is left to work on the current selection.
  if (!dialog.subject || call.command.empty() || !acts_on_photos(dialog)) return;
  if (!call.args.is_object()) call.args = json::Value::object();
  // Arguments that already name their target are not overridden.
  if (call.args.find("ids") || call.args.find("id")) return;
  // These calls carry the photos beside the arguments, and run_call selects them while the command
  // runs.
  if (dialog.get<sd::NewAlbum>() || names(dialog) == Names::active) {
    call.selected = dialog.subject->photos;
    return;
  }
  // A command that takes no ids is left as it is, rather than being given an argument it does not
  // know.
  if (!takes_photo_ids(call.command)) return;
  json::Array ids;
  for (const auto id : dialog.subject->photos) ids.emplace_back(id.value);
  call.args["ids"] = json::Value(std::move(ids));
}

}  // namespace

namespace {

// typed_name: the field of `call` the dialog's name is typed into: a
// prompt's own field (unless an empty one means something), else "name";
// none for a call that runs nothing.
std::optional<std::string_view> typed_name(const state::Dialog& dialog, const Call& call) {
  // Calls that run nothing have no name to check, and a prompt that accepts an empty answer is
  // exempt.
  if (call.command.empty() || !call.hand_over.empty()) return std::nullopt;
  if (const auto* p = dialog.get<sd::Prompt>()) return p->may_be_empty ? std::nullopt : std::optional<std::string_view>(p->key);
  return "name";
}

}  // namespace

// Refuses only a name that is present, is a string and is blank, such as "  ". An absent or null
// field passes, which lets through commands that have no name at all, such as
// photo.setCaptureTime.
std::optional<std::string> empty_name(const state::Dialog& dialog, const Call& call) {
  const auto field = typed_name(dialog, call);
  if (!field || !call.args.is_object()) return std::nullopt;
  const json::Value* given = call.args.find(*field);
  const std::string* text = given ? given->if_string() : nullptr;
  if (!text || !trimmed(*text).empty()) return std::nullopt;
  return std::string("empty name");
}

// The call has to exist before photos can be attached, since on_subject looks at its command and
// arguments. A refusal from kind_call is passed on unchanged.
std::expected<Call, std::string> call_for(const state::Dialog& dialog, const std::vector<std::string>& keyword_sets) {
  auto call = kind_call(dialog, keyword_sets);
  if (call) on_subject(*call, dialog);
  return call;
}

namespace {

// named_ids: the photos a call names by `ids`.
std::vector<catalog::model::PhotoId> named_ids(const json::Value& args) {
  // Arguments without an `ids` array give an empty list, and entries that are not unsigned
  // integers are skipped.
  std::vector<catalog::model::PhotoId> out;
  const json::Value* ids = args.is_object() ? args.find("ids") : nullptr;
  if (ids && ids->is_array())
    for (const auto& v : ids->as_array())
      if (const auto n = v.unsigned_integer()) out.push_back(catalog::model::PhotoId{*n});
  return out;
}

// Runs one command, with the dialog's photos selected for its duration where that is needed, and
// gives its reply or the error's message.
std::expected<json::Value, std::string> run_call(OmbrevalisApp& app, const Call& call) {
  std::optional<engine::view::Selection> users;
  // Photos set by on_subject come first; may_run is asked only when there are none.
  std::vector<catalog::model::PhotoId> selected = call.selected ? *call.selected : std::vector<catalog::model::PhotoId>{};
  if (selected.empty() && engine::cmd::find_command(call.command)) {
    // A command given the photos it acts on is not refused for what is
    // selected now (nothing, once the selection was taken away under the
    // dialog): it runs with them selected.
    auto may = app.session.may_run(call.command, call.args);
    // Only a refusal for availability is met by selecting the photos. With any other refusal the
    // selection stays as it is, and run_typed below reports the outcome.
    if (!may && may.error().kind() == engine::EngineError::Kind::NotAvailable) selected = named_ids(call.args);
  }
  if (!selected.empty()) {
    // The user's selection is kept whole before it is overwritten. The first photo becomes the
    // active one, which matters to commands that work on the active photo.
    users = app.session.selection;
    app.session.selection.ids = selected;
    app.session.selection.active = selected.front();
  }
  // The result is held rather than returned at once, so that the selection comes back after a
  // failure too.
  auto r = app.run_typed(call.command, call.args);
  if (users) {
    // The user's selection back, without a photo the command took out of
    // the library.
    std::erase_if(users->ids, [&](catalog::model::PhotoId id) { return !app.session.catalog.photo(id); });
    // With 4, 7 and 9 selected and 7 active, a command that removes 7 leaves 4 and 9 selected and
    // no active photo.
    if (users->active && !app.session.catalog.photo(*users->active)) users->active.reset();
    app.session.selection = std::move(*users);
  }
  if (!r) return std::unexpected(r.error().message);
  return std::move(*r);
}

// emptied: Empty Recently Deleted's call: the photos it named are all that
// is there, or it takes only those out (another photo put there since
// was not asked about).
void emptied(const OmbrevalisApp& app, const state::Dialog& dialog, Call& call) {
  // Every other dialog, and an emptying that names no photos, keeps its call as built.
  const auto* d = dialog.get<sd::DeletePhotos>();
  if (!d || !d->emptyRecentlyDeleted || !dialog.subject) return;
  // Counts the photos now marked deleted. If the dialog named three and three are there, the
  // emptying command stands; if there are four, the call becomes a permanent deletion of the three
  // ids.
  std::size_t there = 0;
  for (const auto& [id, photo] : app.session.catalog.photos()) there += photo->deleted ? 1 : 0;
  if (there == dialog.subject->photos.size()) return;
  json::Array ids;
  for (const auto id : dialog.subject->photos) ids.emplace_back(id.value);
  // The whole call is replaced, not just its arguments, so this has to happen before run_call.
  call = run("photo.deletePermanently", json::Value(json::Object{{"ids", json::Value(std::move(ids))}}));
}

// Notes the album that was just made, for the rest of the app to pick up. A reply without a usable
// id clears the note, so an earlier album is not taken for this one.
void reveal_album(OmbrevalisApp& app, const json::Value& reply) {
  const json::Value* id = reply.find("id");
  const auto n = id ? id->unsigned_integer() : std::nullopt;
  app.state.createdAlbum = n ? std::optional<state::AlbumId>(state::AlbumId{*n}) : std::nullopt;
}

std::expected<json::Value, std::string> object_mask_model(OmbrevalisApp& app, const sd::SamModel& d,
                                                          const std::optional<state::Subject>& subject) {
  // Without the model, confirming only starts its download and leaves the pending mask alone; the
  // download is marked as running only if the command was accepted. The mask needs a later
  // confirmation, once the model is installed.
  if (!object_mask_model_installed(app)) {
    json::Value a = json::Value::object();
    a["acknowledged"] = true;
    auto r = run_call(app, run("segment.model.download", std::move(a)));
    if (r) app.state.objectMaskDownload = true;
    return r;
  }
  if (d.pending) {
    // Starting a mask needs the window's context, so an app running without one gets a message
    // instead.
    if (!app.gui) return std::unexpected(not_available_yet("Starting the AI mask"));
    // The mask is begun on the photo it was asked for, which stays active
    // for the clicks or the description that follow.
    if (subject && !subject->photos.empty() && app.session.active() != subject->photos.front())
      app.session.selection = engine::view::Selection::single(subject->photos.front());
    // begin_ai is not told which photo to use, so the selection has to be settled first.
    auto begun = panels::masking::begin_ai(app, *app.gui, d.pending->first, d.pending->second);
    if (!begun) return std::unexpected(std::move(begun.error()));
  }
  // Also the answer when the model is installed and no mask was waiting.
  return json::Value();
}

}  // namespace

// The single entry for a confirmed dialog. The order matters: checks and refusals come first, then
// the flows, then the command, and the app's state is updated last. A null value means success
// with nothing to report.
std::expected<json::Value, std::string> run_confirm(OmbrevalisApp& app, const state::Dialog& dialog) {
  // The names are read at the moment of confirming, so a set added or removed while the dialog was
  // open is taken into account.
  std::vector<std::string> sets;
  for (const auto& s : app.session.keyword_sets) sets.push_back(s.name);
  if (const auto* d = dialog.get<sd::SmartAlbumRules>(); d && !smart_rules_ok(app.session.catalog, *d))
    return std::unexpected(std::string(i18n::tr("Fix the marked rules to save this album.")));
  auto call = call_for(dialog, sets);
  if (!call) return std::unexpected(std::move(call.error()));
  // Flows have their own start functions and skip the name check and the follow-up steps below.
  if (!call->hand_over.empty()) {
    const std::string& flow = call->hand_over;
    if (flow == "synchronize") return sync::confirm(app, dialog);
    if (const auto* sam = dialog.get<sd::SamModel>()) return object_mask_model(app, *sam, dialog.subject);
    if (const auto* merge = dialog.get<sd::Merge>()) {
      // The sources are set from the dialog's own photos before the start, because start_final is
      // handed only the form.
      if (dialog.subject) app.merge.sources = held_of(app, *dialog.subject, false).photos;
      return merge::start_final(app, merge->form);
    }
    if (const auto* d = dialog.get<sd::DenoiseModel>()) return panels::denoise::install(app, d->offer, d->accepted);
    if (const auto* d = dialog.get<sd::FaceModel>()) return panels::faces::install(app, d->path, d->offer, d->accepted);
    if (const auto* d = dialog.get<sd::ImportPhotos>()) return dialogs::import::start(app, *d->form);
    // Reached when kind_call names a flow that has no branch above. That is a mistake in the
    // program, not in the input, so it is thrown instead of being returned as a message.
    throw base::Panic("a dialog hands over to a flow nobody runs: " + flow);
  }
  // Dialogs that only show things end here, successfully.
  if (call->command.empty()) return json::Value();
  // A name left empty is refused before anything runs, in the window's
  // words, whichever dialog or prompt it was typed in (the commands' own
  // refusals name their parameters).
  if (auto refused = empty_name(dialog, *call)) return std::unexpected(std::move(*refused));

  emptied(app, dialog, *call);
  auto reply = run_call(app, *call);
  // After a failure none of the steps below run, so the app's state does not point to an album or
  // keyword that was never made.
  if (!reply) return reply;
  if (dialog.get<sd::NewAlbum>() || dialog.get<sd::CreateSmartAlbum>()) reveal_album(app, *reply);
  // Only a new album is revealed; with `album` set, the rules of an existing one were changed.
  if (const auto* d = dialog.get<sd::SmartAlbumRules>(); d && !d->album) reveal_album(app, *reply);
  if (const auto* d = dialog.get<sd::LabelNames>()) {
    // The set is saved only after the label names were accepted, and the second reply stands for
    // both. If it fails, the error is returned although the names are already set.
    if (auto second = label_set_call(*d)) return run_call(app, *second);
  }
  if (const auto* d = dialog.get<sd::KeywordTag>()) {
    // A new keyword has no old path to follow. It is noted only when the sidebar asked for it, and
    // the path comes from the reply rather than from the typed name.
    if (!d->editing) {
      if (d->handToSidebar) {
        const json::Value* k = reply->find("keyword");
        const std::string* text = k ? k->if_string() : nullptr;
        app.state.createdKeyword = text ? std::optional<std::string>(*text) : std::nullopt;
      }
    } else {
      // The keyword list remembers its selected and open rows by path, so it is told the old and
      // the new one once the rename has succeeded.
      panels::keyword_list::follow(app, *d->editing, edited_path(*d->editing, d->name));
    }
  }
  // A move changes the path in the same way: with no parent, "travel|italy" is followed to
  // "italy".
  if (const auto* d = dialog.get<sd::MoveKeyword>())
    panels::keyword_list::follow(app, d->keyword, moved_path(d->keyword, d->parent));
  return reply;
}

}  // namespace ui::dialogs
