#include "ui/widgets/dialog.hpp"

#include "develop/groups.hpp"
#include "develop/settings_json.hpp"
#include "json/record.hpp"

namespace ui::state {
namespace {

std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

json::Value optional_album(const std::optional<AlbumId>& id) {
  return id ? json::Value(id->value) : json::Value(nullptr);
}

}  // namespace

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
  v["addSelected"] = addSelected && !folder;
  v["parent"] = optional_album(parent);
  return v;
}

json::Value Prompt::arguments() const {
  json::Value v = args.is_object() ? args : json::Value::object();
  v[key] = trimmed(text);
  return v;
}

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

std::string Dialog::title() const {
  using namespace dialogs;
  static constexpr std::string_view kTitles[] = {
      "Contact Sheet PDF", "Create Album", "Rename Album", "", "Edit Capture Time", "Import Photos",
      "Edit Color Label Names", "Rename Photos", "Rename Keyword", "Create Keyword Tag", "Edit Keyword Set",
      "Merge Keywords", "Delete Keyword", "Merge Keywords", "Auto-Stack by Capture Time", "Create Smart Album",
      "What's New", "Assisted Culling", "AI Denoise Model", "Download Face Model", "System Info", "All Metadata",
      "New Smart Album", "Create Preset", "Choose Edit Settings to Copy", "Paste Selected Settings", "Export",
      "Merge", "Settings", "Download the SAM 3 Model?", "Lightroom Classic Catalog", "Delete Photos",
      "Remove Folder from Library", "Synchronize Folder", "About Kessimbra Veloro", "Keyboard Shortcuts"};
  static_assert(std::size(kTitles) == kDialogKinds);
  if (const auto* a = get<NewAlbum>(); a && a->folder) return "Create Folder";
  if (const auto* p = get<Prompt>()) return p->title;
  if (const auto* k = get<KeywordTag>(); k && k->editing) return "Edit Keyword Tag";
  if (const auto* f = get<FaceModel>(); f && !f->download) return "Add Face Model";
  if (const auto* r = get<SmartAlbumRules>(); r && r->album) return "Edit Smart Album";
  if (const auto* s = get<SamModel>(); s && s->note) return "Install the SAM 3 Model";
  if (const auto* r = get<RemoveFolder>(); r && r->disk) return "Remove Disk from Library";
  return std::string(kTitles[index()]);
}

std::vector<std::string> default_preset_groups() {
  std::vector<std::string> out;
  for (auto g : develop::presets::default_copy()) {
    json::Value v = json::to_value(g);
    if (const auto* s = v.if_string()) out.push_back(*s);
  }
  return out;
}

Dialog Dialog::create_preset() {
  return Dialog{dialogs::CreatePreset{"", "User Presets", default_preset_groups()}};
}

}  // namespace ui::state
