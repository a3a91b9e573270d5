#include "engine/store/copy_merge.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/json_forms.hpp"
#include "catalog/keywords.hpp"
#include "json/record.hpp"

// The helpers live in a namespace of this file's own: the library is
// compiled in batches of sources.
namespace engine::library::copy_merge {
namespace {

using catalog::model::Album;
using catalog::model::AlbumId;
using catalog::model::Photo;
using catalog::model::PhotoId;
using catalog::model::StackId;

// How a value of a record merges, by its path from the record ("a.b",
// "a[].b" for a member of a list's items).
enum class Merge {
  members,  // an object: member by member; any other value: whole
  whole,    // one value, whatever it holds
  set,      // a list whose items are told apart by their value
  keywords, // a set of keyword paths, told apart as the catalog tells them
  items,    // a list of records: item by item while no side changes its length
  skip,     // merged apart (a photo's history)
};

// Tally: what the newer side changed, as the merge took it over.
struct Tally {
  std::size_t since = 0;
  std::size_t over = 0;
};

using Rules = std::map<std::string, Merge, std::less<>>;

void settings_rules(std::string_view root, Rules& into) {
  const std::string r(root);
  for (const char* list : {".masks", ".spots", ".red_eye", ".point_colors"}) into[r + list] = Merge::items;
  into[r + ".disabled_sections"] = Merge::set;
  // A crop and a computed correction are one value each: parts of two
  // different ones do not make a third.
  into[r + ".crop.geometry"] = Merge::whole;
  into[r + ".geometry.upright_transform"] = Merge::whole;
}

const Rules& photo_rules() {
  static const Rules rules = [] {
    Rules r{{"source", Merge::whole},          {"meta.keywords", Merge::keywords},
            {"meta.regions", Merge::items},    {"versions", Merge::items},
            {"history", Merge::skip},          {"history_cursor", Merge::skip},
            {"embedded_lens", Merge::whole},   {"analysis", Merge::whole}};
    settings_rules("develop", r);
    settings_rules("import_look", r);
    return r;
  }();
  return rules;
}

const Rules& album_rules() {
  static const Rules rules{{"photos", Merge::set}, {"smart", Merge::whole}};
  return rules;
}

const Rules& stack_rules() {
  static const Rules rules{{"photos", Merge::set}};
  return rules;
}

const Rules& keyword_rules() {
  static const Rules rules{{"info.synonyms", Merge::set}};
  return rules;
}

const Rules& no_rules() {
  static const Rules rules;
  return rules;
}

// Values that follow others and are no change of their own to count.
bool counted(std::string_view path) { return path != "edited"; }

Merge rule_of(const Rules& rules, std::string_view path) {
  const auto it = rules.find(path);
  return it == rules.end() ? Merge::members : it->second;
}

std::string item_key(const json::Value& v, Merge how) {
  if (how == Merge::keywords && v.is_string()) return catalog::keywords::key(v.as_string());
  return json::to_text(v);
}

class ValueMerge {
 public:
  ValueMerge(const Rules& rules, Tally& tally) : rules_(rules), tally_(tally) {}

  // value: `theirs` with what `ours` changed since `base` (none: the
  // newer side made the record) taken over it.
  void value(const json::Value* base, const json::Value& ours, json::Value& theirs, const std::string& path) {
    if (base && *base == ours) return;
    const Merge how = rule_of(rules_, path);
    if (how == Merge::skip) return;
    const bool based_alike = !base || base->kind() == ours.kind();
    if (how == Merge::members && ours.is_object() && theirs.is_object() && based_alike) {
      members(base, ours.as_object(), theirs.as_object(), path);
      return;
    }
    if ((how == Merge::set || how == Merge::keywords || how == Merge::items) && ours.is_array() && theirs.is_array() &&
        based_alike) {
      static const json::Array none;
      const json::Array& b = base ? base->as_array() : none;
      if (how == Merge::items && base && b.size() == ours.as_array().size() &&
          b.size() == theirs.as_array().size() && all_objects(b) && all_objects(ours.as_array()) &&
          all_objects(theirs.as_array())) {
        for (std::size_t i = 0; i < b.size(); ++i) value(&b[i], ours.as_array()[i], theirs.as_array()[i], path + "[]");
        return;
      }
      set(b, ours.as_array(), theirs.as_array(), how, path);
      return;
    }
    // One value: the newer side's.
    if (theirs != ours) {
      if (base && theirs != *base) ++tally_.over;
      theirs = ours;
    } else if (!base) {
      return;  // both made it alike
    }
    if (counted(path)) ++tally_.since;
  }

  void members(const json::Value* base, const json::Object& ours, json::Object& theirs, const std::string& path) {
    const json::Object* b = base && base->is_object() ? &base->as_object() : nullptr;
    std::set<std::string, std::less<>> keys;
    if (b) {
      for (const auto& m : *b) keys.insert(m.key);
    }
    for (const auto& m : ours) keys.insert(m.key);
    for (const auto& key : keys) {
      const std::string at = path.empty() ? key : path + "." + key;
      if (rule_of(rules_, at) == Merge::skip) continue;
      const json::Value* was = b ? b->find(key) : nullptr;
      const json::Value* now = ours.find(key);
      if (was && now && *was == *now) continue;
      if (!was && !now) continue;
      json::Value* there = theirs.find(key);
      if (!now) {  // left out since (an optional value cleared)
        if (there) {
          if (*there != *was) ++tally_.over;
          theirs.erase(key);
        }
        if (counted(at)) ++tally_.since;
        continue;
      }
      if (!there) {
        theirs.insert_or_assign(key, *now);
        if (counted(at)) ++tally_.since;
        continue;
      }
      value(was, *now, *there, at);
    }
  }

 private:
  static bool all_objects(const json::Array& a) {
    return std::all_of(a.begin(), a.end(), [](const json::Value& v) { return v.is_object(); });
  }

  // set: the newer side's additions and removals taken into the copy's
  // list. The copy's order stays, with the additions after it, unless the
  // newer side reordered what it kept of the base: then its order leads,
  // and the copy's own additions follow.
  void set(const json::Array& base, const json::Array& ours, json::Array& theirs, Merge how, const std::string& path) {
    auto keys_of = [&](const json::Array& a) {
      std::vector<std::string> out;
      out.reserve(a.size());
      for (const auto& v : a) out.push_back(item_key(v, how));
      return out;
    };
    const auto bk = keys_of(base), ok = keys_of(ours), tk = keys_of(theirs);
    const std::set<std::string> bs(bk.begin(), bk.end()), os(ok.begin(), ok.end()), ts(tk.begin(), tk.end());
    std::set<std::string> removed, added;
    for (const auto& k : bs) {
      if (!os.contains(k)) removed.insert(k);
    }
    for (const auto& k : os) {
      if (!bs.contains(k)) added.insert(k);
    }
    // The order of what both kept of the base.
    auto kept_order = [&](const std::vector<std::string>& keys, const std::set<std::string>& other) {
      std::vector<std::string> out;
      for (const auto& k : keys) {
        if (bs.contains(k) && other.contains(k)) out.push_back(k);
      }
      return out;
    };
    const bool reordered = kept_order(ok, os) != kept_order(bk, os);
    json::Array out;
    std::set<std::string> placed;
    auto place = [&](const json::Value& v, const std::string& k) {
      if (placed.insert(k).second) out.push_back(v);
    };
    if (reordered) {
      for (std::size_t i = 0; i < ours.size(); ++i) {
        // What the copy took out of the base stays out.
        if (bs.contains(ok[i]) && !ts.contains(ok[i])) continue;
        place(ours[i], ok[i]);
      }
      for (std::size_t i = 0; i < theirs.size(); ++i) {
        if (!removed.contains(tk[i])) place(theirs[i], tk[i]);
      }
    } else {
      for (std::size_t i = 0; i < theirs.size(); ++i) {
        if (!removed.contains(tk[i])) place(theirs[i], tk[i]);
      }
      for (std::size_t i = 0; i < ours.size(); ++i) {
        if (added.contains(ok[i])) place(ours[i], ok[i]);
      }
    }
    theirs = std::move(out);
    if (counted(path)) tally_.since += removed.size() + added.size() + (reordered ? 1 : 0);
  }

  const Rules& rules_;
  Tally& tally_;
};

// merge_history: the copy's edit history with the steps the newer side
// added since the base after it, each on the copy's settings (the
// members of `theirs` are the copy's, before its settings are merged).
void merge_history(const json::Object& base, const json::Object& ours, json::Object& theirs) {
  static const json::Value none = json::Value::array();
  auto get = [](const json::Object& o, std::string_view key) -> const json::Value& {
    const json::Value* v = o.find(key);
    return v ? *v : none;
  };
  auto cursor = [](const json::Object& o) -> std::optional<std::uint64_t> {
    const json::Value* v = o.find("history_cursor");
    return v ? v->unsigned_integer() : std::nullopt;
  };
  const json::Value &bh = get(base, "history"), &oh = get(ours, "history"), &th = get(theirs, "history");
  if (!bh.is_array() || !oh.is_array() || !th.is_array()) return;
  const bool ours_same = bh == oh, theirs_same = bh == th;
  if (ours_same && cursor(base) == cursor(ours)) return;
  auto take_ours = [&] {
    theirs.insert_or_assign("history", oh);
    if (const json::Value* c = ours.find("history_cursor")) theirs.insert_or_assign("history_cursor", *c);
    else theirs.erase("history_cursor");
  };
  if (theirs_same && cursor(base) == cursor(theirs)) {
    take_ours();
    return;
  }
  if (ours_same) return;  // a step undone here, over a history the copy went on with
  const json::Array& b = bh.as_array();
  const json::Array& o = oh.as_array();
  std::size_t common = 0;
  while (common < b.size() && common < o.size() && b[common] == o[common]) ++common;
  json::Array steps = th.as_array();
  if (const auto c = cursor(theirs); c && *c + 1 < steps.size()) steps.resize(static_cast<std::size_t>(*c + 1));
  const json::Value* base_develop = base.find("develop");
  const json::Value* their_develop = theirs.find("develop");
  for (std::size_t i = common; i < o.size(); ++i) {
    json::Value step = o[i];
    json::Value* settings = step.find("settings");
    if (settings && base_develop && their_develop) {
      json::Value on = *their_develop;
      Tally scratch;
      ValueMerge(photo_rules(), scratch).value(base_develop, *settings, on, "develop");
      *settings = std::move(on);
    }
    steps.push_back(std::move(step));
  }
  if (steps.size() > catalog::model::kMaxHistory)
    steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() - catalog::model::kMaxHistory));
  const std::uint64_t last = steps.empty() ? 0 : steps.size() - 1;
  theirs.insert_or_assign("history", json::Value(std::move(steps)));
  theirs.insert_or_assign("history_cursor", json::Value(last));
}

// merge_record: the record `theirs` with what `ours` changed since `base`
// (none: made by the newer side too) taken over it, value by value; the
// newer side's record whole when the merged one does not read back.
template <class T>
T merge_record(const T* base, const T& ours, const T& theirs, const Rules& rules, Tally& tally) {
  const json::Value bv = base ? json::to_value(*base) : json::Value();
  const json::Value ov = json::to_value(ours);
  json::Value tv = json::to_value(theirs);
  if constexpr (std::is_same_v<T, Photo>) {
    if (base && bv.is_object() && ov.is_object() && tv.is_object())
      merge_history(bv.as_object(), ov.as_object(), tv.as_object());
  }
  ValueMerge(rules, tally).value(base ? &bv : nullptr, ov, tv, "");
  if (auto back = json::from_value<T>(tv)) return std::move(*back);
  ++tally.since;
  return ours;
}

template <class T>
const T& deref(const T& v) {
  return v;
}
template <class T>
const T& deref(const std::shared_ptr<const T>& v) {
  return *v;
}

template <class T>
bool same(const T& a, const T& b) {
  return a == b;
}
template <class T>
bool same(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  return a == b || *a == *b;
}

template <class T>
void put(std::shared_ptr<const T>& into, T value) {
  into = std::make_shared<const T>(std::move(value));
}
template <class T>
void put(T& into, T value) {
  into = std::move(value);
}

// merge_map: entry by entry, each merged as a record.
template <class Map>
void merge_map(const Map& base, const Map& ours, Map& theirs, const Rules& rules, Tally& tally) {
  std::set<typename Map::key_type> keys;
  for (const auto* m : {&base, &ours}) {
    for (const auto& [k, v] : *m) keys.insert(k);
  }
  for (const auto& k : keys) {
    const auto b = base.find(k), o = ours.find(k);
    const bool had = b != base.end(), has = o != ours.end();
    if (had == has && (!had || same(b->second, o->second))) continue;  // unchanged since
    const auto t = theirs.find(k);
    if (!has) {  // removed since
      if (t != theirs.end()) theirs.erase(t);
      ++tally.since;
      continue;
    }
    if (t == theirs.end()) {  // made since, or taken out of the copy and changed since
      theirs.insert_or_assign(k, o->second);
      ++tally.since;
      continue;
    }
    put(t->second, merge_record(had ? &deref(b->second) : nullptr, deref(o->second), deref(t->second), rules, tally));
  }
}

// ---- numbering the copy's records anew

template <class Id, class Map, class Same>
std::map<Id, Id> collisions(const Map& base, const Map& ours, const Map& theirs, std::uint64_t& next, Same same_one) {
  auto past = [&](const Map& m) { return m.empty() ? 1 : m.rbegin()->first.value + 1; };
  next = std::max({next, past(ours), past(theirs)});
  std::map<Id, Id> moved;
  for (const auto& [id, t] : theirs) {
    if (base.contains(id)) continue;
    const auto o = ours.find(id);
    if (o == ours.end() || same_one(deref(o->second), deref(t))) continue;
    moved.emplace(id, Id{next++});
  }
  return moved;
}

template <class Id>
Id moved_to(const std::map<Id, Id>& moved, Id id) {
  const auto it = moved.find(id);
  return it == moved.end() ? id : it->second;
}

template <class Id>
bool renumber(const std::map<Id, Id>& moved, Id& id) {
  const Id to = moved_to(moved, id);
  if (to == id) return false;
  id = to;
  return true;
}

void renumber_albums(const std::map<AlbumId, AlbumId>& moved, catalog::rules::RuleSet& rules) {
  for (auto& rule : rules.rules) {
    if (auto* g = std::get_if<catalog::rules::GroupRule>(&rule.v)) {
      renumber_albums(moved, g->group);
    } else if (auto* f = std::get_if<catalog::rules::FieldRule>(&rule.v); f && f->field == "album") {
      if (const auto id = catalog::rules::album_rule_id(f->value); id && moved.contains(*id))
        f->value = json::Value(moved.at(*id).value);
    }
  }
}

// renumber_copy: the copy's photos, albums and stacks that the copy made
// and the newer side made a record of its own under the same number
// (a photo of another file, any album or stack) numbered anew, past both
// sides' numbers, with every reference to them.
std::size_t renumber_copy(const catalog::CatalogData& base, const catalog::CatalogData& ours,
                          catalog::CatalogData& theirs) {
  auto same_photo = [](const Photo& a, const Photo& b) {
    return a.source == b.source && a.copy_of.has_value() == b.copy_of.has_value() && a.copy_name == b.copy_name;
  };
  auto never = [](const auto&, const auto&) { return false; };
  std::uint64_t next_photo = std::max(theirs.next_photo, ours.next_photo);
  std::uint64_t next_album = std::max(theirs.next_album, ours.next_album);
  std::uint64_t next_stack = std::max(theirs.next_stack, ours.next_stack);
  const auto photos = collisions<PhotoId>(base.photos, ours.photos, theirs.photos, next_photo, same_photo);
  const auto albums = collisions<AlbumId>(base.albums, ours.albums, theirs.albums, next_album, never);
  const auto stacks = collisions<StackId>(base.stacks, ours.stacks, theirs.stacks, next_stack, never);
  theirs.next_photo = next_photo;
  theirs.next_album = next_album;
  theirs.next_stack = next_stack;
  if (photos.empty() && albums.empty() && stacks.empty()) return 0;

  if (!photos.empty()) {
    std::map<PhotoId, std::shared_ptr<const Photo>> kept;
    for (auto& [id, p] : theirs.photos) {
      PhotoId nid = moved_to(photos, id);
      std::optional<PhotoId> master = p->copy_of;
      const bool master_moved = master && renumber(photos, *master);
      if (nid != id || master_moved) {
        Photo q = *p;
        q.id = nid;
        q.copy_of = master;
        p = std::make_shared<const Photo>(std::move(q));
      }
      kept.emplace(nid, std::move(p));
    }
    theirs.photos = std::move(kept);
    for (auto& [sid, s] : theirs.stacks) {
      for (auto& p : s.photos) renumber(photos, p);
    }
  }
  std::map<AlbumId, Album> kept;
  for (auto& [id, a] : theirs.albums) {
    a.id = moved_to(albums, id);
    for (auto& p : a.photos) renumber(photos, p);
    if (a.cover) renumber(photos, *a.cover);
    if (a.parent) renumber(albums, *a.parent);
    if (a.smart) {
      for (auto& p : a.smart->only) renumber(photos, p);
      if (a.smart->album) renumber(albums, *a.smart->album);
      if (a.smart->rule_set) renumber_albums(albums, *a.smart->rule_set);
    }
    kept.emplace(a.id, std::move(a));
  }
  theirs.albums = std::move(kept);
  if (!stacks.empty()) {
    std::map<StackId, catalog::model::Stack> moved;
    for (auto& [id, s] : theirs.stacks) {
      s.id = moved_to(stacks, id);
      moved.emplace(s.id, std::move(s));
    }
    theirs.stacks = std::move(moved);
  }
  return photos.size() + albums.size() + stacks.size();
}

}  // namespace
}  // namespace engine::library::copy_merge

namespace engine::library {

Merged merge_kept(const catalog::Catalog& base, const catalog::Catalog& ours, catalog::CatalogData theirs) {
  using namespace copy_merge;
  Merged out;
  const auto& bd = base.data();
  const auto& od = ours.data();
  const auto& bp = bd.photos;
  for (const auto& [id, t] : theirs.photos) {
    const auto b = bp.find(id);
    if (b == bp.end() || (b->second.get() != t.get() && *b->second != *t)) ++out.from_copy;
  }
  out.renumbered = renumber_copy(bd, od, theirs);
  Tally tally;
  merge_map(bp, od.photos, theirs.photos, photo_rules(), tally);
  merge_map(bd.albums, od.albums, theirs.albums, album_rules(), tally);
  merge_map(bd.stacks, od.stacks, theirs.stacks, stack_rules(), tally);
  merge_map(bd.label_names, od.label_names, theirs.label_names, no_rules(), tally);
  merge_map(bd.browsed, od.browsed, theirs.browsed, no_rules(), tally);
  merge_map(bd.keyword_list, od.keyword_list, theirs.keyword_list, keyword_rules(), tally);
  merge_map(bd.folder_records, od.folder_records, theirs.folder_records, no_rules(), tally);
  theirs.next_photo = std::max(theirs.next_photo, od.next_photo);
  theirs.next_album = std::max(theirs.next_album, od.next_album);
  theirs.next_stack = std::max(theirs.next_stack, od.next_stack);
  out.since = tally.since;
  out.over_copy = tally.over;
  out.data = std::move(theirs);
  return out;
}

}  // namespace engine::library
