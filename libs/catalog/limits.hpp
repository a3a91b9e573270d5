// The longest texts the library stores, in one table: every name, title,
// keyword and place field fits in 1,000 characters, a caption or
// description in 64 KiB, a person's name in 200 characters. No real use
// comes near them; a text beyond its limit is refused by name (or, read
// from a file, cut to fit), so that no request can make the catalog, its
// journal or its snapshot grow without bound.
//
//   if (auto why = catalog::limits::too_long("title", text)) return refuse(*why);
//   // "`title` is longer than 1,000 characters"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace catalog::model {
struct Meta;
}

namespace catalog {
class Catalog;
class Op;
}

namespace catalog::limits {

// Limit: at most `max` characters (Unicode scalar values) or bytes of UTF-8.
struct Limit {
  std::size_t max = 0;
  bool bytes = false;
  bool operator==(const Limit&) const = default;
};
inline constexpr Limit kName{1000, false};
inline constexpr Limit kLongText{65536, true};
inline constexpr Limit kPerson{200, false};
// kListEntries: the most entries of one stored list: a photo's keywords, a
// keyword's synonyms, a keyword set.
inline constexpr std::size_t kListEntries = 20000;

// Field: one kind of stored text, by the name commands give it.
struct Field {
  std::string_view key;
  std::string_view what;
  Limit limit;
};

// fields: the table, in the order the documentation lists it.
std::span<const Field> fields();
// field: the row of `key`, or nullptr.
const Field* field(std::string_view key);

// limit_text: "1,000 characters", "64 KiB", "200 characters".
std::string limit_text(Limit limit);
// fits: the text is within the limit (a text that is not UTF-8 counts
// its bytes).
bool fits(std::string_view text, Limit limit);
// too_long: "`{key}` is longer than {limit_text}" when the text does not
// fit the limit of field `key` (or `limit`, when given); none when it fits.
std::optional<std::string> too_long(std::string_view key, std::string_view text,
                                    std::optional<Limit> limit = std::nullopt);
// cut: the longest start of `text` that fits, ending on a whole character.
std::string_view cut(std::string_view text, Limit limit);

// list_too_long: "`{key}` holds more than 20,000 entries" when a list of
// `count` entries is longer than kListEntries; none when it is not.
std::optional<std::string> list_too_long(std::string_view key, std::size_t count);

// keywords_past_limit: "`{key}` would give photo {photo} more than 20,000
// keywords" when the request's `key` takes the photo's keywords from
// `before` to `after` entries, past kListEntries; none when it does not
// (a list held from before the limit may stay as long as it is).
std::optional<std::string> keywords_past_limit(std::string_view key, std::uint64_t photo, std::size_t before,
                                               std::size_t after);

// meta_too_long: the refusal of the first text of `meta` beyond its
// limit (a keyword by "keywords", also for too many of them); cut_meta:
// every such text cut to fit (the camera's make, model and name and the
// lens as names too), and the keywords after the first kListEntries left
// out, for metadata read from a file. Returns whether anything was cut;
// `what`, when given, receives the fields that were ("title", "keywords" …).
std::optional<std::string> meta_too_long(const model::Meta& meta);
bool cut_meta(model::Meta& meta, std::vector<std::string_view>* what = nullptr);
// cut_note: "some texts were longer than the library keeps and were cut:
// title, keywords" for the fields cut_meta names.
std::string cut_note(std::span<const std::string_view> what);
// cut_at_nul: every text of `meta` that holds a NUL character (which no
// text the library shows, writes or names a file by may hold) cut just
// before it, for metadata read from a foreign file; whether any was.
// `what`, when given, receives the fields that were, as cut_meta names them.
bool cut_at_nul(model::Meta& meta, std::vector<std::string_view>* what = nullptr);

// op_too_long: the refusal of the first stored text of the operation
// (batches included) beyond its limit. With `current`, a photo's metadata
// text that the operation leaves as the catalog holds it is not looked at,
// so that a text stored before the limits (or cut from a file) never stands
// in the way of another change.
std::optional<std::string> op_too_long(const Op& op, const Catalog* current = nullptr);

}  // namespace catalog::limits
