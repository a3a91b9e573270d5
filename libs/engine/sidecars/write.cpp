#include "engine/sidecars/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "base/log.hpp"
#include "catalog/keywords.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/text.hpp"
#include "develop/settings_json.hpp"
#include "engine/sidecars/internal/io.hpp"
#include "engine/files/regular.hpp"
#include "engine/files/rename.hpp"
#include "catalog/limits.hpp"
#include "json/read.hpp"
#include "engine/session/session.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "engine/sidecars/read.hpp"
#include "meta/datetime.hpp"
#include "meta/container.hpp"
#include "meta/extract.hpp"
#include "meta/iptc.hpp"
#include "meta/xmp.hpp"
#include "meta/xmp_merge.hpp"
#include "preview/hash.hpp"

namespace engine::sidecar {
namespace fs = std::filesystem;
using catalog::model::Photo;

namespace {

constexpr std::string_view kLogTarget = "engine::sidecar";
constexpr int kMaxBackupCounter = 999;

// text_if: the text when it is not blank.
std::optional<std::string> text_if(const std::string& s) {
  if (catalog::text::trim(s).empty()) return std::nullopt;
  return s;
}

// keyword_names: what dc:subject holds, the names of the keywords (every
// level of every path, the leaf and its parents) once each; the paths
// themselves go only into lr:hierarchicalSubject.
std::vector<std::string> keyword_names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    const std::string clean = catalog::keywords::clean(path);
    std::size_t start = 0;
    while (start <= clean.size()) {
      const std::size_t bar = std::min(clean.find('|', start), clean.size());
      std::string name = clean.substr(start, bar - start);
      if (!name.empty() &&
          std::none_of(out.begin(), out.end(), [&](const std::string& have) { return catalog::keywords::same(have, name); }))
        out.push_back(std::move(name));
      start = bar + 1;
    }
  }
  return out;
}

bool ascii_blank(std::string_view bytes) {
  for (char c : bytes) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

std::string stamp_text(std::string_view stamp) {
  std::string out;
  for (char c : stamp) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out.push_back(c);
  }
  return out;
}

// sidecar_mode: the permission bits of a photo's sidecar: never more
// readable than the photo (a photo without a file: as any new file).
mode_t sidecar_mode(const fs::path& original) {
  return original.empty() ? 0666 : catalog::safe_file::derived_mode(original);
}

// backup: a copy of `bytes` beside the sidecar under the first free name,
// as private as the sidecar: its bits are those of the file at the name
// itself (a link there is not followed; a backup of anything but a plain
// file is its owner's alone), and it is made in the sidecar's folder as
// that folder is now, never through another user's link on the way.
catalog::IoResult<fs::path> backup(const fs::path& sidecar, std::string_view bytes, std::string_view stamp) {
  const std::string base = sidecar.filename().native() + ".bak-" + stamp_text(stamp);
  auto folder = catalog::safe_file::Folder::open_named(sidecar.has_parent_path() ? sidecar.parent_path() : fs::path("."),
                                                       false);
  if (!folder) return std::unexpected(std::move(folder.error()));
  struct stat st{};
  const bool plain = ::fstatat(folder->fd(), sidecar.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(st.st_mode);
  const mode_t mode = plain ? st.st_mode & 0666 : 0600;
  for (int n = 0; n <= kMaxBackupCounter; ++n) {
    const std::string file = n == 0 ? base : base + "-" + std::to_string(n);
    fs::path name = sidecar.parent_path() / file;
    auto made = internal::create_new_in(*folder, file, bytes, mode);
    if (made) return name;
    if (made.error().kind() != catalog::IoError::Kind::already_exists) return std::unexpected(std::move(made.error()));
  }
  return std::unexpected(catalog::IoError(catalog::IoError::Kind::other, "no free backup name"));
}

// kMicrosoftPhoto: the namespace of Windows' own rating, which mirrors
// xmp:Rating as a percentage (its files and exiftool's name it so).
constexpr std::string_view kMicrosoftRating = "MicrosoftPhoto:Rating";
constexpr std::string_view kMicrosoftPhoto = "http://ns.microsoft.com/photo/1.0/";

// rating_percent: Windows' percentage for a number of stars.
std::string rating_percent(int stars) {
  static constexpr int percent[] = {0, 1, 25, 50, 75, 99};
  return std::to_string(percent[std::clamp(stars, 0, 5)]);
}

// declared_uri: the namespace a text binds a prefix to (the first
// declaration), or none.
std::optional<std::string> declared_uri(std::string_view text, std::string_view prefix) {
  const std::string decl = "xmlns:" + std::string(prefix) + "=";
  const std::size_t at = text.find(decl);
  if (at == std::string_view::npos || at + decl.size() >= text.size()) return std::nullopt;
  const char quote = text[at + decl.size()];
  if (quote != '"' && quote != '\'') return std::nullopt;
  const std::size_t start = at + decl.size() + 1, end = text.find(quote, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

// rotated_settings: the packet's own develop settings turn the photo.
bool rotated_settings(const meta::xmp::XmpData& x) {
  if (!x.settings) return false;
  auto value = json::parse(*x.settings);
  if (!value) return false;
  auto s = develop::settings::DevelopSettings::from_json(*value);
  return s && s->orientation != geom::Orientation::Normal;
}

// with_flat_subjects: the packet (`mine` parsed) with the file's flat
// keywords that the library keeps as paths written in dc:subject as the
// file had them, not as their level names.
std::string with_flat_subjects(const std::string& packet, const meta::xmp::XmpData& mine, const KeywordLists& file) {
  std::vector<std::string> flat;
  for (const auto& subject : file.subjects) {
    if (subject.find('|') == std::string::npos) continue;
    const std::string path = catalog::keywords::clean(subject);
    const bool in_hierarchy = std::any_of(file.hierarchy.begin(), file.hierarchy.end(), [&](const std::string& h) {
      return catalog::keywords::same(catalog::keywords::clean(h), path);
    });
    if (!in_hierarchy) flat.push_back(subject);
  }
  if (flat.empty()) return packet;
  const auto& paths = mine.metadata.hierarchical_keywords;
  std::vector<std::string> names;
  auto add = [&](std::string name) {
    if (std::none_of(names.begin(), names.end(), [&](const std::string& have) { return catalog::keywords::same(have, name); }))
      names.push_back(std::move(name));
  };
  for (const auto& path : paths) {
    const auto kept = std::find_if(flat.begin(), flat.end(), [&](const std::string& f) {
      return catalog::keywords::same(catalog::keywords::clean(f), catalog::keywords::clean(path));
    });
    if (kept != flat.end()) {
      add(*kept);
      continue;
    }
    for (auto& name : keyword_names({path})) add(std::move(name));
  }
  const std::string old_block = meta::xmp::list_block("dc:subject", "Bag", mine.metadata.keywords, false);
  const std::size_t at = packet.find(old_block);
  if (at == std::string::npos || mine.metadata.keywords.empty()) return packet;
  std::string out = packet;
  out.replace(at, old_block.size(), meta::xmp::list_block("dc:subject", "Bag", names, false));
  return out;
}

// held: a value as the library holds it (an empty text or list is none).
template <class T>
std::optional<T> held(const std::optional<T>& v) {
  if constexpr (requires(const T& t) { t.empty(); }) {
    if (v && v->empty()) return std::nullopt;
  }
  return v;
}

// plan_for: the merge rules of one rewrite of a sidecar, and the packet to
// merge. A value the
// sidecar holds as the library does (read as the library reads it) stays
// as the file has it: another program's list of creators, a text longer
// than the library keeps, flat keywords holding "|" or without a
// hierarchy, a date or position in its own form;
// so does a value the library reads as nothing while it holds none (an
// empty caption, keywords in a form it does not read). Windows' percentage rating, when the file has one, follows
// a new rating; the orientation is the program's when the file's own
// develop settings turned the photo.
struct MergePlan {
  meta::xmp_merge::MergeRules rules;
  std::string packet;
};
MergePlan plan_for(std::string_view existing, std::string_view packet) {
  MergePlan plan{meta::xmp_merge::sidecar_rules(), std::string(packet)};
  meta::xmp_merge::MergeRules& rules = plan.rules;
  auto there_x = meta::xmp::parse_xmp(existing);
  auto mine_x = meta::xmp::parse_xmp(packet);
  if (!there_x || !mine_x) return plan;
  const SidecarData there = sidecar_data(*there_x, crs::Target::rendered());
  const SidecarData mine = sidecar_data(*mine_x, crs::Target::rendered());
  const meta::Metadata& a = there_x->metadata;
  const meta::Metadata& b = mine_x->metadata;
  auto keep_if = [&](bool same, std::initializer_list<const char*> names) {
    if (!same) return;
    for (const char* n : names) rules.kept.emplace_back(n);
  };
  // same: the file and the library say the same, or both nothing (an
  // empty text or list is nothing: the library's packet writes what it
  // holds none of empty, and a file without it is left without it).
  auto same = [](const auto& x, const auto& y) { return held(x) == held(y); };
  keep_if(same(a.rating, b.rating), {"xmp:Rating"});
  // The texts as the library reads them (cut to what it keeps).
  using Text = std::optional<std::string> SidecarData::*;
  static constexpr std::pair<Text, const char*> kTexts[] = {
      {&SidecarData::title, "dc:title"},
      {&SidecarData::caption, "dc:description"},
      {&SidecarData::copyright, "dc:rights"},
      {&SidecarData::usage_terms, "xmpRights:UsageTerms"},
      {&SidecarData::copyright_url, "xmpRights:WebStatement"},
      {&SidecarData::creator, "dc:creator"},
      {&SidecarData::city, "photoshop:City"},
      {&SidecarData::state, "photoshop:State"},
      {&SidecarData::country, "photoshop:Country"},
      {&SidecarData::alt_text, "Iptc4xmpCore:AltTextAccessibility"},
      {&SidecarData::extended_description, "Iptc4xmpCore:ExtDescrAccessibility"},
  };
  for (const auto& [field, name] : kTexts) keep_if(same(there.*field, mine.*field), {name});
  // The label by the colour it names ("Lila" of another program stays;
  // a name the library does not read goes).
  auto colour = [](const SidecarData& d) { return d.label.value_or(std::nullopt); };
  keep_if(colour(there) == colour(mine), {"xmp:Label"});
  keep_if(same(a.location, b.location) && (!a.location || catalog::limits::fits(*a.location, catalog::limits::kName)),
          {"Iptc4xmpCore:Location"});
  keep_if(same(a.copyright_marked, b.copyright_marked), {"xmpRights:Marked"});
  // The keywords: flat ones as the file writes them while they read as the
  // library's paths; so the hierarchy, while the file has none or it names
  // every path of the library but the flat keywords of the file that hold
  // a "|" ("Rock|Pop" in dc:subject alone, which no reader takes for a
  // tree). Changed, such a flat keyword stays one flat keyword.
  const bool same_keywords = same(there.keywords, mine.keywords);
  keep_if(same_keywords, {"dc:subject"});
  bool names_all = true;
  for (const auto& path : mine.keywords.value_or(std::vector<std::string>{})) {
    auto is = [&](const std::string& k) { return catalog::keywords::same(catalog::keywords::clean(k), path); };
    const auto& file = there.keyword_lists;
    names_all = names_all && (std::any_of(file.hierarchy.begin(), file.hierarchy.end(), is) ||
                              (path.find('|') != std::string::npos && std::any_of(file.subjects.begin(), file.subjects.end(), is)));
  }
  keep_if(same_keywords && (there.keyword_lists.hierarchy.empty() || names_all), {"lr:hierarchicalSubject"});
  if (!same_keywords) plan.packet = with_flat_subjects(plan.packet, *mine_x, there.keyword_lists);
  keep_if(same(there.captured, mine.captured), {"exif:DateTimeOriginal", "photoshop:DateCreated"});
  keep_if(there.gps && mine.gps && std::fabs(there.gps->first - mine.gps->first) < 1e-7 &&
              std::fabs(there.gps->second - mine.gps->second) < 1e-7,
          {"exif:GPSLatitude", "exif:GPSLongitude"});
  if (there_x->props.contains(std::string(kMicrosoftRating)) && b.rating &&
      std::find(rules.kept.begin(), rules.kept.end(), "xmp:Rating") == rules.kept.end()) {
    rules.extras.push_back({std::string(kMicrosoftRating),
                            declared_uri(existing, "MicrosoftPhoto").value_or(std::string(kMicrosoftPhoto)),
                            rating_percent(*b.rating)});
  }
  if (!b.orientation && rotated_settings(*there_x)) rules.owned.emplace_back("tiff:Orientation");
  return plan;
}

// merged_contents: the packet merged into an existing sidecar's text;
// none when that text is not UTF-8 or not mergeable XMP.
std::optional<Contents> merged_contents(std::string_view existing, std::string_view packet) {
  if (internal::utf8_error(existing)) return std::nullopt;
  const MergePlan plan = plan_for(existing, packet);
  auto merged = meta::xmp_merge::merge_xmp(existing, plan.packet, plan.rules);
  if (!merged) return std::nullopt;
  return Contents{std::move(*merged), true, {}};
}

// replaced_contents: the packet alone, after a copy of the old bytes was
// kept beside the sidecar.
catalog::IoResult<Contents> replaced_contents(const fs::path& sidecar, std::string_view old, std::string_view packet,
                                              std::string_view stamp) {
  std::string reason;
  if (auto bad = internal::utf8_error(old)) {
    reason = std::move(*bad);
  } else {
    const MergePlan plan = plan_for(old, packet);
    if (auto merged = meta::xmp_merge::merge_xmp(old, plan.packet, plan.rules); !merged) reason = merged.error().message();
  }
  auto copy = backup(sidecar, old, stamp);
  if (!copy) return std::unexpected(std::move(copy.error()));
  base::log::warn(kLogTarget, display(sidecar) + ": not readable as XMP (" + reason + "); kept a copy as " +
                                  display(*copy) + " before replacing it");
  return Contents{std::string(packet), false, std::move(*copy)};
}

// file_orientation: the orientation a photo's file gives its picture (read
// from the start of the file, where the formats keep it), Normal when it
// says none or cannot be read.
geom::Orientation file_orientation(const Photo& photo) {
  const std::string* path = catalog::model::file_path(photo.source);
  if (!path) return geom::Orientation::Normal;
  auto file = regular::open_photo(*path);
  if (!file) return geom::Orientation::Normal;
  auto head = file->read_at(0, std::uint64_t{1} << 20);
  if (!head) return geom::Orientation::Normal;
  const auto o = meta::extract(*head).orientation;
  return o && *o < 8 ? geom::kAllOrientations[*o] : geom::Orientation::Normal;
}

}  // namespace

std::string SidecarRecord::text() const { return meta::xmp::write_xmp_zv(metadata, extras); }

std::string sidecar_packet_with(const Photo& photo, const catalog::Catalog& catalog, bool strip_location) {
  return sidecar_record(photo, catalog, strip_location).text();
}

namespace {

// says_something: a value holds a text that is not blank, at any depth
// (a structure of a place's city, a list of places).
bool says_something(const meta::xmp::XmpValue& v) {
  if (const std::string* t = v.as_text()) return !catalog::text::trim(*t).empty();
  if (const auto* a = v.as_array()) return std::any_of(a->begin(), a->end(), says_something);
  if (const auto* st = v.as_struct()) {
    return std::any_of(st->begin(), st->end(), [](const auto& field) { return says_something(field.second); });
  }
  return false;
}

// names_place: a parsed packet holds a place property with a value.
bool names_place(const meta::xmp::XmpData& x) {
  for (const auto& [name, value] : x.tree) {
    const bool place = std::any_of(kPlaceProperties.begin(), kPlaceProperties.end(),
                                   [&](std::string_view p) { return meta::xmp_merge::matches(p, name); });
    if (place && says_something(value)) return true;
  }
  return false;
}

}  // namespace

EmbeddedPlace embedded_place(const meta::container::Embedded& blocks) {
  if (meta::extract(blocks).gps) return EmbeddedPlace::Position;
  for (const auto* xmp : {&blocks.xmp, &blocks.xmp_extended}) {
    if (!*xmp) continue;
    if (auto x = meta::xmp::parse_xmp(**xmp); x && names_place(*x)) return EmbeddedPlace::Words;
  }
  if (blocks.iptc && meta::iptc::names_place(*blocks.iptc)) return EmbeddedPlace::Words;
  return EmbeddedPlace::None;
}

std::string carried_packet(const fs::path& sidecar, const std::string& packet, bool strip_location) {
  auto read = read_sidecar_text(sidecar);
  if (!read || ascii_blank(read->text) || internal::utf8_error(read->text)) return packet;
  const std::string& existing = read->text;
  auto [rules, fitted] = plan_for(existing, packet);
  if (strip_location) {
    // No place of the file's stays, however it is written.
    std::erase_if(rules.kept, [](const std::string& name) {
      return std::any_of(kPlaceProperties.begin(), kPlaceProperties.end(),
                         [&](std::string_view p) { return meta::xmp_merge::matches(p, name); });
    });
    for (std::string_view place : kPlaceProperties) rules.owned.emplace_back(place);
  }
  auto merged = meta::xmp_merge::merge_xmp(existing, fitted, rules);
  return merged ? std::move(*merged) : packet;
}

SidecarRecord sidecar_record(const Photo& photo, const catalog::Catalog& /*catalog*/, bool strip_location) {
  const auto& m = photo.meta;
  meta::Metadata r;
  r.software = std::string(kSoftware);
  r.rating = static_cast<std::int8_t>(std::min<int>(photo.rating, 5));
  // The label by its own name ("Purple", not the library's "To Print"):
  // the name every program reads.
  r.label = photo.label ? std::string(catalog::model::display_name(*photo.label)) : std::string();
  if (photo.captured) r.captured = meta::datetime::DateTime::parse_iso(*photo.captured);
  if (m.gps && !strip_location) r.gps = meta::Gps{m.gps->first, m.gps->second, std::nullopt};
  if (m.copyright_status == catalog::model::CopyrightStatus::Copyrighted) r.copyright_marked = true;
  if (m.copyright_status == catalog::model::CopyrightStatus::PublicDomain) r.copyright_marked = false;
  // Every text is written, a blank one empty.
  auto text = [](const std::string& s) { return text_if(s).value_or(std::string()); };
  r.title = text(m.title);
  r.caption = text(m.caption);
  r.alt_text = text(m.alt_text);
  r.extended_description = text(m.extended_description);
  const std::string none;
  r.location = text(strip_location ? none : m.location);
  r.city = text(strip_location ? none : m.city);
  r.state = text(strip_location ? none : m.state);
  r.country = text(strip_location ? none : m.country);
  r.copyright = text(m.copyright);
  r.usage_terms = text(m.usage_terms);
  r.copyright_url = text(m.copyright_url);
  r.creator = text(m.creator);
  r.keywords = keyword_names(m.keywords);
  // The keyword paths go into lr:hierarchicalSubject: other applications
  // read the hierarchy from there, and since the program owns that list in
  // a merge, paths removed in the library leave the file as well.
  r.hierarchical_keywords = m.keywords;
  // A turn made here reaches other programs as the photo's orientation:
  // the file's own, then the turn.
  if (photo.develop && photo.develop->orientation != geom::Orientation::Normal) {
    const geom::Orientation turned = geom::orientation_then(file_orientation(photo), photo.develop->orientation);
    r.orientation = static_cast<std::uint8_t>(turned);
  }

  std::vector<std::pair<std::string, std::string>> extras;
  extras.emplace_back("settings", photo.develop ? json::to_text(*photo.develop) : std::string());
  extras.emplace_back("flag", std::string(catalog::model::json_name(photo.flag)));
  if (!strip_location && !catalog::text::trim(m.location).empty()) extras.emplace_back("location", m.location);
  return SidecarRecord{std::move(r), std::move(extras)};
}

catalog::IoResult<Contents> sidecar_contents(const fs::path& sidecar, std::string_view packet,
                                             std::string_view stamp) {
  // A sidecar too large to read is an error too: nothing is replaced.
  {
    auto existing = read_sidecar_text(sidecar);
    if (!existing) {
      if (existing.error().kind() == catalog::IoError::Kind::not_found) return Contents{std::string(packet), false, {}};
      return std::unexpected(std::move(existing.error()));
    }
    if (ascii_blank(existing->text)) return Contents{std::string(packet), false, {}};
    if (auto merged = merged_contents(existing->text, packet)) return std::move(*merged);
  }
  // Keep the old bytes before replacing them (read again: the copy holds
  // what is on disk now).
  auto again = read_sidecar_text(sidecar);
  if (!again) return std::unexpected(std::move(again.error()));
  return replaced_contents(sidecar, again->text, packet, stamp);
}

catalog::IoResult<Contents> sidecar_contents_of(const fs::path& sidecar, const std::optional<std::string>& existing,
                                                std::string_view packet, std::string_view stamp) {
  if (!existing || ascii_blank(*existing)) return Contents{std::string(packet), false, {}};
  if (auto merged = merged_contents(*existing, packet)) return std::move(*merged);
  return replaced_contents(sidecar, *existing, packet, stamp);
}

namespace {

// fnv: FNV-1a 64 of a value's text, with a first byte that tells an absent
// value from an empty one.
std::uint64_t value_fnv(bool present, std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ull;
  };
  feed(present ? 1 : 0);
  for (unsigned char c : text) feed(c);
  return h;
}

// text_digest: an empty text is no text (what a complete packet of the
// program says of a field it leaves out, and what any other reads from an
// empty property).
std::uint64_t text_digest(const std::optional<std::string>& v) {
  return value_fnv(v && !v->empty(), v ? *v : std::string());
}

// The owned values, in the order of owned_values: each with its digest,
// its copy from one SidecarData to another, and how it is emptied when
// another program took it out of a sidecar (none: a value gone from the
// file is not taken as a change); the keywords are merged as sets instead.
struct OwnedValue {
  std::uint64_t (*digest)(const SidecarData&);
  void (*copy)(const SidecarData& from, SidecarData& to);
  void (*clear)(SidecarData& to) = nullptr;
  bool keywords = false;
};

#define OV_TEXT(field)                                                         \
  OwnedValue {                                                                 \
    [](const SidecarData& d) { return text_digest(d.field); },                 \
        [](const SidecarData& f, SidecarData& t) { t.field = f.field; },       \
        [](SidecarData& t) { t.field = std::string(); }                        \
  }

const std::vector<OwnedValue>& owned_table() {
  static const std::vector<OwnedValue> table = {
      {[](const SidecarData& d) { return value_fnv(d.rating.has_value(), d.rating ? std::to_string(*d.rating) : ""); },
       [](const SidecarData& f, SidecarData& t) { t.rating = f.rating; }, [](SidecarData& t) { t.rating = 0; }},
      {[](const SidecarData& d) {
         return value_fnv(d.flag.has_value(), d.flag ? std::string(catalog::model::json_name(*d.flag)) : "");
       },
       [](const SidecarData& f, SidecarData& t) { t.flag = f.flag; },
       [](SidecarData& t) { t.flag = catalog::model::Flag::None; }},
      {[](const SidecarData& d) { return text_digest(d.label_name); },
       [](const SidecarData& f, SidecarData& t) {
         t.label_name = f.label_name;
         t.label = f.label;
       },
       [](SidecarData& t) {
         t.label_name = std::string();
         t.label = std::optional<catalog::model::ColorLabel>();
       }},
      OV_TEXT(title),
      OV_TEXT(caption),
      OV_TEXT(copyright),
      OV_TEXT(usage_terms),
      OV_TEXT(copyright_url),
      OV_TEXT(creator),
      OV_TEXT(location),
      OV_TEXT(city),
      OV_TEXT(state),
      OV_TEXT(country),
      OV_TEXT(alt_text),
      OV_TEXT(extended_description),
      {[](const SidecarData& d) {
         std::string all;
         if (d.keywords) {
           for (const auto& k : *d.keywords) all += k + '\x1f';
         }
         return value_fnv(d.keywords && !d.keywords->empty(), all);
       },
       [](const SidecarData& f, SidecarData& t) { t.keywords = f.keywords; }, nullptr, true},
      {[](const SidecarData& d) {
         return value_fnv(d.copyright_marked.has_value(), d.copyright_marked && *d.copyright_marked ? "1" : "0");
       },
       [](const SidecarData& f, SidecarData& t) { t.copyright_marked = f.copyright_marked; },
       [](SidecarData& t) { t.copyright_cleared = true; }},
      // Settings gone from a sidecar say nothing about how the photo is
      // developed: the library's stay.
      {[](const SidecarData& d) {
         if (const auto* full = std::get_if<develop::settings::DevelopSettings>(&d.develop))
           return value_fnv(true, "s" + json::to_text(*full));
         if (const auto* partial = std::get_if<json::Value>(&d.develop)) return value_fnv(true, "p" + json::to_text(*partial));
         return value_fnv(false, "");
       },
       [](const SidecarData& f, SidecarData& t) { t.develop = f.develop; }},
  };
  return table;
}

#undef OV_TEXT

bool same_keyword(std::string_view a, std::string_view b) { return catalog::keywords::key(a) == catalog::keywords::key(b); }

bool has_keyword(const std::vector<std::string>& list, std::string_view k) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& have) { return same_keyword(have, k); });
}

// merged_keywords: the library's keywords with what the other program
// added since `base` and without what it removed (records of earlier
// builds, which keep the keyword paths only).
std::vector<std::string> merged_keywords(const std::vector<std::string>& now, const std::vector<std::string>& base,
                                         const std::vector<std::string>& mine) {
  std::vector<std::string> out;
  for (const auto& k : mine) {
    if (has_keyword(base, k) && !has_keyword(now, k)) continue;  // removed there
    out.push_back(k);
  }
  for (const auto& k : now) {
    if (!has_keyword(base, k) && !has_keyword(out, k)) out.push_back(k);  // added there
  }
  return out;
}

std::string_view leaf_of(std::string_view path) {
  const std::size_t bar = path.rfind('|');
  return bar == std::string_view::npos ? path : path.substr(bar + 1);
}

// KeywordChange: what another program changed in the keyword lists of a
// sidecar from one of the texts it may have started from.
struct KeywordChange {
  const KeywordLists& was;
  const std::vector<std::string>& was_paths;
  const KeywordLists& is;
  // removed: the program took the path out of lr:hierarchicalSubject, or
  // its name out of dc:subject, even while the other list still names it.
  bool removed(const std::string& path) const {
    return has_keyword(was_paths, path) &&
           ((has_keyword(was.hierarchy, path) && !has_keyword(is.hierarchy, path)) ||
            (has_keyword(was.subjects, leaf_of(path)) && !has_keyword(is.subjects, leaf_of(path))));
  }
  // added: the program put it into either list.
  bool added(const std::string& path) const {
    return has_keyword(is.hierarchy, path) ? !has_keyword(was.hierarchy, path)
                                           : has_keyword(is.subjects, path) && !has_keyword(was.subjects, path);
  }
};

// merged_keyword_lists: the same, told list by list, from `base` and (when
// given) from `before` too: a change counts only when it is one from both.
std::vector<std::string> merged_keyword_lists(const SidecarData& now, const SidecarState& base,
                                              const SidecarState* before, const std::vector<std::string>& mine) {
  const std::vector<std::string> none;
  std::vector<KeywordChange> from{{*base.lists, base.keywords ? *base.keywords : none, now.keyword_lists}};
  if (before && before->lists) from.push_back({*before->lists, before->keywords ? *before->keywords : none, now.keyword_lists});
  auto all = [&](auto test) { return std::all_of(from.begin(), from.end(), test); };
  std::vector<std::string> out;
  for (const auto& k : mine) {
    const std::string path = catalog::keywords::clean(k);
    if (!all([&](const KeywordChange& c) { return c.removed(path); })) out.push_back(k);
  }
  for (const auto& k : now.keywords ? *now.keywords : none) {
    if (all([&](const KeywordChange& c) { return c.added(k); }) && !has_keyword(out, k)) out.push_back(k);
  }
  return out;
}

// saw_write: `now` holds a value that the write recorded in `base` put
// into the file over what it held `before`: a value other than the
// keywords, or a keyword put into either keyword list.
bool saw_write(const SidecarData& now, const SidecarState& base, const SidecarState& before) {
  const auto& table = owned_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].keywords || base.values[i] == before.values[i]) continue;
    if (table[i].digest(now) == base.values[i]) return true;
  }
  auto put_in = [](const std::vector<std::string>& written, const std::vector<std::string>& was,
                   const std::vector<std::string>& is) {
    return std::any_of(written.begin(), written.end(),
                       [&](const std::string& k) { return !has_keyword(was, k) && has_keyword(is, k); });
  };
  if (base.lists && before.lists)
    return put_in(base.lists->hierarchy, before.lists->hierarchy, now.keyword_lists.hierarchy) ||
           put_in(base.lists->subjects, before.lists->subjects, now.keyword_lists.subjects);
  const std::vector<std::string> none;
  return put_in(base.keywords.value_or(none), before.keywords.value_or(none), now.keywords.value_or(none));
}

}  // namespace

std::vector<std::uint64_t> owned_values(const SidecarData& data) {
  std::vector<std::uint64_t> out;
  for (const auto& v : owned_table()) out.push_back(v.digest(data));
  return out;
}

SidecarState state_read(std::string_view bytes, const SidecarData& data) {
  const auto hash = preview::hash::hash_bytes(bytes);
  return SidecarState{hash.hi, hash.lo, bytes.size(), owned_values(data), data.keywords, data.keyword_lists};
}

OutsideMerge merge_outside(const SidecarData& now, const SidecarState& base, const SidecarData& mine,
                           const SidecarState* before) {
  const auto& table = owned_table();
  OutsideMerge out;
  if (base.values.size() != table.size()) return out;
  if (before && before->values.size() != table.size()) before = nullptr;
  // A file that shows any value of the last write read that write: what it
  // differs in from it is the other program's change, even where it is
  // what the file held before the write (a value it took out again).
  if (before && saw_write(now, base, *before)) before = nullptr;
  static const SidecarData absent;
  // Only values an older write put there tell a file saved over an older
  // read: a field the other program cleared, or lists it emptied, are its
  // change whenever it comes, whatever the file held before the last write.
  const bool before_lists =
      before && before->lists && !(before->lists->subjects.empty() && before->lists->hierarchy.empty());
  SidecarData taken;
  bool any = false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::uint64_t there = table[i].digest(now);
    const std::uint64_t here = table[i].digest(mine);
    if (table[i].keywords) {
      const std::vector<std::string> none;
      std::vector<std::string> merged;
      if (base.lists) {
        if (now.keyword_lists == *base.lists) continue;  // the other program left them
        if (before_lists && now.keyword_lists == *before->lists) continue;
        merged = merged_keyword_lists(now, base, before_lists ? before : nullptr, mine.keywords.value_or(none));
      } else {
        if (there == base.values[i] || there == here) continue;
        merged = merged_keywords(now.keywords.value_or(none), base.keywords.value_or(none), mine.keywords.value_or(none));
      }
      if (merged != mine.keywords.value_or(none)) {
        taken.keywords = std::move(merged);
        any = true;
      }
      continue;
    }
    if (there == base.values[i]) continue;  // the other program left it
    if (before && there == before->values[i] && there != table[i].digest(absent)) {
      // As it was before the last write: written over what it had read
      // then. The library's newer value is written again over it.
      if (there != here) out.lost = true;
      continue;
    }
    const bool removed = there == table[i].digest(absent);
    if (removed && !table[i].clear) continue;
    if (here == base.values[i]) {
      // Changed there, and not here since: the other program's value (a
      // value it took out is emptied here too).
      if (removed) {
        table[i].clear(taken);
      } else {
        table[i].copy(now, taken);
      }
      any = true;
      continue;
    }
    if (there == here) continue;  // both made the same change
    // Changed in both: the user's newer value stays, the other's is lost.
    out.lost = true;
  }
  if (any) out.taken = std::move(taken);
  return out;
}

std::vector<std::string> auto_write(Session& session, const std::vector<PhotoId>& ids) {
  std::vector<std::string> failures;
  if (ids.empty()) return failures;
  const auto owners = StemOwners::among(session.catalog, ids);
  for (PhotoId id : ids) {
    const Photo* p = session.catalog.photo(id);
    if (!p || !eligible(*p)) continue;
    auto written = session.save_sidecar_with(id, owners);
    if (!written) {
      std::string text = "auto-write XMP: " + written.error().message();
      base::log::warn(kLogTarget, text);
      failures.push_back(std::move(text));
    }
  }
  return failures;
}

namespace {

// differs_from_packet: the sidecar's owned values or keyword lists are
// not those of the packet (or one of the two does not read).
bool differs_from_packet(std::string_view text, std::string_view packet, const crs::Target& target) {
  auto there = parse_sidecar(text, target);
  auto want = parse_sidecar(packet, target);
  return !there || !want || owned_values(*there) != owned_values(*want) || there->keyword_lists != want->keyword_lists;
}

}  // namespace

SidecarDone write_order(const SidecarOrder& order) {
  SidecarDone done;
  done.photo = order.photo;
  done.path = order.path;
  const std::string shown = display(order.path);
  std::optional<std::string> existing;
  base::ledger::SharedHold existing_room;
  if (auto bytes = read_sidecar_text(order.path)) {
    existing = std::move(bytes->text);
    existing_room = std::move(bytes->hold);
  } else if (bytes.error().kind() != catalog::IoError::Kind::not_found) {
    done.error = shown + ": " + bytes.error().message();
    return done;
  }
  // The file read, its parse and the merge held in the budget.
  auto held = reserve_parse(base::ledger::sat_add(existing ? parse_room(*existing) : 0, parse_room(order.packet)));
  if (!held) {
    done.error = shown + ": " + held.error();
    return done;
  }
  if (order.check_only) {
    if (!existing) {
      done.unchanged = true;
      return done;
    }
    auto there = parse_sidecar(*existing, order.target);
    auto want = parse_sidecar(order.packet, order.target);
    if (there && want && owned_values(*there) == owned_values(*want)) {
      done.unchanged = true;
      done.values = owned_values(*there);
      done.keywords = std::move(there->keywords);
      done.lists = std::move(there->keyword_lists);
      done.text = std::move(*existing);
      return done;
    }
  }
  if (existing) {
    // Changed by another program since the session wrote it, or one the
    // program wrote without a record of it: the session compares it with
    // the library before it is written again.
    if (order.seen) {
      const auto hash = preview::hash::hash_bytes(*existing);
      if (hash.hi != order.seen->hash_hi || hash.lo != order.seen->hash_lo || existing->size() != order.seen->size) {
        done.outside = true;
        return done;
      }
    } else if (auto there = parse_sidecar(*existing, order.target);
               there && there->ours && differs_from_packet(*existing, order.packet, order.target)) {
      done.outside = true;
      return done;
    }
  }
  auto contents = sidecar_contents_of(order.path, existing, order.packet, order.stamp);
  if (!contents) {
    done.error = shown + ": " + contents.error().message();
    return done;
  }
  auto put = internal::replace_if_unchanged(order.path, contents->text, existing, kMaxSidecarBytes,
                                            sidecar_mode(order.original));
  if (!put) {
    done.error = shown + ": " + put.error().message();
    return done;
  }
  if (!put->done) {
    // Another program wrote the file meanwhile (and it was left as it
    // wrote it): the session reads that in, told from what was read here,
    // and writes the sidecar again.
    done.outside = true;
    std::optional<SidecarState> base;
    if (existing) {
      if (auto was = parse_sidecar(*existing, order.target)) base = state_read(*existing, *was);
    }
    done.next = Round{put->found, put->found, std::move(base)};
    return done;
  }
  if (auto written = parse_sidecar(contents->text, order.target)) {
    done.values = owned_values(*written);
    done.keywords = std::move(written->keywords);
    done.lists = std::move(written->keyword_lists);
  }
  done.text = std::move(contents->text);
  done.merged = contents->merged;
  done.backup = std::move(contents->backup);
  if (existing) {
    if (auto was = parse_sidecar(*existing, order.target)) done.before = state_read(*existing, *was);
  }
  return done;
}

}  // namespace engine::sidecar

namespace engine {
namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

constexpr std::string_view kSideLog = "engine::sidecar";
// kWriteRounds: the tries at writing a sidecar that another program keeps
// writing at the same time.
constexpr int kWriteRounds = 32;

// kBeforeFor: how long after a write what the sidecar held before it still
// tells a program that wrote back over it (one that read the file before
// the write and took longer than this to write it again is not told).
constexpr auto kBeforeFor = std::chrono::seconds(10);

void note_photo(std::vector<PhotoId>& list, PhotoId photo) {
  if (std::find(list.begin(), list.end(), photo) == list.end()) list.push_back(photo);
}

// unrecorded_base: what a sidecar the program wrote is told from when there
// is no record of it: the photo as the library held it when it was opened
// (a value the user changed since then is the user's; any other that the
// sidecar holds differently is taken from it). A photo that joined the
// library since has no such record: every value that differs is the
// user's.
sidecar::SidecarState unrecorded_base(const Session& s, PhotoId photo, const crs::Target& target) {
  sidecar::SidecarState base;
  const auto at_open = s.photos_at_open.find(photo);
  if (at_open != s.photos_at_open.end()) {
    if (auto was = sidecar::parse_sidecar(sidecar::sidecar_packet_with(*at_open->second, s.catalog, false), target)) {
      base.values = sidecar::owned_values(*was);
      base.keywords = was->keywords;
      base.lists = was->keyword_lists;
      return base;
    }
  }
  // Digests no value has.
  base.values.assign(sidecar::owned_values(sidecar::SidecarData{}).size(), 0);
  return base;
}

// read_in_outside_changes: when `bytes` (the sidecar at `path`, none when
// there is no file) is not what `base` says was last written there (else
// the session's record of the path), the values another program changed
// in it (and the library did not change since) are applied to the photo
// and written to the library, and the photo is noted for the user. A
// sidecar the program wrote that has no record is told from the photo as
// it was when the library was opened; one it never wrote (no record, none
// of its own properties) is left to the merge that writes it.
void read_in_outside_changes(Session& s, PhotoId photo, const fs::path& path, const std::optional<std::string>& bytes,
                             const sidecar::SidecarState* base) {
  if (!bytes) return;
  const auto* p = s.catalog.photo(photo);
  if (!p) return;
  const auto target = crs::Target::for_photo(*p);
  std::optional<sidecar::SidecarState> unrecorded;
  const sidecar::SidecarState* before = nullptr;
  if (!base) {
    const std::string key = path.lexically_normal().string();
    const auto seen = s.sidecars_written.find(key);
    if (seen != s.sidecars_written.end()) base = &seen->second;
    const auto was = s.sidecars_before.find(key);
    if (base && was != s.sidecars_before.end() && std::chrono::steady_clock::now() - was->second.at < kBeforeFor)
      before = &was->second.state;
  }
  if (base) {
    const auto hash = preview::hash::hash_bytes(*bytes);
    if (hash.hi == base->hash_hi && hash.lo == base->hash_lo && bytes->size() == base->size) return;
  }
  auto now = sidecar::parse_sidecar(*bytes, target);
  if (!now) return;  // not XMP any more: the write keeps a copy of it
  auto mine = sidecar::parse_sidecar(sidecar::sidecar_packet_with(*p, s.catalog, false), target);
  if (!mine) return;
  if (!base) {
    if (!now->ours) return;  // never written here: the merge replaces the library's values
    unrecorded = unrecorded_base(s, photo, target);
    base = &*unrecorded;
  }
  auto merge = sidecar::merge_outside(*now, *base, *mine, before);
  if (merge.lost) {
    base::log::info(kSideLog, sidecar::display(path) + ": changed by another program in values changed here "
                                                       "since; the newer values of the library replace them");
    note_photo(unrecorded ? s.unrecorded_sidecars : s.outside_sidecar_losses, photo);
  }
  if (!merge.taken) return;
  auto op = s.sidecar_op(photo, *merge.taken);
  if (op) {
    if (auto applied = s.apply_system(*op); !applied) op = std::unexpected(std::move(applied.error()));
  }
  if (!op) {
    base::log::warn(kSideLog, sidecar::display(path) + ": changed by another program, but its changes could not be "
                                                       "taken into the library: " + op.error().message());
    return;
  }
  base::log::info(kSideLog, sidecar::display(path) +
                                (unrecorded ? ": differs from the library, without a record of what was last written "
                                              "there; its values were taken into the library before writing it again"
                                            : ": changed by another program; its changes were taken into the library "
                                              "before writing it again"));
  note_photo(unrecorded ? s.unrecorded_sidecars : s.outside_sidecar_changes, photo);
  // In the library before the sidecar is replaced.
  if (auto saved = s.persist(); !saved) base::log::warn(kSideLog, "library: " + saved.error().message());
}

// note_before: `text` was at the sidecar until the session wrote it.
void note_before(Session& s, const fs::path& path, std::optional<sidecar::SidecarState> state) {
  const std::string key = path.lexically_normal().string();
  if (!state) {
    s.sidecars_before.erase(key);
    return;
  }
  s.sidecars_before.insert_or_assign(key, Session::SidecarBefore{std::move(*state), std::chrono::steady_clock::now()});
}

std::optional<sidecar::SidecarState> state_of_text(const std::optional<std::string>& text, const crs::Target& target) {
  if (!text) return std::nullopt;
  auto data = sidecar::parse_sidecar(*text, target);
  if (!data) return std::nullopt;
  return sidecar::state_read(*text, *data);
}

// written_state: the record of `text` written at a sidecar.
void note_written(Session& s, const fs::path& path, const std::string& text, const crs::Target& target) {
  std::vector<std::uint64_t> values;
  std::optional<std::vector<std::string>> keywords;
  std::optional<sidecar::KeywordLists> lists;
  if (auto written = sidecar::parse_sidecar(text, target)) {
    values = sidecar::owned_values(*written);
    keywords = std::move(written->keywords);
    lists = std::move(written->keyword_lists);
  }
  s.note_sidecar_write(path, text, std::move(values), std::move(keywords), std::move(lists));
}

// write_rounds: the photo's sidecar at `path` written, starting from
// `round`: what the file holds is read in, the packet merged into it and
// put in its place while it is still that file; when another program
// wrote it meanwhile, what it wrote is read in (told from what it was
// changed from) and the write is tried again.
std::expected<sidecar::Written, EngineError> write_rounds(Session& s, PhotoId photo, const fs::path& path,
                                                          sidecar::Round round) {
  const std::string shown = sidecar::display(path);
  for (int n = 0;; ++n) {
    read_in_outside_changes(s, photo, path, round.text, round.base ? &*round.base : nullptr);
    const auto* p = s.catalog.photo(photo);
    if (!p) return std::unexpected(EngineError(catalog::CatalogError::no_such_photo(photo)));
    const auto target = crs::Target::for_photo(*p);
    const std::string packet = sidecar::sidecar_packet_with(*p, s.catalog, false);
    auto contents = sidecar::sidecar_contents_of(path, round.text, packet, s.clock());
    if (!contents) return std::unexpected(EngineError::message_text(shown + ": " + contents.error().message()));
    const std::string* original = catalog::model::file_path(p->source);
    auto put = internal::replace_if_unchanged(path, contents->text, round.on_disk, sidecar::kMaxSidecarBytes,
                                              sidecar::sidecar_mode(original ? fs::path(*original) : fs::path()));
    if (!put) return std::unexpected(EngineError::message_text(shown + ": " + put.error().message()));
    if (put->done) {
      note_written(s, path, contents->text, target);
      note_before(s, path, state_of_text(round.on_disk, target));
      return sidecar::Written{path, std::move(contents->backup), contents->merged};
    }
    // The other program's file replaced the one that was there.
    round = sidecar::Round{put->found, put->found, state_of_text(round.on_disk, target)};
    if (n + 1 == kWriteRounds) {
      // What it wrote last joins the library all the same.
      read_in_outside_changes(s, photo, path, round.text, round.base ? &*round.base : nullptr);
      return std::unexpected(
          EngineError::message_text(shown + ": another program kept changing it while it was being written"));
    }
  }
}

}  // namespace

std::expected<fs::path, EngineError> Session::sidecar_target(PhotoId photo, const sidecar::StemOwners& owners) {
  using sidecar::SidecarNaming;
  const auto* p = catalog.photo(photo);
  if (!p) return std::unexpected(EngineError(catalog::CatalogError::no_such_photo(photo)));
  if (p->copy_of) {
    return std::unexpected(
        EngineError::message_text(p->file_name + " is a virtual copy: its settings live only in the library"));
  }
  auto file = sidecar::file_of(*p);
  if (!file) return std::unexpected(EngineError::message_text(p->file_name + " is not a file on disk"));

  const SidecarNaming naming = owners.naming(*p, xmp_prefs().naming);
  const fs::path target = sidecar::sidecar_path(*file, naming);
  const bool stem_taken = owners.naming(*p, SidecarNaming::Stem) == SidecarNaming::Full;
  std::vector<fs::path> candidates;
  for (SidecarNaming n : {naming, sidecar::other_naming(naming)}) {
    if (n == SidecarNaming::Stem && stem_taken) continue;
    fs::path c = sidecar::sidecar_path(*file, n);
    fs::path upper = sidecar::upper_variant(c);
    candidates.push_back(std::move(c));
    candidates.push_back(std::move(upper));
  }

  const std::string shown_target = sidecar::display(target);
  auto unfinished = [&](const std::string& why) {
    return std::unexpected(EngineError::message_text(shown_target + ": unfinished XMP repair: " + why));
  };
  if (auto r = validate_sidecar_packets_for_paths(candidates); !r) return unfinished(r.error().message());
  {
    rename::RealFs real;
    if (auto why = rename::retry_sidecars_for_paths(real, sidecar_repairs, candidates)) return unfinished(*why);
    for (auto& e : undo) {
      if (auto why = rename::retry_sidecars_for_paths(real, e.sidecar_moves, candidates)) return unfinished(*why);
    }
    for (auto& e : redo) {
      if (auto why = rename::retry_sidecars_for_paths(real, e.sidecar_moves, candidates)) return unfinished(*why);
    }
  }

  // An existing sidecar is rewritten under the name it has.
  std::optional<fs::path> chosen;
  std::optional<fs::path> first_existing;
  for (const auto& c : candidates) {
    if (!regular_file(c)) continue;
    if (!first_existing) first_existing = c;
    if (rename::RealFs().listed(c)) {
      chosen = c;
      break;
    }
  }
  if (!chosen) chosen = first_existing ? *first_existing : target;
  if (auto r = validate_sidecar_packets_for_paths({*chosen}); !r) return std::unexpected(std::move(r.error()));
  return *chosen;
}


std::expected<sidecar::Written, EngineError> Session::save_sidecar_with(PhotoId photo,
                                                                        const sidecar::StemOwners& owners) {
  if (finish_sidecar_writes) finish_sidecar_writes(*this);
  auto chosen = sidecar_target(photo, owners);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // A sidecar another program changed since it was written here is read
  // in first: what it changed joins the library, and the packet carries it.
  std::optional<std::string> existing;
  base::ledger::SharedHold existing_room;
  if (auto bytes = sidecar::read_sidecar_text(*chosen)) {
    existing = std::move(bytes->text);
    existing_room = std::move(bytes->hold);
  } else if (bytes.error().kind() != catalog::IoError::Kind::not_found) {
    return std::unexpected(EngineError::message_text(sidecar::display(*chosen) + ": " + bytes.error().message()));
  }
  return write_rounds(*this, photo, *chosen, sidecar::Round{existing, existing, std::nullopt});
}

std::expected<sidecar::Written, EngineError> Session::resume_sidecar_write(const sidecar::SidecarDone& done,
                                                                           const sidecar::StemOwners& owners) {
  if (!done.next) return save_sidecar_with(done.photo, owners);
  auto chosen = sidecar_target(done.photo, owners);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (*chosen != done.path) {
    // Gone elsewhere since (renamed): what the other program wrote is read
    // in, and the sidecar written where it is now.
    read_in_outside_changes(*this, done.photo, done.path, done.next->text,
                            done.next->base ? &*done.next->base : nullptr);
    return save_sidecar_with(done.photo, owners);
  }
  return write_rounds(*this, done.photo, done.path, *done.next);
}

std::expected<sidecar::SidecarOrder, EngineError> Session::sidecar_order(PhotoId photo,
                                                                         const sidecar::StemOwners& owners) {
  auto chosen = sidecar_target(photo, owners);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  const auto* p = catalog.photo(photo);
  if (!p) return std::unexpected(EngineError(catalog::CatalogError::no_such_photo(photo)));
  sidecar::SidecarOrder order;
  order.photo = photo;
  order.packet = sidecar::sidecar_packet_with(*p, catalog, false);
  order.stamp = clock();
  order.target = crs::Target::for_photo(*p);
  if (const std::string* file = catalog::model::file_path(p->source)) order.original = *file;
  if (auto seen = sidecars_written.find(chosen->lexically_normal().string()); seen != sidecars_written.end()) {
    order.seen = sidecar::SidecarOrder::Seen{seen->second.hash_hi, seen->second.hash_lo, seen->second.size};
  }
  order.path = std::move(*chosen);
  return order;
}

void Session::file_sidecar_write(sidecar::SidecarDone done) {
  if (done.error || done.outside) return;
  if (done.unchanged) {
    // Left as it was: what it holds is remembered as the library's.
    if (done.values.empty()) return;
    const auto h = preview::hash::hash_bytes(done.text);
    remember_sidecar(done.path, SidecarWritten{h.hi, h.lo, done.text.size(), std::move(done.values),
                                               std::move(done.keywords), std::move(done.lists)});
    return;
  }
  note_sidecar_write(done.path, done.text, std::move(done.values), std::move(done.keywords), std::move(done.lists));
  note_before(*this, done.path, std::move(done.before));
}

std::vector<PhotoId> Session::take_outside_sidecar_changes() {
  std::vector<PhotoId> out = std::move(outside_sidecar_changes);
  outside_sidecar_changes.clear();
  return out;
}

std::vector<PhotoId> Session::take_outside_sidecar_losses() {
  std::vector<PhotoId> out = std::move(outside_sidecar_losses);
  outside_sidecar_losses.clear();
  return out;
}

std::vector<PhotoId> Session::take_unrecorded_sidecars() {
  std::vector<PhotoId> out = std::move(unrecorded_sidecars);
  unrecorded_sidecars.clear();
  return out;
}

std::vector<std::string> Session::take_xmp_warnings() {
  std::vector<std::string> out = std::move(xmp_warnings);
  xmp_warnings.clear();
  return out;
}

}  // namespace engine
