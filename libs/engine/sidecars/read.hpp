// Reading XMP into the library: finding a photo's packet (its sidecar, or
// the XMP embedded in a raw file), parsing it into SidecarData (everything
// the library can take over), and merging that into a photo record.
//
// For every field the packet carries, the packet wins over the library; a
// field it does not carry leaves the library alone. Exceptions: the capture
// date only fills a photo that has none, unless the program wrote the
// packet (a date corrected in a library travels with its sidecar), and the
// face regions of the packet are taken only by a photo that has none
// (regions and names the library holds are never discarded). A packet the
// program wrote for a photo (one with zv:flag: `complete`) carries every
// field the library holds: a text, label, keyword list, position or
// copyright status it leaves out or writes empty was empty in the library
// that wrote it, and empties the photo's, whatever the file itself says.
//
// The functions here keep no state and run on any thread; the session's
// read (Session::read_sidecar_op_with_warnings) builds one catalog
// operation from them, which the caller commits as "Read Metadata from
// File".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/ledger.hpp"
#include "catalog/catalog.hpp"
#include "catalog/io.hpp"
#include "catalog/op.hpp"
#include "develop/settings.hpp"
#include "engine/foreign/crs.hpp"
#include "engine/importing/defaults.hpp"
#include "engine/importing/warning.hpp"
#include "engine/sidecars/state.hpp"
#include "json/value.hpp"
#include "meta/region.hpp"
#include "meta/xmp.hpp"

namespace engine::sidecar {

// The frame aspect Camera Raw radial masks are converted for before they
// are refitted to the photo.
inline constexpr double kAssumedAspect = 1.5;

// Develop: none, whole settings (the program's own zv:settings), or partial
// settings converted from Camera Raw values.
using Develop = std::variant<std::monostate, develop::settings::DevelopSettings, json::Value>;

struct SidecarData {
  std::vector<import::ImportWarning> warnings;
  std::optional<std::string> label_name;
  std::optional<std::string> title;
  std::optional<std::string> caption;
  std::optional<std::string> copyright;
  std::optional<std::string> usage_terms;
  std::optional<std::string> copyright_url;
  std::optional<std::string> creator;
  std::optional<std::string> location;
  std::optional<std::string> city;
  std::optional<std::string> state;
  std::optional<std::string> country;
  std::optional<std::string> alt_text;
  std::optional<std::string> extended_description;
  std::optional<std::vector<std::string>> keywords;
  // keyword_lists: the two lists `keywords` is made from, as the packet
  // holds them (what a three-way merge compares list by list).
  KeywordLists keyword_lists;
  std::optional<std::vector<meta::Region>> regions;
  // gps: the position (exif:GPSLatitude and exif:GPSLongitude), degrees.
  std::optional<std::pair<double, double>> gps;
  std::optional<std::string> captured;
  Develop develop;
  std::optional<std::uint8_t> rating;
  std::optional<bool> copyright_marked;
  // cut: the fields whose texts were longer than the library keeps, as
  // catalog::limits::cut_meta names them.
  std::vector<std::string_view> cut;
  // ours: the packet holds the program's own properties (zv:flag,
  // zv:settings), so the program wrote it, here or in another library.
  bool ours = false;
  // complete: the program wrote the packet for a photo's sidecar (it has
  // zv:flag), so it says every field the library held: what it leaves out
  // was empty there (the texts are then "", the keywords and label empty).
  bool complete = false;
  // gps_removed: a complete packet without a position: the photo has none.
  bool gps_removed = false;
  // copyright_cleared: the copyright status becomes unknown (another
  // program removed xmpRights:Marked, or a complete packet has none).
  bool copyright_cleared = false;
  std::optional<catalog::model::Flag> flag;
  // label: absent, or present holding no label or a colour.
  std::optional<std::optional<catalog::model::ColorLabel>> label;

  // resolve_label: the same data with `label` decided by the library's
  // label names (an empty name clears the label; an unknown one too).
  SidecarData resolve_label(const catalog::Catalog& catalog) const;
};

// Packet: the XMP text and the file it came from.
struct Packet {
  std::string text;
  std::filesystem::path from;
  // The room its text holds in the memory budget (a sidecar's).
  base::ledger::SharedHold hold;
};

// kMaxSidecarBytes: larger sidecars are not read.
inline constexpr std::uintmax_t kMaxSidecarBytes = 64ull << 20;

// SidecarText: a sidecar's text and the room it holds in the memory budget
// (the text's bytes; what parsing it holds is reserved by its parser).
struct SidecarText {
  std::string text;
  base::ledger::SharedHold hold;
};
// read_sidecar_text: the sidecar at `path` read whole as
// internal::read_bytes reads it (at most `limit` bytes), its room
// reserved before it is read: one whose parse, counted from its length
// alone, passes the memory budget is refused unread with the invalid-input
// error "too large to read within the memory budget" ("cancelled" when its
// work was cancelled while it waited for room).
[[nodiscard]] catalog::IoResult<SidecarText> read_sidecar_text(const std::filesystem::path& path,
                                                               std::uintmax_t limit = kMaxSidecarBytes);

// read_packet: the photo's sidecar (found with find_sidecar and the naming)
// when it reads as UTF-8 text; else, when embedded XMP is allowed, the XMP
// packet inside the photo file itself; else none. Unreadable sidecars are
// passed over silently.
std::optional<Packet> read_packet(const std::filesystem::path& photo, bool embedded_allowed, SidecarNaming naming);
// read_packet_within: read_packet, but a sidecar refused unread for the
// memory budget (read_sidecar_text) is told: "{sidecar}: {why}".
std::optional<std::expected<Packet, std::string>> read_packet_within(const std::filesystem::path& photo,
                                                                     bool embedded_allowed, SidecarNaming naming);

// parse_sidecar: what the packet says, or the XMP parser's error text.
// Texts and keywords longer than the library keeps are cut as the library
// would hold them (`cut` names them).
[[nodiscard]] std::expected<SidecarData, std::string> parse_sidecar(std::string_view text, crs::Target target);
// sidecar_data: the same from a parsed packet.
SidecarData sidecar_data(const meta::xmp::XmpData& packet, crs::Target target);

// drop_settings: the data without develop settings (and the warnings of
// their conversion): for a photo that read the sidecar of the photo owning
// its stem (stem_taken), whose development it describes.
void drop_settings(SidecarData& data);

// captured_from: the capture date of a photo holding `own` once `data` is
// merged into it: the packet's when the photo has none or when the program
// wrote the packet for a photo (`complete`); else its own.
std::optional<std::string> captured_from(const SidecarData& data, const std::optional<std::string>& own);

// merge_into changes the photo record in place and tells whether its
// develop settings changed (then `edited` becomes the stamp).
bool merge_into(catalog::model::Photo& photo, const SidecarData& data, std::string_view edited);

// SidecarRead: one photo's read: the operation, the file the packet came
// from, the warnings (each with the photo's file as its path), and, when
// the packet came from a sidecar, what that sidecar holds (to be
// remembered as the library's once the read is taken in).
struct SidecarRead {
  catalog::Op op;
  std::filesystem::path from;
  std::vector<import::ImportWarning> warnings;
  std::optional<SidecarState> seen;
};

// PacketRead: a photo's packet read and parsed away from the session (the
// reading half of Session::read_sidecar_op_with_warnings, which makes its
// operation of it); `data` the parse, or why the packet was not read.
// `hold` keeps the text in the memory budget while it lives.
struct PacketRead {
  Packet packet;
  std::expected<SidecarData, std::string> data;
  base::ledger::SharedHold hold;
};
// read_parsed: read_packet, and what it read parsed as `target` takes it,
// the parse inside the memory budget (its text refused as too large, or
// the wait for room cancelled, is why it was not read); none without a
// packet.
std::optional<PacketRead> read_parsed(const std::filesystem::path& photo, bool embedded_allowed,
                                      SidecarNaming naming, crs::Target target);
// parse_room: what parsing the packet `text` (or merging into it) holds at
// once, counted high from its length and its elements and attributes.
std::uint64_t parse_room(std::string_view text);
// reserve_parse: `room` reserved in the memory budget (waiting for room),
// or why not: "too large to read within the memory budget", or
// "cancelled".
[[nodiscard]] std::expected<base::ledger::SharedHold, std::string> reserve_parse(std::uint64_t room);

}  // namespace engine::sidecar
