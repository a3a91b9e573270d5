/*
 * Carries out the keyword commands: editing the keyword tree, querying it, reading and writing
 * list files, and keeping the keyword sets behind the number shortcuts. An edit asks the catalog
 * for an operation, commits it through commit_counted or directly, and only then lets the view's
 * keyword filter and the recent keywords follow. Sets and recent keywords live in the session and
 * are saved with the preferences, outside the catalog's commits. An import is split: a job reads
 * and parses the text without the session, and the function it returns applies the result to the
 * session.
 */
#include "engine/cmd/organize/keywords.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "catalog/catalog.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/limits.hpp"
#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "catalog/text.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/handlers.hpp"
#include "engine/cmd/reads.hpp"
#include "engine/exporting/write.hpp"
#include "engine/files/regular.hpp"
#include "engine/cmd/query/query.hpp"
#include "engine/session/session.hpp"
#include "json/json.hpp"

namespace engine::cmd::keywords {

namespace kw = catalog::keywords;
using R = std::expected<json::Value, EngineError>;
using catalog::model::PhotoId;

namespace {

std::string trimmed(std::string_view s) { return std::string(catalog::text::trim(s)); }

// Compares names of keyword sets with outer white space ignored. The reserved name of the recent
// keywords is tested the same way.
bool same_name(std::string_view a, std::string_view b) {
  return kw::same(catalog::text::trim(a), catalog::text::trim(b));
}

// last_level / parent_part: "A|B|C" → "C" and "A|B" ("" at the top level).
std::string_view last_level(std::string_view path) {
  const auto bar = path.rfind('|');
  return bar == std::string_view::npos ? path : path.substr(bar + 1);
}
std::string_view parent_part(std::string_view path) {
  const auto bar = path.rfind('|');
  return bar == std::string_view::npos ? std::string_view{} : path.substr(0, bar);
}

// Builds a path from a parent and a name. A parent that cleans to nothing means the top level,
// where no bar may be put in front. A name with bars of its own adds several levels: "C|D" inside
// "A" is joined as "A|C|D" before cleaning.
std::string joined(std::string_view parent, std::string_view name) {
  if (kw::clean(parent).empty()) return kw::clean(name);
  return kw::clean(std::string(parent) + "|" + std::string(name));
}

// Summary: the setMeta and setKeyword operations of a builder's result,
// counted one batch level deep.
struct Summary {
  // changed counts the operations on photo metadata, listed those on the keyword list.
  std::uint64_t changed = 0;
  std::uint64_t listed = 0;
};

Summary summarize(const catalog::Op& op) {
  Summary s;
  auto count = [&s](const catalog::Op& o) {
    if (o.get_if<catalog::ops::SetMeta>()) ++s.changed;
    if (o.get_if<catalog::ops::SetKeyword>()) ++s.listed;
  };
  // A batch inside the batch is not opened, so its operations count as nothing.
  if (const auto* b = op.get_if<catalog::ops::Batch>()) {
    for (const auto& o : b->ops) count(o);
  } else {
    count(op);
  }
  return s;
}

// commit_counted: commits the op under `label` unless it changes nothing.
std::expected<Summary, EngineError> commit_counted(Session& s, catalog::Op op, std::string_view label) {
  const Summary sum = summarize(op);
  // The counts decide whether there is a commit, so an operation made up of other kinds alone is
  // treated as no change. Skipping the commit keeps a command without effect from leaving an undo
  // step.
  if (sum.changed + sum.listed > 0) {
    if (auto c = s.commit(label, op); !c) return std::unexpected(std::move(c.error()));
  }
  return sum;
}

json::Value summary_json(const Summary& sum) {
  json::Object o;
  o.insert_or_assign("changed", sum.changed);
  o.insert_or_assign("listed", sum.listed);
  return json::Value(std::move(o));
}

// follow_filter: the view's keyword moves from `from` to `to` when it lies
// under `from`.
void follow_filter(Session& s, std::string_view from, std::string_view to) {
  // Without a keyword filter, or with an empty source path, there is nothing to move.
  if (!s.filter.keyword || from.empty()) return;
  if (kw::is_under(*s.filter.keyword, from)) s.filter.keyword = kw::reparent(*s.filter.keyword, from, to);
}

// follow_recent: the recent keywords at or under one of `from` move to `to`
// (a keyword that then comes twice stays where it came first).
void follow_recent(Session& s, const std::vector<std::string>& from, std::string_view to) {
  bool moved = false;
  for (auto& k : s.recent_keywords) {
    // When several sources match, closest picks the one whose part of the path is replaced.
    if (const std::string* source = kw::closest(k, from)) {
      k = kw::reparent(k, *source, to);
      moved = true;
    }
  }
  // The preferences are written only when a keyword really moved.
  if (!moved) return;
  // After a merge two recent keywords can land on the same path, which is why duplicates are
  // removed here.
  kw::dedupe(s.recent_keywords);
  (void)s.save_prefs();
}

// follow: the view's keyword and the recent keywords follow a keyword to
// its new path.
void follow(Session& s, std::string_view from, std::string_view to) {
  // Call it after the commit has succeeded; otherwise the view would point at a path that the
  // catalog did not take over.
  follow_filter(s, from, to);
  if (!from.empty()) follow_recent(s, {std::string(from)}, to);
}

EngineError builder_error(std::string_view id, const catalog::CatalogError& e) { return bad(id, e.message()); }

// ---- keyword list editing

R create(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "keyword.create";
  const auto name = str_param(p, "name");
  if (!name || kw::clean(*name).empty()) return std::unexpected(bad(kId, "missing `name`"));
  std::string parent;
  // A missing parent means the library's default parent, while null or another non-text value
  // leaves the path empty and so means the top level. Given text takes the library's own spelling
  // if the keyword is known there, else the cleaned text.
  if (const json::Value* given = p.find("parent"); given == nullptr) {
    parent = s.catalog.default_keyword_parent().value_or("");
  } else if (const auto* text = given->if_string()) {
    parent = s.catalog.keyword_path(*text).value_or(kw::clean(*text));
  }
  const std::string path = joined(parent, *name);
  std::vector<PhotoId> targets;
  if (const json::Value* add = p.find("addToSelected"); add && add->if_bool() && *add->if_bool()) {
    targets = s.targets(p);
  }
  // The photos are checked before the operation is built, so one photo over the limit refuses the
  // whole command and nothing is changed.
  for (PhotoId id : targets) {
    const catalog::model::Photo* photo = s.catalog.photo(id);
    if (!photo) continue;
    const auto& held = photo->meta.keywords;
    const bool has = std::any_of(held.begin(), held.end(),
                                 [&](const std::string& k) { return catalog::text::ascii_iequal(k, path); });
    // The count grows only if the photo lacks the keyword: with 5 held, the check compares 5 with
    // 6, or 5 with 5 when it is there already in another letter case.
    if (auto past = catalog::limits::keywords_past_limit("addToSelected", id.value, held.size(),
                                                          held.size() + (has ? 0 : 1))) {
      return std::unexpected(bad(kId, *past));
    }
  }
  auto op = s.catalog.create_keyword_ops(path, info_from(p, kw::KeywordInfo{}), targets);
  if (!op) return std::unexpected(refused(kId, op.error(), ""));
  // Commits directly and not through commit_counted, so there is no test for an operation without
  // effect here.
  if (auto c = s.commit("Create Keyword", *op); !c) return std::unexpected(std::move(c.error()));
  // A keyword that is only created does not become a recent one; it has to be put on photos.
  if (!targets.empty()) note_recent(s, {path});
  json::Object o;
  o.insert_or_assign("keyword", path);
  return json::Value(std::move(o));
}

// Changes a keyword's name and attributes in one step. Parameters left out keep their present
// values, because the defaults come from the keyword itself.
R edit(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "keyword.edit";
  auto keyword = named_keyword(s, p, kId);
  if (!keyword) return std::unexpected(std::move(keyword.error()));
  const std::string name = str_param(p, "name").value_or(std::string(last_level(*keyword)));
  const kw::KeywordInfo info = info_from(p, s.catalog.keyword_info(*keyword).value_or(kw::KeywordInfo{}));
  auto op = s.catalog.edit_keyword_ops(*keyword, name, info);
  // The suffix is added only when the new name belongs to another keyword; other errors keep the
  // catalog's message.
  if (!op) return std::unexpected(refused(kId, op.error(), " (to merge them, use keyword.merge)"));
  auto sum = commit_counted(s, std::move(*op), "Edit Keyword");
  if (!sum) return std::unexpected(std::move(sum.error()));
  const std::string_view parent = parent_part(*keyword);
  const std::string new_name = trimmed(name);
  // The new path is worked out from the old one: "A|B" renamed to "C" becomes "A|C", and a
  // top-level keyword becomes the bare name. The old path was looked up before the commit, since
  // afterwards the catalog may no longer know it.
  follow(s, *keyword, parent.empty() ? new_name : std::string(parent) + "|" + new_name);
  return summary_json(*sum);
}

R move(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "keyword.move";
  auto keyword = named_keyword(s, p, kId);
  if (!keyword) return std::unexpected(std::move(keyword.error()));
  const json::Value* parent = p.find("parent");
  // A missing parent is an error and not a move to the top level, so leaving the parameter out
  // cannot move a keyword by accident.
  if (parent == nullptr || !(parent->is_null() || parent->is_string())) {
    return std::unexpected(bad(kId, "`parent` is a keyword, or null for the top level"));
  }
  // An empty raw tells the catalog to move to the top level. The view points into the text held by
  // p, which outlives its use here.
  std::optional<std::string_view> raw;
  std::string resolved;
  if (const auto* text = parent->if_string()) {
    raw = *text;
    resolved = s.catalog.keyword_path(*text).value_or(kw::clean(*text));
  }
  // The target path for the follow step: "A|B" moved into "X" becomes "X|B". It uses the resolved
  // parent, so the filter takes the library's spelling.
  const std::string to = joined(resolved, last_level(*keyword));
  const json::Value* merge = p.find("merge");
  const bool merging = merge && merge->if_bool() && *merge->if_bool();
  auto op = s.catalog.move_keyword_ops(*keyword, raw, merging);
  // Without merge set to true, a keyword of the same name at the target refuses the move, and the
  // message says how to allow it.
  if (!op) return std::unexpected(refused(kId, op.error(), ": moving would merge the two (merge: true)"));
  auto sum = commit_counted(s, std::move(*op), "Move Keyword");
  if (!sum) return std::unexpected(std::move(sum.error()));
  follow(s, *keyword, to);
  return summary_json(*sum);
}

// Takes two full paths, where edit changes just the last level. The source is not looked up first,
// so an unknown keyword is left to the catalog's builder.
R rename(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "keyword.rename";
  const auto from = str_param(p, "from");
  if (!from) return std::unexpected(bad(kId, "missing `from`"));
  const auto to = str_param(p, "to");
  if (!to) return std::unexpected(bad(kId, "missing `to`"));
  auto op = s.catalog.rename_keyword_ops(*from, *to);
  if (!op) return std::unexpected(builder_error(kId, op.error()));
  auto sum = commit_counted(s, std::move(*op), "Rename Keyword");
  if (!sum) return std::unexpected(std::move(sum.error()));
  follow(s, kw::clean(*from), kw::clean(*to));
  return summary_json(*sum);
}

R remove(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "keyword.delete";
  const auto keyword = str_param(p, "keyword");
  if (!keyword) return std::unexpected(bad(kId, "missing `keyword`"));
  auto op = s.catalog.delete_keyword_ops(*keyword);
  if (!op) return std::unexpected(builder_error(kId, op.error()));
  auto sum = commit_counted(s, std::move(*op), "Delete Keyword");
  if (!sum) return std::unexpected(std::move(sum.error()));
  const std::string c = kw::clean(*keyword);
  // A view on the deleted keyword or on one below it loses its keyword filter. The recent keywords
  // are left as they are.
  if (s.filter.keyword && kw::is_under(*s.filter.keyword, c)) s.filter.keyword.reset();
  return summary_json(*sum);
}

R merge(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "keyword.merge";
  // Accepts one text or a list of texts.
  const std::vector<std::string> sources = strs(p, "from");
  const auto into = str_param(p, "into");
  if (!into) return std::unexpected(bad(kId, "missing `into`"));
  auto op = s.catalog.merge_keywords_ops(sources, *into);
  if (!op) return std::unexpected(builder_error(kId, op.error()));
  auto sum = commit_counted(s, std::move(*op), "Merge Keywords");
  if (!sum) return std::unexpected(std::move(sum.error()));
  std::vector<std::string> cleaned;
  for (const auto& f : sources) {
    // Sources that clean to nothing are dropped, so they cannot match the filter or a recent
    // keyword.
    if (auto c = kw::clean(f); !c.empty()) cleaned.push_back(std::move(c));
  }
  if (s.filter.keyword) {
    // The filter lies under at most the source chosen here, and only that part of its path is
    // replaced by the target.
    if (const std::string* from = kw::closest(*s.filter.keyword, cleaned)) follow_filter(s, *from, kw::clean(*into));
  }
  follow_recent(s, cleaned, kw::clean(*into));
  return summary_json(*sum);
}

R purge_unused(Session& s, const json::Value&) {
  auto sum = commit_counted(s, s.catalog.purge_unused_keywords_ops(), "Purge Unused Keywords");
  if (!sum) return std::unexpected(std::move(sum.error()));
  json::Object o;
  // Each purged keyword is one operation on the list, so the listed count is the answer.
  o.insert_or_assign("purged", sum->listed);
  return json::Value(std::move(o));
}

R set_default_parent(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "keyword.setDefaultParent";
  std::optional<std::string> keyword;
  // A missing or null keyword clears the default parent; any other value must name a keyword the
  // library knows.
  if (const json::Value* given = p.find("keyword"); given && !given->is_null()) {
    auto named = named_keyword(s, p, kId);
    if (!named) return std::unexpected(std::move(named.error()));
    keyword = std::move(*named);
  }
  auto op = s.catalog.set_default_parent_ops(keyword ? std::optional<std::string_view>(*keyword) : std::nullopt);
  if (!op) return std::unexpected(builder_error(kId, op.error()));
  auto sum = commit_counted(s, std::move(*op), "Put New Keywords Inside");
  if (!sum) return std::unexpected(std::move(sum.error()));
  // Read back after the commit, so the answer is the state the catalog now holds and not the
  // request.
  const auto now = s.catalog.default_keyword_parent();
  json::Object o;
  o.insert_or_assign("keyword", now ? json::Value(*now) : json::Value());
  return json::Value(std::move(o));
}

// ---- keyword list queries

json::Value node_json(const kw::KeywordNode& node) {
  json::Array children;
  // Goes down the tree by recursion, one call deep for each keyword level.
  for (const auto& c : node.children) children.push_back(node_json(c));
  json::Object o;
  o.insert_or_assign("children", json::Value(std::move(children)));
  o.insert_or_assign("count", node.count);
  o.insert_or_assign("name", node.name);
  o.insert_or_assign("path", node.path);
  return json::Value(std::move(o));
}

R list(Session& s, const json::Value&) {
  json::Array out;
  for (const auto& n : s.catalog.keyword_tree()) out.push_back(node_json(n));
  return json::Value(std::move(out));
}

R suggest(Session& s, const json::Value& p) {
  std::vector<std::string> given;
  // Gathers the keywords the chosen photos already hold, as context for the suggestions. A keyword
  // held by several photos is passed once for each.
  for (PhotoId id : s.targets(p)) {
    if (const auto* photo = s.catalog.photo(id)) given.insert(given.end(), photo->meta.keywords.begin(), photo->meta.keywords.end());
  }
  const std::uint64_t limit = query::count_param(p, "limit", 12);
  const std::string prefix = str_param(p, "prefix").value_or("");
  json::Array out;
  // Matters where size_t is narrower than 64 bits: the limit is capped and not cut to its low
  // bits.
  const std::size_t capped = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX));
  for (auto& k : s.catalog.keyword_suggestions(given, prefix, capped)) out.emplace_back(std::move(k));
  return json::Value(std::move(out));
}

R info(Session& s, const json::Value& p) {
  auto path = named_keyword(s, p, "keyword.info");
  if (!path) return std::unexpected(std::move(path.error()));
  // A keyword can be known without an entry in the list. It is then reported with default
  // attributes and listed set to false.
  const auto listed = s.catalog.keyword_info(*path);
  const kw::KeywordInfo attrs = listed.value_or(kw::KeywordInfo{});
  std::uint64_t count = 0;
  for (const auto& [id, photo] : s.catalog.photos()) {
    if (photo->deleted || photo->local) continue;
    const auto& ks = photo->meta.keywords;
    // Counts photos and not uses: a photo with two keywords below this path adds one. Deleted and
    // local photos were skipped above.
    if (std::any_of(ks.begin(), ks.end(), [&](const std::string& k) { return kw::is_under(kw::clean(k), *path); })) ++count;
  }
  json::Value out = json::to_value(attrs);
  json::Array synonyms;
  for (const auto& syn : attrs.synonyms) synonyms.emplace_back(syn);
  // Set after the conversion of the attributes, so the answer has a list of synonyms whatever form
  // the conversion gave them.
  out["synonyms"] = json::Value(std::move(synonyms));
  out["path"] = json::Value(*path);
  out["listed"] = json::Value(listed.has_value());
  out["count"] = json::Value(count);
  return out;
}

// ---- keyword list files

R export_list(Session& s, const json::Value& p) {
  kw::KeywordListFile file = s.catalog.keyword_list_text();
  json::Array refuses;
  for (const auto& path : file.written) {
    const std::string_view name = last_level(path);
    // Only the last level is tested, and the names found are reported, not removed: they are still
    // in the text.
    if (name.find_first_of(",;<>") != std::string_view::npos) refuses.emplace_back(std::string(name));
  }
  json::Array unwritable;
  for (auto& u : file.unwritable) unwritable.emplace_back(std::move(u));
  json::Object o;
  o.insert_or_assign("captureOneRefuses", json::Value(std::move(refuses)));
  o.insert_or_assign("keywords", static_cast<std::uint64_t>(file.written.size()));
  o.insert_or_assign("unwritable", json::Value(std::move(unwritable)));
  const std::string target = trimmed(str_param(p, "path").value_or(""));
  // Without a path the list itself is the answer and no file is touched.
  if (target.empty()) {
    o.insert_or_assign("text", std::move(file.text));
    return json::Value(std::move(o));
  }
  // The list is never written over a photo's original or its sidecar, and
  // a failed write leaves any earlier file whole.
  if (auto refusal = s.check_write_target(target)) return std::unexpected(EngineError::message_text(*refusal));
  auto written = engine::exports::write_text(target, file.text, false);
  if (!written) return std::unexpected(EngineError::message_text(written.error()));
  o.insert_or_assign("path", *written);
  return json::Value(std::move(o));
}

// Checks a whole text for well-formed UTF-8. It refuses stray continuation bytes, sequences cut
// short, overlong forms, surrogates and values above 0x10FFFF. An empty text passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // n is the number of continuation bytes to come, and cp starts with the payload bits of the
      // lead byte.
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the bytes are read, so a sequence cut off at the end is never read past the
    // text. Since i is below the size, the subtraction cannot wrap.
    if (n > s.size() - i - 1) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82 and then 0x20AC,
      // the euro sign.
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest value that needs n continuation bytes. C0 80 decodes to 0, which is below 0x80,
    // and is refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// take_list: the keywords of a list read, added to the library as one
// undo step.
R take_list(Session& s, const std::vector<kw::ListedKeyword>& entries) {
  // The operation is built here against the session's present catalog, not when the file was read.
  // If the list brings nothing new, commit_counted leaves no undo step.
  kw::KeywordImport import = s.catalog.import_keywords_ops(entries);
  auto sum = commit_counted(s, std::move(import.op), "Import Keywords");
  if (!sum) return std::unexpected(std::move(sum.error()));
  json::Object o;
  o.insert_or_assign("added", import.added);
  o.insert_or_assign("updated", import.updated);
  return json::Value(std::move(o));
}

// ---- keyword sets and recent keywords

// sets_result: writes prefs.json (its failure is the command's error; the
// change stays in memory) and returns the sets.
R sets_result(Session& s) {
  if (auto w = s.save_prefs(); !w) return std::unexpected(std::move(w.error()));
  return keyword_sets_json(s);
}

R sets(Session& s, const json::Value&) { return keyword_sets_json(s); }

// Chooses the set behind the shortcuts. An empty keyword_set stands for the recent keywords, which
// a missing, blank or reserved name selects.
R use_set(Session& s, const json::Value& p) {
  const std::string name = trimmed(str_param(p, "name").value_or(std::string(kRecentKeywords)));
  if (name.empty() || same_name(name, kRecentKeywords)) {
    s.keyword_set.reset();
  } else {
    auto it = std::find_if(s.keyword_sets.begin(), s.keyword_sets.end(),
                           [&](const KeywordSet& k) { return same_name(k.name, name); });
    if (it == s.keyword_sets.end()) return std::unexpected(bad("keyword.useSet", "no keyword set `" + name + "`"));
    // Stores the set's own spelling and not the one typed.
    s.keyword_set = it->name;
  }
  return sets_result(s);
}

// Creates, overwrites or renames a set and makes it the current one. With replace, the named set
// takes the new name and keywords; without it, a set of the same name is overwritten unless new is
// true.
R save_set(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "keyword.saveSet";
  const std::string name = trimmed(str_param(p, "name").value_or(""));
  // The name of the recent keywords is reserved, because useSet could never select a set called
  // that.
  if (name.empty() || same_name(name, kRecentKeywords)) return std::unexpected(bad(kId, "missing or reserved `name`"));
  auto named = [&](std::string_view n) {
    return std::find_if(s.keyword_sets.begin(), s.keyword_sets.end(),
                        [&](const KeywordSet& k) { return same_name(k.name, n); });
  };
  // The end position stands for no replacement and is tested as such below. The iterator stays
  // valid because the list does not grow before its last use.
  auto replaced = s.keyword_sets.end();
  if (const std::string replace = trimmed(str_param(p, "replace").value_or("")); !replace.empty()) {
    replaced = named(replace);
    if (replaced == s.keyword_sets.end()) return std::unexpected(bad(kId, "no keyword set `" + replace + "`"));
  }
  std::vector<std::string> keywords;
  // The mere presence of keywords counts, so an empty list saves an empty set. If absent, a
  // replaced set keeps its keywords, which makes a plain rename possible, and a new one takes
  // those now on the shortcuts.
  if (p.find("keywords")) {
    keywords = slots(strs(p, "keywords"));
  } else if (replaced != s.keyword_sets.end()) {
    keywords = replaced->keywords;
  } else {
    keywords = current_keywords(s);
  }
  const std::string taken = "there is a keyword set “" + name + "” already";
  if (replaced != s.keyword_sets.end()) {
    for (auto it = s.keyword_sets.begin(); it != s.keyword_sets.end(); ++it) {
      // The replaced set itself is left out of the comparison, so it may keep its name or change
      // just its spelling.
      if (it != replaced && same_name(it->name, name)) return std::unexpected(bad(kId, taken));
    }
    *replaced = KeywordSet{name, std::move(keywords)};
  } else {
    auto existing = named(name);
    const json::Value* fresh = p.find("new");
    if (existing != s.keyword_sets.end() && fresh && fresh->if_bool() && *fresh->if_bool()) {
      return std::unexpected(bad(kId, taken));
    }
    if (existing != s.keyword_sets.end()) {
      *existing = KeywordSet{name, std::move(keywords)};
    } else {
      s.keyword_sets.push_back(KeywordSet{name, std::move(keywords)});
    }
  }
  s.keyword_set = name;
  return sets_result(s);
}

R delete_set(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "keyword.deleteSet";
  const auto name = str_param(p, "name");
  if (!name) return std::unexpected(bad(kId, "missing `name`"));
  const auto removed = std::erase_if(s.keyword_sets, [&](const KeywordSet& k) { return same_name(k.name, *name); });
  if (removed == 0) return std::unexpected(bad(kId, "no keyword set `" + *name + "`"));
  // Deleting the set in use puts the recent keywords back on the shortcuts.
  if (s.keyword_set && same_name(*s.keyword_set, *name)) s.keyword_set.reset();
  return sets_result(s);
}

// Puts the keyword of a numbered slot on the chosen photos, or takes it off if they all have it.
// In a mixed selection it is added, so the next call removes it from all of them.
R toggle_from_set(Session& s, const json::Value& p) {
  constexpr std::string_view kId = "keyword.toggleFromSet";
  const json::Value* index = p.find("index");
  const std::optional<std::int64_t> n = index && index->is_integer() ? index->integer() : std::nullopt;
  if (!n || *n < 1 || *n > 9) return std::unexpected(bad(kId, "`index` must be 1..9"));
  if (auto ok = check_targets(s, p, kId); !ok) return std::unexpected(std::move(ok.error()));
  const std::vector<std::string> slot_list = current_keywords(s);
  const auto at = static_cast<std::size_t>(*n - 1);
  // Slot 1 is index 0. A slot that is blank or beyond the end is not an error: the answer says
  // that nothing changed.
  if (at >= slot_list.size() || slot_list[at].empty()) {
    json::Object o;
    o.insert_or_assign("changed", std::uint64_t{0});
    return json::Value(std::move(o));
  }
  // The slot's keyword in the library's own spelling when the library has
  // it (letter case ignored), else placed as a typed keyword is.
  const std::string keyword = s.catalog.keyword_path(slot_list[at]).value_or(s.catalog.typed_keyword(slot_list[at]));
  const std::string wanted = kw::clean(keyword);
  const std::vector<PhotoId> targets = s.targets(p);
  // The test for no targets is needed because all_of is true on an empty range. A photo the
  // catalog does not hold counts as lacking the keyword, and a keyword below the wanted one does
  // not count as having it.
  const bool all_have = !targets.empty() && std::all_of(targets.begin(), targets.end(), [&](PhotoId id) {
    const auto* photo = s.catalog.photo(id);
    if (!photo) return false;
    const auto& ks = photo->meta.keywords;
    return std::any_of(ks.begin(), ks.end(), [&](const std::string& k) { return kw::same(kw::clean(k), wanted); });
  });
  json::Array ids;
  for (PhotoId id : targets) ids.emplace_back(id.value);
  json::Object params;
  params.insert_or_assign("ids", json::Value(std::move(ids)));
  // The ids are passed explicitly, so setMeta works on the same photos that were tested above.
  params.insert_or_assign(all_have ? "removeKeywords" : "addKeywords", json::Value(json::Array{json::Value(keyword)}));
  // With the recent keywords on the shortcuts, the slots keep their numbers
  // while the user works through them.
  const bool recent_shown = !s.keyword_set || std::none_of(s.keyword_sets.begin(), s.keyword_sets.end(), [&](const KeywordSet& k) {
    return same_name(k.name, *s.keyword_set);
  });
  std::vector<std::string> recent_before = s.recent_keywords;
  auto r = s.execute("photo.setMeta", json::Value(std::move(params)));
  // Put back before the error is looked at, so the slots keep their order after a failure too.
  if (recent_shown) s.recent_keywords = std::move(recent_before);
  if (!r) return std::unexpected(std::move(r.error()));
  json::Value out = std::move(*r);
  out["keyword"] = json::Value(keyword);
  out["added"] = json::Value(!all_have);
  return out;
}

}  // namespace

// Reads the keyword parameter and returns the path as the library knows it, or an error that names
// the calling command. Nothing is created for an unknown keyword.
std::expected<std::string, EngineError> named_keyword(const Session& s, const json::Value& params,
                                                      std::string_view command) {
  const auto text = str_param(params, "keyword");
  if (!text) return std::unexpected(bad(command, "missing `keyword`"));
  if (auto path = s.catalog.keyword_path(*text)) return *path;
  return std::unexpected(bad(command, "no keyword “" + kw::clean(*text) + "”"));
}

// Reads a parameter that may be one text or a list; entries that are not text are skipped. Missing
// and empty both give an empty result, so callers that must tell them apart look for the key
// first.
std::vector<std::string> strs(const json::Value& params, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = params.find(key);
  if (v == nullptr) return out;
  if (const auto* s = v->if_string()) {
    out.push_back(*s);
  } else if (const auto* a = v->if_array()) {
    for (const auto& e : *a) {
      if (const auto* s = e.if_string()) out.push_back(*s);
    }
  }
  return out;
}

// Lays the given parameters over base, which the caller fills with defaults or with the keyword's
// present attributes.
kw::KeywordInfo info_from(const json::Value& params, kw::KeywordInfo base) {
  // Given synonyms replace the old ones as a whole, so an empty list clears them. Blank entries
  // are dropped.
  if (params.find("synonyms")) {
    base.synonyms.clear();
    for (const auto& syn : strs(params, "synonyms")) {
      if (auto t = trimmed(syn); !t.empty()) base.synonyms.push_back(std::move(t));
    }
  }
  auto flag = [&](std::string_view key, bool& field) {
    // A missing or non-boolean value leaves the field as it was in base.
    if (const json::Value* v = params.find(key); v && v->if_bool()) field = *v->if_bool();
  };
  flag("includeOnExport", base.include_on_export);
  flag("exportContaining", base.export_containing);
  flag("exportSynonyms", base.export_synonyms);
  flag("person", base.person);
  return base;
}

EngineError refused(std::string_view command, const catalog::CatalogError& error, std::string_view suffix) {
  if (error.kind() == catalog::CatalogError::Kind::KeywordExists) {
    return bad(command, "there is a keyword “" + error.detail() + "” already" + std::string(suffix));
  }
  return bad(command, error.message());
}

// Returns the keywords on the shortcuts in slot order, as a copy. If the current set can no longer
// be found by name, the recent keywords are used.
std::vector<std::string> current_keywords(const Session& s) {
  const std::vector<std::string>* source = &s.recent_keywords;
  if (s.keyword_set) {
    for (const auto& set : s.keyword_sets) {
      if (same_name(set.name, *s.keyword_set)) {
        source = &set.keywords;
        break;
      }
    }
  }
  // Cut to kMaxRecent even if the source is longer, and min keeps the end within a shorter one.
  return {source->begin(), source->begin() + static_cast<std::ptrdiff_t>(std::min(source->size(), kMaxRecent))};
}

// Turns a given list into slots. A repeat becomes a blank and is not removed, so the later
// keywords keep their numbers: A, A, B gives A, blank, B. Blanks at the end are dropped, so A, B,
// B gives A, B.
std::vector<std::string> slots(const std::vector<std::string>& input) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < input.size() && i < kMaxRecent; ++i) {
    std::string c = kw::clean(input[i]);
    // Blanks already placed are passed over, so they are not compared with the new keyword.
    const bool repeat = std::any_of(out.begin(), out.end(), [&](const std::string& k) { return !k.empty() && kw::same(k, c); });
    out.push_back(repeat ? std::string() : std::move(c));
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Describes the sets for the answer, with the recent keywords as the first of them. Each set is
// given in full, while the top-level keywords are the ones on the shortcuts, cut to the slot
// limit.
json::Value keyword_sets_json(const Session& s) {
  auto texts = [](const std::vector<std::string>& v) {
    json::Array a;
    for (const auto& t : v) a.emplace_back(t);
    return json::Value(std::move(a));
  };
  auto set_json = [&](std::string_view name, const std::vector<std::string>& keywords) {
    json::Object o;
    o.insert_or_assign("keywords", texts(keywords));
    o.insert_or_assign("name", std::string(name));
    return json::Value(std::move(o));
  };
  json::Array all;
  all.push_back(set_json(kRecentKeywords, s.recent_keywords));
  for (const auto& set : s.keyword_sets) all.push_back(set_json(set.name, set.keywords));
  json::Object o;
  o.insert_or_assign("current", s.keyword_set ? *s.keyword_set : std::string(kRecentKeywords));
  o.insert_or_assign("keywords", texts(current_keywords(s)));
  o.insert_or_assign("sets", json::Value(std::move(all)));
  return json::Value(std::move(o));
}

std::string list_too_large(std::uint64_t) { return "larger than 16 MB, not a keyword list"; }

std::expected<std::string, std::string> read_list(const std::string& path) {
  // A pipe or a device could block the caller, and only a file holds a list.
  auto read = regular::read_named(path, regular::NamedKind{kMaxListBytes, list_too_large});
  if (!read) return std::unexpected(read.error().message());
  std::string& bytes = *read;
  // Looks for a UTF-16 byte order mark before the general check. FF and FE never occur in UTF-8,
  // so such a file would fail anyway, but with a message that does not say what to do.
  if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) {
    return std::unexpected(path + ": UTF-16 text — save it as UTF-8 and import it again");
  }
  if (!valid_utf8(bytes)) return std::unexpected(path + ": not UTF-8 text");
  return bytes;
}

}  // namespace engine::cmd::keywords

namespace engine::cmd::reads {

// Checks the parameters at once and returns the slow part as a job. The job gets no session: it
// hands back either a finished error or a function that applies the parsed list to the session
// later.
Planned plan_keyword_import(Session&, const json::Value& p) {
  namespace k = keywords;
  // Static, so the job can still use it after this function has returned.
  static constexpr std::string_view kId = "keyword.import";
  const std::string path = k::trimmed(str_param(p, "path").value_or(""));
  std::string text;
  // A path that is not blank wins, and text is then ignored.
  if (path.empty()) {
    auto given = str_param(p, "text");
    if (!given) return std::unexpected(bad(kId, "give `path` or `text`"));
    // Text given directly has the same size limit as a file.
    if (given->size() > k::kMaxListBytes) return std::unexpected(bad(kId, "larger than 16 MB, not a keyword list"));
    text = std::move(*given);
  }
  // The job owns copies of its inputs, since the parameters may be gone when it runs. It is
  // mutable because it moves the text out, so it is meant to run once.
  return Read{1, [path, text = std::move(text)](Progress& progress) mutable -> Take {
                std::string read_text = std::move(text);
                if (!path.empty()) {
                  progress.at(0, std::filesystem::path(path).filename().string());
                  // A file that cannot be read (gone, no permission, too
                  // large) is the file's failure, not the parameters'.
                  auto read = k::read_list(path);
                  if (!read) return answered(std::unexpected(EngineError::message_text(std::move(read.error()))));
                  read_text = std::move(*read);
                }
                auto entries = k::kw::parse_keyword_list(read_text);
                // A list that cannot be parsed is reported as a parameter error, for a file as
                // well as for direct text.
                if (!entries) return answered(std::unexpected(k::builder_error(kId, entries.error())));
                // Shared and const, so copies of the returned function use one parsed list and do
                // not duplicate it.
                auto listed = std::make_shared<const std::vector<k::kw::ListedKeyword>>(std::move(*entries));
                return [listed](Session& s) { return k::take_list(s, *listed); };
              }};
}

}  // namespace engine::cmd::reads

namespace engine::cmd::internal {

void add_keyword_handlers(HandlerMap& map) {
  namespace k = keywords;
  map.emplace("keyword.sets", k::sets);
  map.emplace("keyword.useSet", k::use_set);
  map.emplace("keyword.saveSet", k::save_set);
  map.emplace("keyword.deleteSet", k::delete_set);
  map.emplace("keyword.toggleFromSet", k::toggle_from_set);
  map.emplace("keyword.list", k::list);
  map.emplace("keyword.suggest", k::suggest);
  map.emplace("keyword.info", k::info);
  map.emplace("keyword.create", k::create);
  map.emplace("keyword.edit", k::edit);
  map.emplace("keyword.move", k::move);
  map.emplace("keyword.purgeUnused", k::purge_unused);
  map.emplace("keyword.setDefaultParent", k::set_default_parent);
  map.emplace("keyword.export", k::export_list);
  // The one command here that is planned as a read; the wrapper turns the plan into an ordinary
  // handler, while the others run directly on the session.
  map.emplace("keyword.import", reads::handler(reads::plan_keyword_import));
  map.emplace("keyword.rename", k::rename);
  map.emplace("keyword.delete", k::remove);
  map.emplace("keyword.merge", k::merge);
}

}  // namespace engine::cmd::internal
