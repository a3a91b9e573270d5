// engine::faces_index: the face vectors of a library and the set of photos
// already searched for faces, in memory and in two files of the library
// folder: `face-embeddings-<model id>.bin` ("ZVFE") and `face-scanned.bin`
// ("ZVFS"). A file is appended to while it is known to match what is in
// memory; otherwise the next save rewrites it whole through a "part"
// sibling and a rename.
//
//   index.reset("sface-2021dec@<sha256>", 128, folder / "face-embeddings-sface-2021dec.bin");
//   index.insert_with_view(photo, face, std::move(vector), view);
//   if (auto r = index.save(); !r) warn(r.error().message());
//
// Used only on the session's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/ids.hpp"
#include "faces/matching/matching.hpp"
#include "geom/geom.hpp"

#include "engine/session/activity.hpp"

namespace faces::runtime {
class Embedder;
}

namespace engine::faces_worker {
class Worker;
struct Done;
}

namespace catalog {
class Catalog;
}

namespace engine::faces_index {

using PhotoId = catalog::model::PhotoId;

// Quantised: a rectangle in units of 1/10000, x0, y0, x1, y1.
using Quantised = std::array<std::int32_t, 4>;
std::int32_t quantise(double v);
Quantised quantise(const geom::Rect& r);
geom::Rect dequantise(const Quantised& q);

struct FaceKey {
  std::uint64_t photo = 0;
  Quantised rect{};
  bool operator==(const FaceKey&) const = default;
};
struct FaceKeyHash {
  std::size_t operator()(const FaceKey& k) const noexcept;
};

using Vector = std::shared_ptr<const std::vector<float>>;

struct Entry {
  Vector vector;
  Quantised view{};
};

// FaceMap: the index's entries by face key, kept in insertion order in one
// array (an erased entry's place taken by the last one) and found through
// an open-addressed table of positions (a lookup reads one slot and one
// entry; a library's faces are looked up in about the order they were
// added, so the reads mostly go forward).
class FaceMap {
 public:
  using value_type = std::pair<FaceKey, Entry>;
  using const_iterator = std::vector<value_type>::const_iterator;

  const Entry* find(const FaceKey& key) const;
  bool contains(const FaceKey& key) const { return find(key) != nullptr; }
  void insert_or_assign(const FaceKey& key, Entry entry);
  // erase: the key's entry taken out; false when there was none.
  bool erase(const FaceKey& key);
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear();
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  // Slot: the low bits of the key's hash and the entry's position plus
  // one (0 for a free slot).
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t at = 0;
  };
  std::size_t slot_of(const FaceKey& key, std::uint32_t hash) const;
  void grow();

  std::vector<value_type> items_;
  std::vector<Slot> slots_;
};

inline constexpr std::uint64_t kMaxIndexBytes = 1ull << 30;
inline constexpr std::uint64_t kMaxScannedBytes = 64ull << 20;

class Index {
 public:
  Index() = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;
  ~Index();

  void insert_with_view(PhotoId photo, const geom::Rect& face, std::vector<float> vector, const geom::Rect& view);
  // remove: the face's entry gone from memory, and from the file at the
  // next save, which then writes it whole; false when it had none.
  bool remove(PhotoId photo, const Quantised& face);
  // faces_of: the quantised faces of the photo's entries.
  std::vector<Quantised> faces_of(PhotoId photo) const;
  // photos: the photos with entries.
  std::vector<PhotoId> photos() const;
  // mark_failed: the face could not be embedded: it is no longer needed.
  void mark_failed(PhotoId photo, const geom::Rect& face);
  const Entry* get(PhotoId photo, const geom::Rect& face) const;
  std::optional<geom::Rect> view(PhotoId photo, const geom::Rect& face) const;
  bool needs(PhotoId photo, const geom::Rect& face) const;
  std::string record(const FaceKey& key, const Entry& entry) const;
  std::expected<void, std::error_code> save();
  void reset(std::string key, std::uint32_t dim, std::optional<std::filesystem::path> path);
  // revision: names what the index holds: a number drawn anew (never
  // given to another index) by every insert, failed face and reset.
  std::uint64_t revision() const { return revision_; }
  // changed_since: the photos whose entries or failed faces changed since
  // the index was at `revision` (ascending, each once), while the index
  // remembers the changes; none otherwise (a reset since, or a revision of
  // another index).
  std::optional<std::vector<PhotoId>> changed_since(std::uint64_t revision) const;

  // The entries and the failed faces change only through the calls above,
  // which note the change.
  std::string key;
  std::uint32_t dim = 0;
  std::optional<std::filesystem::path> path;
  FaceMap entries;
  std::vector<std::pair<FaceKey, Entry>> unsaved;
  std::unordered_set<FaceKey, FaceKeyHash> failed;
  bool on_disk = false;
  // stale: the file holds entries removed since: the next save writes it
  // whole.
  bool stale = false;

 private:
  void load();
  void note_change(std::uint64_t photo);
  void add_key(const FaceKey& key);

  // The faces of each photo's entries.
  std::unordered_map<std::uint64_t, std::vector<Quantised>> by_photo_;

  // The changes since revision changes_from_: the revision each led to
  // and its photo.
  static std::uint64_t fresh_revision();
  std::uint64_t revision_ = fresh_revision();
  std::uint64_t changes_from_ = revision_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> changes_;
};

inline constexpr std::string_view kBuiltinDetector = "yunet-2023mar";

// Scanned: the photos one detector has searched, as far as their faces are
// still its own. Each detector keeps its own list, so that another detector
// searches every photo again: the built-in YuNet's in "face-scanned.bin",
// any other's in "face-scanned-<id>.bin" (the same format, naming that
// detector in its header). A photo whose faces another detector's search
// replaced leaves the list (`remove`), so that the detector searches it
// again once it is in use.
class Scanned {
 public:
  Scanned() = default;
  Scanned(const Scanned&) = delete;
  Scanned& operator=(const Scanned&) = delete;
  // A list moved from has no file: nothing of it is written again.
  Scanned(Scanned&& other) noexcept;
  Scanned& operator=(Scanned&& other) noexcept;
  ~Scanned();

  // header: the built-in YuNet's 20 bytes; header_for: a detector's.
  static std::string_view header();
  static std::string header_for(std::string_view detector);
  std::expected<void, std::error_code> save();
  void reset(std::optional<std::filesystem::path> path, std::string detector = std::string(kBuiltinDetector));
  // add: a photo searched; true when it was new to the set.
  bool add(PhotoId photo);
  // remove: the photo's faces are no longer this detector's: it leaves the
  // list, and the next save writes the file whole; false when it was not
  // there.
  bool remove(PhotoId photo);
  // unsaved_any: something waits for the next save.
  bool unsaved_any() const { return !unsaved.empty() || stale; }

  std::optional<std::filesystem::path> path;
  // detector: the id of the detector whose searches the list holds.
  std::string detector = std::string(kBuiltinDetector);
  std::unordered_set<std::uint64_t> photos;
  std::vector<std::uint64_t> unsaved;
  bool on_disk = false;
  // stale: the file holds photos removed since.
  bool stale = false;

 private:
  void load();
};

// scanned_lists: the detectors with a list of searched photos in the
// library folder, by their ids.
std::vector<std::string> scanned_lists(const std::filesystem::path& library);

// FileStamp: what tells a model file from the one loaded before: its
// device and inode, size and times of change (a file copied over another
// in place, or put there with its old time kept, differs in one of them).
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified = 0, changed = 0;
  bool operator==(const FileStamp&) const = default;
};
// stamp_of: the file's stamp, none when it cannot be read (errno says why).
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);

// FileIdentity: what tells a photo's file from the one it was: its size
// and time of change (nanoseconds).
struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t changed = 0;
  bool operator==(const FileIdentity&) const = default;
};
// identity_of: the file's identity, none when it cannot be read.
std::optional<FileIdentity> identity_of(const std::filesystem::path& file);

// Unreadable: the photos whose picture could not be made to search it for
// faces, each with the identity its file had then: such a photo is tried
// again once its file has changed. In memory and in "face-unreadable.bin"
// of the library folder ("ZVFU", version 1, then per photo its id, the
// file's size and its time of change, 8 bytes each, little-endian),
// written whole when it changed.
class Unreadable {
 public:
  Unreadable() = default;
  Unreadable(const Unreadable&) = delete;
  Unreadable& operator=(const Unreadable&) = delete;
  Unreadable(Unreadable&&) noexcept = default;
  Unreadable& operator=(Unreadable&&) noexcept = default;
  ~Unreadable();

  static std::string_view header();
  std::expected<void, std::error_code> save();
  void reset(std::optional<std::filesystem::path> path);
  void add(PhotoId photo, FileIdentity identity);
  // remove: the photo is no longer kept as unreadable.
  void remove(PhotoId photo);

  std::optional<std::filesystem::path> path;
  std::map<std::uint64_t, FileIdentity> photos;
  bool unsaved = false;

 private:
  void load();
};

// Removed: the face boxes the user took off photos (a face region removed
// by hand): no detector puts a face back where one was removed, in this
// session or a later one. In memory and in "face-removed.bin" of the
// library folder ("ZVFR", version 1, then per box its photo id and its
// quantised rectangle x0, y0, x1, y1: 8 + 4 × 4 bytes, little-endian),
// written whole once, then appended to. A file under its name that cannot
// be used (damaged, another version's, no file, not to be read) is kept
// aside as "face-removed.bin.damaged-N" before a file is written whole in
// its place.
class Removed {
 public:
  Removed() = default;
  Removed(const Removed&) = delete;
  Removed& operator=(const Removed&) = delete;
  Removed(Removed&&) noexcept = default;
  Removed& operator=(Removed&&) noexcept = default;
  ~Removed();

  static std::string_view header();
  std::expected<void, std::error_code> save();
  void reset(std::optional<std::filesystem::path> path);
  // add: a box removed from the photo; false when it was kept already.
  bool add(PhotoId photo, const geom::Rect& box);
  // take_back: a box added and not written forgotten (its removal did
  // not happen).
  void take_back(PhotoId photo, const geom::Rect& box);
  // of: the boxes removed from the photo (none: an empty list).
  std::span<const Quantised> of(PhotoId photo) const;

  std::optional<std::filesystem::path> path;
  std::unordered_map<std::uint64_t, std::vector<Quantised>> boxes;
  std::vector<std::pair<std::uint64_t, Quantised>> unsaved;
  bool on_disk = false;
  // failed: why the last save could not write what is unsaved (the
  // system's words); none once a save has written it.
  std::optional<std::string> failed;
  // unusable: why the file under its name could not be used when loaded.
  std::optional<std::string> unusable;

 private:
  void load();
  std::expected<void, std::error_code> write();
  std::expected<void, std::error_code> set_aside();
};

// LibraryFace: one face region: its position among the photo's regions,
// its rectangle and name as stored, the index's entry for it (a null
// vector when there is none) and whether it still waits for a vector (no
// entry, and embedding it has not failed).
struct LibraryFace {
  std::uint32_t region = 0;
  geom::Rect rect;
  std::optional<std::string> name;
  Entry entry;
  bool needed = false;
};

// PhotoFaces: a photo's face regions in region order; `named` when one of
// them has a name, `lacking` when one of them is needed.
struct PhotoFaces {
  std::vector<LibraryFace> faces;
  bool named = false;
  bool lacking = false;
};

// LibraryFaces (library_faces.cpp): the face regions of the library's
// photos (those neither in Recently Deleted nor Local) with what the index
// holds for each, kept up to date from the photos the catalog and the index
// changed since it was last brought up to date: reading the named faces,
// the unnamed ones or the photos still to embed walks neither the whole
// catalog nor the index's table. Anything it cannot follow (photos added
// or removed, another catalog, a reset index) reads the library again.
//
//   const LibraryFaces& faces = state.library_faces.update(catalog, state.index);
//   auto ranked = faces::matching::rank(query, faces.gallery());
//
// Used only on the session's thread; what it hands out stays valid until
// the next update.
class LibraryFaces {
 public:
  // UnnamedFace: an unnamed face region and its photo.
  struct UnnamedFace {
    PhotoId photo;
    const LibraryFace* face = nullptr;
  };

  // update: brought up to what the catalog and the index hold now.
  const LibraryFaces& update(const catalog::Catalog& catalog, const Index& index);
  // clear: everything forgotten (the vectors held let go); the next update
  // reads the library again.
  void clear();

  // photos: the photos with face regions, ascending.
  const std::map<std::uint64_t, PhotoFaces>& photos() const { return photos_; }
  // lacking: the photos with a needed face, ascending, each with `named`.
  const std::map<std::uint64_t, bool>& lacking() const { return lacking_; }
  // find: the face at that region of that photo, or nullptr.
  const LibraryFace* find(PhotoId photo, std::uint64_t region) const;
  // gallery: the named faces with a vector, photo by photo in ascending
  // order and region by region; faces of one name share one text.
  std::span<const faces::matching::Reference> gallery() const { return gallery_; }
  // unnamed: the unnamed faces in the same order.
  std::span<const UnnamedFace> unnamed() const { return unnamed_; }

 private:
  void read_photo(PhotoId id, const catalog::Catalog& catalog, const Index& index);
  void gather();

  bool ready_ = false;
  std::uint64_t catalog_state_ = 0;
  std::uint64_t index_revision_ = 0;
  std::map<std::uint64_t, PhotoFaces> photos_;
  std::map<std::uint64_t, bool> lacking_;
  std::unordered_set<std::string> names_;  // the gallery's texts
  std::vector<faces::matching::Reference> gallery_;
  std::vector<UnnamedFace> unnamed_;
};

// part_path: the sibling a whole file is written to before the rename.
std::filesystem::path part_path(const std::filesystem::path& file);
// index_file: "face-embeddings-{model id}.bin" in the library folder.
std::filesystem::path index_file(const std::filesystem::path& library, std::string_view model_id);
inline constexpr std::string_view kScannedFile = "face-scanned.bin";
inline constexpr std::string_view kUnreadableFile = "face-unreadable.bin";
inline constexpr std::string_view kRemovedFile = "face-removed.bin";
// scanned_file: the list of photos `detector` searched, in the library
// folder.
std::filesystem::path scanned_file(const std::filesystem::path& library, std::string_view detector);

using Clock = std::chrono::steady_clock;

// FacesState: the face part of the engine session.
struct FacesState {
  std::optional<std::uint64_t> pending_built_for;
  Index index;
  std::vector<PhotoId> pending;
  // scanned: the list of the detector in use; others: those of the other
  // detectors with a list in the library, from which a photo goes when
  // the detector in use replaces its faces.
  Scanned scanned;
  std::vector<Scanned> others;
  // held_back: searches whose result takes every unnamed face of another
  // detector off a photo while that detector's list on disk still holds
  // the photo: they are stored once the lists are written (were the
  // program to end before, the photo would count as searched by the other
  // detector with its faces gone).
  std::vector<std::shared_ptr<const faces_worker::Done>> held_back;
  // searched_save_failed: the last save of the searched lists failed.
  bool searched_save_failed = false;
  // detected_by: the description of the faces the detector in use finds
  // ("Detected by YuNet 2023mar").
  std::string detected_by;
  std::optional<std::pair<std::string, std::shared_ptr<const faces::runtime::Embedder>>> model;
  // model_stamp: the stamp the loaded model's file had when it was loaded.
  std::optional<FileStamp> model_stamp;
  // ModelLoad: a recognition model being read, checked and built on a
  // thread of its own (the window's pump goes on meanwhile): the model's
  // key, its file's stamp, and what the load gives (the model, or why not).
  struct ModelLoad {
    std::string key;
    std::optional<FileStamp> stamp;
    std::future<std::expected<std::shared_ptr<const faces::runtime::Embedder>, std::string>> result;
  };
  std::optional<ModelLoad> loading;
  // refused: the last load that failed, with its file's stamp: that file
  // is not read again until it changes.
  struct ModelRefusal {
    std::string key;
    std::optional<FileStamp> stamp;
    std::string reason;
  };
  std::optional<ModelRefusal> refused;
  // dropped: loads of a file changed or a model given up before they ended,
  // let end on their own.
  std::vector<ModelLoad> dropped;
  std::optional<Clock::time_point> model_checked_at;
  std::optional<Clock::time_point> settings_read_at;
  bool enabled = false;
  std::optional<Clock::time_point> retry_after;
  std::optional<Clock::time_point> last_save;
  std::unordered_set<std::uint64_t> in_flight;
  // failed_photos: the photos whose search did not run in kSearchTries
  // tries (the picture or the detector failed), not searched again until
  // another library is opened or a face model is installed or removed;
  // search_tries: the failed tries of the others.
  std::unordered_set<std::uint64_t> failed_photos;
  std::unordered_map<std::uint64_t, std::uint32_t> search_tries;
  static constexpr std::uint32_t kSearchTries = 3;
  // unreadable: the photos given up on because their picture could not be
  // made, kept with their file's identity across sessions.
  Unreadable unreadable;
  // removed: the face boxes the user removed, kept across sessions;
  // removed_retry_at: while they cannot be written, the next try.
  Removed removed;
  std::optional<Clock::time_point> removed_retry_at;
  // searching_again: the searches of this pass are another detector's
  // than the one the photos were searched with before.
  bool searching_again = false;
  // held: photos waiting for a search while the detector cannot be used
  // (its file changed, say): searched once it can be again.
  std::vector<PhotoId> held;
  // stopped: why the scan cannot go on (a model file that cannot be used),
  // as last told: the log says it once.
  std::optional<std::string> stopped;
  std::uint64_t generation = 0;
  std::shared_ptr<faces_worker::Worker> worker;
  std::optional<activity::TaskGuard> activity;
  std::uint64_t peak = 0;
  LibraryFaces library_faces;
  // The catalog state and index revision the index was last matched
  // against the library's face regions at (none: never).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> matched_at;
  // clock: the time the pump's and the settings' intervals are measured
  // by (the steady clock unless a test sets another).
  std::function<Clock::time_point()> clock;
  // step: for the tests, told of each step of storing searches and of the
  // photo it is at: "searched by the scan" or "searched by Detect Faces"
  // (a search offered), "lists written" (the other detectors' lists
  // without the photos that lose their faces, before they do), "stored"
  // (the faces in the catalog).
  std::function<void(std::string_view step, PhotoId photo)> step;

  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
  // save_removed: the removed face boxes written when some wait for it: at
  // once with `now`, else while writing fails at most every
  // kRetryRemovedEvery (a full disk that has room again takes them); the
  // log says when writing them fails and when it works again.
  std::expected<void, std::error_code> save_removed(bool now);
  static constexpr auto kRetryRemovedEvery = std::chrono::seconds(2);
  // save_searched: the lists of searched photos written, the other
  // detectors' and, with `in_use`, the one in use (written only once the
  // catalog holds the faces of the photos it gained: ended in between, a
  // photo would count as searched with its faces lost); the first error.
  // searched_unsaved: one waits for it.
  std::expected<void, std::error_code> save_searched(bool in_use);
  bool searched_unsaved() const;
  // take_over: the photo's faces are now the detector in use's: it leaves
  // the other detectors' lists (whether it was on one).
  bool take_over(PhotoId photo);
  // library_changed: another library's stores were opened: what is unsaved
  // goes to the old library's files, then everything is forgotten.
  void library_changed();
  // models_changed: a face model was installed, replaced or removed: the
  // photos given up are tried again, and the work list is built anew once
  // the photos handed out are back.
  void models_changed();
};

}  // namespace engine::faces_index
