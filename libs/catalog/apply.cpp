// Catalog::apply: the checks, changes and inverses of every operation kind.
//
// Every kind makes all its checks before it changes anything. A refused op
// leaves the catalog as it was, counters included. The inverse holds
// exactly the values that were replaced, so applying it restores them.
//
// Rolling a failed batch back applies the collected inverses in "restore"
// mode: the value checks that guard new data (ratings, dates, stack and
// album rules, …) are skipped, since the inverse puts back what the catalog
// held a moment ago, whatever that was; only the structural look-ups remain.
// An inverse that still fails means a broken invariant: a Panic, never a
// half-changed catalog. A refused batch also puts the id counters back, so
// that nothing at all is left of it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>

#include "base/panic.hpp"
#include "catalog/catalog.hpp"
#include "catalog/paths.hpp"
#include "catalog/storable.hpp"
#include "catalog/text.hpp"

namespace catalog {

using model::AlbumId;
using model::PhotoId;
using model::StackId;
using Result = std::expected<Op, CatalogError>;

namespace {

constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

// Keeps a counter above the ids the catalog has taken: adding id 7 while the counter is 3 makes it
// 8, and adding id 2 after that leaves it at 8. The largest id has no successor, so it sets the
// counter to the maximum itself instead of wrapping to 0.
void raise_counter(std::uint64_t& counter, std::uint64_t id) {
  const std::uint64_t bound = id == kCounterMax ? kCounterMax : id + 1;
  counter = std::max(counter, bound);
}

std::unexpected<CatalogError> invalid(std::string text) { return std::unexpected(CatalogError::invalid(std::move(text))); }

// An absent pair passes, since clearing the value is allowed. Infinity is refused as well as NaN,
// though the messages below speak only of numbers.
bool finite_pair(const std::optional<std::pair<double, double>>& p) {
  return !p || (std::isfinite(p->first) && std::isfinite(p->second));
}

bool finite_analysis(const std::optional<model::Analysis>& a) {
  return !a || (std::isfinite(a->sharpness) && std::isfinite(a->clipped));
}

constexpr const char* kWbNotNumber = "as-shot white balance is not a number";
constexpr const char* kScoresNotNumbers = "culling scores are not numbers";
constexpr const char* kGpsNotNumber = "GPS position is not a number";

template <class Tag>
std::string not_valid_id(model::Id<Tag> id) {
  return model::to_string(id) + " is not a valid id";
}

// own_record: the record of a slot of the photo map, copied first when it
// is shared, so that it can be changed. Records are created as non-const
// objects, and this one is held by the catalog alone now.
model::Photo& own_record(std::shared_ptr<const model::Photo>& slot) {
  // Other holders of the record go on seeing the old values; writing through the shared object
  // would change what they see. The count can be relied on only while no other thread copies this
  // slot.
  if (slot.use_count() > 1) slot = std::make_shared<model::Photo>(*slot);
  return const_cast<model::Photo&>(*slot);
}

// The marks (rating, flag, colour label): the check of the new value, made
// before the photo is looked up, and the field they swap.
std::optional<CatalogError> mark_refused(const ops::SetRating& op) {
  if (op.rating > 5) return CatalogError::invalid("rating must be 0..=5");
  return std::nullopt;
}
std::optional<CatalogError> mark_refused(const ops::SetFlag&) { return std::nullopt; }
std::optional<CatalogError> mark_refused(const ops::SetLabel&) { return std::nullopt; }
// After the swap the op holds the photo's old mark, which turns the same op object into the
// inverse: rating 4 set on a photo rated 2 leaves an op that sets 2.
void swap_mark(model::Photo& p, ops::SetRating& op) { std::swap(p.rating, op.rating); }
void swap_mark(model::Photo& p, ops::SetFlag& op) { std::swap(p.flag, op.flag); }
void swap_mark(model::Photo& p, ops::SetLabel& op) { std::swap(p.label, op.label); }

std::optional<PhotoId> mark_photo(const Op& op) {
  if (const auto* r = op.get_if<ops::SetRating>()) return r->id;
  if (const auto* f = op.get_if<ops::SetFlag>()) return f->id;
  if (const auto* l = op.get_if<ops::SetLabel>()) return l->id;
  return std::nullopt;
}

// records_in_order: for a batch of many marks (a rating of a whole
// selection), the slot of each op's photo (the map's end for none), found
// in one walk in id order instead of one search each; empty for any other
// batch.
std::vector<Catalog::PhotoMap::iterator> records_in_order(Catalog::PhotoMap& photos, const std::vector<Op>& ops) {
  constexpr std::size_t kMany = 256;
  // An empty answer sends the batch down the ordinary path, with one look-up per op. A batch that
  // gets past this line has at least 256 ops, so a filled answer is never empty and the caller can
  // tell the two apart by that.
  if (ops.size() < kMany) return {};
  std::vector<std::pair<PhotoId, std::size_t>> order;
  order.reserve(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto id = mark_photo(ops[i]);
    // One op that isn't a mark gives up the whole shortcut: it might add or remove photos, and
    // slots found beforehand might then no longer be right.
    if (!id) return {};
    order.emplace_back(*id, i);
  }
  // Sorted by id so that the walk only moves forward; the position beside each id leads the slot
  // back to its op.
  std::sort(order.begin(), order.end());
  std::vector<Catalog::PhotoMap::iterator> out(ops.size(), photos.end());
  auto it = photos.begin();
  for (const auto& [id, i] : order) {
    // A few steps to a near record; a search across a gap.
    for (int step = 0; step < 8 && it != photos.end() && it->first < id; ++step) ++it;
    // After eight steps the wanted id may still be far off. For ids 10, 11 and 9000 in a map
    // without gaps, 11 is one step from 10, while 9000 takes the eight steps and then a search.
    if (it != photos.end() && it->first < id) it = photos.lower_bound(id);
    // `it` stays on a matched record, so a second mark of the same photo in the batch finds the
    // same slot. An id that isn't in the map keeps end(), which becomes an error only when its
    // op's turn comes.
    if (it != photos.end() && it->first == id) out[i] = it;
  }
  return out;
}

}  // namespace

// Finds a photo and makes its record the catalog's own before handing it out, so that the caller
// can write to it in place. The pointer leads into the catalog's record and is meant for the
// current op only.
std::expected<model::Photo*, CatalogError> Catalog::photo_mut(PhotoId id) {
  const auto it = d_->photos.find(id);
  if (it == d_->photos.end()) return std::unexpected(CatalogError::no_such_photo(id));
  return &own_record(it->second);
}

// ---- photo kinds

template <>
Result Catalog::apply_kind(ops::AddPhoto& op, Mode mode) {
  // The id is copied because op.photo is moved from below, while the counter, the map key and the
  // inverse still need it.
  const PhotoId id = op.photo.id;
  // Id 0 must stay unused: the list of changes marks an entry without a photo by it.
  if (mode == Mode::check && id.value == 0) return invalid(not_valid_id(id));
  // Checked while restoring too: emplace would leave the present record in place and drop the new
  // one without a word.
  if (d_->photos.contains(id)) return invalid("photo " + model::to_string(id) + " exists");
  if (mode == Mode::check) {
    if (!finite_pair(op.photo.as_shot_wb)) return invalid(kWbNotNumber);
    if (!finite_analysis(op.photo.analysis)) return invalid(kScoresNotNumbers);
    if (!finite_pair(op.photo.meta.gps)) return invalid(kGpsNotNumber);
  }
  raise_counter(d_->next_photo, id.value);
  const auto& added = d_->photos.emplace(id, std::make_shared<model::Photo>(std::move(op.photo))).first->second;
  tally(*added, true);
  if (auto* numbers = numbers_mut()) numbers->add(id, added->meta.keywords);
  return Op(ops::RemovePhoto{id});
}

template <>
Result Catalog::apply_kind(ops::RemovePhoto& op, Mode) {
  const auto it = d_->photos.find(op.id);
  if (it == d_->photos.end()) return std::unexpected(CatalogError::no_such_photo(op.id));
  // The pointer is taken out of the slot before the erase, so the record lives on for the tally
  // and the inverse, and the count below no longer includes the map.
  std::shared_ptr<const model::Photo> record = std::move(it->second);
  d_->photos.erase(it);
  tally(*record, false);
  if (auto* numbers = numbers_mut()) numbers->remove(op.id);
  // The last holder can give the contents away without a copy. While anyone else holds the record,
  // moving from it would empty theirs, so the inverse gets a copy.
  if (record.use_count() == 1) return Op(ops::AddPhoto{std::move(*const_cast<model::Photo*>(record.get()))});
  return Op(ops::AddPhoto{*record});
}

template <>
Result Catalog::apply_kind(ops::SetRating& op, Mode mode) {
  if (mode == Mode::check)
    if (auto refused = mark_refused(op)) return std::unexpected(std::move(*refused));
  auto p = photo_mut(op.id);
  if (!p) return std::unexpected(p.error());
  swap_mark(**p, op);
  return Op(std::move(op));
}

// The kinds that replace one field and whose inverse carries the old value.
#define OV_SWAP_KIND(Kind, field, photo_field)                  \
  template <>                                                   \
  Result Catalog::apply_kind(ops::Kind& op, Mode) {             \
    auto p = photo_mut(op.id);                                  \
    if (!p) return std::unexpected(p.error());                  \
    tally(**p, false);                                          \
    std::swap((*p)->photo_field, op.field);                     \
    tally(**p, true);                                           \
    return Op(std::move(op));                                   \
  }

// In each of these, tally sees the photo first with its old value, to take it out, and then with
// the new one, to put it in, so the swap must stand between the two calls. The macro's third
// argument is there because the last kind's op and the photo name the field differently.
OV_SWAP_KIND(SetFlag, flag, flag)
OV_SWAP_KIND(SetLabel, label, label)
OV_SWAP_KIND(SetDeleted, deleted, deleted)
OV_SWAP_KIND(SetLocal, local, local)
OV_SWAP_KIND(SetVersions, versions, versions)
OV_SWAP_KIND(SetHistory, history, history)
OV_SWAP_KIND(SetHistoryCursor, cursor, history_cursor)
#undef OV_SWAP_KIND

template <>
Result Catalog::apply_kind(ops::SetEmbeddedLens& op, Mode) {
  auto p = photo_mut(op.id);
  if (!p) return std::unexpected(p.error());
  // The photo keeps its lens in a SharedOptional and the op in another type, so the two can't be
  // swapped: the old value is set aside, replaced, and converted back for the inverse.
  model::SharedOptional<develop::settings::EmbeddedLens> before = std::move((*p)->embedded_lens);
  (*p)->embedded_lens = std::move(op.lens);
  op.lens = before.optional();
  return Op(std::move(op));
}

template <>
Result Catalog::apply_kind(ops::SetMeta& op, Mode mode) {
  if (mode == Mode::check && !finite_pair(op.meta.gps)) return invalid(kGpsNotNumber);
  auto p = photo_mut(op.id);
  if (!p) return std::unexpected(p.error());
  std::swap((*p)->meta, op.meta);
  // After the swap op.meta holds the old metadata, so this compares the new keywords with the old.
  // An edit that leaves the keywords alone, such as a changed GPS position, skips the update of
  // the keyword numbers.
  if ((*p)->meta.keywords != op.meta.keywords)
    if (auto* numbers = numbers_mut()) numbers->set(op.id, (*p)->meta.keywords);
  return Op(std::move(op));
}

template <>
Result Catalog::apply_kind(ops::SetAnalysis& op, Mode mode) {
  if (mode == Mode::check && !finite_analysis(op.analysis)) return invalid(kScoresNotNumbers);
  auto p = photo_mut(op.id);
  if (!p) return std::unexpected(p.error());
  std::swap((*p)->analysis, op.analysis);
  return Op(std::move(op));
}

template <>
Result Catalog::apply_kind(ops::SetAsShotWb& op, Mode mode) {
  if (mode == Mode::check && !finite_pair(op.wb)) return invalid(kWbNotNumber);
  auto p = photo_mut(op.id);
  if (!p) return std::unexpected(p.error());
  std::swap((*p)->as_shot_wb, op.wb);
  return Op(std::move(op));
}

template <>
Result Catalog::apply_kind(ops::SetDevelop& op, Mode) {
  auto p = photo_mut(op.id);
  if (!p) return std::unexpected(p.error());
  std::swap((*p)->develop, op.settings);
  std::swap((*p)->edited, op.edited);
  return Op(std::move(op));
}

template <>
Result Catalog::apply_kind(ops::PushHistory& op, Mode) {
  auto p = photo_mut(op.id);
  if (!p) return std::unexpected(p.error());
  model::Photo& photo = **p;
  // The old list is copied whole, since a push can lose steps at both ends and the new step alone
  // couldn't bring them back.
  std::vector<model::HistoryStep> kept = photo.history;
  const std::optional<std::uint64_t> cursor = photo.history_cursor;
  photo.history_cursor.reset();
  if (cursor) {
    // With a cursor, the steps after it are dropped before the new one goes in: 5 steps with the
    // cursor at 2 keep steps 0 to 2, and the push makes 4. A cursor at or past the last step drops
    // nothing.
    const std::uint64_t keep = *cursor == kCounterMax ? kCounterMax : *cursor + 1;
    if (keep < photo.history.size()) photo.history.resize(static_cast<std::size_t>(keep));
  }
  photo.history.push_back(std::move(op.step));
  // The oldest steps go, so the step just pushed is still the last one. A list that was already
  // too long is cut to the limit in one go.
  if (photo.history.size() > model::kMaxHistory)
    photo.history.erase(photo.history.begin(),
                        photo.history.begin() + static_cast<std::ptrdiff_t>(photo.history.size() - model::kMaxHistory));
  if (cursor)
    return Op(ops::Batch{{Op(ops::SetHistory{op.id, std::move(kept)}), Op(ops::SetHistoryCursor{op.id, cursor})}});
  return Op(ops::SetHistory{op.id, std::move(kept)});
}

template <>
Result Catalog::apply_kind(ops::SetCaptured& op, Mode mode) {
  // Clearing the date is allowed: only a date that is given has to be a real one.
  if (mode == Mode::check && op.captured && !dates::is_real_date_time(*op.captured))
    return invalid("not a date: " + *op.captured);
  auto p = photo_mut(op.id);
  if (!p) return std::unexpected(p.error());
  std::swap((*p)->captured, op.captured);
  return Op(std::move(op));
}

template <>
Result Catalog::apply_kind(ops::SetFile& op, Mode mode) {
  if (mode == Mode::check && text::trim(op.file_name).empty()) return invalid("empty file name");
  auto p = photo_mut(op.id);
  if (!p) return std::unexpected(p.error());
  std::swap((*p)->file_name, op.file_name);
  std::swap((*p)->source, op.source);
  return Op(std::move(op));
}

template <>
Result Catalog::apply_kind(ops::Relink& op, Mode) {
  auto p = photo_mut(op.id);
  if (!p) return std::unexpected(p.error());
  std::swap((*p)->file_name, op.file_name);
  std::swap((*p)->source, op.source);
  // Without a format in the op the photo keeps its own, and the inverse carries none either, since
  // nothing was replaced.
  if (op.format) std::swap((*p)->format, *op.format);
  return Op(std::move(op));
}

template <>
Result Catalog::apply_kind(ops::SetContent& op, Mode) {
  auto p = photo_mut(op.id);
  if (!p) return std::unexpected(p.error());
  model::Photo& photo = **p;
  std::swap(photo.width, op.width);
  std::swap(photo.height, op.height);
  std::swap(photo.file_size, op.file_size);
  std::swap(photo.content_hash, op.content_hash);
  std::swap(photo.preview_only, op.preview_only);
  std::swap(photo.raw_warning, op.raw_warning);
  return Op(std::move(op));
}

// ---- library-wide records

template <>
Result Catalog::apply_kind(ops::SetLabelName& op, Mode mode) {
  std::optional<std::string> previous;
  if (const auto it = d_->label_names.find(op.label); it != d_->label_names.end()) previous = it->second;
  std::optional<std::string> name = std::move(op.name);
  if (mode == Mode::check && name) {
    const std::string_view trimmed = text::trim(*name);
    // The new string is built from `trimmed` before `name` is assigned, which matters because
    // `trimmed` points into `name`. A name of blanks turns into none, which removes the label's
    // entry below.
    name = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }
  if (name)
    d_->label_names[op.label] = std::move(*name);
  else
    d_->label_names.erase(op.label);
  return Op(ops::SetLabelName{op.label, std::move(previous)});
}

template <>
Result Catalog::apply_kind(ops::SetBrowsed& op, Mode) {
  // The inverse names the folder by its key, so folder_key must give a key back unchanged, or the
  // inverse would write to another entry.
  std::string key = query::folder_key(op.folder);
  std::optional<std::string> previous;
  if (const auto it = d_->browsed.find(key); it != d_->browsed.end()) previous = it->second;
  if (op.at)
    d_->browsed[key] = std::move(*op.at);
  else
    d_->browsed.erase(key);
  return Op(ops::SetBrowsed{std::move(key), std::move(previous)});
}

template <>
Result Catalog::apply_kind(ops::SetKeyword& op, Mode mode) {
  // Restoring puts back the previous entry's path as it was.
  std::string path = mode == Mode::check ? keywords::clean(op.path) : op.path;
  if (mode == Mode::check && path.empty()) return invalid("keyword names can't be empty");
  // Entries are found by the cleaned path in lower case, while the entry keeps the path's own
  // spelling: setting "Birds" when "birds" is listed replaces that entry, and the inverse puts
  // back the path "birds".
  const std::string key = text::lower(keywords::clean(path));
  std::optional<Op> inverse;
  if (const auto it = d_->keyword_list.find(key); it != d_->keyword_list.end())
    inverse = Op(ops::SetKeyword{it->second.path, it->second.info});
  else
    inverse = Op(ops::SetKeyword{path, std::nullopt});
  if (op.info)
    d_->keyword_list[key] = keywords::ListedKeyword{std::move(path), std::move(*op.info)};
  else
    d_->keyword_list.erase(key);
  return std::move(*inverse);
}

template <>
Result Catalog::apply_kind(ops::SetFolderRecord& op, Mode) {
  auto key = folders::record_key(op.folder);
  // Refused in both modes, since without a key there is no entry to change.
  if (!key) return invalid("not a folder: " + op.folder);
  std::optional<folders::FolderRecord> previous;
  if (const auto it = d_->folder_records.find(*key); it != d_->folder_records.end()) previous = it->second;
  if (op.record)
    d_->folder_records[*key] = std::move(*op.record);
  else
    d_->folder_records.erase(*key);
  return Op(ops::SetFolderRecord{std::move(*key), std::move(previous)});
}

// ---- albums

template <>
Result Catalog::apply_kind(ops::AddAlbum& op, Mode mode) {
  const AlbumId id = op.album.id;
  if (mode == Mode::check && id.value == 0) return invalid(not_valid_id(id));
  if (d_->albums.contains(id)) return invalid("album " + model::to_string(id) + " exists");
  if (mode == Mode::check) {
    if (op.album.parent) {
      const model::Album* parent = album(*op.album.parent);
      // The ops of a batch run in turn, so a batch may add a folder and then an album inside it,
      // but not the other way round.
      if (parent == nullptr || !parent->folder) return invalid("parent must be an existing folder");
    }
    if (op.album.smart) {
      if (op.album.folder || !op.album.photos.empty()) return invalid("a smart album holds rules, not photos");
      if (auto ok = validate_rules(*op.album.smart); !ok) return std::unexpected(ok.error());
    }
  }
  raise_counter(d_->next_album, id.value);
  d_->albums.emplace(id, std::move(op.album));
  return Op(ops::RemoveAlbum{id});
}

template <>
Result Catalog::apply_kind(ops::RemoveAlbum& op, Mode mode) {
  // Looks through all albums for one whose parent is this id, so a batch that removes a folder
  // with its contents has to remove the contents first.
  if (mode == Mode::check &&
      std::any_of(d_->albums.begin(), d_->albums.end(), [&](const auto& e) { return e.second.parent == op.id; }))
    return invalid("folder is not empty");
  const auto it = d_->albums.find(op.id);
  if (it == d_->albums.end()) return std::unexpected(CatalogError::no_such_album(op.id));
  model::Album removed = std::move(it->second);
  d_->albums.erase(it);
  return Op(ops::AddAlbum{std::move(removed)});
}

template <>
Result Catalog::apply_kind(ops::RenameAlbum& op, Mode) {
  const auto it = d_->albums.find(op.id);
  if (it == d_->albums.end()) return std::unexpected(CatalogError::no_such_album(op.id));
  std::swap(it->second.name, op.name);
  return Op(std::move(op));
}

template <>
Result Catalog::apply_kind(ops::MoveAlbum& op, Mode mode) {
  if (mode == Mode::check && op.parent) {
    if (*op.parent == op.id) return invalid("parent must be another folder");
    const model::Album* parent = album(*op.parent);
    if (parent == nullptr || !parent->folder) return invalid("parent must be another folder");
    // Climbs from the new parent towards the top. With folder B inside A, moving A into B starts
    // at B, reaches A and is refused. The step limit ends the climb when the stored parents
    // already form a loop that doesn't contain this album.
    AlbumId current = *op.parent;
    for (std::size_t steps = 0;; ++steps) {
      if (current == op.id || steps > d_->albums.size()) return invalid("cannot move a folder into itself");
      const model::Album* a = album(current);
      if (a == nullptr || !a->parent) break;
      current = *a->parent;
    }
  }
  const auto it = d_->albums.find(op.id);
  if (it == d_->albums.end()) return std::unexpected(CatalogError::no_such_album(op.id));
  model::Album& a = it->second;
  // A move to the same parent keeps the album's order, which the lines below would clear.
  if (a.parent == op.parent) return Op(std::move(op));
  std::optional<AlbumId> old_parent = a.parent;
  std::optional<std::uint32_t> old_order = a.order;
  a.parent = op.parent;
  a.order.reset();
  if (!old_order) return Op(ops::MoveAlbum{op.id, old_parent});
  // The order has to come after the move, because the move back clears it again.
  return Op(ops::Batch{{Op(ops::MoveAlbum{op.id, old_parent}), Op(ops::SetAlbumOrder{op.id, old_order})}});
}

template <>
Result Catalog::apply_kind(ops::SetAlbumOrder& op, Mode) {
  const auto it = d_->albums.find(op.id);
  if (it == d_->albums.end()) return std::unexpected(CatalogError::no_such_album(op.id));
  std::swap(it->second.order, op.order);
  return Op(std::move(op));
}

template <>
Result Catalog::apply_kind(ops::SetAlbumPhotos& op, Mode mode) {
  const auto it = d_->albums.find(op.id);
  if (it == d_->albums.end()) return std::unexpected(CatalogError::no_such_album(op.id));
  if (mode == Mode::check && !op.photos.empty()) {
    if (it->second.folder) return invalid("folders can't hold photos");
    if (it->second.smart) return invalid("smart albums update automatically");
  }
  std::swap(it->second.photos, op.photos);
  return Op(std::move(op));
}

template <>
Result Catalog::apply_kind(ops::SetAlbumCover& op, Mode) {
  const auto it = d_->albums.find(op.id);
  if (it == d_->albums.end()) return std::unexpected(CatalogError::no_such_album(op.id));
  std::swap(it->second.cover, op.cover);
  return Op(std::move(op));
}

template <>
Result Catalog::apply_kind(ops::SetAlbumRules& op, Mode mode) {
  if (mode == Mode::check)
    if (auto ok = validate_rules(op.rules); !ok) return std::unexpected(ok.error());
  const auto it = d_->albums.find(op.id);
  if (it == d_->albums.end()) return std::unexpected(CatalogError::no_such_album(op.id));
  // Also checked while restoring, because the swap below reads the optional filter, which must
  // hold a value.
  if (!it->second.smart) return invalid("not a smart album");
  std::swap(*it->second.smart, op.rules);
  return Op(std::move(op));
}

// ---- stacks

template <>
Result Catalog::apply_kind(ops::AddStack& op, Mode mode) {
  const StackId id = op.stack.id;
  if (mode == Mode::check && id.value == 0) return invalid(not_valid_id(id));
  if (d_->stacks.contains(id)) return invalid("stack " + model::to_string(id) + " exists");
  if (mode == Mode::check)
    if (auto ok = validate_stack(id, op.stack.photos); !ok) return std::unexpected(ok.error());
  raise_counter(d_->next_stack, id.value);
  const auto placed = d_->stacks.emplace(id, std::move(op.stack)).first;
  index_stack(id, placed->second);
  return Op(ops::RemoveStack{id});
}

template <>
Result Catalog::apply_kind(ops::RemoveStack& op, Mode) {
  const auto it = d_->stacks.find(op.id);
  if (it == d_->stacks.end()) return std::unexpected(CatalogError::no_such_stack(op.id));
  // Has to run before the move below takes the photo list out of the stack.
  unindex_stack(it->first, it->second);
  model::Stack removed = std::move(it->second);
  d_->stacks.erase(it);
  return Op(ops::AddStack{std::move(removed)});
}

template <>
Result Catalog::apply_kind(ops::SetStack& op, Mode mode) {
  const auto it = d_->stacks.find(op.id);
  if (it == d_->stacks.end()) return std::unexpected(CatalogError::no_such_stack(op.id));
  if (mode == Mode::check)
    if (auto ok = validate_stack(op.id, op.photos); !ok) return std::unexpected(ok.error());
  // The index is cleared with the old photos and filled with the new ones, so the swaps stand
  // between the two calls. The validation above comes first, so that a refused op leaves the index
  // alone.
  unindex_stack(it->first, it->second);
  std::swap(it->second.photos, op.photos);
  std::swap(it->second.collapsed, op.collapsed);
  index_stack(it->first, it->second);
  return Op(std::move(op));
}

template <>
Result Catalog::apply_kind(ops::Batch& op, Mode mode) {
  return apply_batch(op, mode);
}

// ---- dispatch (after every kind, so each one is specialised before use)

namespace {

// keeps_date_order: the op is of a kind that adds or removes no photo and
// changes no capture date, import date or file name, so no photo's place
// in the capture-date order (AddPhoto, RemovePhoto, SetCaptured, SetFile
// and Relink change it, and so is any kind not named here taken to).
template <class K, class... Kinds>
constexpr bool order_kind_in = (std::is_same_v<K, Kinds> || ...);

// A batch keeps the order when each op in it does, so an empty batch does too. A kind that isn't
// listed gives the catalog a new order state each time it is applied.
bool keeps_date_order(const Op& op) {
  if (const auto* b = op.get_if<ops::Batch>())
    return std::all_of(b->ops.begin(), b->ops.end(), [](const Op& inner) { return keeps_date_order(inner); });
  return op.visit([](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    return order_kind_in<K, ops::SetRating, ops::SetFlag, ops::SetLabel, ops::SetDevelop, ops::SetMeta, ops::SetDeleted,
                  ops::SetLocal, ops::SetVersions, ops::SetHistory, ops::PushHistory, ops::SetHistoryCursor,
                  ops::AddAlbum, ops::RemoveAlbum, ops::RenameAlbum, ops::MoveAlbum, ops::SetAlbumOrder,
                  ops::SetAlbumPhotos, ops::SetAlbumCover, ops::SetAlbumRules, ops::AddStack, ops::RemoveStack,
                  ops::SetStack, ops::SetAnalysis, ops::SetContent, ops::SetEmbeddedLens, ops::SetAsShotWb,
                  ops::SetLabelName, ops::SetBrowsed, ops::SetKeyword, ops::SetFolderRecord>;
  });
}

// only_adds: the op adds photos (gathered in `added`) and otherwise keeps
// the capture-date order.
bool only_adds(const Op& op, std::vector<model::PhotoId>& added) {
  // Stops at the first op that fits neither case, so `added` may be partly filled when the answer
  // is false; the caller uses it only when it is true.
  if (const auto* b = op.get_if<ops::Batch>())
    return std::all_of(b->ops.begin(), b->ops.end(), [&](const Op& inner) { return only_adds(inner, added); });
  if (const auto* a = op.get_if<ops::AddPhoto>()) {
    added.push_back(a->photo.id);
    return true;
  }
  return keeps_date_order(op);
}

}  // namespace

std::expected<Op, CatalogError> Catalog::apply(Op op) {
  // What the catalog holds must read back from its files.
  if (auto why = unstorable(op)) return invalid(std::move(*why));
  // A refused batch is rolled back whole: the id counters that its adds
  // raised go back as well (no record holds those ids any more).
  const std::uint64_t photo = d_->next_photo, album = d_->next_album, stack = d_->next_stack;
  auto touched = photos_touched(op);
  auto inverse = apply_inner(op, Mode::check);
  if (inverse) {
    ++revision_;
    const std::uint64_t before = state_;
    state_ = next_state();
    note_changes(before, std::move(touched));
    // Applying has moved values out of the op, but it still holds the same kinds and photo ids,
    // which is all that these checks read.
    if (!keeps_date_order(op)) {
      const std::uint64_t was = order_state_;
      order_state_ = next_state();
      std::vector<model::PhotoId> added;
      if (only_adds(op, added)) carry_date_order(was, added);
    }
  } else {
    d_->next_photo = photo;
    d_->next_album = album;
    d_->next_stack = stack;
  }
  return inverse;
}

// ---- the photos an op changes

namespace {

// The most photo changes the catalog remembers.
constexpr std::size_t kMaxChanges = 1 << 15;

// touched: adds the photos whose own records the op changes to `out`, and
// notes in `stacks` whether it changes stacks; false for an op that changes
// anything else or more photos than are kept.
bool touched(const Op& op, std::vector<model::PhotoId>& out, bool& stacks) {
  if (const auto* b = op.get_if<ops::Batch>()) {
    for (const Op& inner : b->ops)
      if (!touched(inner, out, stacks)) return false;
    return true;
  }
  const bool own = op.visit([&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, ops::AddStack> || std::is_same_v<K, ops::RemoveStack> ||
                  std::is_same_v<K, ops::SetStack>) {
      stacks = true;
      return true;
    }
    if constexpr (std::is_same_v<K, ops::SetRating> || std::is_same_v<K, ops::SetFlag> ||
                  std::is_same_v<K, ops::SetLabel> || std::is_same_v<K, ops::SetDevelop> ||
                  std::is_same_v<K, ops::SetMeta> || std::is_same_v<K, ops::SetDeleted> ||
                  std::is_same_v<K, ops::SetLocal> || std::is_same_v<K, ops::SetVersions> ||
                  std::is_same_v<K, ops::SetHistory> || std::is_same_v<K, ops::PushHistory> ||
                  std::is_same_v<K, ops::SetHistoryCursor> || std::is_same_v<K, ops::SetCaptured> ||
                  std::is_same_v<K, ops::SetAnalysis> || std::is_same_v<K, ops::SetFile> ||
                  std::is_same_v<K, ops::Relink> || std::is_same_v<K, ops::SetContent> ||
                  std::is_same_v<K, ops::SetEmbeddedLens> || std::is_same_v<K, ops::SetAsShotWb>) {
      out.push_back(k.id);
      return true;
    }
    return false;
  });
  return own && out.size() <= kMaxChanges;
}

}  // namespace

std::optional<Catalog::Touched> Catalog::photos_touched(const Op& op) {
  Touched out;
  if (!touched(op, out.photos, out.stacks)) return std::nullopt;
  return out;
}

std::uint64_t Catalog::next_state() {
  // One counter serves all catalogs in the process, so two catalogs that went separate ways from
  // the same state never share a later one. Relaxed order is enough, since only the uniqueness of
  // the numbers matters.
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

void Catalog::note_changes(std::uint64_t before, std::optional<Touched> touched) {
  if (!touched || touched->photos.size() > kMaxChanges) {
    forget_changes();
    return;
  }
  const auto& photos = touched->photos;
  if (changes_.size() + photos.size() + 1 > kMaxChanges) {
    // Forget the older half, whole changes at a time.
    std::size_t cut = changes_.size() / 2;
    while (cut > 0 && cut < changes_.size() && changes_[cut].state == changes_[cut - 1].state) ++cut;
    // There is nothing to keep when the list has at most one entry, when the newest change reaches
    // from the middle to the end, or when the newer half still leaves too little room. The list
    // then starts afresh from the state before this op.
    if (cut == 0 || cut >= changes_.size() || changes_.size() - cut + photos.size() + 1 > kMaxChanges) {
      changes_.clear();
      changes_from_ = before;
    } else {
      // With entries for states 10, 11, 11 and 12 the cut moves from 2 to 3, so that state 11
      // isn't split. Only 12 stays, and 11 becomes the earliest state that changed_since can
      // answer for.
      changes_from_ = changes_[cut - 1].state;
      changes_.erase(changes_.begin(), changes_.begin() + static_cast<std::ptrdiff_t>(cut));
    }
  }
  // An op that touches no photo, such as an empty batch, still needs an entry, or changed_since
  // wouldn't find its state.
  if (photos.empty() || touched->stacks) changes_.push_back(Change{state_, model::PhotoId{0}, touched->stacks});
  for (const model::PhotoId id : photos) changes_.push_back(Change{state_, id, false});
}

std::optional<std::vector<model::PhotoId>> Catalog::changed_since(std::uint64_t state, bool stacks_matter) const {
  if (state == state_) return std::vector<model::PhotoId>{};
  auto first = changes_.begin();
  if (state != changes_from_) {
    // The state must be one this catalog passed through since the record began.
    first = std::upper_bound(changes_.begin(), changes_.end(), state,
                             [](std::uint64_t s, const Change& e) { return s < e.state; });
    // The search needs the entries in rising order of state, which holds because they are appended
    // as states are handed out. With a start of 9 and entries for 10, 11, 11 and 12, asking for 10
    // gives the photos of 11 and 12; asking for 8 gives nothing, and the caller must take
    // everything as changed.
    if (first == changes_.begin() || std::prev(first)->state != state) return std::nullopt;
  }
  std::vector<model::PhotoId> out;
  for (auto it = first; it != changes_.end(); ++it) {
    // The entry says that stacks changed but not which photos were in them, so no list can be
    // given to a caller that depends on stacks.
    if (it->stacks && stacks_matter) return std::nullopt;
    if (it->photo.value != 0) out.push_back(it->photo);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<Op, CatalogError> Catalog::apply_inner(Op& op, Mode mode) {
  return op.visit([&](auto& kind) { return apply_kind(kind, mode); });
}

// Runs the ops in order, each one seeing what those before it did, and gathers their inverses. A
// nested batch that is refused has already undone its own ops when its error arrives here, so only
// the earlier ones are left to undo.
std::expected<Op, CatalogError> Catalog::apply_batch(ops::Batch& batch, Mode mode) {
  std::vector<Op> inverses;
  inverses.reserve(batch.ops.size());
  // Marks change no photo's place in the map, so the slots found before
  // stay valid while they are applied (in the batch's order, as any op).
  const auto found = mode == Mode::check ? records_in_order(d_->photos, batch.ops) : std::vector<PhotoMap::iterator>{};
  const auto apply_mark = [&](Op& op, PhotoMap::iterator slot) {
    return op.visit([&](auto& k) -> Result {
      using K = std::decay_t<decltype(k)>;
      if constexpr (std::is_same_v<K, ops::SetRating> || std::is_same_v<K, ops::SetFlag> ||
                    std::is_same_v<K, ops::SetLabel>) {
        // Checked without asking for the mode, since slots are only found in check mode.
        if (auto refused = mark_refused(k)) return std::unexpected(std::move(*refused));
        if (slot == d_->photos.end()) return std::unexpected(CatalogError::no_such_photo(k.id));
        model::Photo& p = own_record(slot->second);
        tally(p, false);
        swap_mark(p, k);
        tally(p, true);
        return Op(std::move(k));
      } else {
        return apply_kind(k, mode);
      }
    });
  };
  for (std::size_t i = 0; i < batch.ops.size(); ++i) {
    Op& op = batch.ops[i];
    auto inverse = found.empty() ? apply_inner(op, mode) : apply_mark(op, found[i]);
    if (!inverse) {
      if (mode == Mode::restore) base::panic("catalog: an inverse operation failed: " + inverse.error().message());
      for (auto it = inverses.rbegin(); it != inverses.rend(); ++it) {
        auto undone = apply_inner(*it, Mode::restore);
        if (!undone) base::panic("catalog: rolling back a batch failed: " + undone.error().message());
      }
      return std::unexpected(std::move(inverse.error()));
    }
    inverses.push_back(std::move(*inverse));
  }
  // Undoing has to run backwards. Ratings 3 and then 5 on a photo rated 0 give inverses that set 0
  // and 3; reversed, they set 3 and then 0, the rating it started with.
  std::reverse(inverses.begin(), inverses.end());
  return Op(ops::Batch{std::move(inverses)});
}

}  // namespace catalog
