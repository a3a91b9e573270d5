/*
 * Keeps what is known about the faces in a photo library in memory and in small binary files: a
 * vector per face, the photos each detector has searched, photos noted with their file's size and
 * time, and removed face boxes. Each store is pointed at a file by its reset, which saves the old
 * contents, clears and loads; later changes wait in memory until save or the destructor writes
 * them. Save appends only while `on_disk` says the file ends on a whole record, and otherwise
 * writes everything to a "part" file renamed over the old one; the size-and-time list is always
 * written whole. FacesState holds these stores for one library and resets them together when it
 * changes.
 */
#include "engine/faces_index/faces_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "base/log.hpp"
#include "catalog/safe_file.hpp"

namespace engine::faces_index {

namespace fs = std::filesystem;

// Rounds a coordinate to ten-thousandths, halves away from zero, so that face keys can be compared
// exactly. 0.25 gives 2500. For -0.00006 the scaled value is -0.6: the whole part is 0, the rest
// is -0.6, and the answer is -1.
std::int32_t quantise(double v) {
  // NaN would pass through the clamp, and converting it to an integer is undefined.
  if (!std::isfinite(v)) return 0;
  // std::round without the library call: the scaled value is within ±1e7,
  // so its whole part and the rest are exact.
  const double x = std::clamp(v, -1000.0, 1000.0) * 10000.0;
  // The cast cuts towards zero, so the rest has the sign of x; that is why both 0.5 and -0.5 are
  // tested below.
  const auto whole = static_cast<std::int32_t>(x);
  const double rest = x - static_cast<double>(whole);
  return whole + static_cast<std::int32_t>(rest >= 0.5) - static_cast<std::int32_t>(rest <= -0.5);
}

// Two rectangles whose edges round to the same ten-thousandths are the same face. Every lookup by
// rectangle has to go through this rounding to find a stored key.
Quantised quantise(const geom::Rect& r) { return {quantise(r.x0), quantise(r.y0), quantise(r.x1), quantise(r.y1)}; }

// Gives back the rounded rectangle, not the original: an edge within ±1000 may be off by up to
// 0.00005.
geom::Rect dequantise(const Quantised& q) {
  return geom::Rect{q[0] / 10000.0, q[1] / 10000.0, q[2] / 10000.0, q[3] / 10000.0};
}

// Negative coordinates go through uint32 so that their sign does not flood the upper half of the
// hash. Multiplying carries bits only upwards, so the shifted term brings high bits down again:
// FaceMap keeps just the low 32 bits.
std::size_t FaceKeyHash::operator()(const FaceKey& k) const noexcept {
  std::uint64_t h = k.photo * 0x9E3779B97F4A7C15ull;
  for (const std::int32_t v : k.rect) h = (h ^ static_cast<std::uint32_t>(v)) * 0x100000001B3ull + (h >> 29);
  return static_cast<std::size_t>(h);
}

// ---- FaceMap

std::size_t FaceMap::slot_of(const FaceKey& key, std::uint32_t hash) const {
  // The slot holding the key, or the free slot where it would go.
  const std::size_t mask = slots_.size() - 1;
  // The table's size is a power of two (64, then doubled by grow), so the mask stands in for a
  // remainder. A slot's `at` is the item's position plus one, and 0 means free. The search ends
  // because at least half the slots are free; with no slots at all the mask would be all ones, so
  // callers check for items or grow first.
  std::size_t i = hash & mask;
  while (slots_[i].at != 0 && !(slots_[i].hash == hash && items_[slots_[i].at - 1].first == key)) i = (i + 1) & mask;
  return i;
}

// The pointer leads into items_ and is good only until the map next changes: erase, for one, moves
// the last item into the gap it leaves. An empty map may have no slots yet, hence the early
// answer.
const Entry* FaceMap::find(const FaceKey& key) const {
  if (items_.empty()) return nullptr;
  const auto hash = static_cast<std::uint32_t>(FaceKeyHash{}(key));
  const Slot& slot = slots_[slot_of(key, hash)];
  return slot.at == 0 ? nullptr : &items_[slot.at - 1].second;
}

// Growing has to come before the slot is looked up, since it replaces the whole slot table. With
// 64 slots and 32 items, 2 * 33 exceeds 64 and the table becomes 128; the first insert of all
// turns 0 slots into 64.
void FaceMap::insert_or_assign(const FaceKey& key, Entry entry) {
  // At most half the slots in use.
  if (2 * (items_.size() + 1) > slots_.size()) grow();
  const auto hash = static_cast<std::uint32_t>(FaceKeyHash{}(key));
  Slot& slot = slots_[slot_of(key, hash)];
  if (slot.at != 0) {
    items_[slot.at - 1].second = std::move(entry);
    return;
  }
  // The item goes in first, so that the new size is already its position plus one, as the slot
  // stores it.
  items_.emplace_back(key, std::move(entry));
  slot = {hash, static_cast<std::uint32_t>(items_.size())};
}

// Removes the key in two steps: the slot table is closed up around the hole, then the last item
// takes the erased one's position so that items_ stays without gaps. The order of the items
// therefore changes.
bool FaceMap::erase(const FaceKey& key) {
  if (items_.empty()) return false;
  std::size_t hole = slot_of(key, static_cast<std::uint32_t>(FaceKeyHash{}(key)));
  if (slots_[hole].at == 0) return false;
  const std::size_t pos = slots_[hole].at - 1;
  // The slots after the hole that may fill it move back (linear probing
  // keeps every key reachable from its home slot without a gap).
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (hole + 1) & mask; slots_[j].at != 0; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].hash & mask;
    // An entry stays when its home lies after the hole and no later than its own slot, counted
    // around the table's end. With 64 slots, a hole at 62 and an entry at 1, home 63 stays, while
    // home 62 moves back into the hole.
    const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Slot{};
  // When the erased item is itself the last, its slot is already gone, and looking it up would
  // mark a free slot as used.
  if (pos + 1 != items_.size()) {
    // The last item's slot is found and renumbered before the item moves, because slot_of compares
    // against the key still standing at the old position.
    const FaceKey& last = items_.back().first;
    slots_[slot_of(last, static_cast<std::uint32_t>(FaceKeyHash{}(last)))].at = static_cast<std::uint32_t>(pos + 1);
    items_[pos] = std::move(items_.back());
  }
  items_.pop_back();
  return true;
}

// Places every slot anew by its stored hash, without reading a key: the keys are known to differ,
// so the first free slot will do. The items do not move, so each `at` stays right.
void FaceMap::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(64, 2 * old.size()), Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.at == 0) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].at != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void FaceMap::clear() {
  items_.clear();
  slots_.clear();
}

// The sibling is in the same folder, which lets a rename replace the file in one step. Only the
// last extension is exchanged: "face-embeddings-a.b.bin" becomes "face-embeddings-a.b.part".
fs::path part_path(const fs::path& file) {
  fs::path p = file;
  p.replace_extension("part");
  return p;
}

fs::path index_file(const fs::path& library, std::string_view model_id) {
  return library / ("face-embeddings-" + std::string(model_id) + ".bin");
}

// The built-in detector has a fixed file name and the others carry their id in theirs;
// scanned_lists reads the ids back and must agree with this.
fs::path scanned_file(const fs::path& library, std::string_view detector) {
  if (detector == kBuiltinDetector) return library / std::string(kScannedFile);
  return library / ("face-scanned-" + std::string(detector) + ".bin");
}

namespace {

// Numbers are written lowest byte first whatever the machine's own order, so 0x0102 becomes the
// bytes 02 01.
void index_put16(std::string& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void index_put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void index_put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Reads what the index_put functions wrote, from the highest byte down: 02 01 gives 1, then 1 *
// 256 + 2 = 258. Nothing is checked here, so the caller makes sure that `bytes` bytes follow `at`.
// The unsigned cast keeps bytes of 0x80 and more from being extended with ones.
std::uint64_t le_at(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// To be called straight after the call that failed, before another one such as close can change
// errno.
std::error_code index_io_error() { return std::error_code(errno, std::generic_category()); }

// index_read_file: what is under a face file's name: its bytes, nothing
// when there is no such file, or why it cannot be used. Never read through
// another user's link in a folder others can write, never held by a named
// pipe, never a device; at most `cap` bytes.
std::expected<std::optional<std::string>, std::string> index_read_file(const fs::path& path, std::uint64_t cap) {
  auto f = catalog::safe_file::open_read(path);
  if (!f) {
    if (f.error().kind() == catalog::IoError::Kind::not_found) return std::optional<std::string>();
    return std::unexpected(f.error().message());
  }
  if (!f->regular()) return std::unexpected(std::string("it is not a file"));
  // Checked before the reserve below, so that an oversized file does not first claim memory of its
  // size.
  if (static_cast<std::uint64_t>(f->status().st_size) > cap)
    return std::unexpected("it is larger than " + std::to_string(cap) + " bytes");
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(f->status().st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f->fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string("it could not be read: ") + std::strerror(errno));
    if (n == 0) break;
    // The file may have grown since its status was taken, so the limit is held while reading too.
    if (bytes.size() + static_cast<std::size_t>(n) > cap)
      return std::unexpected("it is larger than " + std::to_string(cap) + " bytes");
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

// read_whole: the file's bytes when it exists, can be used and is at most
// `cap` long.
std::optional<std::string> index_read_whole(const fs::path& path, std::uint64_t cap) {
  // A missing file and an unusable one give the same answer here. Removed::load needs to tell them
  // apart and calls index_read_file itself.
  auto found = index_read_file(path, cap);
  if (!found || !*found) return std::nullopt;
  return std::move(**found);
}

// One write may take only part of the bytes, so the view is shortened by what went out until
// nothing is left. After an error some of the bytes may already be in the file.
std::expected<void, std::error_code> index_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(index_io_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// write_whole: the bytes into the "part" sibling, then renamed over the file.
std::expected<void, std::error_code> index_write_whole(const fs::path& path, std::string_view bytes) {
  const fs::path part = part_path(path);
  // In the library's folder: its owner's alone, and never through a link.
  const mode_t mode = catalog::safe_file::mode_in(path.parent_path(), 0644);
  // O_TRUNC empties a part file left by an earlier run, O_NOFOLLOW fails if the name is a link,
  // and O_NONBLOCK keeps a named pipe from holding the open up.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(index_io_error());
  // The mode given to open is cut by the umask and does nothing to a file that exists already, so
  // it is set again on the open file.
  auto r = ::fchmod(fd, mode) == 0 ? index_write_all(fd, bytes)
                                   : std::expected<void, std::error_code>(std::unexpected(index_io_error()));
  // The bytes have to reach the disk before the rename does, or a crash could leave the real name
  // on an incomplete file.
  if (r && ::fsync(fd) != 0) r = std::unexpected(index_io_error());
  // The file is closed on every path, and a close error counts only when nothing failed before it.
  if (::close(fd) != 0 && r) r = std::unexpected(index_io_error());
  // Up to here only the part file was touched, so the earlier file is still whole under its name.
  if (!r) {
    std::error_code ec;
    fs::remove(part, ec);
    return r;
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) {
    fs::remove(part, ec);
    return std::unexpected(ec);
  }
  return {};
}

// append: the bytes at the end of an existing file.
std::expected<void, std::error_code> index_append(const fs::path& path, std::string_view bytes) {
  // There is no O_CREAT: if the file has vanished the append fails, the caller clears `on_disk`,
  // and the next save writes the whole file with its header.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(index_io_error());
  // A file made with wider permissions is narrowed when its folder calls for private files. The
  // append goes on even if that fails.
  if (catalog::safe_file::mode_in(path.parent_path(), 0644) == catalog::safe_file::kPrivateMode)
    (void)::fchmod(fd, catalog::safe_file::kPrivateMode);
  auto r = index_write_all(fd, bytes);
  if (::close(fd) != 0 && r) r = std::unexpected(index_io_error());
  return r;
}

}  // namespace

// ---- Index

Index::~Index() { (void)save(); }

// Has to run before the entry goes into `entries`: afterwards the key would count as known and its
// rectangle would never be listed under the photo.
void Index::add_key(const FaceKey& key) {
  if (!entries.contains(key)) by_photo_[key.photo].push_back(key.rect);
}

// The map and the unsaved list share one vector through the shared pointer. Inserting a known face
// again appends a second record, and load lets the later one win.
void Index::insert_with_view(PhotoId photo, const geom::Rect& face, std::vector<float> vector, const geom::Rect& view) {
  const FaceKey k{photo.value, quantise(face)};
  Entry e{std::make_shared<const std::vector<float>>(std::move(vector)), quantise(view)};
  add_key(k);
  entries.insert_or_assign(k, e);
  unsaved.emplace_back(k, std::move(e));
  note_change(photo.value);
}

// Takes the rectangle already rounded, as faces_of returns it.
bool Index::remove(PhotoId photo, const Quantised& face) {
  const FaceKey k{photo.value, face};
  if (!entries.erase(k)) return false;
  if (auto it = by_photo_.find(photo.value); it != by_photo_.end()) {
    std::erase(it->second, face);
    if (it->second.empty()) by_photo_.erase(it);
  }
  std::erase_if(unsaved, [&](const auto& u) { return u.first == k; });
  // A record cannot be taken out by appending, so the next save writes the file again from
  // `entries`.
  stale = true;
  note_change(photo.value);
  return true;
}

std::vector<Quantised> Index::faces_of(PhotoId photo) const {
  const auto it = by_photo_.find(photo.value);
  return it == by_photo_.end() ? std::vector<Quantised>{} : it->second;
}

// Sorted, so the answer does not depend on the order in which by_photo_ holds the photos.
std::vector<PhotoId> Index::photos() const {
  std::vector<PhotoId> out;
  out.reserve(by_photo_.size());
  for (const auto& [photo, faces] : by_photo_) out.push_back(PhotoId{photo});
  std::sort(out.begin(), out.end());
  return out;
}

// Failures are kept in memory only and last until reset. Marking the same face twice leaves the
// revision alone, so readers are not sent over an unchanged index.
void Index::mark_failed(PhotoId photo, const geom::Rect& face) {
  if (failed.insert(FaceKey{photo.value, quantise(face)}).second) note_change(photo.value);
}

// One counter serves all indexes, so no number is handed out twice, and a revision from one index
// or from before a reset is not mistaken for another. Only uniqueness and growth matter, so
// relaxed ordering is enough.
std::uint64_t Index::fresh_revision() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The changes an index remembers; past them, changed_since answers none
// and a reader starts again from the whole index.
constexpr std::size_t kMaxIndexChanges = 1 << 16;

}  // namespace

void Index::note_change(std::uint64_t photo) {
  revision_ = fresh_revision();
  // With the list full, history starts again at this revision. The present change needs no entry:
  // a reader at an older revision is told to start over, and one at the new revision already has
  // it.
  if (changes_.size() >= kMaxIndexChanges) {
    changes_.clear();
    changes_from_ = revision_;
    return;
  }
  changes_.emplace_back(revision_, photo);
}

// Answers the photos changed after `revision`, sorted and once each; an empty list means up to
// date, and no value means the revision is not known here. With changes_from_ 5 and changes at 8,
// 9 and 12, revision 8 gives the photos of 9 and 12, and 5 gives all three. Revision 10 gives no
// value, as the entry before it is 9.
std::optional<std::vector<PhotoId>> Index::changed_since(std::uint64_t revision) const {
  if (revision == revision_) return std::vector<PhotoId>{};
  auto first = changes_.begin();
  if (revision != changes_from_) {
    // The search relies on changes_ being in rising order of revision, which holds because
    // note_change appends ever larger numbers.
    first = std::upper_bound(changes_.begin(), changes_.end(), revision,
                             [](std::uint64_t r, const auto& c) { return r < c.first; });
    if (first == changes_.begin() || std::prev(first)->first != revision) return std::nullopt;
  }
  std::vector<PhotoId> out;
  for (auto it = first; it != changes_.end(); ++it) out.push_back(PhotoId{it->second});
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const Entry* Index::get(PhotoId photo, const geom::Rect& face) const {
  return entries.find(FaceKey{photo.value, quantise(face)});
}

std::optional<geom::Rect> Index::view(PhotoId photo, const geom::Rect& face) const {
  const Entry* e = get(photo, face);
  if (e == nullptr) return std::nullopt;
  return dequantise(e->view);
}

// A face marked as failed is not asked for again, or it would come up at every pass.
bool Index::needs(PhotoId photo, const geom::Rect& face) const {
  const FaceKey k{photo.value, quantise(face)};
  return !entries.contains(k) && !failed.contains(k);
}

// A record is 8 bytes of photo, 16 of face, 16 of view and 4 for each number: 552 bytes for 128
// numbers. Its length is not stored; load works it out from `dim`, so every vector must have
// exactly `dim` numbers. Floats go out by their bits and come back unchanged.
std::string Index::record(const FaceKey& k, const Entry& e) const {
  std::string out;
  out.reserve(40 + 4 * e.vector->size());
  index_put64(out, k.photo);
  for (const std::int32_t v : k.rect) index_put32(out, static_cast<std::uint32_t>(v));
  for (const std::int32_t v : e.view) index_put32(out, static_cast<std::uint32_t>(v));
  for (const float f : *e.vector) index_put32(out, std::bit_cast<std::uint32_t>(f));
  return out;
}

std::expected<void, std::error_code> Index::save() {
  // An index without a path lives in memory only, so there is nothing to wait for a save.
  if (!path) {
    unsaved.clear();
    stale = false;
    return {};
  }
  if (unsaved.empty() && !stale) return {};
  if (!on_disk || stale) {
    // The header is 4 letters, a version byte, a 2-byte key length, the key and a 4-byte `dim`: 11
    // bytes and the key. load looks for the fields at these same places.
    std::string bytes = "ZVFE";
    bytes.push_back(2);
    index_put16(bytes, static_cast<std::uint16_t>(key.size()));
    bytes += key;
    index_put32(bytes, dim);
    for (const auto& [k, e] : entries) bytes += record(k, e);
    // On failure the flags and the unsaved list stay as they were, so a later save tries again.
    if (auto r = index_write_whole(*path, bytes); !r) return r;
    on_disk = true;
    stale = false;
    unsaved.clear();
    return {};
  }
  std::string bytes;
  for (const auto& [k, e] : unsaved) bytes += record(k, e);
  if (auto r = index_append(*path, bytes); !r) {
    // The file may now end inside a record: the next save writes it whole.
    on_disk = false;
    return r;
  }
  unsaved.clear();
  return {};
}

void Index::reset(std::string new_key, std::uint32_t new_dim, std::optional<fs::path> new_path) {
  (void)save();
  // The save before this has to see the old key, dim and path, or the old faces would be written
  // into the new file. The new values in turn must be set before load, which compares the file
  // with them.
  key = std::move(new_key);
  dim = new_dim;
  path = std::move(new_path);
  entries.clear();
  by_photo_.clear();
  unsaved.clear();
  failed.clear();
  on_disk = false;
  stale = false;
  if (path) load();
  // load notes no changes, so the revision is renewed here. A reader with an earlier one gets no
  // value from changed_since and reads the whole index.
  revision_ = fresh_revision();
  changes_from_ = revision_;
  changes_.clear();
}

// A file that is missing, of another version or for another key or `dim` loads nothing and leaves
// `on_disk` off, so the next save with something to write replaces it.
void Index::load() {
  const auto bytes = index_read_whole(*path, kMaxIndexBytes);
  if (!bytes) return;
  const std::string_view b = *bytes;
  if (b.size() < 7 || b.substr(0, 4) != "ZVFE" || b[4] != 2) return;
  const std::size_t L = le_at(b, 5, 2);
  // Makes sure that the header is whole before its fields are read, and that `at` starts no
  // further than the end, so the subtraction in the loop cannot wrap.
  if (b.size() < 7 + L + 4) return;
  const std::uint64_t d = le_at(b, 7 + L, 4);
  if (b.substr(7, L) != key || d == 0 || d != dim) return;
  const std::size_t size = 40 + 4 * static_cast<std::size_t>(d);
  std::size_t at = 11 + L;
  for (; b.size() - at >= size; at += size) {
    std::vector<float> v(static_cast<std::size_t>(d));
    bool finite = true;
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i] = std::bit_cast<float>(static_cast<std::uint32_t>(le_at(b, at + 40 + 4 * i, 4)));
      finite = finite && std::isfinite(v[i]);
    }
    // One bad number discards its record alone; the loop still steps on by a whole record.
    if (!finite) continue;
    FaceKey k{le_at(b, at, 8), {}};
    Entry e{nullptr, {}};
    for (std::size_t i = 0; i < 4; ++i) {
      k.rect[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(le_at(b, at + 8 + 4 * i, 4)));
      e.view[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(le_at(b, at + 24 + 4 * i, 4)));
    }
    e.vector = std::make_shared<const std::vector<float>>(std::move(v));
    add_key(k);
    // When a face has several records the last in the file counts, which is what lets save append
    // a newer one.
    entries.insert_or_assign(k, std::move(e));
  }
  // A torn last record: appending after it would misalign every later one.
  on_disk = at == b.size();
}

// ---- Scanned

Scanned::Scanned(Scanned&& other) noexcept
    : path(std::exchange(other.path, std::nullopt)),
      detector(std::move(other.detector)),
      photos(std::move(other.photos)),
      unsaved(std::exchange(other.unsaved, {})),
      on_disk(std::exchange(other.on_disk, false)),
      stale(std::exchange(other.stale, false)) {}

// Saves its own unsaved photos before taking over the other list. The other loses its path, so its
// destructor does not write to a file that now belongs to this one. Without the self check the
// list would lose its own path.
Scanned& Scanned::operator=(Scanned&& other) noexcept {
  if (this == &other) return *this;
  (void)save();
  path = std::exchange(other.path, std::nullopt);
  detector = std::move(other.detector);
  photos = std::move(other.photos);
  unsaved = std::exchange(other.unsaved, {});
  on_disk = std::exchange(other.on_disk, false);
  stale = std::exchange(other.stale, false);
  return *this;
}

Scanned::~Scanned() { (void)save(); }

// The length is given because the header has a zero byte inside, at which a plain string would
// end: 4 letters, a version byte, 2 bytes of length (13) and the 13-letter name make 20.
std::string_view Scanned::header() {
  static constexpr char kHeader[] = "ZVFS\x01\x0d\x00yunet-2023mar";
  return std::string_view(kHeader, 20);
}

// Builds the same layout for another detector. The stored length and the name are cut at the same
// 65535 bytes, so they agree.
std::string Scanned::header_for(std::string_view detector) {
  if (detector == kBuiltinDetector) return std::string(header());
  std::string out = "ZVFS";
  out.push_back(1);
  index_put16(out, static_cast<std::uint16_t>(std::min<std::size_t>(detector.size(), 0xFFFF)));
  out += detector.substr(0, 0xFFFF);
  return out;
}

// Only a photo not yet in the list becomes unsaved, so an append does not repeat ids.
bool Scanned::add(PhotoId photo) {
  if (!photos.insert(photo.value).second) return false;
  unsaved.push_back(photo.value);
  return true;
}

bool Scanned::remove(PhotoId photo) {
  if (photos.erase(photo.value) == 0) return false;
  std::erase(unsaved, photo.value);
  // As in Index::remove, an id leaves the file only when it is written whole.
  stale = true;
  return true;
}

std::expected<void, std::error_code> Scanned::save() {
  if (!path) {
    unsaved.clear();
    stale = false;
    return {};
  }
  if (!unsaved_any()) return {};
  if (!on_disk || stale) {
    std::string bytes = header_for(detector);
    for (const std::uint64_t id : photos) index_put64(bytes, id);
    if (auto r = index_write_whole(*path, bytes); !r) return r;
    on_disk = true;
    stale = false;
    unsaved.clear();
    return {};
  }
  // Appended ids are 8 bytes each, with no header: the file already starts with one.
  std::string bytes;
  for (const std::uint64_t id : unsaved) index_put64(bytes, id);
  if (auto r = index_append(*path, bytes); !r) {
    // The file may now end within an id, so the next save writes it whole.
    on_disk = false;
    return r;
  }
  unsaved.clear();
  return {};
}

void Scanned::reset(std::optional<fs::path> new_path, std::string new_detector) {
  (void)save();
  photos.clear();
  unsaved.clear();
  on_disk = false;
  stale = false;
  // Both are set after the old list was saved and before load, which accepts only a file whose
  // header names this detector.
  path = std::move(new_path);
  detector = std::move(new_detector);
  if (path) load();
}

// The header check also ensures that `at` starts within the bytes. An id left incomplete at the
// end is ignored and turns `on_disk` off, so the next save does not append after it.
void Scanned::load() {
  const auto bytes = index_read_whole(*path, kMaxScannedBytes);
  if (!bytes) return;
  const std::string_view b = *bytes;
  const std::string head = header_for(detector);
  if (!b.starts_with(head)) return;
  std::size_t at = head.size();
  for (; b.size() - at >= 8; at += 8) photos.insert(le_at(b, at, 8));
  on_disk = at == b.size();
}

// Answers the detectors that have a list in the library, found by file name alone:
// "face-scanned-x.bin" gives "x". A folder that cannot be opened gives none. The names are sorted,
// as a folder is read in no fixed order.
std::vector<std::string> scanned_lists(const fs::path& library) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(library, ec);
  if (ec) return out;
  constexpr std::string_view kPrefix = "face-scanned-", kSuffix = ".bin";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name == kScannedFile) {
      out.emplace_back(kBuiltinDetector);
    } else if (name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix)) {
      const std::string id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
      // Only the file the id names (never the built-in detector's under
      // another name).
      if (id != kBuiltinDetector && scanned_file(library, id) == it->path()) out.push_back(id);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- FileIdentity, Unreadable

std::optional<FileStamp> stamp_of(const fs::path& file) {
  // Follows links and takes device, inode and change time as well, so a file swapped for another
  // of the same size and modification time still gives a different stamp.
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::optional<FileIdentity> identity_of(const fs::path& file) {
  // Only size and modification time count here, so a copy that keeps its time has the same
  // identity. Anything but a regular file has none.
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Unreadable::~Unreadable() { (void)save(); }

std::string_view Unreadable::header() {
  static constexpr char kHeader[] = "ZVFU\x01";
  return std::string_view(kHeader, 5);
}

// Noting a photo again with the same identity causes no write; a different one replaces the old.
void Unreadable::add(PhotoId photo, FileIdentity identity) {
  auto [it, added] = photos.try_emplace(photo.value, identity);
  if (!added && it->second == identity) return;
  it->second = identity;
  unsaved = true;
}

// The erase stands before the "or" because in the other order it would be skipped whenever
// something was already unsaved.
void Unreadable::remove(PhotoId photo) { unsaved = photos.erase(photo.value) > 0 || unsaved; }

std::expected<void, std::error_code> Unreadable::save() {
  if (!path) {
    unsaved = false;
    return {};
  }
  if (!unsaved) return {};
  // Always written whole, because an identity can be replaced. Each entry is 24 bytes: id, size
  // and time.
  std::string bytes(header());
  for (const auto& [id, identity] : photos) {
    index_put64(bytes, id);
    index_put64(bytes, identity.size);
    index_put64(bytes, static_cast<std::uint64_t>(identity.changed));
  }
  if (auto r = index_write_whole(*path, bytes); !r) return r;
  unsaved = false;
  return {};
}

void Unreadable::reset(std::optional<fs::path> new_path) {
  (void)save();
  photos.clear();
  unsaved = false;
  path = std::move(new_path);
  if (path) load();
}

void Unreadable::load() {
  const auto bytes = index_read_whole(*path, kMaxScannedBytes);
  if (!bytes) return;
  const std::string_view b = *bytes;
  if (!b.starts_with(header())) return;
  // An incomplete entry at the end is dropped. That needs no flag, since save never appends here.
  for (std::size_t at = header().size(); b.size() - at >= 24; at += 24)
    photos[le_at(b, at, 8)] = FileIdentity{le_at(b, at + 8, 8), static_cast<std::int64_t>(le_at(b, at + 16, 8))};
}

// ---- Removed

Removed::~Removed() { (void)save(); }

std::string_view Removed::header() {
  static constexpr char kHeader[] = "ZVFR\x01";
  return std::string_view(kHeader, 5);
}

// Boxes that are equal after rounding count as one, and only a new box is queued for the file. The
// list created for an unknown photo does not stay empty, as its first box always goes in.
bool Removed::add(PhotoId photo, const geom::Rect& box) {
  const Quantised q = quantise(box);
  auto& list = boxes[photo.value];
  if (std::find(list.begin(), list.end(), q) != list.end()) return false;
  list.push_back(q);
  unsaved.emplace_back(photo.value, q);
  return true;
}

// Takes the box out of both the full list and the queue, so neither an append nor a whole write
// puts it in the file.
void Removed::take_back(PhotoId photo, const geom::Rect& box) {
  const Quantised q = quantise(box);
  if (auto it = boxes.find(photo.value); it != boxes.end()) {
    std::erase(it->second, q);
    if (it->second.empty()) boxes.erase(it);
  }
  std::erase(unsaved, std::pair{photo.value, q});
  // Nothing left to write: nothing waits for a disk with room.
  if (unsaved.empty()) failed.reset();
}

// The span points into the stored list and is good only until that photo's boxes change.
std::span<const Quantised> Removed::of(PhotoId photo) const {
  const auto it = boxes.find(photo.value);
  if (it == boxes.end()) return {};
  return it->second;
}

namespace {

// A box is 24 bytes, the photo's id and four coordinates; load steps through the file by that
// size.
void put_box(std::string& out, std::uint64_t photo, const Quantised& q) {
  index_put64(out, photo);
  for (const std::int32_t v : q) index_put32(out, static_cast<std::uint32_t>(v));
}

}  // namespace

std::expected<void, std::error_code> Removed::set_aside() {
  // The first free "face-removed.bin.damaged-N".
  std::error_code ec;
  fs::path aside;
  for (int n = 1;; ++n) {
    aside = path->string() + ".damaged-" + std::to_string(n);
    // Looks at the name itself and not at what a link leads to, so a dangling link counts as taken
    // and the rename does not replace it.
    if (!fs::exists(fs::symlink_status(aside, ec))) break;
  }
  // A file that is already gone leaves nothing to keep, so that is no failure.
  if (::rename(path->c_str(), aside.c_str()) != 0 && errno != ENOENT) return std::unexpected(index_io_error());
  base::log::warn("engine::faces", path->filename().string() + " could not be used (" + *unusable + "): it was kept as " +
                                       aside.filename().string() + ", and the faces removed before are not known");
  // Cleared only after the message that quotes it, and then the next write does not set a file
  // aside again.
  unusable.reset();
  return {};
}

// Keeps the reason of the last failure in `failed`, from which FacesState::save_removed tells a
// first failure from a repeated one.
std::expected<void, std::error_code> Removed::save() {
  auto r = write();
  if (r) failed.reset();
  else failed = r.error().message();
  return r;
}

std::expected<void, std::error_code> Removed::write() {
  if (!path) {
    unsaved.clear();
    return {};
  }
  if (unsaved.empty()) return {};
  if (on_disk) {
    // Deleted, emptied or cut by another program meanwhile: every box
    // written again rather than one added where the header is gone.
    std::error_code ec;
    const auto size = fs::file_size(*path, ec);
    if (ec || size < header().size()) on_disk = false;
  }
  // If the old file cannot be set aside the save fails there, with that file untouched and the new
  // boxes still unsaved.
  if (!on_disk) {
    // What the file held is not lost to the file written in its place.
    if (unusable)
      if (auto r = set_aside(); !r) return r;
    std::string bytes(header());
    for (const auto& [id, list] : boxes)
      for (const Quantised& q : list) put_box(bytes, id, q);
    if (auto r = index_write_whole(*path, bytes); !r) return r;
    on_disk = true;
    unsaved.clear();
    return {};
  }
  std::string bytes;
  for (const auto& [id, q] : unsaved) put_box(bytes, id, q);
  if (auto r = index_append(*path, bytes); !r) {
    // The file may end within a box now; the next write goes through the whole list.
    on_disk = false;
    return r;
  }
  unsaved.clear();
  return {};
}

void Removed::reset(std::optional<fs::path> new_path) {
  (void)save();
  boxes.clear();
  unsaved.clear();
  failed.reset();
  on_disk = false;
  unusable.reset();
  path = std::move(new_path);
  if (path) load();
}

void Removed::load() {
  // No file is a plain fresh start, while one that cannot be used is remembered in `unusable`, so
  // that the next write keeps it under another name.
  const auto found = index_read_file(*path, kMaxScannedBytes);
  if (!found) {
    unusable = found.error();
    return;
  }
  if (!*found) return;
  const std::string_view b = **found;
  // A file holding only "ZVF", or nothing, is the beginning of the header and is simply written
  // over. Other contents are set aside first.
  if (!b.starts_with(header())) {
    // A file cut within its header holds nothing to keep.
    if (!header().starts_with(b)) unusable = "it is not a list of removed face boxes of this version";
    return;
  }
  std::size_t at = header().size();
  for (; b.size() - at >= 24; at += 24) {
    Quantised q{};
    for (std::size_t i = 0; i < 4; ++i)
      q[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(le_at(b, at + 8 + 4 * i, 4)));
    auto& list = boxes[le_at(b, at, 8)];
    // A box appended twice is taken once, as add would have done.
    if (std::find(list.begin(), list.end(), q) == list.end()) list.push_back(q);
  }
  // A torn last box: appending after it would misalign every later one.
  on_disk = at == b.size();
}

// ---- FacesState

void FacesState::library_changed() {
  // The resets write what is unsaved to the old library's files before letting go of them.
  index.reset("", 0, std::nullopt);
  // Dropping these lists saves them too, through their destructors.
  others.clear();
  // Not stored: the other detectors' faces stay on those photos, which
  // the detector in use searches again.
  held_back.clear();
  searched_save_failed = false;
  scanned.reset(std::nullopt);
  detected_by.clear();
  unreadable.reset(std::nullopt);
  removed.reset(std::nullopt);
  removed_retry_at.reset();
  searching_again = false;
  held.clear();
  stopped.reset();
  failed_photos.clear();
  search_tries.clear();
  library_faces.clear();
  matched_at.reset();
  model.reset();
  model_stamp.reset();
  model_checked_at.reset();
  pending.clear();
  pending_built_for.reset();
  in_flight.clear();
  retry_after.reset();
  last_save.reset();
  // Whoever kept the earlier number can tell that the state it stood for is gone.
  ++generation;
}

std::expected<void, std::error_code> FacesState::save_removed(bool at_once) {
  if (removed.unsaved.empty()) return {};
  const auto t = now();
  // Within the wait after a failure nothing is tried and the answer is EAGAIN; `at_once` passes
  // over the wait.
  if (!at_once && removed_retry_at && t < *removed_retry_at) return std::unexpected(std::error_code(EAGAIN, std::generic_category()));
  // Read before the save, which changes it. A run of failures is thus logged once at its start and
  // once when a save succeeds.
  const bool failing = removed.failed.has_value();
  auto r = removed.save();
  if (r) {
    removed_retry_at.reset();
    if (failing) base::log::info("engine::faces", "the removed face boxes are saved");
    return r;
  }
  // The wait counts from the moment this attempt began.
  removed_retry_at = t + kRetryRemovedEvery;
  if (!failing) base::log::warn("engine::faces", "could not save the removed face boxes: " + r.error().message());
  return r;
}

// One list that fails does not keep the others from being saved, and the first error is the one
// returned. With `in_use` off, the list of the detector in use is left out.
std::expected<void, std::error_code> FacesState::save_searched(bool in_use) {
  std::expected<void, std::error_code> out;
  if (in_use) out = scanned.save();
  for (Scanned& other : others)
    if (auto r = other.save(); !r && out) out = r;
  return out;
}

bool FacesState::searched_unsaved() const {
  return scanned.unsaved_any() ||
         std::any_of(others.begin(), others.end(), [](const Scanned& o) { return o.unsaved_any(); });
}

bool FacesState::take_over(PhotoId photo) {
  bool was = false;
  // The removal stands first so that it runs for every list, even after one has held the photo.
  // Each list that held it is written whole at its next save.
  for (Scanned& other : others) was = other.remove(photo) || was;
  return was;
}

// Forgets failures, tries and pending work so that they are started afresh with the new models.
// The index and the stored lists are left as they are.
void FacesState::models_changed() {
  held.clear();
  failed_photos.clear();
  search_tries.clear();
  pending.clear();
  pending_built_for.reset();
  // The model that could not be had a moment ago may be there now.
  retry_after.reset();
  model_checked_at.reset();
}

}  // namespace engine::faces_index

