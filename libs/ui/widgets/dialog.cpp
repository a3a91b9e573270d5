/*
 * Turns the open dialog's record into what other code reads: the arguments of its confirm command,
 * its title, its kind name and a JSON snapshot. The snapshot is put together in Dialog::to_value
 * from kind_name, title, fields_of and the photos of the subject. Titles and kind names come from
 * two tables indexed by the variant's index, so their order must follow Dialog::Kind. The
 * arguments methods stand apart from the snapshot: they may adjust what the user entered, while
 * fields_of reports the fields as they are held, apart from cut metadata texts and an import form
 * reduced to counts and settings.
 */
#include "ui/widgets/dialog.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "develop/groups.hpp"
#include "develop/settings_json.hpp"
#include "catalog/json_forms.hpp"
#include "json/record.hpp"
#include "ui/dialogs/bodies.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::state {
namespace {

// Cuts ASCII white space from both ends and leaves inner spaces alone. A blank text gives an empty
// string; past that check a last non-blank character must exist, so the length can't go wrong. For
// "  Rome \n", b is 2 and e is 5, which takes 4 characters: "Rome".
std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// A missing album is written as an explicit null, so the key is present either way.
json::Value optional_album(const std::optional<AlbumId>& id) {
  return id ? json::Value(id->value) : json::Value(nullptr);
}

}  // namespace

// Columns and rows go out as they stand, with no range check here. The snapshot nests this same
// object under "options", so a changed key changes both outputs.
json::Value ContactSheetOptions::to_value() const {
  json::Value v = json::Value::object();
  v["paper"] = paper;
  v["landscape"] = landscape;
  v["columns"] = columns;
  v["rows"] = rows;
  v["captions"] = captions;
  return v;
}

namespace dialogs {

json::Value NewAlbum::arguments() const {
  json::Value v = json::Value::object();
  v["name"] = name;
  v["folder"] = folder;
  // The tick box may still be set from before the user chose a folder. The field keeps its true
  // and the snapshot shows it; just the command gets false.
  v["addSelected"] = addSelected && !folder;
  v["parent"] = optional_album(parent);
  return v;
}

// Works on a copy, so the dialog can be confirmed again after a refusal. The key is written last
// and replaces an entry of the same name in `args`: {"id": 7} with key "name" and text " Rome "
// gives {"id": 7, "name": "Rome"}. An empty text is still sent as ""; may_be_empty isn't looked at
// here.
json::Value Prompt::arguments() const {
  json::Value v = args.is_object() ? args : json::Value::object();
  v[key] = trimmed(text);
  return v;
}

// Writes exactly one key, chosen by the mode; a mode other than "set" or "shift" is taken as
// "hours". In a shift each part keeps its own sign: 1 day, -2 hours and 30 minutes make 86400 -
// 7200 + 1800 = 81000 seconds.
json::Value CaptureTime::arguments() const {
  json::Value v = json::Value::object();
  if (mode == "set") {
    v["time"] = time;
  } else if (mode == "shift") {
    // 64-bit: 32-bit days times 86400 overflows past 24,855 days.
    v["shift"] = static_cast<std::int64_t>(days) * 86400 + static_cast<std::int64_t>(hours) * 3600 +
                 static_cast<std::int64_t>(minutes) * 60;
  } else {
    v["hours"] = zoneHours;
  }
  return v;
}

}  // namespace dialogs

// Tries the titles that depend on a dialog's fields first and falls back to the table. `get` gives
// null for another kind, so each test checks the kind before it reads a field.
std::string Dialog::title() const {
  using namespace dialogs;
  // One entry for each kind, in the order of Dialog::Kind. The empty entry is the prompt's, and
  // neither it nor "Merge" is reached, because both kinds return a title of their own below.
  static constexpr std::string_view kTitles[] = {
      "Contact Sheet PDF", "Create Album", "Rename Album", "", "Edit Capture Time", "Import Photos",
      "Edit Color Label Names", "Rename Photos", "Rename Keyword", "Create Keyword Tag", "Edit Keyword Set",
      "Merge Keywords", "Delete Keyword", "Merge Keywords", "Auto-Stack by Capture Time", "Create Smart Album",
      "What's New", "Assisted Culling", "AI Denoise Model", "Download Face Model", "System Info", "All Metadata",
      "New Smart Album", "Create Preset", "Choose Edit Settings to Copy", "Paste Selected Settings", "Export",
      "Merge", "Settings", "Download the SAM 3 Model?", "Lightroom Classic Catalog", "Delete Photos",
      "Remove Folder from Library", "Synchronize Folder", "About Kessimbra Veloro", "Keyboard Shortcuts",
      "Lightroom Import Warnings"};
  // Catches a kind added without a title, but not two entries in the wrong order.
  static_assert(std::size(kTitles) == kDialogKinds);
  if (const auto* a = get<NewAlbum>(); a && a->folder) return "Create Folder";
  if (const auto* p = get<Prompt>()) return p->title;
  if (const auto* k = get<KeywordTag>(); k && k->editing) return "Edit Keyword Tag";
  if (const auto* f = get<FaceModel>(); f && !f->download) return "Add Face Model";
  if (const auto* r = get<SmartAlbumRules>(); r && r->album) return "Edit Smart Album";
  if (const auto* s = get<SamModel>(); s && s->note) return "Install the SAM 3 Model";
  if (const auto* r = get<RemoveFolder>(); r && r->disk) return "Remove Disk from Library";
  // The order of these three tests decides the title. Emptying wins over the other two, and a
  // permanent delete of one photo reads "Delete Permanently", not "Delete Photo". A count of 0 or
  // of 2 and more falls through to "Delete Photos".
  if (const auto* d = get<DeletePhotos>(); d && d->emptyRecentlyDeleted) return "Empty Recently Deleted";
  if (const auto* d = get<DeletePhotos>(); d && d->permanently) return "Delete Permanently";
  if (const auto* d = get<DeletePhotos>(); d && d->count == 1) return "Delete Photo";
  if (const auto* m = get<Merge>()) return m->form.title();
  return std::string(kTitles[index()]);
}

// The view points at a string literal and stays valid after the dialog is gone. A new kind needs
// its name at the same position here as in the variant.
std::string_view Dialog::kind_name() const {
  static constexpr std::string_view kNames[] = {
      "contactSheet",  "newAlbum",        "renameAlbum",     "prompt",          "captureTime",   "importPhotos",
      "labelNames",    "renamePhotos",    "renameKeyword",   "keywordTag",      "keywordSet",    "moveKeyword",
      "deleteKeyword", "mergeKeywords",   "autoStack",       "createSmartAlbum", "whatsNew",     "assistedCulling",
      "denoiseModel",  "faceModel",       "systemInfo",      "allMetadata",     "smartAlbumRules", "createPreset",
      "copySettings",  "pasteSettings",   "export",          "merge",           "settings",      "samModel",
      "lightroomCatalog", "deletePhotos", "removeFolder",    "synchronize",     "about",         "keyboardShortcuts",
      "lightroomWarnings"};
  static_assert(std::size(kNames) == kDialogKinds);
  return kNames[index()];
}

namespace {

// Fields: the members of one dialog as a JSON object.
struct Fields {
  // Begins as an object, so a kind without fields, such as About, gives {} in the snapshot.
  json::Value out = json::Value::object();
  // Returns itself so that calls can be chained, one key and value each. The overloads below are
  // not templates and win over this one when both match equally well, which is how album ids and
  // ready JSON values get their own treatment.
  template <class T>
  Fields& operator()(std::string_view key, const T& value) {
    out[key] = json::to_value(value);
    return *this;
  }
  Fields& operator()(std::string_view key, const std::optional<AlbumId>& id) {
    out[key] = optional_album(id);
    return *this;
  }
  // Writes the bare id, the same form that optional_album gives a present one.
  Fields& operator()(std::string_view key, const AlbumId& id) {
    out[key] = json::Value(id.value);
    return *this;
  }
  Fields& operator()(std::string_view key, const json::Value& value) {
    out[key] = value;
    return *this;
  }
};

json::Value counts_value(const std::optional<SyncCounts>& c) {
  // No counts yet gives a default JSON value, which a reader can tell from a finished scan whose
  // counts are all 0.
  if (!c) return json::Value();
  json::Array why;
  // Each pair becomes an object; the reason is stored under "error".
  for (const auto& [name, reason] : c->unreadableWhy)
    why.emplace_back(json::Object{{"name", json::Value(name)}, {"error", json::Value(reason)}});
  // The chain returns a reference into a temporary, so `out` is copied into the result before the
  // temporary ends with this statement.
  return Fields{}("newPhotos", c->newPhotos)("skippedElsewhere", c->skippedElsewhere)(
             "skippedUnreadable", c->skippedUnreadable)("unreadableWhy", json::Value(std::move(why)))(
             "missing", c->missing)("metadataUpdates", c->metadataUpdates)("moved", c->moved)(
             "folderMissing", c->folderMissing)
      .out;
}

// metadata_as_shown: All Metadata's reply with each text as the dialog
// lays it out (a long one cut, "…" after it), not the whole of a
// sidecar's megabytes copied for each inspection of the window.
json::Value metadata_as_shown(const json::Value& v) {
  // A view shorter than the text is the sign that it was cut, and just then is the "…" added. A
  // text shown whole is returned unchanged.
  if (const std::string* s = v.if_string()) {
    const std::string_view shown = ::ui::dialogs::shown_value(*s);
    return shown.size() < s->size() ? json::Value(std::string(shown) + "\u2026") : v;
  }
  // Keys are kept whole; the cut applies to the values, at every depth.
  if (const json::Object* o = v.if_object()) {
    json::Object out;
    for (const auto& m : *o) out.insert_or_assign(m.key, metadata_as_shown(m.value));
    return json::Value(std::move(out));
  }
  if (v.is_array()) {
    json::Array out;
    for (const json::Value& e : v.as_array()) out.push_back(metadata_as_shown(e));
    return json::Value(std::move(out));
  }
  // Numbers, booleans and null have nothing to shorten.
  return v;
}

// Each `if constexpr` is compiled for its own kind alone, which lets the lines name members that
// other kinds lack. The price is that a new kind without a line here still compiles and reports
// {}.
json::Value fields_of(const Dialog::Kind& kind) {
  using namespace dialogs;
  return std::visit(
      [](const auto& d) -> json::Value {
        using K = std::decay_t<decltype(d)>;
        Fields f;
        if constexpr (std::is_same_v<K, ContactSheet>) f("options", d.options.to_value());
        if constexpr (std::is_same_v<K, NewAlbum>) f("parent", d.parent)("name", d.name)("folder", d.folder)("addSelected", d.addSelected);
        if constexpr (std::is_same_v<K, RenameAlbum>) f("album", d.album)("name", d.name);
        if constexpr (std::is_same_v<K, Prompt>)
          f("title", d.title)("label", d.label)("text", d.text)("command", d.command)("key", d.key)("args", d.args)(
              "mayBeEmpty", d.may_be_empty);
        if constexpr (std::is_same_v<K, CaptureTime>)
          f("mode", d.mode)("time", d.time)("days", d.days)("hours", d.hours)("minutes", d.minutes)("zoneHours", d.zoneHours);
        // The candidates are summed up, not listed: 10 files of which 2 carry an error give
        // "candidates" 10 and "unreadable" 2.
        if constexpr (std::is_same_v<K, ImportPhotos>)
          f("candidates", d.form->candidates.size())("selected", d.form->selected_count())(
              "unreadable", static_cast<std::size_t>(std::count_if(d.form->candidates.begin(), d.form->candidates.end(),
                                                                   [](const auto& c) { return c.error.has_value(); })))(
              "copy", d.form->copy)(
              "move", d.form->move)("sources", d.form->sources)("renameTemplate", d.form->rename_template)(
              "destination", d.form->destination)("preset", d.form->preset)("organize", d.form->organize)(
              "keywords", d.form->keywords_text);
        if constexpr (std::is_same_v<K, LabelNames>) f("names", d.names)("setName", d.setName);
        // The key differs from the member's name because `template` is a reserved word in C++.
        if constexpr (std::is_same_v<K, RenamePhotos>) f("template", d.templ)("start", d.start);
        if constexpr (std::is_same_v<K, RenameKeyword>) f("from", d.from)("to", d.to);
        if constexpr (std::is_same_v<K, KeywordTag>)
          f("name", d.name)("synonyms", d.synonyms)("editing", d.editing)("parent", d.parent)("inside", d.inside)(
              "includeOnExport", d.includeOnExport)("exportContaining", d.exportContaining)(
              "exportSynonyms", d.exportSynonyms)("person", d.person)("addToSelected", d.addToSelected)(
              "handToSidebar", d.handToSidebar);
        if constexpr (std::is_same_v<K, KeywordSet>)
          f("name", d.name)("keywords", d.keywords)("editedSet", d.editedSet)("asNew", d.asNew);
        if constexpr (std::is_same_v<K, MoveKeyword>) f("keyword", d.keyword)("parent", d.parent);
        if constexpr (std::is_same_v<K, DeleteKeyword>) f("keyword", d.keyword)("photoCount", d.photoCount);
        if constexpr (std::is_same_v<K, MergeKeywords>) f("from", d.from)("into", d.into);
        if constexpr (std::is_same_v<K, AutoStack>) f("gap", d.gap);
        if constexpr (std::is_same_v<K, CreateSmartAlbum>) f("parent", d.parent)("name", d.name);
        if constexpr (std::is_same_v<K, AssistedCulling>) f("rejectBelow", d.rejectBelow)("pickBest", d.pickBest);
        if constexpr (std::is_same_v<K, DenoiseModel>)
          f("offer", d.offer)("download", d.download)("accepted", d.accepted)("error", d.error);
        if constexpr (std::is_same_v<K, FaceModel>)
          f("path", d.path)("offer", d.offer)("download", d.download)("accepted", d.accepted)("error", d.error);
        if constexpr (std::is_same_v<K, SystemInfo>) f("rows", d.rows);
        // The reply is held by a shared pointer that may be null; it is tested before it is read.
        if constexpr (std::is_same_v<K, AllMetadata>)
          f("title", d.title)("filter", d.filter)("metadata", d.metadata ? metadata_as_shown(*d.metadata) : json::Value());
        if constexpr (std::is_same_v<K, SmartAlbumRules>)
          f("album", d.album)("parent", d.parent)("name", d.name)("rules", d.rules)("match", d.match);
        if constexpr (std::is_same_v<K, CreatePreset>) f("name", d.name)("group", d.group)("groups", d.groups);
        if constexpr (std::is_same_v<K, CopySettings> || std::is_same_v<K, PasteSettings>) f("groups", d.groups);
        if constexpr (std::is_same_v<K, Export>)
          f("options", d.options)("dir", d.dir)("formText", d.formText)("formNumber", d.formNumber)("formA", d.formA)(
              "formB", d.formB)("formFlag", d.formFlag);
        if constexpr (std::is_same_v<K, Merge>) f("form", d.form.to_json());
        if constexpr (std::is_same_v<K, Settings>) f("page", d.page);
        if constexpr (std::is_same_v<K, SamModel>) f("pending", d.pending)("note", d.note);
        if constexpr (std::is_same_v<K, LightroomCatalog>) f("name", d.name)("path", d.path);
        if constexpr (std::is_same_v<K, DeletePhotos>) {
          f("count", d.count);
          f("emptyRecentlyDeleted", d.emptyRecentlyDeleted);
          f("permanently", d.permanently);
        }
        if constexpr (std::is_same_v<K, LightroomWarnings>) f("catalog", d.catalog)("warnings", d.warnings);
        if constexpr (std::is_same_v<K, RemoveFolder>)
          f("path", d.path)("label", d.label)("photoCount", d.photoCount)("disk", d.disk);
        // The counts are turned into JSON beforehand and so take the overload for ready values.
        if constexpr (std::is_same_v<K, Synchronize>)
          f("folder", d.folder)("name", d.name)("counts", counts_value(d.counts))("running", d.running)(
              "importNew", d.importNew)("relinkMoved", d.relinkMoved)("removeMissing", d.removeMissing)(
              "readMetadata", d.readMetadata)("disk", d.disk);
        // A member of a local isn't moved on return by itself; without the move the whole object
        // would be copied.
        return std::move(f.out);
      },
      kind);
}

}  // namespace

json::Value Dialog::to_value() const {
  json::Value v = json::Value::object();
  v["kind"] = std::string(kind_name());
  v["title"] = title();
  v["fields"] = fields_of(kind);
  // Without a subject the "photos" key is left out, while a subject that holds no photos gives an
  // empty list. The subject's library and in_view are not reported.
  if (subject) {
    json::Array photos;
    for (const auto id : subject->photos) photos.emplace_back(id.value);
    v["photos"] = json::Value(std::move(photos));
  }
  return v;
}

// Takes each group's name from its JSON form, so the list needs no name table of its own to keep
// in step. A group whose JSON isn't a string would be left out.
std::vector<std::string> default_preset_groups() {
  std::vector<std::string> out;
  for (auto g : develop::presets::default_copy()) {
    json::Value v = json::to_value(g);
    if (const auto* s = v.if_string()) out.push_back(*s);
  }
  return out;
}

// The group's text is translated once, when the dialog is made, and a later change of language
// leaves it. The dialog has no subject.
Dialog Dialog::create_preset() {
  // The default group is shown in the user's language and kept as the
  // library names it.
  return Dialog{dialogs::CreatePreset{"", std::string(i18n::tr("User Presets")), default_preset_groups()}};
}

}  // namespace ui::state
