// Catalog: the whole photo library held in memory.
//
// Photos (shared, copy-on-write records), albums, stacks, the custom names
// of the colour labels, browsed folders, the keyword list, folder records
// and the identity counters. Once loaded and repaired, the catalog changes
// only through apply(Op), which checks the op, carries it out whole or not
// at all, raises `revision` by one and returns the exact inverse. The three
// id allocators only advance a counter.
//
// Copying a catalog copies its maps and shares the photo records, so a copy
// of a large library is cheap; the catalog copies a shared record before it
// changes it, and holders of the old record keep seeing it as it was. A
// catalog is changed on one thread; other threads work on copies, which
// they can also take there themselves (lend): the catalog's thread then
// pays for such a copy only when it changes the catalog before the copy is
// taken (it makes the copy first, or waits for the one being made).
//
//   catalog::Catalog cat;
//   auto id = cat.alloc_photo_id();
//   auto inverse = cat.apply(catalog::ops::AddPhoto{catalog::model::Photo::create(id, ...)});
//   if (!inverse) report(inverse.error().message());
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalog/album.hpp"
#include "catalog/dates.hpp"
#include "catalog/error.hpp"
#include "catalog/filter.hpp"
#include "catalog/folders.hpp"
#include "catalog/keyword_list.hpp"
#include "catalog/keyword_numbers.hpp"
#include "catalog/keywords.hpp"
#include "catalog/op.hpp"
#include "catalog/photo.hpp"
#include "catalog/query.hpp"
#include "catalog/rules.hpp"
#include "catalog/stack_ops.hpp"
#include "catalog/stacks.hpp"

namespace catalog {

// CatalogData: the persistent state of a catalog, in the order of its JSON
// form. Photo records must be created as non-const objects
// (std::make_shared<model::Photo>): the catalog changes a record in place
// when it holds the only reference.
struct CatalogData {
  std::map<model::PhotoId, std::shared_ptr<const model::Photo>> photos;
  std::map<model::AlbumId, model::Album> albums;
  std::uint64_t next_photo = 1;
  std::uint64_t next_album = 1;
  std::map<model::StackId, model::Stack> stacks;
  std::uint64_t next_stack = 1;
  std::map<model::ColorLabel, std::string> label_names;
  std::map<std::string, std::string> browsed;
  std::map<std::string, keywords::ListedKeyword> keyword_list;
  std::map<std::string, folders::FolderRecord> folder_records;
};

// without_photos: `data` but its photo map (empty).
CatalogData without_photos(const CatalogData& data);

// PhotoTally: the library's standing numbers. shown: photos neither
// deleted nor Local; picks: those of them flagged pick; deleted: deleted
// photos that are not Local.
struct PhotoTally {
  std::uint64_t shown = 0, picks = 0, deleted = 0;
  bool operator==(const PhotoTally&) const = default;
};

class Catalog {
 public:
  using PhotoMap = std::map<model::PhotoId, std::shared_ptr<const model::Photo>>;

  // An empty catalog: no records, counters at 1, revision 0.
  Catalog() = default;
  // A catalog loaded from stored state (run repair() before use).
  explicit Catalog(CatalogData data) : d_(std::move(data)) {
    index_stacks();
    retally();
  }

  // ---- state
  const CatalogData& data() const { return *d_; }
  const PhotoMap& photos() const { return d_->photos; }
  const std::map<model::AlbumId, model::Album>& albums() const { return d_->albums; }
  const std::map<model::StackId, model::Stack>& stacks() const { return d_->stacks; }
  const std::map<model::ColorLabel, std::string>& label_names() const { return d_->label_names; }
  const std::map<std::string, std::string>& browsed() const { return d_->browsed; }
  const std::map<std::string, keywords::ListedKeyword>& keyword_list() const { return d_->keyword_list; }
  const std::map<std::string, folders::FolderRecord>& folder_records() const { return d_->folder_records; }
  std::uint64_t next_photo() const { return d_->next_photo; }
  std::uint64_t next_album() const { return d_->next_album; }
  std::uint64_t next_stack() const { return d_->next_stack; }
  // revision: raised by one by every successful apply; never stored.
  std::uint64_t revision() const { return revision_; }
  // set_revision: the library store numbers the catalogs it loads apart, so
  // that revisions of catalogs loaded one after another never coincide.
  void set_revision(std::uint64_t revision) { revision_ = revision; }
  // state: names what the catalog holds: a number of its own, drawn anew
  // by every change and shared only with its copies until they change.
  std::uint64_t state() const { return state_; }
  // tally: kept up to date by every change, so reading it walks nothing.
  const PhotoTally& tally() const { return tally_; }
  // newest_import: the greatest import time (byte order) of the photos
  // neither deleted nor Local; none without such photos. Kept as photos
  // come, go and change, so that a library filling up is not walked for
  // it; asked after the photos that held it left (deleted, made Local,
  // removed, an import undone), it walks the records once.
  std::optional<std::string> newest_import() const;

 private:
  struct Held;
  struct Owed;

 public:
  // Lent: a copy of the catalog's state as it was when lent, owed to
  // another thread, which takes it there (the maps copied, the photo
  // records shared). A change of the catalog before it is taken makes the
  // copy first, for that thread to take, or waits while that thread is
  // making it; the state itself is never changed under it.
  class Lent {
   public:
    Lent() = default;
    Lent(Lent&& other) noexcept = default;
    Lent& operator=(Lent&& other) noexcept;
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() { end(); }
    // take: the copy (once; an empty state after that).
    CatalogData take();

   private:
    friend class Catalog;
    Lent(std::shared_ptr<Held> held, std::shared_ptr<Owed> owed) : held_(std::move(held)), owed_(std::move(owed)) {}
    // end: the copy is no longer wanted.
    void end() noexcept;
    std::shared_ptr<Held> held_;
    std::shared_ptr<Owed> owed_;
  };
  // lend: a copy of the state as it is now, for another thread to take; it
  // costs this thread nothing now. Asked on the catalog's own thread.
  Lent lend() const;

  // ---- identities: hand out the next id (never 0) and advance the counter
  // (saturating at 2^64 − 1). Not operations: no revision change.
  model::PhotoId alloc_photo_id();
  model::AlbumId alloc_album_id();
  model::StackId alloc_stack_id();

  // ---- look-ups
  // photo: the record, or nullptr.
  const model::Photo* photo(model::PhotoId id) const;
  // shared_photo: the shared record, or empty.
  std::shared_ptr<const model::Photo> shared_photo(model::PhotoId id) const;
  const model::Album* album(model::AlbumId id) const;
  const model::Stack* stack(model::StackId id) const;
  // stack_of: the first stack (ascending id) holding the photo.
  const model::Stack* stack_of(model::PhotoId photo) const;
  // listed_path / keyword_info: the keyword list's entry for a path, found
  // by its key (letter case and white space around levels do not matter).
  std::optional<std::string> listed_path(std::string_view path) const;
  std::optional<keywords::KeywordInfo> keyword_info(std::string_view path) const;
  // label_name: the custom name, else the built-in name ("Red" …).
  std::string label_name(model::ColorLabel label) const;
  std::optional<std::string> custom_label_name(model::ColorLabel label) const;
  // label_from_name: custom names first (trimmed, lower-cased, label order),
  // then the built-in names.
  std::optional<model::ColorLabel> label_from_name(std::string_view name) const;

  // ---- operations
  // apply: carries the op out and returns its inverse; on failure nothing
  // changes (not even the counters) and revision stays.
  [[nodiscard]] std::expected<Op, CatalogError> apply(Op op);
  // validate_stack: the checks of a stack's member list.
  [[nodiscard]] std::expected<void, CatalogError> validate_stack(model::StackId id,
                                                                 const std::vector<model::PhotoId>& members) const;
  // validate_rules: a smart album's filter must not nest its rule groups
  // deeper than the catalog stores, select deleted photos
  // nor name another smart album as its album.
  [[nodiscard]] std::expected<void, CatalogError> validate_rules(const query::Filter& filter) const;
  // delete_photos_permanently_ops: one batch removing the photos held by the
  // catalog with their album and stack memberships and the album covers
  // that name them (changes nothing).
  Op delete_photos_permanently_ops(const std::vector<model::PhotoId>& ids) const;

  // ---- albums
  bool album_contains(model::AlbumId album, const model::Photo& photo) const;
  // album_count: photos the album shows (a photo listed twice counts once).
  std::uint64_t album_count(model::AlbumId album) const;
  // albums_of: albums that show the photo, ascending.
  std::vector<model::AlbumId> albums_of(model::PhotoId photo) const;
  // album_children: albums under `parent` (none: top level) in sibling order:
  // folders first, ordered before unordered, order, lower-case name, id.
  std::vector<const model::Album*> album_children(std::optional<model::AlbumId> parent) const;
  std::unordered_map<std::optional<model::AlbumId>, std::vector<const model::Album*>> album_children_by_parent() const;
  bool album_children_are_ordered(std::optional<model::AlbumId> parent) const;
  // album_reaches: `to` is tested by `from`'s filter, directly or through the
  // smart albums it tests.
  bool album_reaches(model::AlbumId from, model::AlbumId to) const;
  std::optional<rules::Problem> album_filter_problem(const query::Filter& filter,
                                                     std::optional<model::AlbumId> album) const;
  std::vector<rules::Problem> smart_album_problems(model::AlbumId album) const;
  // quick_collection: the lowest album marked quick.
  std::optional<model::AlbumId> quick_collection() const;

  // ---- dates
  std::vector<dates::DateRun> date_runs(const std::vector<model::PhotoId>& ids, query::SortKey key,
                                        dates::GroupBy group) const;

  // ---- folders
  std::vector<folders::FolderNode> folder_tree() const;
  std::optional<folders::FolderRecord> folder_record(std::string_view path) const;
  Op folder_label_op(std::string_view path, std::optional<model::ColorLabel> label) const;
  std::vector<Op> folder_records_follow(std::string_view from, std::string_view to) const;

  // ---- JSON
  // to_snapshot: the catalog object as compact JSON (json_forms.hpp has the
  // stream writer and the readers).
  std::string to_snapshot() const;

  // ---- load
  // repair: restores the invariants of a freshly loaded catalog in place and
  // returns one line per fix.
  std::vector<std::string> repair();

  // ---- queries, people and capture dates (query.cpp)
  // query: the photos that pass the filter, in the sort's order. The
  // answers of the last few queries are kept and, asked again, brought up to
  // date from the photos changed since (see requery) instead of sorted anew.
  std::vector<model::PhotoId> query(const query::Filter& filter, const query::Sort& sort) const;
  // use_date_order: whether queries sorted by capture date read their
  // photos off the capture-date order the catalog keeps (on, the default)
  // or sort them afresh each time (the same lists; benchmarks and tests
  // set it for the comparison); returns the setting it replaces.
  static bool use_date_order(bool on);
  // sort_few_alone: whether, while no date order is kept, a view of a few
  // of the library's photos sorts them by itself (on, the default) or makes
  // the whole order first (benchmarks set it for the comparison); returns
  // the setting it replaces.
  static bool sort_few_alone(bool on);
  // has_date_order: whether a current capture-date order is kept (made
  // by the first query sorted by capture date that passes many photos; a
  // view of a few sorts its own until then).
  bool has_date_order() const;
  // changed_since: the photos whose own records changed since the catalog
  // was in `state` (ascending, each once), when nothing else changed: no
  // photo added or removed, no album, label name, keyword, folder record or
  // browsed folder touched, no stack either unless `stacks_matter` is
  // false, and the catalog still remembers the changes; none otherwise (a
  // state of another catalog included).
  std::optional<std::vector<model::PhotoId>> changed_since(std::uint64_t state, bool stacks_matter = true) const;
  // requery: `sorted`, what query(filter, sort) gave in `state`, brought up
  // to date from the photos changed since: the same list query() gives
  // now. None when the changes are not known or are too many to pay.
  std::optional<std::vector<model::PhotoId>> requery(const std::vector<model::PhotoId>& sorted, std::uint64_t state,
                                                     const query::Filter& filter, const query::Sort& sort) const;
  // people / people_in: the people of the photos that pass the default
  // filter (or the given one, its person criterion left out), by count.
  std::vector<query::Person> people() const;
  std::vector<query::Person> people_in(const query::Filter& filter) const;
  // date_groups: the capture-date tree, newest year first.
  std::vector<query::DateGroup> date_groups() const;

  // ---- keyword paths, tree and suggestions (keyword_paths.cpp, keyword_tree.cpp)
  // keyword_path: the path the user typed in the catalog's own spelling, or
  // none when no listed keyword, ancestor or photo keyword has it.
  std::optional<std::string> keyword_path(std::string_view typed) const;
  bool has_keyword(std::string_view typed) const;
  // typed_keyword: where a typed keyword is stored (a new top-level one
  // goes inside the default parent).
  std::string typed_keyword(std::string_view typed) const;
  std::optional<std::string> default_keyword_parent() const;
  // keywords: every keyword text on counted photos with its photo count.
  std::vector<std::pair<std::string, std::uint64_t>> keywords() const;
  // keyword_tree: listed and used keywords as a tree with photo counts.
  std::vector<keywords::KeywordNode> keyword_tree() const;
  // KeywordCount: a keyword's text (the keyword list's path for its key,
  // else the first clean form met) and the number of photos holding it.
  struct KeywordCount {
    std::string keyword;
    std::size_t count = 0;
    bool operator==(const KeywordCount&) const = default;
  };
  // keyword_counts: the keywords of the given photos (each photo once; ids
  // of no photo left out) by key, the lower case of their clean form, in
  // the keys' byte order; `photos` is set to the photos counted.
  std::vector<KeywordCount> keyword_counts(const std::vector<model::PhotoId>& ids, std::size_t& photos) const;
  // keyword_photo_count: the photos (deleted and Local ones too) holding
  // `keyword` or a keyword below it, letter case aside.
  std::size_t keyword_photo_count(std::string_view keyword) const;
  // keyword_numbers: the photos' keywords as kept for counting.
  const KeywordNumbers& keyword_numbers() const;
  // keyword_suggestions: completions of `prefix`, or with nothing typed the
  // keywords that go with `context`; at most `limit`.
  std::vector<std::string> keyword_suggestions(const std::vector<std::string>& context, std::string_view prefix,
                                               std::size_t limit) const;

  // ---- keyword edits (keyword_edit.cpp): one batch each, or an error
  [[nodiscard]] std::expected<Op, CatalogError> create_keyword_ops(std::string_view path,
                                                                   const keywords::KeywordInfo& info,
                                                                   const std::vector<model::PhotoId>& ids) const;
  [[nodiscard]] std::expected<Op, CatalogError> edit_keyword_ops(std::string_view path, std::string_view name,
                                                                 const keywords::KeywordInfo& info) const;
  [[nodiscard]] std::expected<Op, CatalogError> move_keyword_ops(std::string_view path,
                                                                 std::optional<std::string_view> parent,
                                                                 bool merge) const;
  [[nodiscard]] std::expected<Op, CatalogError> rename_keyword_ops(std::string_view from, std::string_view to) const;
  [[nodiscard]] std::expected<Op, CatalogError> delete_keyword_ops(std::string_view path) const;
  [[nodiscard]] std::expected<Op, CatalogError> merge_keywords_ops(const std::vector<std::string>& sources,
                                                                   std::string_view target) const;
  Op purge_unused_keywords_ops() const;
  [[nodiscard]] std::expected<Op, CatalogError> set_default_parent_ops(std::optional<std::string_view> path) const;
  // The steps the edits are built from.
  std::vector<Op> list_move_ops(const std::vector<std::string>& sources, std::string_view target) const;
  std::vector<Op> keyword_ops(const keywords::KeywordRewrite& rewrite) const;
  std::vector<Op> list_ops(const keywords::KeywordListEdit& edit) const;

  // ---- keyword-list files and metadata keywords (keyword_file.cpp)
  keywords::KeywordListFile keyword_list_text() const;
  keywords::KeywordImport import_keywords_ops(const std::vector<keywords::ListedKeyword>& entries) const;
  keywords::ExportKeywords export_keywords(const std::vector<std::string>& paths) const;

  // ---- stacks (stack_ops.cpp)
  stacks::StackIndex stack_index() const;
  // arrange_stacks: the display list: each stack once, at its first
  // member, collapsed stacks as one photo.
  std::vector<model::PhotoId> arrange_stacks(const std::vector<model::PhotoId>& sorted) const;
  // auto_stack_groups: runs of unstacked photos whose capture times lie
  // within `gap` seconds of the one before, two photos or more.
  std::vector<std::vector<model::PhotoId>> auto_stack_groups(const std::vector<model::PhotoId>& photos,
                                                             double gap) const;
  // The stack builders: none when the request changes nothing. group_ops,
  // stack_with_ops and split_stack_ops take a new stack id when they make a
  // stack.
  std::optional<Op> group_ops(model::PhotoId top, const std::vector<model::PhotoId>& photos, bool collapsed);
  std::optional<Op> stack_with_ops(model::PhotoId top, const std::vector<model::PhotoId>& photos);
  std::optional<Op> split_stack_ops(model::PhotoId photo);
  std::optional<Op> move_in_stack_ops(model::PhotoId photo, std::int64_t step) const;
  std::optional<Op> set_top_ops(model::PhotoId photo) const;
  std::vector<Op> ungroup_ops(const std::vector<model::PhotoId>& photos) const;
  std::vector<Op> set_collapsed_ops(const std::vector<model::StackId>& stacks, bool collapsed) const;
  std::vector<Op> remove_from_stacks_ops(const std::vector<model::PhotoId>& photos) const;

 private:
  enum class Mode : std::uint8_t { check, restore };
  std::expected<Op, CatalogError> apply_inner(Op& op, Mode mode);
  std::expected<Op, CatalogError> apply_batch(ops::Batch& batch, Mode mode);
  std::expected<model::Photo*, CatalogError> photo_mut(model::PhotoId id);
  template <class K>
  std::expected<Op, CatalogError> apply_kind(K& op, Mode mode);

  // The stack of each stacked photo, kept as stacks come, go and change.
  // A photo is in one stack at most once the catalog is repaired; until
  // then (stacks_overlap_) the look-ups walk the stacks instead.
  void index_stacks();
  // The tally: counted afresh from the records, or moved by one record
  // leaving (before a change) or entering (after it); the newest import
  // time moves with it.
  void retally();
  void tally(const model::Photo& p, bool in);
  void index_stack(model::StackId id, const model::Stack& stack);
  // The keyword numbers, made from the records when first asked for and
  // from then on changed with them; numbers_mut: the catalog's own to
  // change (copied first when a copy of the catalog shares them), or
  // nullptr while none have been made.
  KeywordNumbers* numbers_mut();
  void unindex_stack(model::StackId id, const model::Stack& stack);

  // The photos changed by the ops applied since state `changes_from_`, each
  // with the state it led to, and the changes of stacks, as long as those
  // ops changed only photo records and stacks; an op changing anything
  // else, or too many photos, starts the record again.
  struct Touched {
    std::vector<model::PhotoId> photos;
    bool stacks = false;
  };
  struct Change {
    std::uint64_t state = 0;
    model::PhotoId photo;  // 0: none (a change of no photo, or of stacks)
    bool stacks = false;
  };
  static std::optional<Touched> photos_touched(const Op& op);
  void note_changes(std::uint64_t before, std::optional<Touched> touched);
  void forget_changes() {
    changes_from_ = state_;
    changes_.clear();
  }
  static std::uint64_t next_state();

  // The answers of recent queries, each with its filter, sort and the state
  // it was made in, the most recently asked first. A copy of the catalog
  // starts without them (its state is shared, so it could take them, but a
  // copy should be cheap); const callers on several threads share them
  // under the lock.
  class KeptQueries {
   public:
    struct Kept {
      query::Filter filter;
      query::Sort sort;
      std::uint64_t state = 0;
      std::shared_ptr<const std::vector<model::PhotoId>> ids;
    };
    // At most this many answers are kept.
    static constexpr std::size_t kMax = 8;

    KeptQueries() = default;
    KeptQueries(const KeptQueries&) noexcept {}
    KeptQueries& operator=(const KeptQueries&) noexcept;
    KeptQueries(KeptQueries&& other) noexcept;
    KeptQueries& operator=(KeptQueries&& other) noexcept;

    // find: the kept answer of the same filter and order, or none.
    std::optional<Kept> find(const query::Filter& filter, const query::Sort& sort) const;
    // keep: the answer, in place of an older one of the same query.
    void keep(Kept kept);

   private:
    mutable std::mutex mutex_;
    std::vector<Kept> kept_;
  };
  // kept_query: whether a filter's answer can be kept: it depends on the
  // catalog alone (no date relative to the clock in it or in the smart
  // albums it tests).
  bool kept_query(const query::Filter& filter) const;
  // sorted_query: query() without the kept answers.
  std::vector<model::PhotoId> sorted_query(const query::Filter& filter, const query::Sort& sort) const;

  // The photos in capture-date order (oldest first, the order of a
  // capture-date sort ascending), made by the first query sorted by
  // capture date and kept, shared by copies, for as long as no photo comes
  // or goes and no photo's capture date, import date or file name changes:
  // every such change draws a new `order_state_`. A query sorted by capture
  // date, either way, then only marks the photos that pass and reads them
  // off in that order. ids[k] is the photo of rank k, rank[id - first] the
  // rank of photo id (kNoRank for an id the catalog does not hold).
  struct DateOrder {
    static constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;
    std::uint64_t first = 0;
    std::vector<model::PhotoId> ids;
    std::vector<std::uint32_t> rank;
  };
  class KeptDateOrder {
   public:
    struct Kept {
      std::uint64_t state = 0;
      std::shared_ptr<const DateOrder> order;
    };
    KeptDateOrder() = default;
    KeptDateOrder(const KeptDateOrder& other) : kept_(other.get()) {}
    KeptDateOrder& operator=(const KeptDateOrder& other) {
      if (this != &other) set(other.get());
      return *this;
    }
    KeptDateOrder(KeptDateOrder&& other) noexcept : kept_(other.get()) {}
    KeptDateOrder& operator=(KeptDateOrder&& other) noexcept {
      if (this != &other) set(other.get());
      return *this;
    }
    Kept get() const {
      std::lock_guard lock(mutex_);
      return kept_;
    }
    void set(Kept kept) {
      std::lock_guard lock(mutex_);
      kept_ = std::move(kept);
    }

   private:
    mutable std::mutex mutex_;
    Kept kept_;
  };
  // date_order: the kept order when it is current, else one made now (and
  // kept); null when the photo ids are too sparse for its rank table.
  std::shared_ptr<const DateOrder> date_order() const;
  // date_ordered_query: the photos that pass, read off the date order.
  std::vector<model::PhotoId> date_ordered_query(const DateOrder& order, const query::Filter& filter,
                                                 bool ascending) const;
  // rank_of: the rank of the photo filed under `filed` (panics for one the
  // order does not hold).
  static std::uint32_t rank_of(const DateOrder& order, model::PhotoId filed);
  // read_off: the photos of the ranks marked in `passed`, in the order.
  static std::vector<model::PhotoId> read_off(const DateOrder& order, const std::vector<std::uint8_t>& passed,
                                              bool ascending);
  // carry_date_order: the order kept in state `was`, made current after
  // the photos `added` came and nothing else of the order changed: each new
  // photo placed in it by the full comparison (a library filling a batch
  // at a time is not sorted afresh for every batch).
  void carry_date_order(std::uint64_t was, const std::vector<model::PhotoId>& added);

  // The sorted capture times of the photos auto_stack_groups was last
  // asked about, with the state they were read in: asked again about the
  // same photos with another gap (a dialog's slider moving), only the
  // runs are found anew. A copy of the catalog starts without them.
  struct StackTimes {
    std::uint64_t state = 0;
    std::vector<model::PhotoId> asked;
    std::vector<std::int64_t> seconds;
    std::vector<model::PhotoId> ids;  // in capture order, each once
  };
  class KeptStackTimes {
   public:
    KeptStackTimes() = default;
    KeptStackTimes(const KeptStackTimes&) noexcept {}
    KeptStackTimes& operator=(const KeptStackTimes& other) noexcept {
      if (this != &other) set(nullptr);
      return *this;
    }
    KeptStackTimes(KeptStackTimes&& other) noexcept : kept_(other.get()) {}
    KeptStackTimes& operator=(KeptStackTimes&& other) noexcept {
      if (this != &other) set(other.get());
      return *this;
    }
    std::shared_ptr<const StackTimes> get() const {
      std::lock_guard lock(mutex_);
      return kept_;
    }
    void set(std::shared_ptr<const StackTimes> times) {
      std::lock_guard lock(mutex_);
      kept_ = std::move(times);
    }

   private:
    mutable std::mutex mutex_;
    std::shared_ptr<const StackTimes> kept_;
  };
  std::shared_ptr<const StackTimes> stack_times(const std::vector<model::PhotoId>& photos) const;

  // Owed: a copy lent and not taken yet: waiting, being taken by the
  // thread it was lent to, being made by the catalog's thread, made by it
  // (in `copy`), or no longer owed.
  struct Owed {
    enum Stage : std::uint32_t { kWaiting, kTaking, kMaking, kMade, kEnded };
    std::atomic<std::uint32_t> stage{kWaiting};
    std::optional<CatalogData> copy;
  };
  // Held: the state, where a loan reaches it whatever becomes of the
  // catalog meanwhile, with the copies owed that may still read it.
  struct Held {
    Held() = default;
    explicit Held(CatalogData d) : data(std::move(d)) {}
    CatalogData data;
    std::mutex mutex;
    std::vector<std::shared_ptr<Owed>> owed;  // under the mutex
    std::atomic<std::uint32_t> out{0};         // their number
    // quiet: before the state changes, the copies owed are made, or
    // waited for while their threads make them.
    void quiet();
    // settled: `owed` no longer reads the state.
    void settled(const std::shared_ptr<Owed>& owed) noexcept;
  };
  // State: the catalog's own Held, as the state is reached: reading is
  // free; reaching it to change it (the non-const operator->) first
  // settles the copies owed (Held::quiet). A copy copies the state into a
  // Held of its own; a catalog moved from reads as empty until it changes.
  class State {
   public:
    State() : held_(std::make_shared<Held>()) {}
    explicit State(CatalogData data) : held_(std::make_shared<Held>(std::move(data))) {}
    State(const State& other) : held_(std::make_shared<Held>(*other)) {}
    State(State&& other) noexcept = default;
    State& operator=(const State& other) {
      if (this != &other) own() = *other;
      return *this;
    }
    State& operator=(State&& other) {
      if (this != &other) own() = std::move(other.own());
      return *this;
    }
    const CatalogData& operator*() const { return held_ ? held_->data : empty(); }
    const CatalogData* operator->() const { return &**this; }
    CatalogData* operator->() { return &own(); }
    std::shared_ptr<Held> held() const { return held_; }
    static const CatalogData& empty();

   private:
    CatalogData& own();
    std::shared_ptr<Held> held_;
  };
  State d_;
  std::uint64_t state_ = next_state();
  std::uint64_t order_state_ = next_state();
  std::uint64_t changes_from_ = state_;
  std::vector<Change> changes_;
  std::unordered_map<model::PhotoId, model::StackId> stacked_;
  bool stacks_overlap_ = false;
  std::uint64_t revision_ = 0;
  PhotoTally tally_;
  // Shared by copies of the catalog until one of them changes; made by
  // the first const caller that needs them, under the lock.
  class KeptNumbers {
   public:
    KeptNumbers() = default;
    KeptNumbers(const KeptNumbers& other) : numbers_(other.get()) {}
    KeptNumbers& operator=(const KeptNumbers& other) {
      if (this != &other) set(other.get());
      return *this;
    }
    KeptNumbers(KeptNumbers&& other) noexcept : numbers_(other.get()) {}
    KeptNumbers& operator=(KeptNumbers&& other) noexcept {
      if (this != &other) set(other.get());
      return *this;
    }
    std::shared_ptr<KeywordNumbers> get() const {
      std::lock_guard lock(mutex_);
      return numbers_;
    }
    void set(std::shared_ptr<KeywordNumbers> numbers) {
      std::lock_guard lock(mutex_);
      numbers_ = std::move(numbers);
    }
    // keep: `made` unless others were kept meanwhile; what is kept.
    std::shared_ptr<KeywordNumbers> keep(std::shared_ptr<KeywordNumbers> made) {
      std::lock_guard lock(mutex_);
      if (!numbers_) numbers_ = std::move(made);
      return numbers_;
    }

   private:
    mutable std::mutex mutex_;
    std::shared_ptr<KeywordNumbers> numbers_;
  };
  // The newest import time of the counted photos (those the tally
  // counts as shown) and how many of them hold it. While `known`, no
  // counted photo is newer; the time is the newest one while some photo
  // holds it, and once none does it is only a bound, which the next
  // newer photo replaces or the next newest_import() finds anew. Records
  // entering and leaving move it on the catalog's thread; a const caller
  // keeps what it walked, under the lock.
  struct Newest {
    bool known = true;  // an empty catalog's, the empty time held by none
    std::string time;
    std::uint64_t holding = 0;
  };
  class KeptNewest {
   public:
    KeptNewest() = default;
    KeptNewest(const KeptNewest& other) : newest_(other.get()) {}
    KeptNewest& operator=(const KeptNewest& other) {
      if (this != &other) set(other.get());
      return *this;
    }
    KeptNewest(KeptNewest&& other) noexcept : newest_(other.take()) {}
    KeptNewest& operator=(KeptNewest&& other) noexcept {
      if (this != &other) set(other.take());
      return *this;
    }
    Newest get() const {
      std::lock_guard lock(mutex_);
      return newest_;
    }
    void set(Newest newest) noexcept {
      std::lock_guard lock(mutex_);
      newest_ = std::move(newest);
    }
    // moved: a counted photo imported at `imported` entering or leaving.
    void moved(const std::string& imported, bool in);

   private:
    Newest take() noexcept {
      std::lock_guard lock(mutex_);
      return std::move(newest_);
    }
    mutable std::mutex mutex_;
    Newest newest_;
  };
  mutable KeptNewest newest_;
  mutable KeptNumbers numbers_;
  mutable KeptQueries kept_queries_;
  mutable KeptStackTimes kept_stack_times_;
  mutable KeptDateOrder date_order_;
};

}  // namespace catalog
