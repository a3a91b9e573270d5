// Keyword edits as catalog operations: create, edit, move, rename, delete,
// merge, purge and the default parent, each one batch holding the photos'
// new keyword lists first (ascending id), then the keyword-list removals,
// then the keyword-list stores (both in key order).
#include <unordered_set>

#include "catalog/catalog.hpp"
#include "catalog/keyword_list.hpp"
#include "catalog/text.hpp"

namespace catalog {

namespace {

using keywords::KeywordInfo;
using keywords::ListedKeyword;

std::unexpected<CatalogError> invalid(std::string text) { return std::unexpected(CatalogError::invalid(std::move(text))); }

std::unexpected<CatalogError> no_keyword(std::string_view path) {
  return invalid("no keyword “" + keywords::clean(path) + "”");
}

std::unexpected<CatalogError> too_deep() {
  return invalid("keywords nest " + std::to_string(keywords::kMaxLevels) + " levels deep at most");
}

// Expects a path that is already cleaned. A path of exactly kMaxLevels levels passes; the overload
// without arguments builds the matching error.
bool too_deep(std::string_view clean_path) { return keywords::level_count(clean_path) > keywords::kMaxLevels; }

Op batch(std::vector<Op> ops) { return Op(ops::Batch{std::move(ops)}); }

void append(std::vector<Op>& to, std::vector<Op> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// last_level: the text after the last "|".
std::string_view last_level(std::string_view path) {
  const auto bar = path.rfind('|');
  return bar == std::string_view::npos ? path : path.substr(bar + 1);
}

// The views point into the argument's characters, so the caller must keep that string alive and
// unchanged for as long as it uses them.
std::vector<std::string_view> split_levels(std::string_view clean_path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The <= allows one more pass when i equals the size: “a|” gives “a” and an empty level, and an
  // empty path gives one empty level rather than none.
  while (i <= clean_path.size()) {
    const auto bar = clean_path.find('|', i);
    const auto end = bar == std::string_view::npos ? clean_path.size() : bar;
    out.push_back(clean_path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

}  // namespace

// ---- steps

std::vector<Op> Catalog::keyword_ops(const keywords::KeywordRewrite& rewrite) const {
  // Runs the rewrite over every photo, deleted and local ones included. It only builds ops; the
  // catalog itself stays as it is.
  std::vector<Op> out;
  for (const auto& [id, photo] : d_->photos) {
    const auto& stored = photo->meta.keywords;
    std::vector<std::string> fresh = rewrite(stored);
    // Only photos that the edit itself changes are rewritten; an empty text
    // or a case-only twin already in a list is cleaned up only then.
    if (fresh == stored) continue;
    // A rewrite can make two entries of one photo the same, for example when it held both the old
    // and the new name. The second comparison skips the photo if the cleaned-up list equals the
    // stored one.
    keywords::dedupe(fresh);
    if (fresh == stored) continue;
    // SetMeta carries a whole Meta, so the current one is copied and only its keywords are
    // replaced; the photo's other metadata goes along unchanged.
    model::Meta meta = photo->meta;
    meta.keywords = std::move(fresh);
    out.emplace_back(ops::SetMeta{id, std::move(meta)});
  }
  return out;
}

// Lets the caller edit a copy of the keyword list, then turns the difference between the stored
// list and the copy into ops. Callers can therefore clear, re-add or replace entries freely:
// whatever ends up as it was yields no op.
std::vector<Op> Catalog::list_ops(const keywords::KeywordListEdit& edit) const {
  keywords::KeywordList copy = d_->keyword_list;
  edit(copy);
  std::vector<Op> out;
  for (const auto& [key, entry] : d_->keyword_list)
    if (!copy.contains(key)) out.emplace_back(ops::SetKeyword{entry.path, std::nullopt});
  for (const auto& [key, entry] : copy) {
    // An entry that keeps its key but differs in path or info yields a store without a removal; an
    // entry under a new key yields a store here and, if its old key is gone, a removal above.
    const auto cur = d_->keyword_list.find(key);
    if (cur == d_->keyword_list.end() || cur->second != entry) out.emplace_back(ops::SetKeyword{entry.path, entry.info});
  }
  return out;
}

// Moves each entry that lies under one of the sources to the same place under the target: with
// source “a” and target “b”, “a|c” becomes “b|c”. All matches are taken out before the first is
// put back, so the loop can't meet an entry it has just moved, and a move can't collide with an
// entry that is itself about to leave.
std::vector<Op> Catalog::list_move_ops(const std::vector<std::string>& sources, std::string_view target) const {
  return list_ops([&](keywords::KeywordList& list) {
    std::vector<ListedKeyword> taken;
    for (auto it = list.begin(); it != list.end();) {
      if (keywords::closest(it->second.path, sources) != nullptr) {
        taken.push_back(std::move(it->second));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& e : taken) {
      // Can't be null: an entry was taken only because this same lookup on the same path found a
      // source.
      const std::string* c = keywords::closest(e.path, sources);
      std::string p = keywords::reparent(e.path, *c, target);
      const std::string k = keywords::key(p);
      // The target path may be in use, by an entry that stayed or by one put back earlier in this
      // loop. The entry already there keeps its path and settings and gains only the missing
      // synonyms and the default-parent flag.
      if (const auto there = list.find(k); there != list.end()) {
        KeywordInfo& info = there->second.info;
        // The flag is only ever switched on here, so the default parent isn't lost when its entry
        // is folded into another.
        if (e.info.new_keywords_inside) info.new_keywords_inside = true;
        for (auto& s : e.info.synonyms) {
          const bool known = std::any_of(info.synonyms.begin(), info.synonyms.end(),
                                         [&](const std::string& x) { return keywords::same(x, s); });
          if (!known) info.synonyms.push_back(std::move(s));
        }
      } else {
        list.emplace(k, ListedKeyword{std::move(p), std::move(e.info)});
      }
    }
  });
}

// ---- builders

std::expected<Op, CatalogError> Catalog::create_keyword_ops(std::string_view path, const KeywordInfo& info,
                                                            const std::vector<model::PhotoId>& ids) const {
  // Builds the store for the new keyword and then one SetMeta for each given photo. Ancestors get
  // no list entry of their own. An unknown photo id fails the whole call, and as ops are only
  // being built, nothing has to be undone.
  const std::string c = keywords::clean(path);
  if (c.empty()) return invalid("keyword names can't be empty");
  if (too_deep(c)) return too_deep();
  if (keyword_path(c)) return std::unexpected(CatalogError::keyword_exists(c));
  const auto typed = split_levels(c);
  // Levels that exist already take the catalog's spelling, so that one branch doesn't appear in
  // two spellings: with “Animals” known, “animals|Cat” becomes “Animals|Cat”. prefix holds the
  // typed form for the lookups, spelled the result. The last level stays as typed, because the
  // full path was just found to be unknown.
  std::string spelled, prefix;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    if (i) {
      prefix.push_back('|');
      spelled.push_back('|');
    }
    prefix += typed[i];
    if (const auto known = keyword_path(prefix))
      spelled += last_level(*known);
    else
      spelled += typed[i];
  }
  std::vector<Op> out;
  out.emplace_back(ops::SetKeyword{spelled, info});
  for (const auto id : ids) {
    const model::Photo* p = photo(id);
    if (p == nullptr) return std::unexpected(CatalogError::no_such_photo(id));
    // Starts from the stored photo each time, so an id given twice yields the same op twice, not
    // the keyword twice.
    model::Meta meta = p->meta;
    meta.keywords.push_back(spelled);
    keywords::dedupe(meta.keywords);
    out.emplace_back(ops::SetMeta{id, std::move(meta)});
  }
  return batch(std::move(out));
}

// Changes a keyword's last level, its info, or both. The rename ops come first and the store of
// the new info last, so that the store replaces the info the rename carried over.
std::expected<Op, CatalogError> Catalog::edit_keyword_ops(std::string_view path, std::string_view name,
                                                          const KeywordInfo& info) const {
  const auto cur = keyword_path(path);
  if (!cur) return no_keyword(path);
  const std::string_view n = text::trim(name);
  if (n.empty() || n.find('|') != std::string_view::npos) return invalid("a keyword's name is one level, without “|”");
  const auto bar = cur->rfind('|');
  // Keeps everything up to and including the last bar: “a|b” with the name “c” gives “a|” plus
  // “c”. A top-level keyword is replaced whole.
  const std::string fresh = bar == std::string::npos ? std::string(n) : cur->substr(0, bar + 1) + std::string(n);
  std::vector<Op> out;
  if (fresh != *cur) {
    // A new spelling of the same keyword must skip the lookup, which would find the keyword itself
    // and refuse the edit.
    if (!keywords::same(fresh, *cur) && keyword_path(fresh)) return std::unexpected(CatalogError::keyword_exists(fresh));
    auto renamed = rename_keyword_ops(*cur, fresh);
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    // On success rename_keyword_ops returns a Batch in every case, so the pointer from get_if
    // isn't null. Its ops are unpacked to keep the result a single flat batch.
    append(out, std::move(renamed->get_if<ops::Batch>()->ops));
  }
  // Looked up under the old path, since the rename above exists only as ops and the catalog still
  // has the old name.
  const auto now = keyword_info(*cur);
  if (now && info == *now && fresh == *cur) return batch(std::move(out));
  // The keyword has no list entry and the info is all defaults, so it stays unlisted instead of
  // gaining an entry that says nothing.
  if (!now && info == KeywordInfo{}) return batch(std::move(out));
  out.emplace_back(ops::SetKeyword{fresh, info});
  return batch(std::move(out));
}

// Keeps the last level and swaps what stands before it: “a|b|c” moved to parent “x” becomes “x|c”.
// Without a parent, or with one that cleans to nothing, the keyword goes to the top level.
std::expected<Op, CatalogError> Catalog::move_keyword_ops(std::string_view path, std::optional<std::string_view> parent,
                                                          bool merge) const {
  const auto src = keyword_path(path);
  if (!src) return no_keyword(path);
  const std::string name(last_level(*src));
  std::string dest = name;
  const std::string cp = parent ? keywords::clean(*parent) : std::string();
  if (!cp.empty()) {
    if (keywords::is_under(cp, *src)) return invalid("can't move a keyword inside itself");
    const auto pp = keyword_path(cp);
    // The parent needn't exist yet: a known one gives its stored spelling, an unknown one is used
    // as cleaned.
    dest = (pp ? *pp : cp) + "|" + name;
  }
  // Must come before the check for an existing destination, which would otherwise report the
  // keyword as its own duplicate.
  if (keywords::same(dest, *src)) return batch({});
  if (!merge && keyword_path(dest)) return std::unexpected(CatalogError::keyword_exists(dest));
  return rename_keyword_ops(*src, dest);
}

// Renames a keyword together with everything below it, on photos and in the list. It doesn't check
// whether the new path is taken: an existing keyword there is merged with, so callers that don't
// want that test first, as edit_keyword_ops and move_keyword_ops do.
std::expected<Op, CatalogError> Catalog::rename_keyword_ops(std::string_view from, std::string_view to) const {
  const std::string o = keywords::clean(from);
  const std::string n = keywords::clean(to);
  if (o.empty() || n.empty()) return invalid("keyword names can't be empty");
  if (too_deep(n)) return too_deep();
  // is_under also holds for the path itself, hence the second test: “a” to “A” is allowed, “a” to
  // “a|b” is not.
  if (keywords::is_under(n, o) && !keywords::same(n, o)) return invalid("can't move a keyword below itself");
  std::vector<Op> out = keyword_ops([&](const std::vector<std::string>& ks) {
    std::vector<std::string> fresh;
    fresh.reserve(ks.size());
    for (const auto& k : ks) fresh.push_back(keywords::is_under(k, o) ? keywords::reparent(k, o, n) : k);
    return fresh;
  });
  append(out, list_move_ops({o}, n));
  return batch(std::move(out));
}

// Removes the keyword and all below it from photos and list alike. A path that nothing matches
// gives an empty batch, not an error.
std::expected<Op, CatalogError> Catalog::delete_keyword_ops(std::string_view path) const {
  const std::string c = keywords::clean(path);
  if (c.empty()) return invalid("empty keyword");
  std::vector<Op> out = keyword_ops([&](const std::vector<std::string>& ks) {
    std::vector<std::string> kept;
    kept.reserve(ks.size());
    for (const auto& k : ks)
      if (!keywords::is_under(k, c)) kept.push_back(k);
    return kept;
  });
  append(out, list_ops([&](keywords::KeywordList& list) {
    std::erase_if(list, [&](const auto& e) { return keywords::is_under(e.second.path, c); });
  }));
  return batch(std::move(out));
}

std::expected<Op, CatalogError> Catalog::merge_keywords_ops(const std::vector<std::string>& sources,
                                                            std::string_view target) const {
  const std::string t = keywords::clean(target);
  std::vector<std::string> s;
  for (const auto& source : sources) {
    std::string c = keywords::clean(source);
    // The target may be among the sources and is left out here; kept, it would count as lying
    // under itself and the check below would refuse the merge.
    if (c.empty() || keywords::same(c, t)) continue;
    s.push_back(std::move(c));
  }
  if (t.empty() || s.empty()) return invalid("merge needs keywords and a target");
  if (too_deep(t)) return too_deep();
  for (const auto& x : s)
    if (keywords::is_under(t, x)) return invalid("can't merge a keyword into one below it");
  std::vector<Op> out = keyword_ops([&](const std::vector<std::string>& ks) {
    std::vector<std::string> fresh;
    fresh.reserve(ks.size());
    for (const auto& k : ks) {
      // list_move_ops picks the source with the same call, so a keyword on a photo and its list
      // entry end up at the same path even when the sources are nested.
      const std::string* c = keywords::closest(k, s);
      fresh.push_back(c != nullptr ? keywords::reparent(k, *c, t) : k);
    }
    return fresh;
  });
  append(out, list_move_ops(s, t));
  return batch(std::move(out));
}

Op Catalog::purge_unused_keywords_ops() const {
  // Every used keyword and each of its ancestors, lower-cased: an entry is
  // used when its lower-case path is among them.
  std::unordered_set<std::string> used;
  for (const auto& [id, photo] : d_->photos) {
    // Deleted and local photos don't count as use: a keyword found only on them loses its list
    // entry, while the photos keep it. Synonyms, settings or the default-parent flag don't protect
    // an entry either.
    if (photo->deleted || photo->local) continue;
    for (const auto& k : photo->meta.keywords) {
      const std::string l = text::lower(k);
      // Adds the ancestors: for “a|b|c” the bars at 1 and 3 give “a” and “a|b”; the full path
      // follows after the loop.
      for (std::size_t bar = l.find('|'); bar != std::string::npos; bar = l.find('|', bar + 1)) used.insert(l.substr(0, bar));
      used.insert(l);
    }
  }
  return batch(list_ops([&](keywords::KeywordList& list) {
    std::erase_if(list, [&](const auto& e) { return !used.contains(text::lower(e.second.path)); });
  }));
}

// Clears the flag on all entries before setting it on one, so at most one keyword is the default
// parent; no path means none. Entries whose flag ends up unchanged produce no op, because list_ops
// compares only the final state.
std::expected<Op, CatalogError> Catalog::set_default_parent_ops(std::optional<std::string_view> path) const {
  std::optional<std::string> kp;
  if (path) {
    kp = keyword_path(*path);
    if (!kp) return no_keyword(*path);
  }
  return batch(list_ops([&](keywords::KeywordList& list) {
    for (auto& [key, entry] : list) entry.info.new_keywords_inside = false;
    if (!kp) return;
    const std::string k = keywords::key(*kp);
    if (const auto it = list.find(k); it != list.end()) {
      it->second.info.new_keywords_inside = true;
    } else {
      // The keyword is known to the catalog but has no list entry, so one is made to hold the
      // flag, with defaults for the rest.
      KeywordInfo info;
      info.new_keywords_inside = true;
      list.emplace(k, ListedKeyword{*kp, std::move(info)});
    }
  }));
}

}  // namespace catalog
