// The keyword family: the keyword list's commands (create, edit, move,
// rename, delete, merge, purge, the default parent), its queries (tree,
// suggestions, one keyword's attributes), keyword-list files, and the
// keyword sets behind the nine keyword shortcuts with the recent keywords.
//
//   session.execute("keyword.rename", {"from": "Places|Paris", "to": "Cities|Paris"})  // {changed, listed}
//   session.execute("keyword.useSet", {"name": "Travel"})                              // the sets and the nine slots
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/error.hpp"
#include "catalog/keywords.hpp"
#include "engine/cmd/metadata/photo_meta.hpp"
#include "engine/session/error.hpp"
#include "json/value.hpp"

namespace engine {
class Session;
}

namespace engine::cmd::keywords {

// The pseudo-set of the recently added keywords.
inline constexpr std::string_view kRecentKeywords = "Recent Keywords";
// The largest keyword-list text that keyword.import reads.
inline constexpr std::size_t kMaxListBytes = std::size_t{16} << 20;

// named_keyword: the listed path of the keyword that `keyword` names:
// "missing `keyword`" when it is not text, "no keyword “{clean form}”"
// when nothing resolves it.
[[nodiscard]] std::expected<std::string, EngineError> named_keyword(const Session& session, const json::Value& params,
                                                                    std::string_view command);
// strs: a string as a list of one, an array's strings in order, else none.
std::vector<std::string> strs(const json::Value& params, std::string_view key);
// info_from: `base` with the attributes the parameters give (synonyms
// trimmed, empty ones dropped; flags only from JSON booleans).
catalog::keywords::KeywordInfo info_from(const json::Value& params, catalog::keywords::KeywordInfo base);
// refused: a keyword builder's error as the command's error; the
// keyword-exists error gets `suffix` after it.
EngineError refused(std::string_view command, const catalog::CatalogError& error, std::string_view suffix);

// current_keywords: the slots in force: the current set's, else the recent
// keywords; at most nine.
std::vector<std::string> current_keywords(const Session& session);
// slots: user input as slots: at most nine, cleaned, repeats and empty
// entries as empty slots, trailing empty slots dropped.
std::vector<std::string> slots(const std::vector<std::string>& input);
// keyword_sets_json: {"current", "keywords", "sets"} for the keywording
// panel; "sets" begins with the recent keywords.
json::Value keyword_sets_json(const Session& session);

// read_list: the text of a keyword-list file ("{path}: …" errors: not a
// regular file, unreadable, larger than 16 MB, UTF-16, not UTF-8).
[[nodiscard]] std::expected<std::string, std::string> read_list(const std::string& path);

}  // namespace engine::cmd::keywords
