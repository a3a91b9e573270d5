// Writing XMP sidecars: the packet of a photo (its descriptive fields,
// rating, label, capture date, position, keywords, and the program's own
// develop settings, flag and location), the text that replaces an existing
// sidecar (a textual merge that keeps what other applications wrote, or a
// fresh packet after a backup copy of a sidecar that cannot be read), and
// the photos whose sidecars an operation makes stale.
//
// The keyword paths are written both as dc:subject and as
// lr:hierarchicalSubject, and both lists are owned by the program in a
// merge: a keyword removed in the library disappears from the file, so a
// later read gives back the library's list.
//
// The session writes one sidecar with Session::save_sidecar_with (atomic
// file replacement) and, with the auto-write preference on, the sidecars of
// the photos each command changed, after the catalog is persisted. It
// remembers what it wrote into each sidecar: one that another program
// changed since is read in first (the values it changed join the library,
// unless the library changed them too), so the write carries them on, and
// the photo is named to the user.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/io.hpp"
#include "catalog/op.hpp"
#include "engine/foreign/crs.hpp"
#include "engine/sidecars/read.hpp"
#include "engine/sidecars/state.hpp"
#include "meta/container.hpp"
#include "meta/metadata.hpp"

namespace engine {
class Session;
}

namespace engine::sidecar {

// The program's name as written into xmp:CreatorTool.
inline constexpr std::string_view kSoftware = "Kessimbra Veloro";

// SidecarRecord: what a photo's packet holds before it is written: the
// record and the program's own values (settings, flag, location).
//
// The packet says what the library holds, emptiness included: a text the
// library holds none of is written empty (dc:title with one empty item, an
// empty photoshop:City …) and a photo without a label has an empty
// xmp:Label, so that a program reading the sidecar beside the file's own
// metadata takes the emptiness from it. A packet with zv:flag speaks for
// every field (see SidecarData::complete): without keywords, a position or
// a copyright status it says the library holds none (an empty keyword bag
// would be one exiftool warns of).
struct SidecarRecord {
  meta::Metadata metadata;
  std::vector<std::pair<std::string, std::string>> extras;
  // text: the packet.
  std::string text() const;
};
// sidecar_record: the photo's packet as a record; with `strip_location`
// without location, city, state, country (each written empty), position
// and zv:location.
SidecarRecord sidecar_record(const catalog::model::Photo& photo, const catalog::Catalog& catalog, bool strip_location);
// sidecar_packet_with: the photo's packet (sidecar_record's text). Never
// fails.
std::string sidecar_packet_with(const catalog::model::Photo& photo, const catalog::Catalog& catalog,
                                bool strip_location);
// kPlaceProperties: the XMP properties (merge patterns) that tell where a
// photo was taken, by its position or in words: what an export that
// removes the location keeps out of every file it writes.
inline constexpr std::array<std::string_view, 9> kPlaceProperties = {
    "exif:GPS*",        "photoshop:City",           "photoshop:State",
    "photoshop:Country", "Iptc4xmpCore:Location",   "Iptc4xmpCore:CountryCode",
    "Iptc4xmpExt:LocationCreated", "Iptc4xmpExt:LocationShown", "zv:location"};

// EmbeddedPlace: what of a file's own metadata tells where it was taken.
enum class EmbeddedPlace : std::uint8_t { None, Position, Words };
// embedded_place: a position in its EXIF or XMP, else a place in words in
// its XMP (a kPlaceProperties property with a value) or IPTC block, of the
// blocks a file holds (meta::container::embedded, or its metadata read by
// its parts).
EmbeddedPlace embedded_place(const meta::container::Embedded& blocks);

// carried_packet: the packet merged into the photo's own sidecar at
// `sidecar` as a save would merge it (what other programs keep there
// travels with it), for a copy of the photo; with `strip_location` the
// sidecar's positions and places are taken out too. The packet alone when
// there is no such file or it does not read as XMP.
std::string carried_packet(const std::filesystem::path& sidecar, const std::string& packet, bool strip_location);

// Contents: what to write over a sidecar.
struct Contents {
  std::string text;
  bool merged = false;
  std::optional<std::filesystem::path> backup;
};

// sidecar_contents: the text to write for a sidecar path: the packet when
// there is no file or it is blank; the packet merged into it when it reads;
// otherwise (not UTF-8, not mergeable XMP) the packet, after a copy of the
// old bytes was made as "{name}.bak-{stamp}" (or "{name}.bak-{stamp}-{n}",
// n up to 999) beside it. The stamp keeps only ASCII letters and digits of
// `stamp`. The backup is the only file it writes. A file that cannot be
// read (or is larger than kMaxSidecarBytes) is an error.
[[nodiscard]] catalog::IoResult<Contents> sidecar_contents(const std::filesystem::path& sidecar,
                                                           std::string_view packet, std::string_view stamp);

// sidecar_contents_of: the same for a sidecar whose bytes were read
// already (`existing`; none: there is no file).
[[nodiscard]] catalog::IoResult<Contents> sidecar_contents_of(const std::filesystem::path& sidecar,
                                                              const std::optional<std::string>& existing,
                                                              std::string_view packet, std::string_view stamp);

// Written: the outcome of writing one sidecar.
struct Written {
  std::filesystem::path path;
  std::optional<std::filesystem::path> backup;
  bool merged = false;
};

// owned_values: digests of the values a packet holds that the library
// writes into every sidecar (rating, flag, label, the texts, keywords,
// rights, develop settings), one per value in a fixed order: what tells
// which of them another program changed in a sidecar.
std::vector<std::uint64_t> owned_values(const SidecarData& data);
// state_read: what a sidecar whose bytes are `bytes` (parsed as `data`)
// holds, as the library's record of it.
SidecarState state_read(std::string_view bytes, const SidecarData& data);

// OutsideMerge: what to do with a sidecar another program changed since
// the program last wrote or read it (`base`): `taken`, the values to read
// into the library (none when there are none): those the other program
// changed and the library still holds as `base` had them (a value it took
// out of the file is emptied: no title, rating 0, no label), and the
// keywords, merged as sets (what it added to either list joins the
// library's, what it removed from either list leaves them); `lost` when a
// value was changed in both, to different values: the library's newer one
// stays. Develop settings gone from the file leave the library's.
struct OutsideMerge {
  std::optional<SidecarData> taken;
  bool lost = false;
};
// merge_outside: `now` is what the sidecar says, `mine` the packet the
// library would write. `before`, when given, is what the sidecar held
// before the program's last write there (moments ago): another program
// that read the file before that write and wrote it back after, with
// changes of its own, wrote over the program's values without changing
// them, so a value the file holds as `before` had it counts only when it
// is a change from `before` too. Only a value `before` held tells that: a
// field the other program cleared, or keyword lists it emptied, are its
// change whenever it comes, whatever the file held before the write.
OutsideMerge merge_outside(const SidecarData& now, const SidecarState& base, const SidecarData& mine,
                           const SidecarState* before = nullptr);

// op_photos appends to `ids` the photos whose rating, flag, label, develop
// settings, metadata or capture date the operation changes (batches
// searched in order), each once.
void op_photos(const catalog::Op& op, std::vector<catalog::model::PhotoId>& ids);

// SidecarOrder: one sidecar to write away from the session's thread: the
// file, the packet to merge into it and what the session last wrote there.
struct SidecarOrder {
  catalog::model::PhotoId photo;
  std::filesystem::path path;
  // original: the photo's file: the sidecar is never more readable.
  std::filesystem::path original;
  std::string packet;
  std::string stamp;
  crs::Target target;
  struct Seen {
    std::uint64_t hash_hi = 0, hash_lo = 0, size = 0;
  };
  std::optional<Seen> seen;
  // check_only: written only when the file's owned values differ from the
  // packet's (a missing file is left missing).
  bool check_only = false;
};

// Round: one try at writing a sidecar: the text merged into (as read;
// none: no file), what must be at the path when the new text takes its
// place (none: nothing), and, when it is not the session's record, what
// that text is told from (the file it replaced while the program was
// writing).
struct Round {
  std::optional<std::string> text;
  std::optional<std::string> on_disk;
  std::optional<SidecarState> base;
};

// SidecarDone: what became of an order: written (`text` now in the file,
// its owned values), failed (`error`, naming the file), or left alone
// because another program changed the file since the session wrote it
// (`outside`: the session writes it itself, reading those changes in).
struct SidecarDone {
  catalog::model::PhotoId photo;
  std::filesystem::path path;
  std::string text;
  std::vector<std::uint64_t> values;
  std::optional<std::vector<std::string>> keywords;
  KeywordLists lists;
  std::optional<std::string> error;
  bool outside = false;
  // before: what the file held before it was written (none: no file, or
  // not XMP).
  std::optional<SidecarState> before;
  // next: with `outside`, where the session goes on when another program
  // wrote the file while the order was written (none: from the file as it
  // is).
  std::optional<Round> next;
  // unchanged: a check found the file holding the library's values and
  // left it (`text` is what it holds).
  bool unchanged = false;
  // merged, backup: as Written says of a write.
  bool merged = false;
  std::optional<std::filesystem::path> backup;
};

// write_order: writes one ordered sidecar (any thread; touches no session),
// what it reads and merges inside the memory budget.
SidecarDone write_order(const SidecarOrder& order);

// auto_write: the session's sidecar writer: writes the sidecars of the
// photos (one stem-owners table for the list; virtual copies, demo photos
// and unknown ids skipped) and returns the failures, each
// "auto-write XMP: {error}" and logged as a warning.
std::vector<std::string> auto_write(Session& session, const std::vector<catalog::model::PhotoId>& ids);

}  // namespace engine::sidecar
