/*
 * Turns the bytes of preset files, archives and photos into imported presets, picking the reader
 * by the lower-cased extension of the path. read_presets is the entry point: XMP packets,
 * templates and photos end in build, while other formats go to their own readers. An archive is
 * unpacked completely first, then each entry with a preset extension goes back through
 * read_presets with a group taken from its folder. Zip is not among those extensions, so an
 * archive inside an archive is not opened. Failures travel upwards as text, and no state is kept
 * between calls.
 */
#include "engine/presets/read.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <filesystem>

#include "catalog/path_text.hpp"
#include "catalog/text.hpp"
#include "engine/foreign/lr_settings.hpp"
#include "engine/foreign/luminar.hpp"
#include "engine/presets/presets.hpp"
#include "geocode/unzip.hpp"

namespace engine::preset_import {

namespace {

// Entries must be in lower case, because they are compared with text that has already been
// lower-cased.
constexpr std::array<std::string_view, 40> kGenericWords{
    "lightroom", "lr",       "lrc",     "classic",  "cc",        "camera",   "raw",     "acr",
    "photoshop", "desktop",  "mobile",  "xmp",      "lrtemplate", "lrtemplates", "dng", "dngs",
    "preset",    "presets",  "settings", "zvpreset", "ombrevalis", "user",    "develop", "files",
    "for",       "and",      "version", "versions", "format",    "formats",  "new",     "old",
    "adobe",     "luminar",  "skylum",  "looks",    "lmp",       "mplumpack", "contents", "resources"};

// Rejects pure numbers and the generic words: "2024" and "presets" fail, "film2" passes. An empty
// word also counts as all digits and is rejected.
bool meaningful(std::string_view word) {
  if (std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return std::find(kGenericWords.begin(), kGenericWords.end(), word) == kGenericWords.end();
}

// has_meaningful_word: the part, ASCII-lower-cased, holds a run of letters
// and digits (Unicode) that is meaningful.
bool has_meaningful_word(std::string_view part) {
  const std::string lower = catalog::text::ascii_lower(part);
  const auto* s = reinterpret_cast<const std::uint8_t*>(lower.data());
  const auto n = static_cast<std::int32_t>(lower.size());
  std::string word;
  // Judges the word collected so far and empties it in the same step, so the next word starts
  // clean whatever the answer.
  auto ends_meaningful = [&] {
    const bool m = !word.empty() && meaningful(word);
    word.clear();
    return m;
  };
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t at = i;
    UChar32 c = 0;
    // Moves `i` past one code point and sets `c` negative for malformed bytes, which then end a
    // word just as a space does.
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isalnum(c)) {
      word.append(lower, static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
    } else if (ends_meaningful()) {
      return true;
    }
  }
  // The last word has no separator behind it, so it is judged here. "LR Presets 2024" ends with
  // false, since none of its three words counts.
  return ends_meaningful();
}

// text_of: the bytes as UTF-8 without leading byte-order marks.
std::string text_of(std::string_view bytes) {
  std::string text = presets::utf8_lossy(bytes);
  // Stripping comes after the UTF-8 repair, which leaves a valid mark intact. At the end of the
  // text compare() sees fewer than three bytes, reports a difference and ends the loop.
  std::size_t bom = 0;
  while (text.compare(bom, 3, "\xEF\xBB\xBF") == 0) bom += 3;
  text.erase(0, bom);
  return text;
}

// refusal: why a packet was not read, with the line of the text where the
// reader stopped and the document it stood in.
std::string refusal(const meta::xmp::XmpError& error, std::string_view text, std::string_view document) {
  std::string out = error.message();
  if (const auto& at = error.offset()) {
    // The offset counts bytes of `text`, so callers must pass exactly the string that was parsed.
    // An offset past the end is cut to the text's length.
    const std::string_view before = text.substr(0, std::min(*at, text.size()));
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    out += " (line " + std::to_string(line) + " of " + std::string(document) + ")";
  }
  return out;
}

// A missing property, one without values and one holding only blanks all give nothing, so a
// caller's value_or fallback covers the three cases alike.
std::optional<std::string> first_trimmed(const crs::Props& props, std::string_view name) {
  auto it = props.find(name);
  if (it == props.end() || it->second.empty()) return std::nullopt;
  const std::string_view t = catalog::text::trim(it->second.front());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<Imported> build(const crs::Props& props, const crs::Structures& structures, const std::string& name,
                              const std::optional<std::string>& group, bool from_photo) {
  auto [partial, report] = crs::to_partial_report(props, &structures, crs::Target::preset(), 1.5);
  // A photo's crop and geometry belong to that one picture and would be wrong on others. White
  // balance stays only when its mode is a string other than "custom" and "asShot"; a missing mode
  // removes it as well.
  if (from_photo && partial.is_object()) {
    auto& o = partial.as_object();
    o.erase("crop");
    o.erase("geometry");
    if (const json::Value* wb = o.find("wb")) {
      const json::Value* mode = wb->find("mode");
      // Decided before the erase, because `mode` points into the object that the erase removes.
      const bool keep = mode && mode->is_string() && mode->as_string() != "custom" && mode->as_string() != "asShot";
      if (!keep) o.erase("wb");
    }
  }
  // Checked after the photo's own values are gone, so a photo with nothing but a crop gives no
  // preset.
  if (!partial.is_object() || partial.as_object().empty()) return std::nullopt;
  Imported out;
  out.preset.name = name;
  // A group named in the file wins over the caller's, and the default group comes last.
  out.preset.group = first_trimmed(props, "crs:Group").value_or(group.value_or(std::string(presets::kImportedGroup)));
  if (auto uuid = first_trimmed(props, "crs:UUID")) {
    // Lower-casing gives the same id to files that write the same UUID in different case.
    out.preset.id = "user.xmp." + catalog::text::ascii_lower(*uuid);
  } else {
    // Uses the group settled above: group "Film" and name "Soft 01" give "user.xmp.film-soft-01".
    // Presets with equal group and name get equal ids here.
    out.preset.id = "user.xmp." + presets::slug(out.preset.group + "-" + name);
  }
  out.preset.settings = std::move(partial);
  out.unmapped = std::move(report);
  return out;
}

std::optional<std::string> group_from_dir(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the final part is closed too. Doubled, leading
  // and trailing separators leave empty parts, which are dropped.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  // The deepest folder is tried first: "Moody Films/Lightroom/xmp" passes over two generic parts
  // and returns "Moody Films" in its original case.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const std::string lower = catalog::text::ascii_lower(*it);
    // A part ending in .lmp is itself a preset container, so it never names the group.
    if (lower.ends_with(".lmp")) continue;
    if (has_meaningful_word(*it)) return std::string(*it);
  }
  return std::nullopt;
}

namespace {

// skipped_name: a folder, a hidden part (".", "..", resource forks) or a
// part of a "__MACOSX" folder.
bool skipped_name(std::string_view name) {
  if (name.ends_with('/')) return true;
  std::size_t start = 0;
  // The last part sets `start` to one past the size, which ends the loop; an empty name is looked
  // at once and is not skipped.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && (part.front() == '.' || part == "__MACOSX")) return true;
    start = end + 1;
  }
  return false;
}

std::string too_much(std::string_view name, std::uint64_t limit) {
  // The shift divides by 1,048,576 and rounds down, so a limit below that reads as 0 MB.
  return std::string(name) + ": unpacks to more than " + std::to_string(limit >> 20) + " MB, too much for a preset";
}

}  // namespace

std::expected<std::vector<ZipEntry>, std::string> read_zip(std::string_view d) {
  return read_zip_within(d, kZipEntryLimit, kZipTotalLimit);
}

// All or nothing: one entry that cannot be unpacked refuses the whole archive. `entry_limit`
// bounds each entry and `total_limit` the sum of all unpacked bytes. The callback can only say
// whether to go on, so the reason for stopping is carried out in `failure`.
std::expected<std::vector<ZipEntry>, std::string> read_zip_within(std::string_view d, std::uint64_t entry_limit,
                                                                  std::uint64_t total_limit) {
  namespace unzip = geocode::unzip;
  std::vector<ZipEntry> out;
  std::uint64_t total = 0;
  std::optional<std::string> failure;
  auto walked = unzip::walk(d, [&](const unzip::Entry& e) {
    std::string name = e.name;
    // Some archives store backslashes. Both the skip test below and the folder lookup in
    // read_archive search for "/" alone.
    std::replace(name.begin(), name.end(), '\\', '/');
    // Skipped before unpacking, so such an entry uses none of the budget and cannot refuse the
    // archive.
    if (skipped_name(name)) return true;
    auto data = unzip::data(d, e);
    if (!data) {
      failure = name + (data.error() == unzip::Fault::Truncated ? ": truncated" : ": bad local header");
      return false;
    }
    // The comparison keeps the unsigned subtraction from wrapping once the budget is spent. With
    // an entry limit of 10, a total limit of 25 and 20 already used, 5 remain.
    const std::uint64_t limit = std::min(entry_limit, total >= total_limit ? 0 : total_limit - total);
    std::string bytes;
    if (e.method == 0) {
      if (data->size() > limit) {
        failure = too_much(name, limit);
        return false;
      }
      bytes.assign(*data);
    } else if (e.method == 8) {
      // The directory's size, with room for a little slack, bounds the
      // output before the budget does.
      const std::uint64_t cap = std::min(limit, 2 * std::max<std::uint64_t>(e.uncompressed, 1) + 1024);
      auto inflated = unzip::inflate_raw(*data, cap);
      if (!inflated) {
        using Kind = unzip::InflateFailure::Kind;
        const auto& f = inflated.error();
        failure = f.kind == Kind::TooLarge ? too_much(name, limit)
                  : f.kind == Kind::Ended  ? name + ": unexpected end of compressed data"
                                           : name + ": " + f.detail;
        return false;
      }
      bytes = std::move(*inflated);
    } else {
      failure = name + ": unsupported compression method " + std::to_string(e.method);
      return false;
    }
    total = std::min<std::uint64_t>(total + bytes.size(), UINT64_MAX);
    out.push_back(ZipEntry{std::move(name), std::move(bytes)});
    return true;
  });
  // A fault in the archive's structure is reported ahead of a fault in one entry.
  if (!walked) {
    switch (walked.error()) {
      case unzip::Fault::NoDirectory: return std::unexpected(std::string("not a zip file"));
      case unzip::Fault::DirectoryEntry: return std::unexpected(std::string("bad zip central directory"));
      default: return std::unexpected(std::string("bad zip"));
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

std::optional<std::string> embedded_xmp(std::string_view data) {
  const auto open = data.find("<x:xmpmeta");
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = data.find("</x:xmpmeta>", open);
  if (close == std::string_view::npos) return std::nullopt;
  // 12 is the length of the closing tag, so the result includes both tags. Only the first packet
  // is taken, and it is found by plain byte search without reading the photo format around it.
  return presets::utf8_lossy(data.substr(open, close + 12 - open));
}

namespace {

// kind_of: a path's last extension, ASCII lower-cased; empty when none.
std::string kind_of(const std::filesystem::path& p) {
  // Without this test substr(1) would throw on an empty extension. A name such as ".xmp" has no
  // extension by the library's rules and gives an empty kind.
  if (!p.has_extension()) return {};
  return catalog::text::ascii_lower(presets::utf8_lossy(p.extension().native().substr(1)));
}

std::expected<std::vector<Imported>, std::string> read_archive(const std::filesystem::path& archive,
                                                               std::string_view bytes,
                                                               const std::optional<std::string>& group) {
  auto entries = read_zip(bytes);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<Imported> out;
  std::vector<std::string> notes;
  // The fallback group for entries whose folders say nothing: "Moody.zip" gives "Moody", while
  // "presets.zip" gives none.
  const std::optional<std::string> archive_group =
      archive.has_filename() ? group_from_dir(presets::utf8_lossy(archive.stem().native())) : std::nullopt;
  for (const auto& e : *entries) {
    const std::string kind = kind_of(std::filesystem::path(e.name));
    if (kind != "xmp" && kind != "dng" && kind != "lmp" && kind != "mplumpack" && kind != "lrtemplate" &&
        kind != "zvpreset") {
      continue;
    }
    // Only the folder part is searched, so the entry's own file name never becomes its group.
    const auto slash = e.name.rfind('/');
    std::optional<std::string> entry_group =
        slash == std::string::npos ? std::nullopt : group_from_dir(std::string_view(e.name).substr(0, slash));
    // The nearest source wins: the entry's folder, then the archive's name, then the group passed
    // in.
    if (!entry_group) entry_group = archive_group ? archive_group : group;
    auto read = read_presets(e.name, e.bytes, entry_group);
    if (!read) {
      // One unreadable entry does not stop the others. The notes are used only when no entry gave
      // a preset.
      notes.push_back(e.name + ": " + read.error());
      continue;
    }
    for (auto& one : *read) out.push_back(std::move(one));
  }
  if (!out.empty()) return out;
  if (notes.empty()) return std::unexpected(std::string("no presets in this archive"));
  std::string joined;
  for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  return std::unexpected(std::move(joined));
}

}  // namespace

std::expected<std::vector<Imported>, std::string> read_presets(const std::string& path, std::string_view bytes,
                                                               const std::optional<std::string>& group) {
  const std::filesystem::path native(catalog::native_path(path));
  const std::string kind = kind_of(native);
  if (kind == "zip") return read_archive(native, bytes, group);
  if (kind == "lmp") {
    auto one = preset_luminar::read_lmp(path, bytes, group);
    if (!one) return std::unexpected(std::move(one.error()));
    return std::vector<Imported>{std::move(*one)};
  }
  if (kind == "mplumpack") return preset_luminar::read_mplumpack(path, bytes);
  // The stem serves as the preset's name where the file gives none; a path without a stem falls
  // back to "Preset".
  const std::string file_name = native.has_stem() ? presets::utf8_lossy(native.stem().native()) : std::string("Preset");
  const std::string document = native.has_filename() ? presets::utf8_lossy(native.filename().native()) : path;
  if (kind == "xmp") {
    const std::string text = text_of(bytes);
    auto packet = meta::xmp::parse_xmp(text);
    if (!packet) return std::unexpected(refusal(packet.error(), text, document));
    const std::string name = first_trimmed(packet->props, "crs:Name").value_or(file_name);
    auto one = build(packet->props, packet->tree, name, group, false);
    if (!one) return std::unexpected(std::string("no develop settings in this XMP file"));
    return std::vector<Imported>{std::move(*one)};
  }
  if (kind == "lrtemplate") {
    auto t = lrtemplate_props(text_of(bytes));
    if (!t) return std::unexpected(std::move(t.error()));
    auto one = build(t->props, t->structures, t->name.value_or(file_name), group, false);
    if (!one) return std::unexpected(std::string("no develop settings we can use in this template"));
    return std::vector<Imported>{std::move(*one)};
  }
  // The name is always the photo's file name, and the last argument of build removes the values
  // tied to that picture.
  if (kind == "dng" || kind == "jpg" || kind == "jpeg" || kind == "tif" || kind == "tiff") {
    auto xmp = embedded_xmp(bytes);
    if (!xmp) return std::unexpected(std::string("this photo carries no edits (no XMP)"));
    auto packet = meta::xmp::parse_xmp(*xmp);
    if (!packet) return std::unexpected(refusal(packet.error(), *xmp, "the XMP packet in " + document));
    auto one = build(packet->props, packet->tree, file_name, group, true);
    if (!one) return std::unexpected(std::string("this photo carries no edits we can use"));
    return std::vector<Imported>{std::move(*one)};
  }
  // Every other extension, or none at all, ends here, where the content decides as well.
  auto presets = presets::parse_preset_file(native, bytes);
  if (!presets) return std::unexpected(std::move(presets.error()));
  std::vector<Imported> out;
  out.reserve(presets->size());
  for (auto& p : *presets) {
    // Only presets still in the default group take the caller's. One whose file spells out that
    // same default name cannot be told apart and moves too.
    if (group && p.group == presets::kImportedGroup) p.group = *group;
    out.push_back(Imported{std::move(p), {}});
  }
  return out;
}

}  // namespace engine::preset_import
