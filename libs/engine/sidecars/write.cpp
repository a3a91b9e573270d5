#include "engine/sidecars/write.hpp"

#include <algorithm>
#include <system_error>

#include "base/log.hpp"
#include "catalog/keywords.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/text.hpp"
#include "develop/settings_json.hpp"
#include "engine/sidecars/internal/io.hpp"
#include "engine/files/rename.hpp"
#include "engine/session/session.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "engine/sidecars/read.hpp"
#include "meta/datetime.hpp"
#include "meta/xmp.hpp"
#include "meta/xmp_merge.hpp"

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

// backup: a copy of `bytes` beside the sidecar under the first free name.
catalog::IoResult<fs::path> backup(const fs::path& sidecar, std::string_view bytes, std::string_view stamp) {
  const std::string base = sidecar.filename().native() + ".bak-" + stamp_text(stamp);
  for (int n = 0; n <= kMaxBackupCounter; ++n) {
    fs::path name = sidecar.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
    auto made = internal::create_new(name, bytes);
    if (made) return name;
    if (made.error().kind() != catalog::IoError::Kind::already_exists) return std::unexpected(std::move(made.error()));
  }
  return std::unexpected(catalog::IoError(catalog::IoError::Kind::other, "no free backup name"));
}

}  // namespace

std::string sidecar_packet_with(const Photo& photo, const catalog::Catalog& catalog, bool strip_location) {
  const auto& m = photo.meta;
  meta::Metadata r;
  r.software = std::string(kSoftware);
  r.rating = static_cast<std::int8_t>(std::min<int>(photo.rating, 5));
  if (photo.label) r.label = catalog.label_name(*photo.label);
  if (photo.captured) r.captured = meta::datetime::DateTime::parse_iso(*photo.captured);
  if (m.gps && !strip_location) r.gps = meta::Gps{m.gps->first, m.gps->second, std::nullopt};
  if (m.copyright_status == catalog::model::CopyrightStatus::Copyrighted) r.copyright_marked = true;
  if (m.copyright_status == catalog::model::CopyrightStatus::PublicDomain) r.copyright_marked = false;
  r.title = text_if(m.title);
  r.caption = text_if(m.caption);
  r.alt_text = text_if(m.alt_text);
  r.extended_description = text_if(m.extended_description);
  if (!strip_location) {
    r.location = text_if(m.location);
    r.city = text_if(m.city);
    r.state = text_if(m.state);
    r.country = text_if(m.country);
  }
  r.copyright = text_if(m.copyright);
  r.usage_terms = text_if(m.usage_terms);
  r.copyright_url = text_if(m.copyright_url);
  r.creator = text_if(m.creator);
  r.keywords = keyword_names(m.keywords);
  // The keyword paths go into lr:hierarchicalSubject: other applications
  // read the hierarchy from there, and since the program owns that list in
  // a merge, paths removed in the library leave the file as well.
  r.hierarchical_keywords = m.keywords;

  std::vector<std::pair<std::string, std::string>> extras;
  extras.emplace_back("settings", photo.develop ? json::to_text(*photo.develop) : std::string());
  extras.emplace_back("flag", std::string(catalog::model::json_name(photo.flag)));
  if (!strip_location && !catalog::text::trim(m.location).empty()) extras.emplace_back("location", m.location);
  return meta::xmp::write_xmp_zv(r, extras);
}

catalog::IoResult<Contents> sidecar_contents(const fs::path& sidecar, std::string_view packet,
                                             std::string_view stamp) {
  // A sidecar too large to read is an error too: nothing is replaced.
  auto existing = internal::read_bytes(sidecar, kMaxSidecarBytes);
  if (!existing) {
    if (existing.error().kind() == catalog::IoError::Kind::not_found) return Contents{std::string(packet), false, {}};
    return std::unexpected(std::move(existing.error()));
  }
  if (ascii_blank(*existing)) return Contents{std::string(packet), false, {}};
  std::string reason;
  if (auto bad = internal::utf8_error(*existing)) {
    reason = std::move(*bad);
  } else {
    auto merged = meta::xmp_merge::merge_xmp(*existing, packet, meta::xmp_merge::sidecar_rules());
    if (merged) return Contents{std::move(*merged), true, {}};
    reason = merged.error().message();
  }

  // Keep the old bytes before replacing them (read again: the copy holds
  // what is on disk now).
  auto again = internal::read_bytes(sidecar, kMaxSidecarBytes);
  if (!again) return std::unexpected(std::move(again.error()));
  auto copy = backup(sidecar, *again, stamp);
  if (!copy) return std::unexpected(std::move(copy.error()));
  base::log::warn(kLogTarget, display(sidecar) + ": not readable as XMP (" + reason + "); kept a copy as " +
                                  display(*copy) + " before replacing it");
  return Contents{std::string(packet), false, std::move(*copy)};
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

}  // namespace engine::sidecar

namespace engine {
namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::expected<sidecar::Written, EngineError> Session::save_sidecar_with(PhotoId photo,
                                                                        const sidecar::StemOwners& owners) {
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

  p = catalog.photo(photo);
  if (!p) return std::unexpected(EngineError(catalog::CatalogError::no_such_photo(photo)));
  const std::string packet = sidecar::sidecar_packet_with(*p, catalog, false);

  const std::string shown = sidecar::display(*chosen);
  auto contents = sidecar::sidecar_contents(*chosen, packet, clock());
  if (!contents) return std::unexpected(EngineError::message_text(shown + ": " + contents.error().message()));
  if (auto w = catalog::safe_file::write_atomic(*chosen, contents->text); !w) {
    return std::unexpected(EngineError::message_text(shown + ": " + w.error().message()));
  }
  note_sidecar_write(*chosen, contents->text);
  return sidecar::Written{std::move(*chosen), std::move(contents->backup), contents->merged};
}

std::vector<std::string> Session::take_xmp_warnings() {
  std::vector<std::string> out = std::move(xmp_warnings);
  xmp_warnings.clear();
  return out;
}

}  // namespace engine
