// The keyword vocabulary beyond the list records: moving paths between
// parents, the closest ancestor among candidates, cleaning a photo's
// keyword list, the keyword tree's nodes, and keyword-list text files (one
// keyword per line, one TAB per level, synonyms in braces, keywords left out
// of exports in square brackets).
//
// The catalog's keyword queries and edits are methods of Catalog
// (keyword_paths.cpp, keyword_tree.cpp, keyword_edit.cpp, keyword_file.cpp);
// every edit is returned as operations, never applied here.
//
//   auto entries = keywords::parse_keyword_list(text);    // or "invalid: line 3: …"
//   auto import = catalog.import_keywords_ops(*entries);  // import.op, added, updated
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/error.hpp"
#include "catalog/keywords.hpp"
#include "catalog/op.hpp"

namespace catalog::keywords {

// The deepest keyword path that the keyword edits accept and the keyword
// tree follows, in levels.
inline constexpr std::size_t kMaxLevels = 128;
// The deepest keyword of a keyword-list text file, in levels.
inline constexpr std::size_t kMaxFileLevels = 64;
// The largest keyword-list text that is read.
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

// level_count: the number of levels of a clean path ("|" count plus one).
std::size_t level_count(std::string_view clean_path);

// reparent: `path` with as many leading levels as `from` has replaced by
// `to` (dropped when `to` is empty). It does not check that `path` lies
// under `from`.
std::string reparent(std::string_view path, std::string_view from, std::string_view to);

// closest: the deepest candidate that `path` is or lies under (ignoring
// letter case); of equally deep ones the later; nullptr when none is.
const std::string* closest(std::string_view path, const std::vector<std::string>& candidates);

// dedupe: drops empty texts and texts whose lower-case form came earlier;
// the first spelling stays, the order is kept.
void dedupe(std::vector<std::string>& keywords);

// KeywordNode: one node of the keyword tree.
struct KeywordNode {
  std::string name;
  std::string path;
  std::uint64_t count = 0;
  std::vector<KeywordNode> children;
  bool operator==(const KeywordNode&) const = default;
};

// Rewrite of one photo's keyword list (keyword_ops) and edit of a copy of
// the keyword list (list_ops).
using KeywordRewrite = std::function<std::vector<std::string>(const std::vector<std::string>&)>;
using KeywordList = std::map<std::string, ListedKeyword>;
using KeywordListEdit = std::function<void(KeywordList&)>;

// KeywordListFile: a written keyword-list text, the paths written in line
// order, and what could not be written ("path" or "path {synonym}").
struct KeywordListFile {
  std::string text;
  std::vector<std::string> written;
  std::vector<std::string> unwritable;
};

// KeywordImport: the one batch that merges a parsed list into the catalog's
// keyword list, with the numbers of keywords added and updated.
struct KeywordImport {
  Op op;
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
};

// ExportKeywords: the keywords written into an exported file's metadata.
struct ExportKeywords {
  std::vector<std::string> flat;
  std::vector<std::string> hierarchical;
  bool operator==(const ExportKeywords&) const = default;
};

// parse_keyword_list: the keywords of a keyword-list text in order of first
// appearance, or the invalid-data error "line {}: {}" of the first bad line.
// Texts above kMaxFileBytes are refused before reading.
[[nodiscard]] std::expected<std::vector<ListedKeyword>, CatalogError> parse_keyword_list(std::string_view text);

// from_file: the catalog keyword paths of a file's flat and hierarchical
// subjects: the hierarchical ones cleaned, then the flat ones that name no
// level of any hierarchical one, without empty and repeated paths.
std::vector<std::string> from_file(const std::vector<std::string>& subjects,
                                   const std::vector<std::string>& hierarchical);

}  // namespace catalog::keywords
