// Keywords across the catalog's border: keyword-list text files (read,
// written and imported), the keywords of a file's metadata, and the
// keywords written into exported files.
#include <unicode/utf8.h>

#include <unordered_map>

#include "catalog/catalog.hpp"
#include "catalog/keyword_list.hpp"
#include "catalog/text.hpp"

namespace catalog {

namespace {

using keywords::KeywordInfo;
using keywords::ListedKeyword;

// has_control: a character U+0000–U+001F or U+007F–U+009F.
bool has_control(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  // U8_NEXT works with 32-bit signed offsets, so the length is capped to fit one.
  const auto n = static_cast<std::int32_t>(s.size() > 0x7fffffffu ? 0x7fffffff : s.size());
  std::int32_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      if (p[i] < 0x20 || p[i] == 0x7f) return true;
      ++i;
      continue;
    }
    // Bytes 0x80–0x9F also occur inside ordinary characters (“É” is C3 89), so the character has
    // to be decoded before the test. U8_NEXT moves i past the sequence and gives a negative value
    // for malformed bytes, which therefore don't count as control characters.
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c >= 0x80 && c <= 0x9f) return true;
  }
  return false;
}

// enclosed: at least two characters, the first `open` and the last `close`.
bool enclosed(std::string_view s, char open, char close) {
  return s.size() >= 2 && s.front() == open && s.back() == close;
}

// Returns views into the argument, which must outlive them. The result has at least one element,
// even for empty text, so callers may use back() without a check.
std::vector<std::string_view> split_bars(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    const auto bar = s.find('|', i);
    const auto end = bar == std::string_view::npos ? s.size() : bar;
    out.push_back(s.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Joins the first count levels, or all of them if there are fewer: a, b, c with a count of 2 gives
// “a|b”.
std::string join(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out.push_back('|');
    out += parts[i];
  }
  return out;
}

bool has_same(const std::vector<std::string>& list, std::string_view t) {
  for (const auto& x : list)
    if (keywords::same(x, t)) return true;
  return false;
}

// add_unique: appends `t` unless it is empty or the same as an entry.
void add_unique(std::vector<std::string>& list, std::string_view t) {
  if (t.empty() || has_same(list, t)) return;
  list.emplace_back(t);
}

std::unexpected<CatalogError> line_error(std::uint64_t line, std::string_view message) {
  return std::unexpected(CatalogError::invalid("line " + std::to_string(line) + ": " + std::string(message)));
}

// writable_name: a tree level that reads back as the same keyword.
bool writable_name(std::string_view name) {
  const std::string_view t = text::trim(name);
  // trim returns a shorter view if there is space at either end; the reader trims names, so such a
  // name would come back changed.
  if (t.empty() || t.size() != name.size()) return false;
  if (has_control(name)) return false;
  // parse_keyword_list drops a byte order mark at the start of its input, so a name beginning with
  // one could lose it.
  if (name.starts_with("\xEF\xBB\xBF")) return false;
  // In braces the name would be read as a synonym, in brackets as a keyword left out of exports.
  if (enclosed(name, '{', '}') || enclosed(name, '[', ']')) return false;
  return true;
}

}  // namespace

// ---- reading

namespace keywords {

// Turns tab-indented lines into full paths, in order of first appearance and each parent before
// its children. “Animals”, then “Cat” one tab in, then “{Kitty}” two tabs in, gives “Animals” and
// “Animals|Cat” with the synonym “Kitty”. The first bad line fails the whole list.
std::expected<std::vector<ListedKeyword>, CatalogError> parse_keyword_list(std::string_view input) {
  if (input.size() > kMaxFileBytes)
    return std::unexpected(CatalogError::invalid("a keyword list can hold " + std::to_string(kMaxFileBytes >> 20) +
                                                 " MiB at most"));
  if (input.starts_with("\xEF\xBB\xBF")) input.remove_prefix(3);
  std::string text;
  text.reserve(input.size());
  // Turns CR LF and a lone CR into LF, with a pair counting as one break, so that line numbers in
  // errors are right for each style.
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    } else {
      text.push_back(input[i]);
    }
  }
  // One open level of the tree: chain[d] is the latest keyword at depth d. It refers to its entry
  // by index, because result may reallocate as it grows.
  struct Link {
    std::string path;
    std::size_t index;
  };
  std::vector<ListedKeyword> result;
  std::unordered_map<std::string, std::size_t> by_key;
  std::vector<Link> chain;
  std::uint64_t line_no = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    const auto lf = text.find('\n', i);
    const auto end = lf == std::string::npos ? text.size() : lf;
    const std::string_view line = std::string_view(text).substr(i, end - i);
    i = end + 1;
    if (lf == std::string::npos && line.empty() && line_no > 0) break;  // no line after the last break
    ++line_no;
    // Blank lines leave the chain alone, so a child may follow its parent after a gap.
    if (text::trim(line).empty()) continue;
    std::size_t n = 0;
    while (n < line.size() && line[n] == '\t') ++n;
    const std::string_view rest = line.substr(n);
    if (!rest.empty() && rest.front() == ' ') return line_error(line_no, "keywords are indented with tabs, one per level, not spaces");
    if (has_control(rest)) return line_error(line_no, "a control character in a keyword");
    const std::string_view content = text::trim(rest);
    if (enclosed(content, '{', '}')) {
      // n tabs put the synonym on the keyword at depth n - 1, which needn't be the latest one:
      // after “A” and a one-tab “B”, a one-tab “{x}” belongs to A.
      if (n == 0 || n > chain.size()) return line_error(line_no, "a synonym (in braces) goes one tab under its keyword");
      const std::string_view synonym = text::trim(content.substr(1, content.size() - 2));
      if (synonym.find('|') != std::string_view::npos)
        return line_error(line_no, "“|” separates a keyword's levels: a synonym can't hold one");
      if (synonym.empty()) continue;
      auto& synonyms = result[chain[n - 1].index].info.synonyms;
      if (!has_same(synonyms, synonym)) synonyms.emplace_back(synonym);
      continue;
    }
    // One tab more than the previous keyword makes a child, the same number a sibling, fewer
    // return to a higher level. Anything deeper would have no parent.
    if (n > chain.size()) return line_error(line_no, "indented more than one tab below the keyword above it");
    // n counts from zero, so the deepest level allowed has kMaxFileLevels - 1 tabs.
    if (n >= kMaxFileLevels)
      return line_error(line_no, "keywords nest " + std::to_string(kMaxFileLevels) + " levels deep at most");
    const bool bracketed = enclosed(content, '[', ']');
    const std::string_view name = bracketed ? text::trim(content.substr(1, content.size() - 2)) : content;
    if (bracketed && name.empty()) return line_error(line_no, "a keyword needs a name");
    if (name.find('|') != std::string_view::npos)
      return line_error(line_no, "“|” separates a keyword's levels: a name can't hold one");
    // Closes the levels at depth n and below. n is at most the chain's size, so this only shrinks
    // it, and back() is then the parent.
    chain.resize(n);
    std::string path = n == 0 ? std::string(name) : chain.back().path + "|" + std::string(name);
    const std::string k = text::lower(path);
    std::size_t index = 0;
    // A path that comes again, in any letter case, continues its first entry: its synonyms are
    // added there, and its children take the first spelling through the chain.
    if (const auto it = by_key.find(k); it != by_key.end()) {
      index = it->second;
    } else {
      index = result.size();
      result.push_back(ListedKeyword{std::move(path), KeywordInfo{}});
      by_key.emplace(k, index);
    }
    // Only switched off, so a later plain line for the same keyword doesn't undo the brackets.
    if (bracketed) result[index].info.include_on_export = false;
    chain.push_back(Link{result[index].path, index});
  }
  return result;
}

// Puts the hierarchical keywords first, then the flat subjects that aren't already a level of one
// of them: “Animals|Cat” with the subjects “cat” and “Sunset” gives “Animals|Cat” and “Sunset”.
std::vector<std::string> from_file(const std::vector<std::string>& subjects, const std::vector<std::string>& hierarchical) {
  std::vector<std::string> out;
  out.reserve(hierarchical.size() + subjects.size());
  std::vector<std::string> levels;
  for (const auto& h : hierarchical) {
    out.push_back(clean(h));
    for (const auto level : split_bars(h)) levels.emplace_back(text::trim(level));
  }
  for (const auto& s : subjects) {
    std::string c = clean(s);
    if (!hierarchical.empty() && has_same(levels, c)) continue;
    out.push_back(std::move(c));
  }
  dedupe(out);
  return out;
}

}  // namespace keywords

// ---- writing

keywords::KeywordListFile Catalog::keyword_list_text() const {
  keywords::KeywordListFile out;
  // A local struct, because the walk through the tree has to call itself.
  struct Writer {
    const Catalog& catalog;
    keywords::KeywordListFile& out;
    void nodes(const std::vector<keywords::KeywordNode>& list, std::size_t depth) {
      // Below the deepest level the reader accepts, only the topmost keyword of each cut-off
      // branch is reported, not those inside it.
      if (depth >= keywords::kMaxFileLevels) {
        for (const auto& n : list) out.unwritable.push_back(n.path);
        return;
      }
      const std::string indent(depth, '\t');
      for (const auto& n : list) {
        if (!writable_name(n.name)) {
          out.unwritable.push_back(n.path);
          // Skips the children too: written without their parent's line, they would be read as
          // belonging to another keyword.
          continue;
        }
        const auto listed = catalog.keyword_info(n.path);
        // Keywords in the tree without a list entry get defaults, and are written as a plain name
        // without synonyms.
        const KeywordInfo info = listed ? *listed : KeywordInfo{};
        out.text += indent;
        if (listed && !info.include_on_export)
          out.text += "[" + n.name + "]\n";
        else
          out.text += n.name + "\n";
        out.written.push_back(n.path);
        std::vector<std::string> done;
        for (const auto& s : info.synonyms) {
          const std::string_view t = text::trim(s);
          if (t.empty() || has_same(done, t)) continue;
          // The reader rejects the whole file over such a synonym, so it is reported with its
          // keyword and left out.
          if (has_control(t) || t.find('|') != std::string_view::npos) {
            out.unwritable.push_back(n.path + " {" + std::string(t) + "}");
            continue;
          }
          out.text += indent + "\t{" + std::string(t) + "}\n";
          done.emplace_back(t);
        }
        nodes(n.children, depth + 1);
      }
    }
  } writer{*this, out};
  writer.nodes(keyword_tree(), 0);
  return out;
}

// ---- import

keywords::KeywordImport Catalog::import_keywords_ops(const std::vector<ListedKeyword>& entries) const {
  // Maps each lower-case path in the tree to the catalog's spelling, so that imported keywords
  // join existing branches whatever their case.
  std::unordered_map<std::string, std::string> known;
  {
    std::vector<const keywords::KeywordNode*> todo;
    const auto tree = keyword_tree();
    // Walks the tree with a stack of pointers, pushing in reverse so that nodes come off in tree
    // order. tree must stay in scope until the stack is empty.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) todo.push_back(&*it);
    while (!todo.empty()) {
      const keywords::KeywordNode* n = todo.back();
      todo.pop_back();
      known.try_emplace(text::lower(n->path), n->path);
      for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) todo.push_back(&*it);
    }
  }
  // Entries are applied to a working copy, so a later entry sees what earlier ones added. The
  // counts are per entry: a keyword added by one and given synonyms by another counts in both.
  keywords::KeywordList working = d_->keyword_list;
  keywords::KeywordImport result;
  for (const auto& entry : entries) {
    const std::string c = keywords::clean(entry.path);
    const auto levels = split_bars(c);
    std::string spelled;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (i) spelled.push_back('|');
      const auto it = known.find(text::lower(join(levels, i + 1)));
      if (it != known.end()) {
        // Only the last level of the known path is taken, as the ones before it are already in
        // spelled.
        const auto bar = it->second.rfind('|');
        spelled += bar == std::string::npos ? std::string_view(it->second) : std::string_view(it->second).substr(bar + 1);
      } else {
        spelled += levels[i];
      }
    }
    const std::string key = text::lower(spelled);
    if (key.empty()) continue;
    if (known.contains(key)) {
      const auto listed = working.find(key);
      // A known keyword keeps its own settings and gains just the synonyms it lacks. Without new
      // ones it is neither stored nor counted; with some, a keyword that had no list entry gets
      // one.
      KeywordInfo info = listed != working.end() ? listed->second.info : KeywordInfo{};
      bool appended = false;
      for (const auto& s : entry.info.synonyms) {
        if (has_same(info.synonyms, s)) continue;
        info.synonyms.push_back(s);
        appended = true;
      }
      if (!appended) continue;
      std::string path = listed != working.end() ? listed->second.path : spelled;
      working.insert_or_assign(key, ListedKeyword{std::move(path), std::move(info)});
      ++result.updated;
    } else {
      KeywordInfo info = entry.info;
      // An import must not change which keyword is the default parent.
      info.new_keywords_inside = false;
      working.insert_or_assign(key, ListedKeyword{spelled, std::move(info)});
      const auto spelled_levels = split_bars(spelled);
      // Records the new path and its ancestors, so later entries follow the same spelling. The
      // move is only a cast: the lower-case key is made before try_emplace takes the string.
      for (std::size_t i = 1; i <= spelled_levels.size(); ++i) {
        std::string prefix = join(spelled_levels, i);
        known.try_emplace(text::lower(prefix), std::move(prefix));
      }
      ++result.added;
    }
  }
  result.op = Op(ops::Batch{list_ops([&](keywords::KeywordList& list) { list = working; })});
  return result;
}

// ---- export

keywords::ExportKeywords Catalog::export_keywords(const std::vector<std::string>& paths) const {
  // Collects single names in flat and full paths in hierarchical, both without repeats. A keyword
  // excluded from export adds nothing to either, not even its ancestors.
  keywords::ExportKeywords out;
  for (const auto& path : paths) {
    const std::string c = keywords::clean(path);
    if (c.empty()) continue;
    const auto listed = keyword_info(c);
    const KeywordInfo info = listed ? *listed : KeywordInfo{};
    if (!info.include_on_export) continue;
    const auto levels = split_bars(c);
    add_unique(out.flat, levels.back());
    if (info.export_synonyms)
      for (const auto& s : info.synonyms) add_unique(out.flat, text::trim(s));
    if (info.export_containing && levels.size() > 1) {
      // Goes from the nearest ancestor up to the top: for “a|b|c”, j = 2 looks up “a|b” and adds
      // “b”, then j = 1 adds “a”. The unsigned j stops at 0 without wrapping.
      for (std::size_t j = levels.size() - 1; j >= 1; --j) {
        const auto a = keyword_info(join(levels, j));
        const KeywordInfo ai = a ? *a : KeywordInfo{};
        // An excluded ancestor loses its name and synonyms in flat, but the walk goes on above it.
        // The hierarchical path below is still written in full.
        if (ai.include_on_export) {
          add_unique(out.flat, levels[j - 1]);
          if (ai.export_synonyms)
            for (const auto& s : ai.synonyms) add_unique(out.flat, text::trim(s));
        }
      }
    }
    add_unique(out.hierarchical, c);
  }
  return out;
}

}  // namespace catalog
