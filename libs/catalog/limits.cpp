/*
 * Measures texts and lists against the library's size limits, and either refuses what is too large
 * or shortens it. The checks return nullopt when all is well, or a message about the first excess
 * found, and op_too_long applies them to an edit before it is accepted as within limits. Metadata
 * checks can take the earlier metadata, so that an oversized text already there does not block an
 * unrelated edit. The cutting functions change the metadata in place and report the keys they
 * touched, which cut_note turns into a sentence. Both routes rest on fits, so they agree on what
 * is too long.
 */
#include "catalog/limits.hpp"

#include <algorithm>
#include <array>

#include "catalog/catalog.hpp"
#include "catalog/meta.hpp"
#include "catalog/op.hpp"

namespace catalog::limits {
namespace {

// The keys are what field() looks up, and too_long also prints its key in the message. Each key
// that each_meta_text passes needs an entry here, because cut_meta uses the lookup's result
// without a null check.
constexpr std::array<Field, 19> kFields = {{
    {"title", "a photo's title", kName},
    {"caption", "a photo's caption", kLongText},
    {"altText", "a photo's alt text", kLongText},
    {"extendedDescription", "a photo's extended description", kLongText},
    {"copyright", "a copyright notice", kName},
    {"usageTerms", "rights usage terms", kLongText},
    {"copyrightUrl", "a copyright info URL", kName},
    {"creator", "a photo's creator", kName},
    {"location", "a place: sublocation", kName},
    {"city", "a place: city", kName},
    {"state", "a place: state or province", kName},
    {"country", "a place: country", kName},
    {"keyword", "a keyword, with its parents (`a|b|c`)", kName},
    {"synonym", "a keyword's synonym", kName},
    {"name", "a name: album, collection, preset, set, version, virtual copy, colour label, mask", kName},
    {"group", "a preset group", kName},
    {"label", "an edit's label in the history", kName},
    {"text", "a search text", kName},
    {"person", "a person's name on a face", kPerson},
}};

// chars_within: the bytes of the first `max` characters of a UTF-8 text
// (all of it when it has no more), counting a byte of a broken sequence
// as one.
std::size_t bytes_of_chars(std::string_view s, std::size_t max) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < max) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: C3 starts the two bytes of "é", E2 the three of "€". A
    // continuation byte with no lead before it counts as one character.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is counted byte by byte, which also keeps the loop
    // below from reading past the end.
    if (i + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        // Only the lead byte is consumed, so in E2 41 the "A" is still counted as a character of
        // its own.
        len = 1;
        break;
      }
    }
    i += len;
    ++n;
  }
  return i;
}

std::string thousands(std::size_t v) {
  std::string digits = std::to_string(v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three: 1234567 gets one before
    // the 2 and one before the 5, giving "1,234,567". The test on i keeps 123 from starting with a
    // comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

std::span<const Field> fields() { return kFields; }

const Field* field(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

std::string limit_text(Limit limit) {
  // 2048 bytes reads "2 KiB", while 1500 bytes is no whole number of KiB and reads "1,500 bytes".
  if (limit.bytes && limit.max % 1024 == 0) return std::to_string(limit.max / 1024) + " KiB";
  return thousands(limit.max) + (limit.bytes ? " bytes" : " characters");
}

std::optional<std::string> list_too_long(std::string_view key, std::size_t count) {
  if (count <= kListEntries) return std::nullopt;
  return "`" + std::string(key) + "` holds more than " + thousands(kListEntries) + " entries";
}

std::optional<std::string> keywords_past_limit(std::string_view key, std::uint64_t photo, std::size_t before,
                                               std::size_t after) {
  // A photo already past the limit may keep its count or lose keywords; only growth that ends
  // above the limit is refused.
  if (after <= kListEntries || after <= before) return std::nullopt;
  return "`" + std::string(key) + "` would give photo " + std::to_string(photo) + " more than " +
         thousands(kListEntries) + " keywords";
}

bool fits(std::string_view text, Limit limit) {
  // A character takes at least one byte, so a text with no more bytes than the limit fits either
  // kind of limit without decoding. Only a longer text under a character limit has to be walked.
  if (limit.bytes || text.size() <= limit.max) return text.size() <= limit.max;
  return bytes_of_chars(text, limit.max) == text.size();
}

std::optional<std::string> too_long(std::string_view key, std::string_view text, std::optional<Limit> limit) {
  // An explicit limit wins over the table's, and a key that is not in the table falls back to
  // kName.
  Limit l = kName;
  if (limit) l = *limit;
  else if (const Field* f = field(key)) l = f->limit;
  if (fits(text, l)) return std::nullopt;
  return "`" + std::string(key) + "` is longer than " + limit_text(l);
}

std::string_view cut(std::string_view text, Limit limit) {
  if (fits(text, limit)) return text;
  if (!limit.bytes) return text.substr(0, bytes_of_chars(text, limit.max));
  // text[end] is the first byte dropped. If it is a continuation byte, the cut would split a
  // character, so end moves back to the lead byte: "abcé" has five bytes, and a limit of 4 yields
  // "abc".
  std::size_t end = std::min(limit.max, text.size());
  // Back to the start of a character.
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

namespace {

std::string_view text_view(const std::string& s) { return s; }
std::string_view text_view(const model::SharedText& s) { return s.view(); }

// The texts of a photo's metadata with the fields they are.
template <class M, class F>
void each_meta_text(M& meta, F&& f) {
  // The order and number of these calls matter to changed_meta_too_long, which pairs old and new
  // texts by position in an array of 12. A further text here needs a larger array there.
  f("title", meta.title);
  f("caption", meta.caption);
  f("altText", meta.alt_text);
  f("extendedDescription", meta.extended_description);
  f("copyright", meta.copyright);
  f("usageTerms", meta.usage_terms);
  f("copyrightUrl", meta.copyright_url);
  f("creator", meta.creator);
  f("location", meta.location);
  f("city", meta.city);
  f("state", meta.state);
  f("country", meta.country);
}

}  // namespace

namespace {

// changed_meta_too_long: meta_too_long of the texts that differ from
// `before` (all of them without it).
std::optional<std::string> changed_meta_too_long(const model::Meta& meta, const model::Meta* before) {
  std::optional<std::string> why;
  std::size_t at = 0;
  // These views point into `before`, which has to stay unchanged while they are compared. Without
  // `before` they stay unset, and every text is checked.
  std::array<std::optional<std::string_view>, 12> old{};
  if (before) each_meta_text(*before, [&](std::string_view, const auto& text) { old[at++] = text_view(text); });
  at = 0;
  each_meta_text(meta, [&](std::string_view key, const auto& text) {
    const std::string_view now = text_view(text);
    // The position advances even after a failure has been found, so that old and new texts stay
    // paired.
    const auto& was = old[at++];
    if (!why && !(was && *was == now)) why = too_long(key, now);
  });
  const auto had = [](const auto& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  // An overlong list passes when the earlier one was at least as long, even if the keywords
  // themselves differ.
  if (!why && meta.keywords.size() > kListEntries && !(before && before->keywords.size() >= meta.keywords.size()))
    why = list_too_long("keywords", meta.keywords.size());
  for (const auto& k : meta.keywords) {
    if (why) break;
    // An overlong keyword passes if the same text was there before, at whatever position. The
    // search through the old list runs only for keywords that do not fit.
    if (!fits(k, kName) && !(before && had(before->keywords, k))) why = too_long("keywords", k, kName);
  }
  for (const auto& r : meta.regions) {
    if (why) break;
    if (!r.name || fits(*r.name, kPerson)) continue;
    bool kept = false;
    if (before) {
      // Regions are matched by name and not by index, so reordering faces or moving a region does
      // not bring a refusal for a long name that was already present.
      for (const auto& o : before->regions) kept = kept || o.name == r.name;
    }
    if (!kept) why = too_long("person", *r.name);
  }
  return why;
}

}  // namespace

std::optional<std::string> meta_too_long(const model::Meta& meta) { return changed_meta_too_long(meta, nullptr); }

bool cut_meta(model::Meta& meta, std::vector<std::string_view>* what) {
  bool changed = false;
  const auto note = [&](std::string_view key) {
    changed = true;
    // Each key is listed once however many keywords or faces were cut. The keys are string
    // literals, so the views outlive this call.
    if (what && std::find(what->begin(), what->end(), key) == what->end()) what->push_back(key);
  };
  each_meta_text(meta, [&](std::string_view key, auto& text) {
    const Limit l = field(key)->limit;
    const std::string_view now = text_view(text);
    if (fits(now, l)) return;
    // cut returns a view into the very text being replaced, so a separate string is built before
    // the assignment.
    text = std::string(cut(now, l));
    note(key);
  });
  // These four have no entry in the field table and take kName directly.
  for (auto [key, text] : {std::pair{"make", &meta.make}, std::pair{"model", &meta.model},
                           std::pair{"camera", &meta.camera}, std::pair{"lens", &meta.lens}}) {
    if (fits(*text, kName)) continue;
    // cut returns a prefix, so shrinking to its size gives the same text without a copy.
    text->resize(cut(*text, kName).size());
    note(key);
  }
  // The list is shortened first, so only the keywords that remain are measured and cut.
  if (meta.keywords.size() > kListEntries) {
    meta.keywords.resize(kListEntries);
    note("keywords");
  }
  for (auto& k : meta.keywords) {
    if (fits(k, kName)) continue;
    k.resize(cut(k, kName).size());
    note("keywords");
  }
  for (auto& r : meta.regions) {
    if (!r.name || fits(*r.name, kPerson)) continue;
    r.name->resize(cut(*r.name, kPerson).size());
    note("person");
  }
  return changed;
}

bool cut_at_nul(model::Meta& meta, std::vector<std::string_view>* what) {
  bool changed = false;
  const auto note = [&](std::string_view key) {
    changed = true;
    if (what && std::find(what->begin(), what->end(), key) == what->end()) what->push_back(key);
  };
  const auto at = [](std::string_view text) { return text.find('\0'); };
  each_meta_text(meta, [&](std::string_view key, auto& text) {
    const std::string_view now = text_view(text);
    // The search runs over the view's full length, so it finds a NUL inside the text, and
    // everything from that NUL on is dropped.
    if (const std::size_t nul = at(now); nul != std::string_view::npos) {
      text = std::string(now.substr(0, nul));
      note(key);
    }
  });
  for (auto [key, text] : {std::pair{"make", &meta.make}, std::pair{"model", &meta.model}, std::pair{"camera", &meta.camera},
                           std::pair{"lens", &meta.lens}, std::pair{"shutter", &meta.shutter}}) {
    if (const std::size_t nul = at(*text); nul != std::string::npos) {
      text->resize(nul);
      note(key);
    }
  }
  // A keyword whose NUL is its first character is none.
  std::erase_if(meta.keywords, [&](std::string& k) {
    const std::size_t nul = at(k);
    if (nul == std::string::npos) return false;
    k.resize(nul);
    note("keywords");
    return k.empty();
  });
  for (auto& r : meta.regions) {
    if (!r.name) continue;
    if (const std::size_t nul = at(*r.name); nul != std::string::npos) {
      r.name->resize(nul);
      note("person");
    }
  }
  return changed;
}

std::string cut_note(std::span<const std::string_view> what) {
  std::string out = "some texts were longer than the library keeps and were cut:";
  // For "title" and "keywords" the sentence ends "cut: title, keywords".
  for (std::size_t i = 0; i < what.size(); ++i) out += (i ? ", " : " ") + std::string(what[i]);
  return out;
}

std::optional<std::string> op_too_long(const Op& op, const Catalog* current) {
  std::optional<std::string> why;
  const auto text = [&](std::string_view key, std::string_view t) {
    // The first message is kept and later texts are no longer measured, so the order of the calls
    // below decides which excess is reported.
    if (!why) why = too_long(key, t);
  };
  const auto versions = [&](const std::vector<model::Version>& list) {
    for (const auto& v : list) text("name", v.name);
  };
  const auto history = [&](const std::vector<model::HistoryStep>& list) {
    for (const auto& h : list) text("label", h.label);
  };
  op.visit([&](const auto& k) {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, ops::Batch>) {
      for (const Op& inner : k.ops) {
        // Nested batches are handled by recursion. Every inner op is compared with the same
        // `current`, not with the state that earlier ops of the batch would produce.
        if (!why) why = op_too_long(inner, current);
      }
    } else if constexpr (std::is_same_v<K, ops::AddPhoto>) {
      // A new photo has no earlier metadata to excuse a long text, so all of it is checked.
      why = meta_too_long(k.photo.meta);
      if (k.photo.copy_name) text("name", *k.photo.copy_name);
      versions(k.photo.versions);
      history(k.photo.history);
    } else if constexpr (std::is_same_v<K, ops::SetMeta>) {
      // With no catalog, or a photo it does not find, there is nothing to compare with and the
      // whole metadata is checked.
      const model::Photo* p = current ? current->photo(k.id) : nullptr;
      why = changed_meta_too_long(k.meta, p ? &p->meta : nullptr);
    } else if constexpr (std::is_same_v<K, ops::SetVersions>) {
      versions(k.versions);
    } else if constexpr (std::is_same_v<K, ops::SetHistory>) {
      history(k.history);
    } else if constexpr (std::is_same_v<K, ops::PushHistory>) {
      text("label", k.step.label);
    } else if constexpr (std::is_same_v<K, ops::AddAlbum>) {
      text("name", k.album.name);
    } else if constexpr (std::is_same_v<K, ops::RenameAlbum>) {
      text("name", k.name);
    } else if constexpr (std::is_same_v<K, ops::SetLabelName>) {
      if (k.name) text("name", *k.name);
    } else if constexpr (std::is_same_v<K, ops::SetKeyword>) {
      text("keyword", k.path);
      if (k.info) {
        for (const auto& s : k.info->synonyms) text("synonym", s);
      }
    }
  });
  // An op of a type not handled above leaves this empty and so passes.
  return why;
}

}  // namespace catalog::limits
