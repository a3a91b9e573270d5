// Luminar look files and preset packs read as presets.
#include "engine/foreign/luminar.hpp"

#include <algorithm>
#include <filesystem>

#include "catalog/text.hpp"
#include "engine/foreign/internal/text_read.hpp"
#include "engine/presets/read.hpp"

namespace engine::preset_luminar {

namespace {

std::string lossy(const std::filesystem::path& p) { return text_read::utf8_lossy(p.native()); }

// Takes the first that is not blank: the look's own Name, the bundle's name, the file's name,
// "Look". For "Warm.lmp/Contents/data.plist" the bundle is two levels up and gives "Warm".
std::string look_name(const Plist& root, const std::string& path) {
  if (const Plist* name = root.get("Name"); name && name->string()) {
    const std::string_view t = text_read::trim_white(*name->string());
    if (!t.empty()) return std::string(t);
  }
  const std::filesystem::path p(path);
  const std::filesystem::path parent = p.parent_path();
  if (catalog::text::ascii_iequal(lossy(parent.filename()), "contents")) {
    const std::filesystem::path bundle = parent.parent_path();
    if (catalog::text::ascii_iequal(lossy(bundle.extension()), ".lmp") && !bundle.stem().empty()) {
      return lossy(bundle.stem());
    }
  }
  if (!p.stem().empty()) return lossy(p.stem());
  return "Look";
}

}  // namespace

std::expected<preset_import::Imported, std::string> read_lmp(const std::string& path, std::string_view bytes,
                                                            const std::optional<std::string>& group) {
  auto root = parse_plist(bytes);
  if (!root) return std::unexpected(std::move(root.error()));
  const Plist* stack = root->get("AdjustmentLayers");
  // An AdjustmentLayers entry that is not a list passes this test and simply adds no values.
  if (!root->dict() || root->dict()->empty() || !stack) {
    return std::unexpected(std::string("not a Luminar look (no adjustment layers)"));
  }
  Acc acc;
  if (stack->array()) acc.layers(*stack->array(), 1.0);

  crs::Props props;
  for (const auto& [name, entry] : acc.values) {
    const auto& [value, range] = entry;
    // Clamped only here, after all layers are summed, so that opposite changes can cancel:
    // contrast 80 + 60 - 50 gives 90, where clamping at each step would give 50.
    props["crs:" + name] = {crs::shortest(std::clamp(value, range.first, range.second))};
  }
  for (const auto& [name, points] : acc.curves) {
    std::vector<std::string> items;
    // Curve points are held in 0…1 and written in 0…255, as "x, y" items: 0.5 becomes 127.5.
    for (const auto& [x, y] : points) items.push_back(crs::shortest(x * 255) + ", " + crs::shortest(y * 255));
    props["crs:" + name] = std::move(items);
  }
  if (const Plist* uuid = root->get("uuid"); uuid && uuid->string()) {
    const std::string_view t = text_read::trim_white(*uuid->string());
    if (!t.empty()) props["crs:UUID"] = {std::string(t)};
  }
  // The same build step as for Camera Raw properties. When it gives nothing, the notes decide the
  // message: without notes the look held no adjustments, with notes it held only ones that found
  // no counterpart.
  auto one = preset_import::build(props, {}, look_name(*root, path), group, false);
  if (!one) {
    if (acc.notes.empty()) return std::unexpected(std::string("this look has no adjustments"));
    std::string joined;
    for (const auto& n : acc.notes) joined += (joined.empty() ? "" : ", ") + n;
    return std::unexpected("none of this look's settings have a counterpart here (" + joined + ")");
  }
  // Keeps ids of Luminar looks apart from those of XMP presets; 9 is the length of "user.xmp.".
  if (const auto at = one->preset.id.find("user.xmp."); at != std::string::npos) {
    one->preset.id.replace(at, 9, "user.lmp.");
  }
  // Notes are moved out only now, because the error text above still reads them.
  for (auto& n : acc.notes) one->unmapped.push_back(std::move(n));
  return std::move(*one);
}

std::expected<std::vector<preset_import::Imported>, std::string> read_mplumpack(const std::string& path,
                                                                               std::string_view bytes) {
  auto entries = preset_import::read_zip(bytes);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::optional<std::string> group;
  for (const auto& e : *entries) {
    // Compares only the last part of the entry name, so the file may lie in any folder of the
    // archive.
    const auto slash = e.name.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(e.name) : std::string_view(e.name).substr(slash + 1);
    if (!catalog::text::ascii_iequal(last, "PresetsInfo.plist")) continue;
    if (auto info = parse_plist(e.bytes)) {
      if (const Plist* g = info->get("GroupName"); g && g->string()) {
        const std::string_view t = text_read::trim_white(*g->string());
        if (!t.empty()) group = std::string(t);
      }
    }
    // The first PresetsInfo.plist settles the search, even if it cannot be parsed or names no
    // group; the fallbacks below then apply.
    break;
  }
  if (!group) group = preset_import::group_from_dir(lossy(std::filesystem::path(path).stem()));
  if (!group) group = "Luminar Looks";

  std::vector<preset_import::Imported> out;
  std::vector<std::string> errors;
  for (const auto& e : *entries) {
    const std::filesystem::path p(e.name);
    if (!catalog::text::ascii_iequal(lossy(p.extension()), ".lmp")) continue;
    // The entry name serves as the path, so a look without a Name is called after its place in the
    // archive.
    auto one = read_lmp(e.name, e.bytes, group);
    if (one) {
      out.push_back(std::move(*one));
    } else {
      errors.push_back(e.name + ": " + one.error());
    }
  }
  // One readable look is enough for success, and the errors of the others are then not reported.
  // They are joined into the result only when no look could be read.
  if (!out.empty()) return out;
  if (errors.empty()) return std::unexpected(std::string("no looks in this collection"));
  std::string joined;
  for (const auto& n : errors) joined += (joined.empty() ? "" : "; ") + n;
  return std::unexpected(std::move(joined));
}

}  // namespace engine::preset_luminar
