// Keyword paths and the records of the catalog's keyword list.
//
// A keyword is a path of levels joined by "|" (Animals|Dogs). Its clean form
// has every level trimmed of white space and empty levels dropped; its key
// is the Unicode lower-case form of the clean form. The keyword list maps
// keys to ListedKeyword entries {path as listed, attributes}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace catalog::keywords {

// KeywordInfo: the attributes of a listed keyword.
struct KeywordInfo {
  std::vector<std::string> synonyms;
  bool include_on_export = true;
  bool export_containing = true;
  bool export_synonyms = true;
  bool person = false;
  bool new_keywords_inside = false;
  bool operator==(const KeywordInfo&) const = default;
};

// ListedKeyword: one entry of the keyword list.
struct ListedKeyword {
  std::string path;
  KeywordInfo info;
  bool operator==(const ListedKeyword&) const = default;
};

// clean: levels split at "|", trimmed, empty ones dropped, joined by "|".
std::string clean(std::string_view path);

// key: the lower-case form of the clean form, the keyword list's map key.
std::string key(std::string_view path);

// same: byte-equal, or equal lower-case forms (no cleaning).
bool same(std::string_view a, std::string_view b);

// is_under: `path` is `ancestor` or lies below it, ignoring letter case.
bool is_under(std::string_view path, std::string_view ancestor);

}  // namespace catalog::keywords
