// The visible set: the ordered photos the view shows, computed from the
// source, filter, sort, browsed folder and shown library folder, cached
// under the catalog revision and a key text, and versioned by a
// process-wide generation.

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "catalog/json_forms.hpp"
#include "catalog/paths.hpp"
#include "catalog/rule_eval.hpp"
#include "engine/session/album_order.hpp"
#include "engine/session/session.hpp"

namespace engine {

using Kind = view::LibrarySource::Kind;

namespace {

// album_depends_on_now: the source is a smart album whose rules use
// relative dates.
bool album_depends_on_now(const Session& s) {
  if (s.source.kind != Kind::Album) return false;
  const auto* a = s.catalog.album(s.source.album);
  return a && a->smart && a->smart->depends_on_now();
}

std::string optional_text(const std::optional<std::string>& v) { return v ? json::to_text(*v) : "None"; }

catalog::query::Filter query_filter(const Session& s, const catalog::query::Filter& base) {
  auto f = s.source.to_filter(base, s.catalog);
  if (s.source.kind == Kind::Folder) {
    f.folder = s.browse ? s.browse->path : std::string();
    f.subfolders = s.browse ? s.browse->subfolders : false;
  } else if (s.source.kind == Kind::LibraryFolder) {
    f.library_folder = s.library_folder ? *s.library_folder : std::string(".");
  }
  return f;
}

}  // namespace

bool album_order_in_force(const Session& s) {
  if (s.source.kind != Kind::Album || s.sort.key != catalog::query::SortKey::CaptureDate ||
      !(s.filter == catalog::query::Filter{}))
    return false;
  if (s.dates_in_album == s.source.album) return false;
  const auto* album = s.catalog.album(s.source.album);
  return album && !album->smart;
}

std::string Session::source_key() const {
  return source.debug_text() + "|" + (browse ? browse->debug_text() : "None") + "|" + optional_text(library_folder);
}

std::string Session::visible_key() const {
  std::string key = source.debug_text() + "|" + json::to_text(filter) + "|" + json::to_text(sort) + "|" +
                    (browse ? browse->debug_text() : "None") + "|" + optional_text(library_folder);
  if (source.kind == Kind::Missing && availability) key += "|" + std::to_string(availability->changes());
  if (album_order_in_force(*this)) key += "|own order";
  // Relative dates ("in the last 2 weeks") move with the clock.
  if (album_depends_on_now(*this) || filter.depends_on_now()) key += "|now " + clock().substr(0, 16);
  return key;
}

const std::vector<PhotoId>& Session::visible() {
  for (;;) {
    const auto inputs = [&] {
      return VisibleInputs{source, filter, sort, browse, library_folder,
                           source.kind == Kind::Missing && availability ? std::optional(availability->changes())
                                                                        : std::nullopt,
                           dates_in_album};
    };
    std::uint64_t revision = catalog.revision();
    const bool moves_with_clock = album_depends_on_now(*this) || filter.depends_on_now();
    // The common frame: nothing the key is made from has changed.
    if (visible_key_ && visible_key_->first == revision && !moves_with_clock && visible_inputs_ &&
        visible_inputs_->source == source && visible_inputs_->filter == filter && visible_inputs_->sort == sort &&
        visible_inputs_->browse == browse && visible_inputs_->library_folder == library_folder &&
        visible_inputs_->dates_in_album == dates_in_album &&
        visible_inputs_->availability_changes ==
            (source.kind == Kind::Missing && availability ? std::optional(availability->changes()) : std::nullopt))
      return *visible_;
    std::string key = visible_key();
    if (visible_key_ && visible_key_->first == revision && visible_key_->second == key) {
      visible_inputs_ = inputs();
      return *visible_;
    }

    catalog::rules::set_now(clock());
    // The catalog keeps its recent answers and brings them up to date from
    // the photos changed since, so asking again after an edit is cheap.
    auto ids = catalog.query(query_filter(*this, filter), sort);

    if (source.kind == Kind::LibraryFolder && ids.empty()) {
      bool holds = false;
      if (library_folder) {
        catalog::query::Filter only_folder;
        only_folder.library_folder = *library_folder;
        holds = !catalog.query(only_folder, sort).empty();
      }
      if (!holds) {
        source = view::LibrarySource{};
        library_folder.reset();
        continue;
      }
    }

    if (album_order_in_force(*this)) {
      if (const auto* album = catalog.album(source.album)) {
        std::unordered_map<PhotoId, std::size_t> pos;
        for (std::size_t i = 0; i < album->photos.size(); ++i) pos.emplace(album->photos[i], i);
        auto rank = [&](PhotoId id) {
          auto it = pos.find(id);
          return it == pos.end() ? album->photos.size() : it->second;
        };
        std::stable_sort(ids.begin(), ids.end(), [&](PhotoId a, PhotoId b) { return rank(a) < rank(b); });
        if (!sort.ascending) std::reverse(ids.begin(), ids.end());
      }
    }

    if (source.kind == Kind::RecentlyAdded) {
      order_recently_added(ids);
    } else {
      recent_order_ = {};
    }

    if (source.kind == Kind::Missing) {
      std::vector<PhotoId> missing;
      for (PhotoId id : ids) {
        const auto* p = catalog.photo(id);
        if (!p || p->deleted || p->local || !availability) continue;
        const std::string* path = catalog::model::file_path(p->source);
        if (!path) continue;
        if (availability->exists(*path) == false) missing.push_back(id);
      }
      ids = std::move(missing);
    }

    if (source.kind != Kind::RecentlyDeleted) ids = catalog.arrange_stacks(ids);

    visible_ = std::make_shared<const std::vector<PhotoId>>(std::move(ids));
    visible_gen_ = VISIBLE_GEN.fetch_add(1);
    visible_key_ = std::make_pair(revision, std::move(key));
    visible_inputs_ = inputs();
    return *visible_;
  }
}

void Session::order_recently_added(std::vector<PhotoId>& ids) {
  using catalog::model::Photo;
  // Each photo's record found and its name's prefix made once, not at
  // every comparison: the names compared in full only where the prefixes
  // agree.
  std::uint64_t top = 0;
  for (PhotoId id : ids) top = std::max(top, id.value);
  for (const auto& e : recent_order_) top = std::max(top, e.id.value);
  // Numbers far beyond the photos' count: no table by number.
  const bool by_number = top <= 4 * (ids.size() + recent_order_.size()) + 1024;
  std::vector<const std::shared_ptr<const Photo>*> record;
  std::vector<const Photo*> address;  // the records' own, read in the walk
  std::vector<unsigned char> placed;
  if (by_number) {
    record.assign(top + 1, nullptr);
    address.assign(top + 1, nullptr);
    placed.assign(top + 1, 0);
    std::vector<unsigned char> passes(top + 1, 0);
    for (PhotoId id : ids) passes[id.value] = 1;
    std::size_t found = 0;
    for (const auto& [id, p] : catalog.photos()) {
      if (id.value > top || !passes[id.value]) continue;
      record[id.value] = &p;
      address[id.value] = p.get();
      if (++found == ids.size()) break;
    }
  }
  const auto before = [&](const RecentEntry& a, const RecentEntry& b) {
    const Photo* pa = a.record.get();
    const Photo* pb = b.record.get();
    if (pa && pb) {
      if (pa->imported != pb->imported) return pa->imported > pb->imported;
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      auto c = catalog::query::cmp_name(pa->file_name, pb->file_name);
      if (c != 0) return c < 0;
    }
    return a.id.value < b.id.value;
  };

  // The order made before, less the photos that no longer pass or whose
  // record changed since: still in order among themselves.
  std::vector<RecentEntry> kept;
  if (by_number) {
    kept.reserve(std::min(recent_order_.size(), ids.size()));
    for (auto& e : recent_order_) {
      const Photo* now = address[e.id.value];
      if (!now || placed[e.id.value] || now != e.record.get()) continue;
      placed[e.id.value] = 1;
      kept.push_back(std::move(e));
    }
  }
  recent_order_ = {};

  // The others (all of them the first time, or a batch just filed) sorted
  // by themselves and merged in.
  std::vector<RecentEntry> fresh;
  bool all_found = true;
  const auto take = [&](bool all) {
    for (PhotoId id : ids) {
      if (!all && by_number && placed[id.value]) continue;
      std::shared_ptr<const Photo> p =
          by_number ? (record[id.value] ? *record[id.value] : nullptr) : catalog.shared_photo(id);
      all_found = all_found && p;
      const auto prefix = p ? catalog::query::name_prefix(p->file_name) : catalog::query::NamePrefix{};
      fresh.push_back(RecentEntry{id, prefix, std::move(p)});
    }
  };
  take(false);
  // A photo the catalog no longer holds sorts by its number alone, which
  // no merge keeps: the whole list is sorted again, in the query's order.
  if (!all_found && !kept.empty()) {
    fresh.clear();
    kept.clear();
    take(true);
  }
  std::stable_sort(fresh.begin(), fresh.end(), before);
  std::vector<RecentEntry> order;
  if (kept.empty()) {
    order = std::move(fresh);
  } else {
    order.reserve(kept.size() + fresh.size());
    std::merge(std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()),
               std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()), std::back_inserter(order),
               before);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = order[i].id;

  // Kept for the next batch while every photo is in the catalog.
  if (all_found && by_number) recent_order_ = std::move(order);
}

std::pair<std::uint64_t, std::shared_ptr<const std::vector<PhotoId>>> Session::visible_shared() {
  visible();
  return {visible_gen_, visible_};
}

std::vector<PhotoId> Session::visible_cloned() { return visible(); }

std::optional<std::uint64_t> Session::source_total() {
  if (source.kind == Kind::Missing) return std::nullopt;
  std::string key = source_key();
  std::uint64_t revision = catalog.revision();
  if (source_count_ && std::get<0>(*source_count_) == revision && std::get<1>(*source_count_) == key) {
    return std::get<2>(*source_count_);
  }
  auto n = static_cast<std::uint64_t>(catalog.query(query_filter(*this, catalog::query::Filter{}), sort).size());
  source_count_ = std::make_tuple(revision, std::move(key), n);
  return n;
}

}  // namespace engine
