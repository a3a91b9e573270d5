/*
 * Finds the XMP packet of a photo (its sidecar, or the packet embedded in the file where the
 * caller allows that), parses it under the memory budget, turns it into SidecarData and merges
 * that into a copy of the catalog's photo. The result leaves as a batch of catalog operations;
 * nothing here changes the catalog itself. Optional fields carry the meaning all the way through:
 * an absent value leaves the photo's as it is, an empty one clears it. The order matters: room is
 * reserved before text is read or parsed, values are cut to the library's limits at the end of
 * reading, labels are resolved against the catalog before the merge, and borrowed settings are
 * dropped before the operation is built.
 */
#include "engine/sidecars/read.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "catalog/limits.hpp"
#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/keyword_list.hpp"
#include "catalog/text.hpp"
#include "develop/presets.hpp"
#include "engine/files/regular.hpp"
#include "engine/sidecars/internal/io.hpp"
#include "engine/session/session.hpp"
#include "engine/sidecars/sidecar.hpp"
#include "engine/sidecars/write.hpp"
#include "json/read.hpp"
#include "meta/container.hpp"
#include "meta/xmp.hpp"

namespace engine::sidecar {
namespace fs = std::filesystem;
using catalog::model::Photo;

namespace {

constexpr std::string_view kReadLabel = "Read Metadata from File";
// kGpsSame: two positions closer than this (degrees, about a centimetre)
// are one: XMP writes a coordinate to a millionth of a minute.
constexpr double kGpsSame = 1e-7;
// What parsing a packet (and merging another into it) holds at once: the
// text and the values taken from it, for each of its bytes; the tree of
// its elements and attributes, for each of them (an element for each '<',
// an attribute for each '=', counted high); kParseFloor beside it.
constexpr std::uint64_t kParseBytesPerByte = 8;
// The text of a packet cannot show the size of its tree beforehand, so the marks are counted
// instead. A closing tag has a '<' too and counts as one more element, which errs on the high
// side.
constexpr std::uint64_t kParseBytesPerElement = 640;
constexpr std::uint64_t kParseBytesPerAttribute = 640;
constexpr std::uint64_t kParseFloor = std::uint64_t{1} << 20;

std::optional<std::string> copy_text(const std::optional<std::string>& v) { return v; }

// cut_to_library: the texts and keyword paths of a packet as the library
// would keep them (cut to its limits); `cut` names what was.
void cut_to_library(SidecarData& d) {
  // A scratch record, since cut_meta works on a Meta. Fields the packet lacks keep their defaults
  // here and are not written back.
  catalog::model::Meta m;
  // One list of pairs, walked once to fill the scratch record and once to take the cut texts back.
  // A text field missing from it would pass through uncut.
  auto fields = [&](auto&& each) {
    each(m.title, d.title);
    each(m.caption, d.caption);
    each(m.copyright, d.copyright);
    each(m.usage_terms, d.usage_terms);
    each(m.copyright_url, d.copyright_url);
    each(m.creator, d.creator);
    each(m.location, d.location);
    each(m.city, d.city);
    each(m.state, d.state);
    each(m.country, d.country);
    each(m.alt_text, d.alt_text);
    each(m.extended_description, d.extended_description);
  };
  fields([](auto& held, const std::optional<std::string>& text) {
    if (text) held = *text;
  });
  if (d.keywords) m.keywords = *d.keywords;
  if (!catalog::limits::cut_meta(m, &d.cut)) return;
  // Only texts the packet had are written back. Filling an absent one would turn "says nothing"
  // into "clear this field" in merge_into.
  fields([](const auto& held, std::optional<std::string>& text) {
    const std::string& kept = held;
    if (text) text = kept;
  });
  if (d.keywords) d.keywords = m.keywords;
}

}  // namespace

// Label names belong to a catalog, so the label found at parse time is only provisional: where the
// packet names one, this replaces it with the catalog's own answer. A packet without a name keeps
// its label as it was. Works on a copy; the packet's data stays unchanged.
SidecarData SidecarData::resolve_label(const catalog::Catalog& catalog) const {
  SidecarData out = *this;
  if (label_name) {
    out.label = label_name->empty() ? std::nullopt : catalog.label_from_name(*label_name);
  }
  return out;
}

namespace {

constexpr std::string_view kTooLargeForBudget = regular::kBeyondBudget;

// Found: the packet read, or the sidecar found and why it was refused
// unread (its room passes the memory budget).
struct Found {
  Packet packet;
  std::optional<std::string> refused;
};

// Tries the sidecar first, then the embedded packet. A sidecar that is refused for memory or
// cancelled ends the search with its path and reason, so that older embedded values don't quietly
// stand in for it. A sidecar that can't be read for another reason, or isn't valid UTF-8, counts
// as not found and the search goes on.
std::optional<Found> find_packet(const fs::path& photo, bool embedded_allowed, SidecarNaming naming) {
  if (auto found = find_sidecar(photo, naming)) {
    auto bytes = read_sidecar_text(*found);
    if (bytes && !internal::utf8_error(bytes->text))
      return Found{Packet{std::move(bytes->text), std::move(*found), std::move(bytes->hold)}, std::nullopt};
    // The two refusals are known by their exact text, which reserve_parse produces. Changing
    // either wording there without this test would send a refused sidecar on to the embedded
    // packet.
    if (!bytes && (bytes.error().message() == kTooLargeForBudget || bytes.error().message() == "cancelled"))
      return Found{Packet{{}, std::move(*found), nullptr}, bytes.error().message()};
    if (!bytes && catalog::safe_file::refused_link(bytes.error()))
      base::log::warn("engine::sidecar", display(*found) + ": not read: " + bytes.error().message());
  }
  if (!embedded_allowed) return std::nullopt;
  // The photo's metadata read by its parts, as every photo's is: inside
  // the memory budget, never its pixels.
  auto opened = regular::open_photo(catalog::path_text(photo.native()));
  if (!opened) return std::nullopt;
  auto read = regular::read_metadata(*opened);
  if (!read) return std::nullopt;
  auto blocks = read->parts.embedded();
  if (!blocks.xmp) return std::nullopt;
  // An embedded packet has no hold of its own, so read_parsed keeps one for its text.
  return Found{Packet{std::move(*blocks.xmp), photo, nullptr}, std::nullopt};
}

}  // namespace

// A refused sidecar and no packet at all look the same to this caller. read_packet_within keeps
// them apart.
std::optional<Packet> read_packet(const fs::path& photo, bool embedded_allowed, SidecarNaming naming) {
  auto found = find_packet(photo, embedded_allowed, naming);
  if (!found || found->refused) return std::nullopt;
  return std::move(found->packet);
}

// Three outcomes: nothing when there is no packet, an error naming the sidecar when it was
// refused, otherwise the packet.
std::optional<std::expected<Packet, std::string>> read_packet_within(const fs::path& photo, bool embedded_allowed,
                                                                     SidecarNaming naming) {
  auto found = find_packet(photo, embedded_allowed, naming);
  if (!found) return std::nullopt;
  if (found->refused) return std::unexpected(display(found->packet.from) + ": " + *found->refused);
  return std::move(found->packet);
}

// Reserves room from the file's length before reading a byte of it. A file of 10,000 bytes asks
// for 80,000 bytes and the floor of 1,048,576, so 1,128,576 in all; after the read the hold is set
// to the text's own size.
catalog::IoResult<SidecarText> read_sidecar_text(const fs::path& path, std::uintmax_t limit) {
  auto f = catalog::safe_file::open_read(path);
  if (!f) return std::unexpected(std::move(f.error()));
  // st_size is signed: a negative one would become a huge unsigned length without the clamp to 0.
  const auto length = static_cast<std::uint64_t>(std::max<off_t>(f->status().st_size, 0));
  base::ledger::SharedHold hold;
  // Only a regular file's length says how much there is to read. Anything else, or a file over the
  // limit, goes to read_opened with no room reserved here.
  if (S_ISREG(f->status().st_mode) && length <= limit) {
    auto room = reserve_parse(base::ledger::sat_mul(length, kParseBytesPerByte));
    if (!room) return std::unexpected(catalog::IoError(catalog::IoError::Kind::invalid_input, room.error()));
    hold = std::move(*room);
  }
  auto text = internal::read_opened(*f, limit);
  if (!text) return std::unexpected(std::move(text.error()));
  // What stays is the text.
  if (hold && !hold->grow_to(text->size())) hold.reset();
  // The hold may be null here, when nothing was reserved or the resize to the text's length
  // failed. Users of the packet have to test it.
  return SidecarText{std::move(*text), std::move(hold)};
}

// For the ten characters <a b="1"/> this gives 10 * 8 + 1 * 640 + 1 * 640 = 1360 bytes;
// reserve_parse adds the floor. The saturating sums stop at the largest value, where wrapping
// round would make a huge packet look small.
std::uint64_t parse_room(std::string_view text) {
  const auto marks = [&](char c) { return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), c)); };
  return base::ledger::sat_add(base::ledger::sat_add(base::ledger::sat_mul(text.size(), kParseBytesPerByte),
                                                     base::ledger::sat_mul(marks('<'), kParseBytesPerElement)),
                               base::ledger::sat_mul(marks('='), kParseBytesPerAttribute));
}

// Fails with one of two texts, "cancelled" or the budget message, and find_packet tells them apart
// from other read errors by those words.
std::expected<base::ledger::SharedHold, std::string> reserve_parse(std::uint64_t room) {
  auto hold = base::ledger::reserve(0, 0, base::ledger::sat_add(room, kParseFloor));
  if (hold) return std::move(*hold);
  if (hold.error().cancelled) return std::unexpected(std::string("cancelled"));
  return std::unexpected(std::string(kTooLargeForBudget));
}

// Returns nothing only when no packet was found. A packet that was refused, found no room or
// didn't parse still comes back, with its path and the reason in data, so the caller can name the
// file.
std::optional<PacketRead> read_parsed(const fs::path& photo, bool embedded_allowed, SidecarNaming naming,
                                      crs::Target target) {
  auto found = find_packet(photo, embedded_allowed, naming);
  if (!found) return std::nullopt;
  if (found->refused) return PacketRead{std::move(found->packet), std::unexpected(std::move(*found->refused)), nullptr};
  // The error is a placeholder: both ways on from here replace it.
  PacketRead out{std::move(found->packet), std::unexpected(std::string()), nullptr};
  // A second, closer reservation: the one made for reading knew only the length, while this one
  // counts the marks in the text. It is held until the parse is done.
  auto hold = reserve_parse(parse_room(out.packet.text));
  if (!hold) {
    out.data = std::unexpected(std::move(hold.error()));
    return out;
  }
  out.data = parse_sidecar(out.packet.text, target);
  // What stays is the text (a sidecar's holds its room already).
  if (!out.packet.hold)
    if (auto kept = (*hold)->grow_to(out.packet.text.size()); kept) out.hold = std::move(*hold);
  return out;
}

std::expected<SidecarData, std::string> parse_sidecar(std::string_view text, crs::Target target) {
  auto parsed = meta::xmp::parse_xmp(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return sidecar_data(*parsed, target);
}

// Turns a parsed packet into the values the library would take. It knows no photo and no catalog,
// so what depends on them (the label's name, the picture's aspect) is settled later by
// resolve_label and merge_into.
SidecarData sidecar_data(const meta::xmp::XmpData& x, crs::Target target) {
  const meta::Metadata& m = x.metadata;

  SidecarData d;
  d.title = copy_text(m.title);
  d.caption = copy_text(m.caption);
  d.copyright = copy_text(m.copyright);
  d.usage_terms = copy_text(m.usage_terms);
  d.copyright_url = copy_text(m.copyright_url);
  d.creator = copy_text(m.creator);
  // The program's own location wins over the standard field whenever it is present, even when it
  // is empty.
  if (const std::string* own = x.first("zv:location")) {
    d.location = *own;
  } else {
    d.location = copy_text(m.location);
  }
  d.city = copy_text(m.city);
  d.state = copy_text(m.state);
  d.country = copy_text(m.country);
  d.alt_text = copy_text(m.alt_text);
  d.extended_description = copy_text(m.extended_description);

  // The label is taken from the property itself: an empty xmp:Label (which
  // the metadata record leaves out) clears the photo's label.
  if (const std::string* label = x.first("xmp:Label")) {
    // Trimming comes first, so a label of blanks alone counts as an empty one.
    std::string trimmed(catalog::text::trim(*label));
    d.label = catalog::model::label_of_word(trimmed);
    d.label_name = std::move(trimmed);
  }
  // Both lists are kept as the file wrote them. The merged list in keywords is the one that
  // cut_to_library may shorten.
  d.keyword_lists = KeywordLists{m.keywords, m.hierarchical_keywords};
  if (!m.keywords.empty() || !m.hierarchical_keywords.empty()) {
    d.keywords = catalog::keywords::from_file(m.keywords, m.hierarchical_keywords);
  }
  // The element itself is looked for, so that a packet with an empty region list differs from a
  // packet without one.
  if (x.tree.contains("mwg-rs:Regions")) d.regions = m.regions;
  if (m.captured) d.captured = m.captured->to_iso();
  // A position that is not finite or lies outside the globe is left out: a latitude of 90 is kept,
  // 90.5 is not.
  if (m.gps && std::isfinite(m.gps->lat) && std::isfinite(m.gps->lon) && std::fabs(m.gps->lat) <= 90 &&
      std::fabs(m.gps->lon) <= 180)
    d.gps = std::make_pair(m.gps->lat, m.gps->lon);
  if (m.rating) {
    // XMP writes a rejected photo as a negative rating: -1 becomes rating 0 with the Reject flag.
    // Ratings above 5 are brought down to 5.
    if (*m.rating < 0) {
      d.rating = 0;
      d.flag = catalog::model::Flag::Reject;
    } else {
      d.rating = static_cast<std::uint8_t>(std::min<int>(*m.rating, 5));
    }
  }
  d.ours = x.settings.has_value() || x.first("zv:flag") != nullptr;
  // Only a packet with zv:flag counts as complete. One with the program's settings but no flag is
  // ours, yet its gaps say nothing about the library.
  d.complete = x.first("zv:flag") != nullptr;
  if (d.complete) {
    // What the program's packet leaves out, the library held none of.
    for (auto* text : {&d.title, &d.caption, &d.copyright, &d.usage_terms, &d.copyright_url, &d.creator, &d.location,
                       &d.city, &d.state, &d.country, &d.alt_text, &d.extended_description}) {
      if (!*text) *text = std::string();
    }
    if (!d.label_name) {
      d.label_name = std::string();
      // An outer optional that holds an empty one: merge_into reads it as "clear the label". An
      // outer optional left empty would keep the photo's label.
      d.label = std::optional<catalog::model::ColorLabel>();
    }
    if (!d.keywords) d.keywords = std::vector<std::string>();
    d.gps_removed = !d.gps;
    d.copyright_cleared = !m.copyright_marked;
  }
  // Runs after the rating, so the program's own flag overrides a Reject that came from a negative
  // rating. A word parse_flag doesn't know leaves the flag as it was.
  if (const std::string* word = x.first("zv:flag")) {
    if (auto f = catalog::model::parse_flag(catalog::text::ascii_lower(*word))) d.flag = *f;
  }
  d.copyright_marked = m.copyright_marked;
  cut_to_library(d);

  // Develop settings: the program's own first; Camera Raw values otherwise.
  if (x.settings) {
    // Settings that don't parse, or that from_json doesn't accept, leave develop empty, and the
    // Camera Raw values below get their turn.
    if (auto value = json::parse(*x.settings)) {
      if (auto s = develop::settings::DevelopSettings::from_json(*value)) d.develop = std::move(*s);
    }
  }
  if (std::holds_alternative<std::monostate>(d.develop) && crs::has_adjustments(x.props)) {
    // The photo's real shape isn't known here, so the conversion assumes an aspect; merge_into
    // refits the radial masks once it has the width and height.
    auto [partial, report] = crs::to_partial_report(x.props, &x.tree, target, kAssumedAspect);
    d.develop = std::move(partial);
    if (auto profile = crs::camera_profile_name(x.props)) {
      std::string_view t = catalog::text::trim(*profile);
      // These two names raise no warning. The comparison uses the trimmed name, the warning
      // carries the name as the packet spelled it.
      if (t != "Adobe Color" && t != "Adobe Standard") {
        import::ImportWarning w;
        w.code = import::ImportWarningCode::CameraProfile;
        w.profile = *profile;
        d.warnings.push_back(std::move(w));
      }
    }
    if (crs::has_saved_upright_transform(x.props)) {
      import::ImportWarning w;
      w.code = import::ImportWarningCode::UprightGeometry;
      w.mode = import::ImportUprightMode::Unknown;
      // Only a single digit from 0 to 5 is cast to a mode: "3" gives mode 3, while "7" or "12"
      // stays Unknown.
      if (const std::string* u = x.first("crs:PerspectiveUpright"); u && u->size() == 1 && (*u)[0] >= '0' &&
                                                                    (*u)[0] <= '5') {
        w.mode = static_cast<import::ImportUprightMode>((*u)[0] - '0');
      }
      d.warnings.push_back(std::move(w));
    }
    // The profile and Upright fields are dealt with by the two warnings above; left in the report
    // they would be listed a second time as unmapped.
    std::erase_if(report, [](const std::string& k) {
      return k == "CameraProfile" || k == "UprightVersion" || k == "UprightCenterNormX" ||
             k == "UprightCenterNormY" || k == "UprightTransformCount" || k.starts_with("UprightTransform_");
    });
    if (!report.empty()) {
      import::ImportWarning w;
      w.code = import::ImportWarningCode::UnmappedXmp;
      w.fields = std::move(report);
      d.warnings.push_back(std::move(w));
    }
  }
  return d;
}

// The warnings go with the settings, because they describe how those were converted. Texts,
// rating, flag and keywords stay.
void drop_settings(SidecarData& data) {
  data.develop = std::monostate{};
  data.warnings.clear();
}

// The photo's own capture time wins over that of a packet that isn't complete. With own 10:00 and
// a packet saying 11:00, the result is 11:00 only if the packet is complete; with no own time the
// packet's is taken either way.
std::optional<std::string> captured_from(const SidecarData& data, const std::optional<std::string>& own) {
  if (data.captured && (!own || data.complete)) return data.captured;
  return own;
}

// Returns true only when the develop settings changed; rating, texts and other fields may have
// changed although it returns false. `edited` is the time stamped on the photo in the true case.
// Settings in the packet are compared with *photo.develop, so that must point to some.
bool merge_into(Photo& photo, const SidecarData& data, std::string_view edited) {
  photo.captured = captured_from(data, photo.captured);
  if (data.rating) photo.rating = *data.rating;
  if (data.flag) photo.flag = *data.flag;
  if (data.label) photo.label = *data.label;

  auto& meta = photo.meta;
  auto take = [](auto& field, const std::optional<std::string>& v) {
    if (v) field = *v;
  };
  take(meta.title, data.title);
  take(meta.caption, data.caption);
  take(meta.copyright, data.copyright);
  take(meta.usage_terms, data.usage_terms);
  take(meta.copyright_url, data.copyright_url);
  take(meta.creator, data.creator);
  take(meta.location, data.location);
  take(meta.city, data.city);
  take(meta.state, data.state);
  take(meta.country, data.country);
  take(meta.alt_text, data.alt_text);
  take(meta.extended_description, data.extended_description);
  if (data.copyright_marked) {
    meta.copyright_status = *data.copyright_marked ? catalog::model::CopyrightStatus::Copyrighted
                                                   : catalog::model::CopyrightStatus::PublicDomain;
  }
  // Stands apart from the marked case: a complete packet with no mark sets the status back to
  // Unknown, while an incomplete one leaves it.
  if (data.copyright_cleared) meta.copyright_status = catalog::model::CopyrightStatus::Unknown;
  if (data.keywords) meta.keywords = *data.keywords;
  // A position the file holds as the library does (to the precision XMP
  // writes it in) is the library's: it stays as it is.
  if (data.gps && !(meta.gps && std::fabs(meta.gps->first - data.gps->first) < kGpsSame &&
                    std::fabs(meta.gps->second - data.gps->second) < kGpsSame))
    meta.gps = data.gps;
  if (data.gps_removed) meta.gps.reset();
  // Regions the library holds (faces found or named here) are never
  // replaced by a file's list.
  if (data.regions && meta.regions.empty()) meta.regions = *data.regions;
  // A file's texts beyond the library's limits are cut to fit (the
  // packet's were, as it was read).
  std::vector<std::string_view> cut = data.cut;
  // The list starts with what was cut at reading, so one log line names both those fields and the
  // ones cut here.
  catalog::limits::cut_meta(meta, &cut);
  if (!cut.empty()) {
    base::log::warn("engine::sidecar", "sidecar of " + catalog::model::to_string(photo.id) + " (" + photo.file_name +
                                           "): " + catalog::limits::cut_note(cut));
  }

  develop::settings::DevelopSettings candidate;
  if (const auto* whole = std::get_if<develop::settings::DevelopSettings>(&data.develop)) {
    // Whole settings replace the photo's; a partial patch, below, is laid over them and keeps what
    // it doesn't name.
    candidate = *whole;
  } else if (const auto* partial = std::get_if<json::Value>(&data.develop)) {
    // A copy, because refitting rewrites the patch and the packet's data is const.
    json::Value patch = *partial;
    if (photo.width != 0 && photo.height != 0) {
      crs_masks::refit_radials(patch, kAssumedAspect,
                               static_cast<double>(photo.width) / static_cast<double>(photo.height));
    }
    auto applied = develop::presets::apply_partial(*photo.develop, patch, 1.0);
    if (applied.error)
      base::log::warn("engine::sidecar", "sidecar: the develop settings of " + catalog::model::to_string(photo.id) +
                                             " don't apply: " + applied.error->message());
    candidate = std::move(applied.settings);
  } else {
    return false;
  }
  // Reading the same packet twice ends here the second time: no new edit time and no develop step.
  if (candidate == *photo.develop) return false;
  photo.develop = catalog::model::make_settings(std::move(candidate));
  photo.edited = std::string(edited);
  return true;
}

}  // namespace engine::sidecar

namespace engine {

namespace ops = catalog::ops;

// Merges into a clone and describes the outcome as one batch, so the whole read is applied as a
// single operation. Rating, flag, label and metadata are set even when they are unchanged; capture
// time and develop settings only when they differ.
std::expected<catalog::Op, EngineError> Session::sidecar_op(PhotoId photo, const sidecar::SidecarData& data) const {
  const auto* p = catalog.photo(photo);
  if (!p) return std::unexpected(EngineError(catalog::CatalogError::no_such_photo(photo)));
  const sidecar::SidecarData resolved = data.resolve_label(catalog);
  catalog::model::Photo clone = *p;
  const bool develop_changed = sidecar::merge_into(clone, resolved, clock());

  ops::Batch batch;
  batch.ops.emplace_back(ops::SetRating{photo, clone.rating});
  batch.ops.emplace_back(ops::SetFlag{photo, clone.flag});
  batch.ops.emplace_back(ops::SetLabel{photo, clone.label});
  batch.ops.emplace_back(ops::SetMeta{photo, clone.meta});
  if (clone.captured != p->captured) batch.ops.emplace_back(ops::SetCaptured{photo, clone.captured});
  if (develop_changed) {
    if (auto op = develop_op(photo, clone.develop, sidecar::kReadLabel)) batch.ops.push_back(std::move(*op));
  }
  return catalog::Op(std::move(batch));
}

// Returns nothing when the photo has no file or no packet was found, and an error for an unknown
// photo, a virtual copy or a packet that could not be read. With read_already the packet is moved
// out of the caller's variable and the disk is not searched; an empty optional there means that
// none was found.
std::expected<std::optional<sidecar::SidecarRead>, EngineError> Session::read_sidecar_op_with_warnings(
    PhotoId photo, std::optional<sidecar::PacketRead>* read_already) const {
  const auto* p = catalog.photo(photo);
  if (!p) return std::unexpected(EngineError(catalog::CatalogError::no_such_photo(photo)));
  auto file = sidecar::file_of(*p);
  if (!file) return std::nullopt;
  // A virtual copy's settings live only in the library: the sidecar of
  // its file belongs to its master.
  if (p->copy_of) {
    return std::unexpected(
        EngineError::message_text(p->file_name + " is a virtual copy: its settings live only in the library"));
  }
  const sidecar::SidecarNaming preferred = xmp_prefs().naming;
  const auto owners = sidecar::StemOwners::among(catalog, {photo});
  const sidecar::SidecarNaming naming = owners.naming(*p, preferred);
  // Only a raw photo may fall back to the packet embedded in its file; for other kinds the sidecar
  // alone counts.
  std::optional<sidecar::PacketRead> read =
      read_already ? std::move(*read_already)
                   : sidecar::read_parsed(*file, p->kind == catalog::model::MediaKind::Raw, naming,
                                          crs::Target::for_photo(*p));
  if (!read) return std::nullopt;
  const sidecar::Packet* packet = &read->packet;
  auto& data = read->data;
  if (!data) return std::unexpected(EngineError::message_text(sidecar::display(packet->from) + ": " + data.error()));
  std::optional<sidecar::SidecarState> seen;
  // Noted only for a real sidecar, not for a packet embedded in the photo. It has to come before
  // drop_settings, so that it records the packet as it was read.
  if (packet->from != *file) seen = sidecar::state_read(packet->text, *data);

  // The stem-named sidecar of a stem another photo owns (the raw beside
  // this JPEG) describes that photo's development, not this one's.
  if (sidecar::stem_taken(*file, packet->from,
                          owners.naming(*p, sidecar::SidecarNaming::Stem) == sidecar::SidecarNaming::Full))
    sidecar::drop_settings(*data);
  const std::string shown = sidecar::display(*file);
  // Warnings carry the photo's path, even when the values came from its sidecar.
  for (auto& w : data->warnings) w.path = shown;

  auto op = sidecar_op(photo, *data);
  if (!op) return std::unexpected(std::move(op.error()));
  return sidecar::SidecarRead{std::move(*op), std::move(packet->from), std::move(data->warnings), std::move(seen)};
}

}  // namespace engine
