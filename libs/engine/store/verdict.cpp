#include "engine/store/verdict.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "base/log.hpp"
#include "catalog/journal.hpp"
#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/store.hpp"
#include "engine/store/library_folder.hpp"
#include "engine/store/store.hpp"
#include "json/value.hpp"

namespace engine::library {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kVerdictLog = "engine::library";
constexpr std::string_view kSnapHead = "{\"format\":\"ombrevalis-catalog\",";

// ---- the facts of catalog.snap

// SnapLook: what an opening sees of catalog.snap without reading it: its
// length and its first and last bytes.
struct SnapLook {
  std::uint64_t size = 0;
  std::string head;
  std::string tail;
};

// look_at_snap: catalog.snap's length and ends; nothing inside when it
// does not exist, an error when it can't be read.
catalog::IoResult<std::optional<SnapLook>> look_at_snap(const catalog::store::FsStore& files) {
  const std::string_view name = catalog::journal::kSnapFile;
  auto head = files.read_range(name, 0, 256);
  if (!head) return std::unexpected(head.error());
  if (!*head) return std::optional<SnapLook>();
  SnapLook look;
  const auto size = files.size_of(name);
  if (!size) return std::unexpected(catalog::IoError(catalog::IoError::Kind::other, "its length can't be told"));
  look.size = *size;
  look.head = std::move(**head);
  if (look.size > look.head.size()) {
    auto tail = files.read_range(name, look.size - 2, 2);
    if (tail && *tail) look.tail = std::move(**tail);
  } else {
    look.tail = look.head.substr(look.head.size() - std::min<std::size_t>(2, look.head.size()));
  }
  return std::optional<SnapLook>(std::move(look));
}

constexpr std::uint64_t kScanPiece = std::uint64_t{1} << 20;

// all_zero: the file holds nothing but zero bytes (or nothing at all), read
// a piece at a time; only a file that begins with one is read on.
bool all_zero(const catalog::store::FsStore& files, const SnapLook& look) {
  auto zero = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c == '\0'; }); };
  if (!zero(look.head)) return false;
  for (std::uint64_t at = look.head.size(); at < look.size; at += kScanPiece) {
    auto piece = files.read_range(catalog::journal::kSnapFile, at, kScanPiece);
    if (!piece || !*piece || (*piece)->empty() || !zero(**piece)) return false;
  }
  return true;
}

// same_bytes: catalog.snap (seen as `look`) holds exactly the bytes of
// `name` in `other`: its ends first, then the rest a piece at a time,
// never the whole of either in memory.
bool same_bytes(const catalog::store::FsStore& files, const SnapLook& look, const catalog::store::FsStore& other,
                const std::string& name) {
  if (other.size_of(name) != look.size) return false;
  auto head = other.read_range(name, 0, look.head.size());
  if (!head || !*head || **head != look.head) return false;
  auto tail = other.read_range(name, look.size - look.tail.size(), look.tail.size());
  if (!tail || !*tail || **tail != look.tail) return false;
  for (std::uint64_t at = 0; at < look.size; at += kScanPiece) {
    auto mine = other.read_range(name, at, kScanPiece);
    auto theirs = files.read_range(catalog::journal::kSnapFile, at, kScanPiece);
    if (!mine || !*mine || !theirs || !*theirs || (*mine)->empty() || **mine != **theirs) return false;
  }
  return true;
}

// text_seq: the "seq" of a snapshot's text, read from its header.
std::optional<std::uint64_t> text_seq(std::string_view text) {
  text = text.substr(0, 256);
  constexpr std::string_view key = "\"seq\":";
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + key.size();
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  std::uint64_t seq = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) seq = seq * 10 + static_cast<std::uint64_t>(text[i] - '0');
  return seq;
}

// FirstPhotos: the first photo records of a snapshot, by id: when each was
// imported (which no edit changes, and which tells one library's photos
// from another's of the same number).
using FirstPhotos = std::map<std::uint64_t, std::string>;
constexpr std::uint64_t kFirstPhotosBytes = 256u << 10;
constexpr std::size_t kFirstPhotos = 16;

// value_end: the end of the JSON object or array that begins at `at`, or
// npos when the text stops before it.
std::size_t value_end(std::string_view text, std::size_t at) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// first_photos: the first photo records of the snapshot `name` in
// `store`, as far as its first bytes hold whole ones.
FirstPhotos first_photos(const catalog::store::FsStore& store, std::string_view name) {
  FirstPhotos out;
  auto head = store.read_range(name, 0, kFirstPhotosBytes);
  if (!head || !*head) return out;
  const std::string_view text = **head;
  constexpr std::string_view kPhotos = "\"catalog\":{\"photos\":{";
  std::size_t at = text.find(kPhotos);
  if (at == std::string_view::npos || at > 256) return out;
  at += kPhotos.size();
  while (out.size() < kFirstPhotos && at < text.size() && text[at] == '"') {
    const std::size_t key_end = text.find('"', at + 1);
    if (key_end == std::string_view::npos || key_end + 1 >= text.size() || text[key_end + 1] != ':') break;
    const std::string_view key = text.substr(at + 1, key_end - at - 1);
    std::uint64_t id = 0;
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) break;
    for (char c : key) id = id * 10 + static_cast<std::uint64_t>(c - '0');
    const std::size_t begin = key_end + 2;
    const std::size_t end = value_end(text, begin);
    if (end == std::string_view::npos) break;
    if (auto v = json::parse(text.substr(begin, end - begin))) {
      if (const json::Value* imported = v->find("imported"); imported && imported->is_string())
        out.emplace(id, imported->as_string());
    }
    at = end;
    if (at < text.size() && text[at] == ',') ++at;
  }
  return out;
}

// kin: what the first photos of two snapshots say of whether they are one
// library's: the same photo by its number imported at the same time
// (true), none of those both hold (false), or nothing to tell by (none).
std::optional<bool> kin(const FirstPhotos& a, const FirstPhotos& b) {
  bool common = false;
  for (const auto& [id, imported] : a) {
    const auto o = b.find(id);
    if (o == b.end()) continue;
    if (o->second == imported) return true;
    common = true;
  }
  if (common) return false;
  return std::nullopt;
}

// another_librarys: catalog.snap (seen as `look`) is the snapshot of
// another library the program keeps its own copy of (that copy's bytes, or
// the very file that copy's record names), or its first photos are not
// those of the library's own copy `own_name`.
bool another_librarys(const fs::path& folder, const catalog::store::FsStore& files, const SnapLook& look,
                      const catalog::store::FsStore& own, const std::string& library, const std::string& own_name) {
  const std::string suffix = own_snapshot_name("");
  std::error_code ec;
  for (fs::directory_iterator it(own.folder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(suffix) || name.size() <= suffix.size()) continue;
    const std::string other = name.substr(0, name.size() - suffix.size());
    if (other == library || !plain_library_id(other)) continue;
    const auto record = catalog::journal::read_own_snap_record(own, name);
    if (record && record->library && catalog::journal::same_file(*record->library, folder, catalog::journal::kSnapFile))
      return true;
    if (copy_seq(own, name) == text_seq(look.head) && same_bytes(files, look, own, name)) return true;
  }
  return kin(first_photos(files, catalog::journal::kSnapFile), first_photos(own, own_name)) == false;
}

// snapshot_owner: the library the program's own records say catalog.snap
// (seen as `look`) is a snapshot of: the very file the record beside a
// library's own copy names, or that copy's bytes.
std::optional<std::string> snapshot_owner(const fs::path& folder, const catalog::store::FsStore& files,
                                          const SnapLook& look, const catalog::store::FsStore& own) {
  const std::string suffix = own_snapshot_name("");
  std::error_code ec;
  for (fs::directory_iterator it(own.folder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(suffix) || name.size() <= suffix.size()) continue;
    const std::string library = name.substr(0, name.size() - suffix.size());
    if (!plain_library_id(library)) continue;
    const auto record = catalog::journal::read_own_snap_record(own, name);
    if (record && record->library && catalog::journal::same_file(*record->library, folder, catalog::journal::kSnapFile))
      return library;
    if (copy_seq(own, name) == text_seq(look.head) && same_bytes(files, look, own, name)) return library;
  }
  return std::nullopt;
}

// files_go_on_from: the library's files name the snapshot of `seq` as
// the library `library`'s last: its log begins with the header after it
// and names that library, or catalog.id, which names the library, names
// that snapshot as the one its log follows (whichever settings folder the
// program wrote it with; an older log put back beside it does not make it
// another's).
bool files_go_on_from(const FolderFacts& facts, std::uint64_t seq, std::string_view library) {
  if (facts.log.after && *facts.log.after == seq && facts.log.library == library) return true;
  return facts.id.present && facts.id.library == library && facts.id.snapshot_named && facts.id.snapshot == seq;
}

// whose: of catalog.snap (seen as `look`, at `theirs`), beside the own copy
// `own_name` of the library `library` in `own`: not one the program wrote
// of it (it is not the file the copy's record names as the last snapshot
// the program put in place, and it differs from the own copy at the same
// number, or it is at a later number and neither the library's log nor
// its catalog.id goes on from it, as the program trims its log to a header
// after every snapshot it writes and names it in catalog.id, or at an
// earlier number it is another library's), an older
// one, or the program's own. Without the copy's record (an earlier
// version's copy), or with a copy not written with the library's bytes, a
// snapshot at the copy's own number is taken for the library's.
SnapFacts::Whose whose(const FolderFacts& facts, const catalog::store::FsStore& files, const SnapLook& look,
                       const catalog::store::FsStore& own, const std::string& own_name, const std::string& library,
                       bool& surely) {
  using Whose = SnapFacts::Whose;
  surely = false;
  const fs::path& folder = facts.folder;
  const auto theirs = text_seq(look.head);
  const auto mine = copy_seq(own, own_name);
  const auto mine_bytes = own.size_of(own_name);
  if (!theirs || !mine || !mine_bytes) return Whose::ours;
  if (*theirs < *mine) {
    surely = another_librarys(folder, files, look, own, library, own_name);
    return surely ? Whose::another : Whose::older;
  }
  const auto record = catalog::journal::read_own_snap_record(own, own_name);
  // The snapshot the program last put in place, whose copy does not stand
  // (it failed, or the program ended before its rename).
  if (record && record->placed && record->placed->seq == *theirs &&
      catalog::journal::same_file(record->placed->file, folder, catalog::journal::kSnapFile))
    return Whose::ours;
  if (*theirs > *mine) {
    surely = another_librarys(folder, files, look, own, library, own_name);
    if (!surely && files_go_on_from(facts, *theirs, library)) return Whose::ours;
    return Whose::another;
  }
  if (!record || record->seq != *mine || record->bytes != *mine_bytes || !record->library) return Whose::ours;
  // The very file the program wrote there (told from its pieces when the
  // disk came back under another device number: the next opening knows it
  // by its numbers again).
  if (catalog::journal::same_file(*record->library, folder, catalog::journal::kSnapFile)) {
    const auto now = catalog::journal::file_of(folder, catalog::journal::kSnapFile);
    if (now && (now->dev != record->library->dev || now->ino != record->library->ino)) {
      catalog::journal::OwnSnapFile renumbered = *record->library;
      renumbered.dev = now->dev;
      renumbered.ino = now->ino;
      renumbered.fs = now->fs;
      renumbered.dir = now->dir;
      catalog::store::FsStore writer(own.folder());
      catalog::journal::write_own_snap_record(
          writer, own_name, catalog::journal::OwnSnapRecord{*mine, *mine_bytes, renumbered, record->path, record->placed});
    }
    return Whose::ours;
  }
  // At the own copy's number with other bytes: not the library's own.
  surely = true;
  if (look.size != *mine_bytes) return Whose::another;
  // Another file of the same length (a restored folder, the same bytes
  // copied in): only its bytes tell.
  if (!same_bytes(files, look, own, own_name)) return Whose::another;
  surely = false;
  // The program's own bytes: the next opening knows this file.
  if (auto now = catalog::journal::file_of(folder, catalog::journal::kSnapFile, /*with_pieces=*/true)) {
    catalog::store::FsStore writer(own.folder());
    catalog::journal::write_own_snap_record(
        writer, own_name, catalog::journal::OwnSnapRecord{*mine, *mine_bytes, *now, record->path, record->placed});
  }
  return Whose::ours;
}

// ---- the facts of catalog.log and catalog.id

// last_record: the number of the last whole record in the last bytes of
// `name` in `store`.
std::optional<std::uint64_t> last_record(const catalog::store::FsStore& store, std::string_view name) {
  constexpr std::uint64_t kTail = 64u << 10;
  const auto size = store.size_of(name);
  if (!size || *size == 0) return std::nullopt;
  const std::uint64_t from = *size > kTail ? *size - kTail : 0;
  auto tail = store.read_range(name, from, *size - from);
  if (!tail || !*tail) return std::nullopt;
  std::string_view text = **tail;
  while (!text.empty()) {
    const std::size_t nl = text.rfind('\n', text.size() - 1);
    if (nl == std::string_view::npos) break;
    std::string_view rest = text.substr(0, nl);
    const std::size_t start = rest.rfind('\n');
    std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto d = catalog::journal::decode_line(line);
    if (const auto* r = std::get_if<catalog::journal::Record>(&d)) return r->seq;
    if (const auto* u = std::get_if<catalog::journal::Unreadable>(&d)) return u->seq;
    if (start == std::string_view::npos) break;
    text = text.substr(0, start + 1);
  }
  return std::nullopt;
}

struct LogHead {
  std::optional<std::uint64_t> after;
  std::optional<std::string> library;
  std::optional<std::uint64_t> first;
  bool records = false;
};

// log_head: the header of the log `name` in `store` (the library it
// names) and its first record.
LogHead log_head(const catalog::store::Store& store, std::string_view name) {
  LogHead out;
  auto head = store.peek(std::string(name), 64u << 10);
  if (!head || !*head) return out;
  std::string_view text = **head;
  bool first_line = true;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    const auto d = catalog::journal::decode_line(line);
    const auto* r = std::get_if<catalog::journal::Record>(&d);
    const auto* frame = r ? r->op.get_if<catalog::ops::Batch>() : nullptr;
    if (first_line && frame && frame->ops.empty()) {
      out.after = r->seq;
      if (auto v = json::parse(line)) {
        const json::Value* op = v->find("op");
        const json::Value* named = op ? op->find("library") : nullptr;
        if (named && named->is_string() && !named->as_string().empty()) out.library = named->as_string();
      }
      first_line = false;
      continue;
    }
    first_line = false;
    if (r) out.first = r->seq;
    else if (const auto* u = std::get_if<catalog::journal::Unreadable>(&d)) out.first = u->seq;
    out.records = true;
    break;
  }
  // A last line without its end that holds a record counts as one.
  if (!out.records && !text.empty() && text.find_first_not_of(" \t\r\n") != std::string_view::npos) out.records = true;
  return out;
}

// number_in: a field of catalog.id's text that is a whole number.
std::uint64_t number_in(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  const auto n = m ? m->unsigned_integer() : std::nullopt;
  return n.value_or(0);
}

// names_folder: `text`, a folder named in the settings, is `folder`.
bool names_folder(const std::string& text, const fs::path& folder) {
  if (text.empty()) return false;
  if (fs::path(text).lexically_normal() == folder.lexically_normal()) return true;
  std::error_code ec;
  return fs::exists(text, ec) && same_dir(fs::path(text), folder);
}

}  // namespace

std::uint64_t FolderFacts::reach() const {
  // What another library's file says (a snapshot the program never wrote of
  // this library, a log that names another) is not this library's reach.
  std::uint64_t r = std::max(id.snapshot, id.last);
  if (snap.state == SnapFacts::State::snapshot && snap.seq && !(snap.whose == SnapFacts::Whose::another && snap.surely))
    r = std::max(r, *snap.seq);
  const bool log_ours = !log.library || library.empty() || *log.library == library;
  for (const auto& n : {log.after, log.first, log.last}) {
    if (n && log_ours) r = std::max(r, *n);
  }
  return r;
}

bool FolderFacts::known() const {
  // A new library's log comes first, with its header alone at change 0: a
  // library stopped before its snapshot was written was never made.
  const bool never_made = snap.state == SnapFacts::State::absent && !id.present && log.present && !log.records &&
                          log.after == std::uint64_t{0};
  return (catalog_files() && !never_made) || !traces.empty() || path_recorded || remembered;
}

FolderFacts survey(const fs::path& folder, const KnownLibraries& known, bool unreadable) {
  FolderFacts f;
  f.folder = folder;
  std::error_code ec;
  f.exists = fs::is_directory(folder, ec);
  for (const auto& k : known.folders) f.remembered = f.remembered || names_folder(k, folder);
  const auto logs = own_logs_folder();
  std::optional<OwnRecordAt> placed_here = own_record_at(folder);
  f.path_recorded = placed_here.has_value();
  if (!f.exists) return f;

  const catalog::store::FsStore files(folder);
  // catalog.snap, by its length and ends.
  std::optional<SnapLook> look;
  bool not_a_file = false;
  if (auto seen = look_at_snap(files)) {
    look = std::move(*seen);
  } else {
    not_a_file = true;  // a folder there, or it can't be read: the opening says which
  }
  if (not_a_file) {
    f.snap.state = SnapFacts::State::other;
    f.snap.not_a_file = true;
  } else if (look) {
    f.snap.size = look->size;
    if (all_zero(files, *look)) {
      f.snap.state = SnapFacts::State::zeros;
    } else if (look->head.starts_with(kSnapHead) || std::string_view(kSnapHead).starts_with(look->head)) {
      f.snap.seq = text_seq(look->head);
      f.snap.state = look->tail == "}\n" && f.snap.seq ? SnapFacts::State::snapshot : SnapFacts::State::cut;
      if (unreadable && f.snap.state == SnapFacts::State::snapshot) f.snap.state = SnapFacts::State::other;
    } else {
      f.snap.state = SnapFacts::State::other;
    }
  }
  // catalog.log, by its header, its first and its last record.
  f.log.present = fs::exists(fs::symlink_status(folder / std::string(catalog::journal::kLogFile), ec));
  if (f.log.present) {
    const LogHead head = log_head(files, catalog::journal::kLogFile);
    f.log.after = head.after;
    f.log.library = head.library;
    f.log.first = head.first;
    f.log.records = head.records;
    if (head.records) f.log.last = last_record(files, catalog::journal::kLogFile);
  }
  // catalog.id.
  if (auto id = files.read(catalog::journal::kIdFile); id && *id) {
    f.id.present = true;
    if (auto v = json::parse(**id); v && v->is_object()) {
      if (const json::Value* named = v->find("library"); named && named->is_string()) f.id.library = named->as_string();
      f.id.snapshot = number_in(*v, "snapshot");
      const json::Value* named_snap = v->find("snapshot");
      f.id.snapshot_named = named_snap && named_snap->unsigned_integer().has_value();
      f.id.last = number_in(*v, "last");
    }
  }
  for (auto& t : library_traces(folder)) {
    if (t != catalog::journal::kSnapFile && t != catalog::journal::kLogFile && t != catalog::journal::kIdFile)
      f.traces.push_back(std::move(t));
  }

  // The library the files are, as the opening takes it (a copy of a
  // library is none: it takes an id of its own, and the original's records
  // are not its).
  std::string named = catalog::journal::library_of_files(
                          files, f.snap.state == SnapFacts::State::snapshot ? f.snap.seq : std::nullopt)
                          .value_or("");
  f.library = named;
  // The program's own record of the library the files name, else of the
  // one its records place here.
  if (!logs) return f;
  const catalog::store::FsStore own(*logs);
  // Without catalog.id, a snapshot the program wrote of one library beside
  // a log that names another (another library's log put in its place) is
  // the snapshot's library.
  if (!f.id.present && f.snap.state == SnapFacts::State::snapshot) {
    if (auto owner = snapshot_owner(folder, files, *look, own); owner && *owner != named) {
      named = *owner;
      f.by_snapshot = true;
    }
  }
  // Without catalog.id, files that name a library whose own record places
  // it in another folder, where the own record of this folder's path names
  // another library, are that other library's files put here (another
  // library's log or snapshot copied in): the folder is the library its
  // record places here.
  if (!f.id.present && placed_here && !named.empty() && placed_here->library != named) {
    const auto theirs = catalog::journal::read_own_snap_record(own, own_snapshot_name(named));
    if (!theirs || !theirs->path || *theirs->path != own_path_text(folder)) {
      named = placed_here->library;
      f.by_snapshot = true;
    }
  }
  f.library = named;
  const bool names_any = !f.id.library.empty() || f.log.library.has_value();
  auto own_of = [&](const std::string& library, bool by_path) -> std::optional<OwnFacts> {
    if (!plain_library_id(library)) return std::nullopt;
    const std::string snap = own_snapshot_name(library);
    const auto seq = copy_seq(own, snap);
    if (!seq) return std::nullopt;
    OwnFacts o;
    o.library = library;
    o.seq = o.last = *seq;
    o.by_path = by_path;
    std::string log_name = own_log_name(library);
    if (!own.size_of(log_name)) {
      log_name = catalog::journal::own_log_stopped_name(log_name);
      o.complete = !own.size_of(log_name).has_value();
    }
    const LogHead head = log_head(own, log_name);
    if (head.after && *head.after <= *seq) {
      if (const auto last = last_record(own, log_name); last && *last > o.last) o.last = *last;
    }
    return o;
  };
  if (!named.empty()) f.own = own_of(named, false);
  if (!f.own && !names_any && placed_here) {
    f.own = own_of(placed_here->library, true);
    if (f.own) f.library = f.own->library;
  }
  if (f.own && f.snap.state == SnapFacts::State::snapshot)
    f.snap.whose = whose(f, files, *look, own, own_snapshot_name(f.own->library), f.own->library, f.snap.surely);
  return f;
}

namespace {

using Touch = SnapshotPutBack::Touch;

// state_clause: what is wrong with catalog.snap, as the question names it.
std::string state_clause(const FolderFacts& facts) {
  using State = SnapFacts::State;
  if (facts.snap.state == State::snapshot) return "catalog.snap is a snapshot Kessimbra Veloro never wrote of this library";
  if (facts.snap.state == State::zeros) return "catalog.snap is empty";
  if (facts.snap.state == State::cut) return "catalog.snap is cut short";
  if (facts.snap.state == State::other) return "catalog.snap can't be read";
  return "catalog.snap is missing";
}

// catalog_files_named: the catalog files the folder holds, as the question
// names them.
std::string catalog_files_named(const FolderFacts& facts) {
  std::string out;
  if (facts.log.present) out += "catalog.log";
  if (facts.id.present) out += std::string(out.empty() ? "" : ", ") + "catalog.id";
  return out;
}

std::string traces_named(const std::vector<std::string>& traces) {
  constexpr std::size_t kNamed = 4;
  std::string found;
  for (std::size_t i = 0; i < std::min(traces.size(), kNamed); ++i) found += (i ? ", " : "") + traces[i];
  if (traces.size() > kNamed) found += ", …";
  return found;
}

}  // namespace

Judgement judge(const FolderFacts& facts, const Consent& consent) {
  using State = SnapFacts::State;
  Judgement j;
  j.reach = facts.reach();
  j.numbered = facts.id.present && !facts.id.library.empty() &&
               (!facts.own || facts.own->library == facts.id.library);
  const bool log_later = facts.snap.state == State::snapshot && facts.snap.seq && facts.log.after &&
                         *facts.log.after > *facts.snap.seq;
  j.older_snapshot = log_later && (!facts.log.library || *facts.log.library == facts.library);
  j.log_aside = facts.log.records && ((facts.log.library && *facts.log.library != facts.library) || log_later);
  const std::string where = catalog::path_text(facts.folder.native());
  auto ask = [&](std::string text, bool offers_new) {
    j.verdict = Verdict::ask;
    j.asked = std::move(text);
    j.offers_new = offers_new;
    return j;
  };
  auto make_new = [&] {
    j.verdict = Verdict::make_new;
    j.set_aside = facts.catalog_files() && facts.known();
    return j;
  };
  // Asked where anything knows the folder, unless the user said so.
  auto new_or_ask = [&]() {
    if (!facts.known() || consent.make_new) return make_new();
    if (facts.catalog_files() && j.reach > 0)
      return ask(Wording{"{} holds catalog files of a Kessimbra Veloro library ({}) whose changes went up to change {}, "
                         "but not its snapshot (catalog.snap), which holds its photos and edits. Kessimbra Veloro "
                         "opened nothing and made no new library there: put catalog.snap back (from a backup, or let "
                         "a sync finish bringing it) and open the library again.",
                         {where, catalog_files_named(facts), std::to_string(j.reach)}}
                     .text(),
                 true);
    std::vector<std::string> left = facts.traces;
    for (const auto* name : {&catalog::journal::kLogFile, &catalog::journal::kIdFile}) {
      if ((*name == catalog::journal::kLogFile && facts.log.present) ||
          (*name == catalog::journal::kIdFile && facts.id.present))
        left.emplace_back(*name);
    }
    std::sort(left.begin(), left.end());
    if (!left.empty())
      return ask(Wording{"{} holds what is left of a Kessimbra Veloro library ({}), but not its catalog: catalog.snap "
                         "and catalog.log are gone (another program removed them, or a restore stopped halfway). "
                         "Kessimbra Veloro made no new library there: put the library's files back from a backup and "
                         "open it again, or make a new, empty library in this folder.",
                         {where, traces_named(left)}}
                     .text(),
                 true);
    if (facts.path_recorded)
      return ask(Wording{"{} is where a Kessimbra Veloro library was kept (Kessimbra Veloro's own record of that "
                         "library names this folder), but the folder holds none of its files now. Kessimbra Veloro "
                         "made no new library there: put the library's files back from a backup and open it again, "
                         "or make a new, empty library in this folder.",
                         {where}}
                     .text(),
                 true);
    return ask(Wording{"{}: the library is no longer there (moved, renamed or on a disconnected drive)", {where}}.text(),
               facts.exists);
  };
  if (!facts.exists) return new_or_ask();

  // The own copy goes back in place of catalog.snap, unless it stops short
  // of what the library's files say was made: asked then, and put back
  // only with the yes, numbered on from the files' reach.
  auto put_back = [&](Touch touch) {
    j.own_last = facts.own->last;
    j.touch = touch;
    if (j.own_last < j.reach) {
      if (!consent.older_copy) {
        j.offers_older = true;
        return ask(Wording{"The library in {} lacks its own snapshot ({}). Kessimbra Veloro's own copy of it holds the "
                           "library as it was at change {}, but the library's files say its changes went up to change "
                           "{}: the {} changes after the copy were made with other settings (another computer or user "
                           "account) and are not in it. Put the library's catalog.snap back (from a backup, or let a "
                           "sync finish bringing it) and open it again, or open Kessimbra Veloro's older copy.",
                           {where, state_clause(facts), std::to_string(j.own_last), std::to_string(j.reach),
                            std::to_string(j.reach - j.own_last)}}
                       .text(),
                   false);
      }
      j.older = true;
    }
    j.verdict = Verdict::put_back;
    return j;
  };
  // The own record found by the folder's path stands for the library its
  // files no longer name (catalog.id gone, the log emptied); with every
  // catalog file gone, see below.
  const bool own_by_files = facts.own && (!facts.own->by_path || facts.catalog_files());
  if (facts.snap.not_a_file) {
    j.verdict = Verdict::open;
    return j;
  }
  switch (facts.snap.state) {
    case State::snapshot:
      if (own_by_files && facts.snap.whose == SnapFacts::Whose::another) return put_back(Touch::replaced);
      j.verdict = Verdict::open;
      return j;
    case State::zeros:
    case State::cut:
    case State::other:
      if (own_by_files) {
        return put_back(facts.snap.state == State::zeros ? Touch::emptied
                        : facts.snap.state == State::cut ? Touch::cut
                                                         : Touch::damaged);
      }
      // What the journal can't read it names (an empty snapshot beside a
      // log from change 1 on is rebuilt from the log).
      j.verdict = Verdict::open;
      return j;
    case State::absent:
      break;
  }
  if (own_by_files) return put_back(Touch::removed);
  // Every catalog file gone: the own record that names the folder puts the
  // library back where something of it is left there (an empty folder may
  // be a drive's mount point while the drive is away).
  if (facts.own && !facts.catalog_files() && !facts.traces.empty() && !consent.make_new) return put_back(Touch::gone);
  // A log from change 1 on, without a header past change 0, holds the
  // whole library: it is rebuilt from it; unless catalog.id names the
  // snapshot at change 0 that this log follows, which was written then (a
  // new library's, which may hold photos: its demo photos, or photos
  // filed before any change was logged) and is gone now.
  const bool follows_gone_snapshot = facts.id.present && facts.id.snapshot_named && facts.id.snapshot == 0 &&
                                     facts.log.after == std::uint64_t{0} && facts.log.library &&
                                     *facts.log.library == facts.id.library;
  if (facts.log.records && facts.log.first == std::uint64_t{1} && facts.log.after.value_or(0) == 0 &&
      !follows_gone_snapshot) {
    j.verdict = Verdict::open;
    return j;
  }
  return new_or_ask();
}

bool nothing_lost(const OwnLogFinding& own, const Judgement& judged) {
  return judged.numbered && !judged.older && !judged.log_aside && own.told && !own.incomplete && !own.lacks && own.own_last >= judged.reach;
}

namespace {

// cut_short: a snapshot's text that begins as a snapshot does and ends
// before its end (a write cut off, a file cut), or the beginning of the own
// copy `own`.
bool cut_short(std::string_view text, std::string_view own) {
  if (own.starts_with(text)) return true;
  return text.starts_with(kSnapHead) && !text.ends_with("}\n");
}

// renumbered: the snapshot text `text` at change `seq` instead of its own
// number (the bytes after its header as they are).
std::optional<std::string> renumbered(std::string_view text, std::uint64_t seq) {
  constexpr std::string_view key = "\"seq\":";
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos || at > 256) return std::nullopt;
  std::size_t end = at + key.size();
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  std::string out(text.substr(0, at + key.size()));
  out += std::to_string(seq);
  out += text.substr(end);
  return out;
}

// TextBytes: a snapshot's bytes kept in a text.
class TextBytes final : public catalog::ByteWriter {
 public:
  explicit TextBytes(std::string& text) : text_(text) {}
  catalog::IoResult<> write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }
  catalog::IoResult<> flush() override { return {}; }

 private:
  std::string& text_;
};

// with_own_records: the program's own copy of the library's snapshot
// (`file`) with the records of its own log after it applied, as the
// program last had the library, written as a snapshot at change `seq`
// (and the last change applied); none when the own log holds nothing after
// the copy, or does not follow it.
std::optional<std::pair<std::string, std::uint64_t>> with_own_records(const catalog::store::FsStore& own, std::string_view library,
                                            catalog::journal::SnapFile& file, std::uint64_t seq) {
  std::string name = own_log_name(library);
  auto log = own.read(name);
  if (log && !*log) log = own.read(catalog::journal::own_log_stopped_name(name));
  if (!log || !*log) return std::nullopt;
  const std::string_view text = **log;
  std::optional<catalog::Catalog> cat;
  std::uint64_t at = file.seq;
  bool first = true;
  for (std::size_t b = 0; b < text.size();) {
    std::size_t e = text.find('\n', b);
    if (e == std::string_view::npos) break;  // a record cut short ends it
    const auto decoded = catalog::journal::decode_line(text.substr(b, e - b));
    b = e + 1;
    const auto* r = std::get_if<catalog::journal::Record>(&decoded);
    if (!r) break;
    // Its header: the snapshot it follows, which must not be later than
    // the copy.
    if (first && r->seq > file.seq) return std::nullopt;
    first = false;
    if (r->seq <= at) continue;
    if (r->seq != at + 1) break;
    if (!cat) cat.emplace(std::move(file.catalog));
    (void)cat->apply(r->op);  // (as a replay does: one that fails is left out)
    at = r->seq;
  }
  if (!cat) return std::nullopt;
  std::string out;
  TextBytes into(out);
  if (!catalog::journal::write_snapshot(seq, *cat, nullptr)(into)) return std::nullopt;
  return std::pair{std::move(out), at};
}

}  // namespace

std::optional<SnapshotPutBack> put_back_by(const FolderFacts& facts, const Judgement& judged) {
  const auto logs = own_logs_folder();
  if (!logs || !facts.own || judged.verdict != Verdict::put_back) return std::nullopt;
  const fs::path& folder = facts.folder;
  const std::string snap_file(catalog::journal::kSnapFile);
  const std::string log_file(catalog::journal::kLogFile);
  const catalog::store::FsStore own_store(*logs);
  auto own = own_store.read(own_snapshot_name(facts.own->library));
  if (!own || !*own) return std::nullopt;
  auto file = catalog::journal::read_snap_file(**own);
  if (!file) {
    base::log::warn(kVerdictLog, "library: " + snap_file + " can't be used, nor can the program's own copy of it (" +
                                     file.error().message() + ")");
    return std::nullopt;
  }
  SnapshotPutBack out;
  out.touch = judged.touch;
  out.seq = file->seq;
  std::string text = std::move(**own);
  // An older copy numbered on from the files' reach: the library's numbers
  // never go back, and a log that followed the newer snapshot is of no use.
  // What the own log holds after the copy goes into it (the library as the
  // program last had it, which the question named).
  std::optional<std::uint64_t> records_to;
  if (judged.older && judged.reach > file->seq) {
    if (auto whole = with_own_records(own_store, facts.own->library, *file, judged.reach)) {
      text = std::move(whole->first);
      records_to = whole->second;
      out.seq = judged.reach;
    } else if (auto again = renumbered(text, judged.reach)) {
      text = std::move(*again);
      out.seq = judged.reach;
    }
  }
  std::error_code ec;
  const bool snap_there = facts.snap.state != SnapFacts::State::absent;
  if (out.touch == Touch::damaged) {
    if (auto whole = catalog::store::FsStore(folder).read(snap_file); whole && *whole && cut_short(**whole, text))
      out.touch = Touch::cut;
  }
  auto aside = [&](const std::string& name, const std::string& kind, std::uint64_t seq) -> std::optional<std::string> {
    const auto free = free_aside_name(folder, name + kind + std::to_string(seq));
    if (!free) {
      out.refused = "The library's snapshot (catalog.snap) needs to be set aside, but every name for it (" + name +
                    kind + std::to_string(seq) + ", the names numbered up to .1000 and the one with the time) is "
                    "taken in the library folder " + folder.string() + ". Move the copies you no longer need out of "
                    "that folder and open the library again.";
      return std::nullopt;
    }
    fs::rename(folder / name, folder / *free, ec);
    if (ec) {
      base::log::error(kVerdictLog, "library: can't set " + name + " aside: " + ec.message());
      return std::nullopt;
    }
    return free;
  };
  if (snap_there) {
    const std::string kind = out.touch == Touch::replaced ? ".replaced-" : ".damaged-";
    auto kept = aside(snap_file, kind, file->seq);
    if (!kept) return out.refused ? std::optional<SnapshotPutBack>(std::move(out)) : std::nullopt;
    out.kept_as = std::move(*kept);
  }
  // The records of the newer library, which the older copy can't go on
  // from, are kept aside with its log; the log begins again after the copy.
  bool log_anew = out.touch == Touch::gone;
  if (judged.older && (facts.log.records || facts.log.after.value_or(out.seq) != out.seq)) {
    if (facts.log.present && !aside(log_file, ".replaced-", judged.reach))
      return out.refused ? std::optional<SnapshotPutBack>(std::move(out)) : std::nullopt;
    log_anew = true;
  }
  // Every catalog file gone (or the log kept aside): the log's header names
  // the library again, so that the opening knows it.
  if (log_anew) {
    if (auto w = catalog::safe_file::write_atomic(folder / log_file, catalog::journal::log_header(out.seq, facts.own->library));
        !w) {
      base::log::error(kVerdictLog, "library: can't write " + log_file + " again: " + w.error().message());
      if (out.kept_as) fs::rename(folder / *out.kept_as, folder / snap_file, ec);
      return std::nullopt;
    }
  }
  if (auto w = catalog::safe_file::write_atomic(folder / snap_file, text); !w) {
    base::log::error(kVerdictLog, "library: can't put the program's own copy of " + snap_file + " back: " +
                                      w.error().message());
    if (out.kept_as) fs::rename(folder / *out.kept_as, folder / snap_file, ec);
    // A log's header alone, written for the copy, is no library.
    if (out.touch == Touch::gone) fs::remove(folder / log_file, ec);
    return std::nullopt;
  }
  const char* found = out.touch == Touch::removed   ? "missing"
                      : out.touch == Touch::emptied ? "empty"
                      : out.touch == Touch::cut     ? "cut short"
                      : out.touch == Touch::damaged ? "unreadable (it holds other bytes)"
                      : out.touch == Touch::gone    ? "gone with every catalog file"
                                                    : "a snapshot the program never wrote of this library";
  base::log::warn(kVerdictLog, "library: " + snap_file + " was " + found +
                                   (out.kept_as ? " (kept as " + *out.kept_as + ")" : std::string()) +
                                   "; the program's own copy of it (change " + std::to_string(file->seq) + ")" +
                                   (records_to ? " with its own log's changes up to change " + std::to_string(*records_to)
                                               : std::string()) +
                                   " is put back" +
                                   (judged.older ? ", numbered on from change " + std::to_string(out.seq) : std::string()));
  return out;
}

void name_library(const FolderFacts& facts) {
  if (!facts.own || facts.id.present || !facts.catalog_files()) return;
  if (!facts.by_snapshot && (!facts.own->by_path || facts.log.library)) return;
  json::Object o;
  o.insert_or_assign("library", facts.own->library);
  const fs::path id = facts.folder / std::string(catalog::journal::kIdFile);
  if (auto w = catalog::safe_file::write_atomic(id, json::to_text(json::Value(std::move(o))) + "\n"); !w) {
    base::log::warn(kVerdictLog, "library: can't write " + id.string() + ": " + w.error().message());
    return;
  }
  base::log::warn(kVerdictLog, "library: " + facts.folder.string() + " names no library in its files; the program's own "
                                   "record of the folder names library " + facts.own->library + ", which it opens as");
}

bool set_aside_catalog_files(const fs::path& folder, const FolderFacts& facts) {
  const std::uint64_t reach = facts.reach();
  std::error_code ec;
  for (const std::string_view name : {catalog::journal::kSnapFile, catalog::journal::kLogFile, catalog::journal::kIdFile}) {
    const std::string n(name);
    if (!fs::exists(fs::symlink_status(folder / n, ec))) continue;
    const auto free = free_aside_name(folder, n + ".replaced-" + std::to_string(reach));
    if (!free) return false;
    fs::rename(folder / n, folder / *free, ec);
    if (ec) {
      base::log::error(kVerdictLog, "library: can't set " + n + " aside before a new library is made: " + ec.message());
      return false;
    }
    base::log::warn(kVerdictLog, "library: " + n + " of the library that was in " + folder.string() + " kept as " + *free +
                                     " before a new library is made there");
  }
  return true;
}

}  // namespace engine::library
