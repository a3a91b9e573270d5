#include "ui/i18n/text_scan.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace ui::i18n {
namespace {

// ---- tokens

enum class Kind : std::uint8_t { Str, Chr, Id, Num, Punct };

struct Token {
  Kind kind;
  std::string text;  // a literal's value, decoded; the spelling otherwise
  std::size_t at = 0;  // where it starts in the file
};
using Tokens = std::vector<Token>;

bool is_id_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_id_char(char c) { return is_id_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  char bytes[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(bytes, n, static_cast<UChar32>(cp));
  out.append(bytes, static_cast<std::size_t>(n));
}

// The value of an ordinary literal's body (between its quotes).
std::string unescape(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    const char e = body[++i];
    const auto hex_run = [&](std::size_t at, std::size_t most) {
      std::uint32_t v = 0;
      std::size_t n = 0;
      while (n < most && at + n < body.size() && hex_value(body[at + n]) >= 0) v = v * 16 + hex_value(body[at + n++]);
      return std::pair{v, n};
    };
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'u':
      case 'U': {
        const auto [v, n] = hex_run(i + 1, e == 'u' ? 4 : 8);
        append_utf8(out, v);
        i += n;
        break;
      }
      case 'x': {
        const auto [v, n] = hex_run(i + 1, 8);
        out += static_cast<char>(v);
        i += n;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = 0, n = 0;
          while (n < 3 && i + n < body.size() && body[i + n] >= '0' && body[i + n] <= '7') v = v * 8 + (body[i + n++] - '0');
          out += static_cast<char>(v);
          i += n - 1;
        } else {
          out += e;  // \" \' \\ \? and the rest stand for themselves
        }
    }
  }
  return out;
}

Tokens lex(std::string_view s) {
  Tokens out;
  std::size_t i = 0;
  const auto push = [&](Kind k, std::string text) {
    if (k == Kind::Str && !out.empty() && out.back().kind == Kind::Str) {
      out.back().text += text;  // adjacent literals are one
      return;
    }
    out.push_back({k, std::move(text), i});
  };
  const std::size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (s.compare(i, 2, "//") == 0) {
      const std::size_t e = s.find('\n', i);
      i = e == std::string_view::npos ? n : e;
    } else if (s.compare(i, 2, "/*") == 0) {
      const std::size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (is_id_start(c)) {
      std::size_t j = i;
      while (j < n && is_id_char(s[j])) ++j;
      const std::string_view word = s.substr(i, j - i);
      const bool prefix = word == "u8" || word == "u" || word == "U" || word == "L";
      if (j < n && s[j] == '"' && (prefix || word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
        if (word.ends_with('R')) {
          // raw literal: R"delim( ... )delim"
          const std::size_t open = s.find('(', j);
          const std::string close = ")" + std::string(s.substr(j + 1, open - j - 1)) + "\"";
          const std::size_t end = s.find(close, open);
          push(Kind::Str, std::string(s.substr(open + 1, end - open - 1)));
          i = end == std::string_view::npos ? n : end + close.size();
          continue;
        }
        i = j;  // an ordinary literal with a prefix
        continue;
      }
      push(Kind::Id, std::string(word));
      i = j;
    } else if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(s[i + 1]))) {
      std::size_t j = i + 1;
      while (j < n && (is_id_char(s[j]) || s[j] == '.' || s[j] == '\'')) ++j;
      push(Kind::Num, std::string(s.substr(i, j - i)));
      i = j;
    } else if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < n && s[j] != c && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
      const std::string body = unescape(s.substr(i + 1, std::min(j, n) - i - 1));
      push(c == '"' ? Kind::Str : Kind::Chr, body);
      i = j + 1;
    } else {
      static constexpr std::array<std::string_view, 9> kPairs = {"::", "->", "==", "!=", "<=", ">=", "&&", "||", "+="};
      std::size_t len = 1;
      for (std::string_view p : kPairs)
        if (s.compare(i, 2, p) == 0) len = 2;
      push(Kind::Punct, std::string(s.substr(i, len)));
      i += len;
    }
  }
  return out;
}

bool is(const Token& t, std::string_view punct) { return t.kind == Kind::Punct && t.text == punct; }
bool is_open(const Token& t) { return t.kind == Kind::Punct && (t.text == "(" || t.text == "[" || t.text == "{"); }
bool is_close(const Token& t) { return t.kind == Kind::Punct && (t.text == ")" || t.text == "]" || t.text == "}"); }

// The index of the bracket that closes the one at `i` (or the last token).
std::size_t closing(const Tokens& t, std::size_t i) {
  int depth = 0;
  for (std::size_t j = i; j < t.size(); ++j) {
    if (is_open(t[j])) ++depth;
    if (is_close(t[j]) && --depth == 0) return j;
  }
  return t.empty() ? 0 : t.size() - 1;
}

using Range = std::pair<std::size_t, std::size_t>;  // [first, last)

// top_level: the first `punct` of [a, b) outside brackets, else b.
std::size_t top_level(const Tokens& t, std::size_t a, std::size_t b, std::string_view punct) {
  for (std::size_t i = a; i < b; ++i) {
    if (is(t[i], punct)) return i;
    if (is_open(t[i])) i = closing(t, i);
  }
  return b;
}

// The pieces of [a, b) between commas outside brackets; `angles` counts
// < and > as brackets too (parameter lists, not argument lists).
std::vector<Range> split(const Tokens& t, std::size_t a, std::size_t b, bool angles) {
  std::vector<Range> out;
  int depth = 0;
  std::size_t start = a;
  for (std::size_t i = a; i < b; ++i) {
    if (is_open(t[i]) || (angles && is(t[i], "<"))) ++depth;
    else if (is_close(t[i]) || (angles && is(t[i], ">"))) --depth;
    else if (depth == 0 && is(t[i], ",")) {
      out.push_back({start, i});
      start = i + 1;
    }
  }
  if (start < b) out.push_back({start, b});  // (a trailing comma leaves no piece)
  return out;
}

// The last identifier of [a, b) before an "=" (a parameter's or a member's name).
std::string declared_name(const Tokens& t, std::size_t a, std::size_t b) {
  std::string name;
  for (std::size_t i = a; i < b && !is(t[i], "="); ++i)
    if (t[i].kind == Kind::Id) name = t[i].text;
  return name;
}
bool has_default(const Tokens& t, Range r) {
  for (std::size_t i = r.first; i < r.second; ++i)
    if (is(t[i], "=")) return true;
  return false;
}

// The translation lookups; each takes its text last.
bool lookup_name(std::string_view w) { return w == "tr" || w == "tr_ctx_in" || w == "tr_ctx" || w == "tr_count"; }

bool keyword(std::string_view w) {
  static constexpr std::array<std::string_view, 19> k = {
      "if",    "for",    "while",    "switch",  "return", "sizeof", "catch",    "static_assert", "decltype", "alignof",
      "noexcept", "requires", "case", "throw", "new",    "delete", "operator", "else",          "do"};
  return std::find(k.begin(), k.end(), w) != k.end();
}

// ---- one file's declarations

struct Function {
  std::string name;
  std::vector<std::string> params;
  std::size_t defaults = 0;  // parameters with a default value
  std::size_t body = 0, end = 0;
};
struct Init {
  std::size_t open = 0, close = 0, decl = 0;  // braces, and where the declaration starts
  bool global = true;                         // outside every function body
};
struct Local {  // a variable given a value where it is declared: `std::string_view help = a ? "x" : "y";`
  std::string name;
  std::size_t from = 0, to = 0;  // the value's tokens
};
struct Walk {  // for (auto v : table) / for (auto [a, b] : table) / for (auto [a, b] : {std::pair{…}, …})
  std::string var, table;
  std::optional<std::size_t> element;  // the binding's place in a row
  std::size_t from = 0, to = 0;
  std::optional<std::pair<std::size_t, std::size_t>> braced;  // the braces of a list walked in place
};

struct Source {
  std::string path;
  Tokens t;
  std::set<std::string> includes;
  std::vector<Function> functions;
  // Declarations without a body: name, parameter count and defaults (a
  // header gives the defaults its source's definition leaves out).
  std::vector<std::tuple<std::string, std::size_t, std::size_t>> declarations;
  std::set<std::string> declared;  // every function declared without a body
  std::unordered_map<std::string, std::vector<Init>> inits;
  std::map<std::string, std::vector<std::string>> structs;
  std::vector<Walk> walks;
  std::vector<Local> locals;

  std::vector<std::size_t> newlines;  // where each line ends

  explicit Source(const SourceFile& f) : path(f.path), t(lex(f.text)) {
    for (std::size_t at = f.text.find('\n'); at != std::string::npos; at = f.text.find('\n', at + 1)) newlines.push_back(at);
    index();
    for (auto& [name, list] : inits)
      for (Init& in : list)
        in.global = std::none_of(functions.begin(), functions.end(),
                                 [&](const Function& f) { return f.body < in.open && in.open < f.end; });
  }

  // line: the line (from 1) token i starts on.
  std::size_t line(std::size_t i) const {
    return static_cast<std::size_t>(std::lower_bound(newlines.begin(), newlines.end(), t[i].at) - newlines.begin()) + 1;
  }

  // The end of the statement that starts at `j` (a block or up to its ";").
  std::size_t statement_end(std::size_t j) const {
    if (j < t.size() && is(t[j], "{")) return closing(t, j);
    int depth = 0;
    for (; j < t.size(); ++j) {
      if (is_open(t[j])) ++depth;
      else if (is_close(t[j]) && --depth < 0) return j;  // `if (auto x = f())` ends at its bracket
      else if (depth == 0 && is(t[j], ";")) return j;
    }
    return j;
  }

  // row_alias: token i is followed by "= table[…];".
  bool row_alias(std::size_t i) const {
    if (i + 3 >= t.size() || !is(t[i + 1], "=") || t[i + 2].kind != Kind::Id || !is(t[i + 3], "[")) return false;
    const std::size_t e = closing(t, i + 3);
    return e + 1 < t.size() && is(t[e + 1], ";");
  }

  // The closing brace of the block that holds token j.
  std::size_t block_end(std::size_t j) const {
    int depth = 0;
    for (; j < t.size(); ++j) {
      if (is_open(t[j])) ++depth;
      else if (is_close(t[j]) && --depth < 0) return j;
    }
    return t.size();
  }

  std::vector<std::string> members(std::size_t a, std::size_t b) const {
    std::vector<std::string> out;
    std::vector<std::size_t> stmt;  // token indexes of the statement so far
    bool call = false, braced = false;
    const auto finish = [&] {
      static constexpr std::array<std::string_view, 8> skip = {"using", "friend", "static",   "enum",
                                                               "struct", "class",  "typedef", "template"};
      if (!stmt.empty() && !call && std::find(skip.begin(), skip.end(), t[stmt.front()].text) == skip.end()) {
        // one name per declarator: "std::string_view key, label;"
        int depth = 0;
        std::string name;
        bool after_eq = false;
        for (std::size_t k : stmt) {
          if (is(t[k], "<")) ++depth;
          if (is(t[k], ">")) --depth;
          if (depth == 0 && is(t[k], ",")) {
            if (!name.empty()) out.push_back(name);
            name.clear();
            after_eq = false;
          } else if (is(t[k], "=")) {
            after_eq = true;
          } else if (!after_eq && t[k].kind == Kind::Id) {
            name = t[k].text;
          }
        }
        if (!name.empty()) out.push_back(name);
      }
      stmt.clear();
      call = braced = false;
    };
    for (std::size_t i = a; i < b; ++i) {
      if (is(t[i], "{")) {
        const std::size_t e = closing(t, i);
        if (call) finish();  // a member function's body
        else braced = true;  // a member's braced default
        i = e;
        if (!braced) continue;
        continue;
      }
      if (is(t[i], ";")) {
        finish();
        continue;
      }
      if ((t[i].text == "public" || t[i].text == "private" || t[i].text == "protected") && i + 1 < b && is(t[i + 1], ":")) {
        ++i;
        continue;
      }
      if (is(t[i], "(")) call = true;
      stmt.push_back(i);
    }
    return out;
  }

  std::vector<std::string> param_names(std::size_t a, std::size_t b, std::size_t& defaults) const {
    std::vector<std::string> out;
    defaults = 0;
    for (Range p : split(t, a, b, true)) {
      out.push_back(declared_name(t, p.first, p.second));
      if (has_default(t, p)) ++defaults;
    }
    return out;
  }

  void index() {
    const std::size_t n = t.size();
    for (std::size_t i = 0; i + 2 < n; ++i)
      if (is(t[i], "#") && t[i + 1].text == "include" && t[i + 2].kind == Kind::Str) includes.insert(t[i + 2].text);
    for (std::size_t i = 1; i < n; ++i) {
      if (!is(t[i], "]") || !row_alias(i)) continue;  // auto& [value, label] = kLevels[i];
      std::size_t open = i;
      while (open > 0 && !is(t[open], "[")) --open;
      std::size_t element = 0;
      for (std::size_t k = open + 1; k < i; ++k)
        if (t[k].kind == Kind::Id) walks.push_back({t[k].text, t[i + 2].text, element++, i, block_end(i + 1), std::nullopt});
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (t[i].kind != Kind::Id) continue;
      const std::string& v = t[i].text;
      // struct S { members };
      if ((v == "struct" || v == "class") && i + 2 < n && t[i + 1].kind == Kind::Id) {
        std::size_t j = i + 2;
        while (j < n && !is(t[j], "{") && !is(t[j], ";")) ++j;
        if (j < n && is(t[j], "{")) structs.try_emplace(t[i + 1].text, members(j + 1, closing(t, j)));
      }
      // a function's definition: name ( params ) qualifiers { body }
      if (!keyword(v) && i + 1 < n && is(t[i + 1], "(") && i > 0 &&
          (t[i - 1].kind == Kind::Id || is(t[i - 1], ">") || is(t[i - 1], "&") || is(t[i - 1], "*") || is(t[i - 1], "::")) &&
          t[i - 1].text != "return" && t[i - 1].text != "else" && t[i - 1].text != "case") {
        const std::size_t e = closing(t, i + 1);
        std::size_t j = e + 1;
        static constexpr std::array<std::string_view, 5> quals = {"const", "noexcept", "override", "final", "mutable"};
        while (j < n && ((t[j].kind == Kind::Id && (std::find(quals.begin(), quals.end(), t[j].text) != quals.end() ||
                                                    is(t[j - 1], "->") || is(t[j - 1], "::") || is(t[j - 1], "<") ||
                                                    is(t[j - 1], ","))) ||
                         is(t[j], "&") || is(t[j], "->") || is(t[j], "::") || is(t[j], "<") || is(t[j], ">") ||
                         is(t[j], ",") || is(t[j], "*")))
          ++j;
        if (j < n && is(t[j], "{")) {
          Function f{v, {}, 0, j, closing(t, j)};
          f.params = param_names(i + 2, e, f.defaults);
          functions.push_back(std::move(f));
        } else if (j < n && is(t[j], ";")) {
          std::size_t defaults = 0;
          const std::size_t count = param_names(i + 2, e, defaults).size();
          if (defaults > 0) declarations.emplace_back(v, count, defaults);
          declared.insert(v);
        }
      }
      // a lambda kept in a name: name = [captures] ( params ) … { body }
      if (i + 2 < n && is(t[i + 1], "=") && is(t[i + 2], "[")) {
        const std::size_t c = closing(t, i + 2);
        if (c + 1 < n && is(t[c + 1], "(")) {
          const std::size_t e = closing(t, c + 1);
          std::size_t j = e + 1;
          while (j < n && !is(t[j], "{") && !is(t[j], ";")) ++j;
          if (j < n && is(t[j], "{")) {
            Function f{v, {}, 0, j, closing(t, j)};
            f.params = param_names(c + 2, e, f.defaults);
            functions.push_back(std::move(f));
          }
        }
      }
      // for (auto v : table) and for (auto [a, b] : table)
      if (v == "for" && i + 1 < n && is(t[i + 1], "(")) {
        const std::size_t e = closing(t, i + 1);
        std::size_t colon = i + 2;
        while (colon < e && !is(t[colon], ":")) ++colon;
        const bool named = colon + 2 == e && t[colon + 1].kind == Kind::Id;
        const bool in_place = colon + 1 < e && is(t[colon + 1], "{") && closing(t, colon + 1) + 1 == e;
        if ((named || in_place) && colon > i + 2) {
          const std::string table = named ? t[colon + 1].text : std::string();
          std::optional<std::pair<std::size_t, std::size_t>> braced;
          if (in_place) braced = std::pair{colon + 1, e - 1};
          const std::size_t to = statement_end(e + 1);
          if (is(t[colon - 1], "]")) {
            std::size_t open = colon - 1;
            while (open > i && !is(t[open], "[")) --open;
            std::size_t element = 0;
            for (std::size_t k = open + 1; k + 1 < colon; ++k)
              if (t[k].kind == Kind::Id) walks.push_back({t[k].text, table, element++, e, to, braced});
          } else if (t[colon - 1].kind == Kind::Id) {
            walks.push_back({t[colon - 1].text, table, std::nullopt, e, to, braced});
          }
        }
      }
      // an alias of a table's row: `const auto& [value, label] = kLevels[i];`,
      // `const Kind& k = kKinds[i];` (until the end of the block)
      if (row_alias(i) && i > 0 && (is(t[i - 1], "&") || t[i - 1].kind == Kind::Id))
        walks.push_back({v, t[i + 2].text, std::nullopt, i, block_end(i + 1), std::nullopt});
      // a declared variable with its value: type name = value;
      // (and a later `name = value;` of it)
      if (i > 0 && i + 2 < n && is(t[i + 1], "=") && !is(t[i + 2], "{") && !is(t[i + 2], "[") &&
          (t[i - 1].kind == Kind::Id || is(t[i - 1], ">") || is(t[i - 1], "&") || is(t[i - 1], "*") ||
           is(t[i - 1], ";") || is(t[i - 1], "{") || is(t[i - 1], "}") || is(t[i - 1], ")")) &&
          (!keyword(t[i - 1].text) || t[i - 1].text == "else"))
        locals.push_back({v, i + 2, statement_end(i + 2)});
      // an initialised name: name[] = { … }, name = { … }, name{ … }
      if (i + 1 < n) {
        std::size_t j = i + 1;
        if (is(t[j], "[")) j = closing(t, j) + 1;
        const bool eq = j < n && is(t[j], "=");
        if (eq) ++j;
        if (j < n && is(t[j], "{")) {
          const bool declared = eq || j > i + 1 || is(t[i - (i > 0)], ">") ||
                                (i > 0 && t[i - 1].kind == Kind::Id && !keyword(t[i - 1].text) && t[i - 1].text != "struct" &&
                                 t[i - 1].text != "class" && t[i - 1].text != "namespace" && t[i - 1].text != "enum" &&
                                 t[i - 1].text != "union" && t[i - 1].text != "try" && t[i - 1].text != "const" &&
                                 t[i - 1].text != "constexpr");
          if (declared && !(i > 0 && (is(t[i - 1], ".") || is(t[i - 1], "->")))) {
            std::size_t d = i;
            while (d > 0 && !is(t[d - 1], ";") && !is(t[d - 1], "{") && !is(t[d - 1], "}")) --d;
            inits[v].push_back({j, closing(t, j), d});
          }
        }
      }
    }
  }
};

// Table rows of a type from outside the interface whose member the kit
// translates wherever it shows the row: the develop slider shows a
// ControlSpec's label.
struct TranslatedRow {
  std::string_view type;
  std::size_t member;
  std::string_view name;
};
constexpr std::array<TranslatedRow, 3> kTranslatedRows = {
    {{"ControlSpec", 1, "label"}, {"Notice", 0, "text"}, {"Notice", 2, "title"}}};

// Calls that show a text. Some show it as it is given (the kit's labels,
// buttons, tooltips and painted text, the info toast): a literal reaching
// one of those is shown in English in every language. Others show it
// later through the lookup, although the call itself translates nothing:
// a job's label handed to the activity list (`session.activity.start(kind,
// "Exporting", cancel)`), a refusal of a command (`fail("no photo
// selected")`), an error toast and a notice, which the window translates
// where it shows them; their literals are texts like those of `tr`.
//
// `on` says how the call is written: "." a member call on any object,
// "widgets." a member call on an object of that name (`session.activity.
// start`), "gui::" a call qualified by that name (`gui::widgets::label`
// is "widgets::"), "" a call that is neither a member nor qualified, "*"
// any of these.
enum class Shows : std::uint8_t { AsGiven, Translated };
struct Sink {
  std::string_view name, on;
  std::size_t index, least, most;
  Shows shows;
  bool refusal = false;  // a command's refusal, which the control channel also answers with
};
constexpr Shows kAsGiven = Shows::AsGiven;
constexpr std::size_t kEveryLiteral = static_cast<std::size_t>(-1);
constexpr Shows kTranslated = Shows::Translated;
constexpr std::array<Sink, 48> kSinks = {{
    {"label", ".", 0, 1, 1, kAsGiven},
    {"heading", ".", 0, 1, 1, kAsGiven},
    {"button", ".", 0, 1, 1, kAsGiven},
    {"small_button", ".", 0, 1, 1, kAsGiven},
    {"checkbox", ".", 1, 2, 2, kAsGiven},
    {"radio", ".", 1, 2, 2, kAsGiven},
    {"radio_value", ".", 2, 3, 3, kAsGiven},
    {"selectable_label", ".", 1, 2, 2, kAsGiven},
    {"link", ".", 0, 1, 1, kAsGiven},
    {"hyperlink_to", ".", 0, 2, 2, kAsGiven},
    {"hint", ".", 0, 1, 1, kAsGiven},
    {"label", "widgets::", 1, 2, 3, kAsGiven},
    {"heading", "widgets::", 1, 2, 2, kAsGiven},
    {"button", "widgets::", 1, 2, 3, kAsGiven},
    {"selectable_label", "widgets::", 2, 3, 3, kAsGiven},
    {"checkbox", "widgets::", 2, 3, 3, kAsGiven},
    {"radio", "widgets::", 2, 3, 3, kAsGiven},
    {"link", "widgets::", 1, 2, 2, kAsGiven},
    {"hyperlink", "widgets::", 1, 3, 3, kAsGiven},
    {"on_hover_text", "gui::", 1, 2, 2, kAsGiven},
    {"text", ".", 2, 5, 5, kAsGiven},  // a painter's text(pos, align, text, font, colour)
    {"layout", ".", 0, 4, 4, kAsGiven},
    {"layout_no_wrap", ".", 0, 3, 3, kAsGiven},
    {"layout_simple", ".", 0, 4, 5, kAsGiven},
    {"simple", "LayoutJob::", 0, 4, 4, kAsGiven},
    {"single_line", "LayoutJob::", 0, 3, 3, kAsGiven},
    {"combo_box", "gui::", 3, 4, 5, kAsGiven},  // combo_box(ui, id, chosen, entries, width)
    {"toast_now", "*", 0, 1, 2, kAsGiven},
    {"toast_for", "*", 1, 3, 4, kAsGiven},
    {"start", "activity.", 1, 3, 3, kTranslated},
    {"fail", "", 0, 1, 1, kTranslated, true},
    {"ui", "CommandError::", 0, 1, 1, kTranslated, true},
    {"unexpected", "std::", 0, 1, 1, kTranslated, true},
    {"toast_error", "*", 1, 2, 2, kTranslated},
    {"notify", "*", 0, 2, 3, kTranslated},
    {"notify", "*", 2, 3, 3, kTranslated},
    {"make", "LibraryProblem::", 1, 2, 2, kTranslated},  // the library-problem window's reason
    {"refuse", "", 0, 1, 1, kTranslated, true},
    // The engine's refusals of a command's parameters or of the state it
    // finds (`bad(kId, "no previous photo")`): the window shows those its
    // menus, buttons and keys can reach.
    {"bad", "", 1, 2, 2, kTranslated, true},
    {"invalid_params", "EngineError::", 1, 2, 2, kTranslated, true},
    {"not_available", "EngineError::", 1, 2, 2, kTranslated, true},
    {"push_back", "notices.", 0, 1, 1, kTranslated},
    {"emplace_back", "notices.", 0, 1, 1, kTranslated},
    // The engine's labels of history steps, which the History panel shows
    // translated: every literal argument.
    {"commit", "*", kEveryLiteral, 1, 6, kTranslated},
    {"commit_with_folder", "*", kEveryLiteral, 3, 3, kTranslated},
    {"merge_undo", "*", kEveryLiteral, 2, 2, kTranslated},
    {"paste_onto", "*", kEveryLiteral, 1, 6, kTranslated},
    {"field_edit", "*", kEveryLiteral, 1, 6, kTranslated},
}};

// The files whose `std::unexpected` texts are the control channel's own
// (answers to its clients, never shown in the window).
bool channel_only(std::string_view path) { return path.starts_with("ui/control/") || path.find("/control_server") != std::string_view::npos; }

// sinks_of: the sinks a call at token i with `arity` arguments is.
std::vector<const Sink*> sinks_of(const Tokens& t, std::size_t i, std::size_t arity, std::string_view path) {
  std::vector<const Sink*> out;
  const bool member = i >= 1 && (is(t[i - 1], ".") || is(t[i - 1], "->"));
  const bool qualified = i >= 2 && is(t[i - 1], "::") && t[i - 2].kind == Kind::Id;
  for (const Sink& k : kSinks) {
    if (t[i].text != k.name || arity < k.least || arity > k.most) continue;
    bool on = false;
    if (k.on == "*") on = true;
    else if (k.on == ".") on = member;
    else if (k.on.empty()) on = !member && !qualified;
    else if (k.on.ends_with("::")) on = qualified && t[i - 2].text == k.on.substr(0, k.on.size() - 2);
    else if (k.on.ends_with(".")) {
      const std::string_view receiver = k.on.substr(0, k.on.size() - 1);
      on = member && i >= 2 && t[i - 2].kind == Kind::Id &&
           (t[i - 2].text == receiver || (receiver == "notices" && t[i - 2].text.ends_with("_notices")) ||
            (receiver == "notices" && t[i - 2].text.ends_with("notices_")));
    }
    if (!on) continue;
    if (k.name == "unexpected" && channel_only(path)) continue;
    out.push_back(&k);
  }
  return out;
}

// ---- following texts to the lookup

struct Wrapper {  // a function that hands parameter `index` to the lookup
  std::size_t index, least, most;
  std::string path;
  bool counted;  // to the lookup of counted texts
  // A list parameter whose entries (or element `*element` of each row) are
  // handed on: choices(ui, "id", {{Mode::a, "Label"}, …}).
  bool list = false;
  std::optional<std::size_t> element;
  bool as_given = false;  // to a call that shows it as it is
  bool refusal = false;   // to a command's refusal
  bool later = false;     // to a call shown translated later
  // road: the history sink it hands the parameter to ("commit"), so that
  // the text a caller gives is a step's name as a literal there would be.
  std::string road;
  auto operator<=>(const Wrapper&) const = default;
};

class Scan {
 public:
  explicit Scan(const SourceFiles& files) {
    sources_.reserve(files.size());
    for (const SourceFile& f : files) sources_.emplace_back(f);
    for (std::size_t s = 0; s < sources_.size(); ++s) {
      for (const auto& [name, count, defaults] : sources_[s].declarations) {
        std::size_t& most = declared_defaults_[name + "/" + std::to_string(count)];
        most = std::max(most, defaults);
      }
      by_path_[sources_[s].path] = s;
      for (std::size_t f = 0; f < sources_[s].functions.size(); ++f)
        functions_[sources_[s].functions[f].name].push_back({s, f});
    }
  }

  ScanResult run() {
    for (int round = 0; round < 12; ++round) {
      changed_ = false;
      for (std::size_t s = 0; s < sources_.size(); ++s) calls_in(s);
      if (!changed_) break;
    }
    for (std::size_t s = 0; s < sources_.size(); ++s) {
      translated_rows(s);
      label_tables(s);
      language_choices(s);
      filled_literals(s);
    }
    return {std::move(texts_), std::move(untranslated_), std::move(written_), std::move(by_language_)};
  }

 private:
  std::vector<Source> sources_;
  std::unordered_map<std::string, std::size_t> by_path_;
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> functions_;
  std::map<std::string, std::set<Wrapper>> wrappers_;
  std::unordered_map<std::string, std::size_t> declared_defaults_;  // "name/parameter count" → defaults
  std::unordered_map<std::size_t, std::set<std::string>> near_;
  std::set<std::string> visited_;
  SourceTexts texts_;
  bool changed_ = false;
  bool counted_ = false;  // the call being followed looks up a counted text
  bool as_given_ = false;  // the call being followed shows its text as it is given
  bool refusal_ = false;   // … is a refusal, which may address the control channel
  bool later_ = false;     // … is shown translated later (not by the lookup itself)
  std::string road_;       // … is a history sink's (through a parameter handed to it)
  std::string context_;    // … looks its text up under this context (tr_ctx)
  int returning_ = 0;      // following what functions return
  Untranslated untranslated_;
  std::map<std::string, std::set<std::string>> written_;
  std::set<std::string> by_language_;

  // in_namespace: a function of the file may be called as `qualifier::name`
  // (namespaces are folders or files: ui::theme::name lives in widgets/theme.cpp).
  static bool in_namespace(const std::string& path, const std::string& qualifier) {
    const std::string folders = "/" + path.substr(0, path.rfind('.')) + "/";
    return folders.find("/" + qualifier + "/") != std::string::npos;
  }

  static std::string twin(const std::string& path, std::string_view ext) {
    return path.substr(0, path.rfind('.')) + std::string(ext);
  }

  // near: the file, its header or source, the headers it includes and
  // theirs, and the sources of those headers.
  const std::set<std::string>& near(std::size_t s) {
    auto it = near_.find(s);
    if (it != near_.end()) return it->second;
    const Source& src = sources_[s];
    std::set<std::string> out = {src.path, twin(src.path, ".hpp"), twin(src.path, ".cpp")};
    const std::string folder = src.path.substr(0, src.path.rfind('/') + 1);
    for (const std::string& inc : src.includes)  // "ui/app/app.hpp", or "prefs.hpp" beside the file
      out.insert(by_path_.contains(inc) || folder.empty() ? inc : folder + inc);
    for (const std::string& p : std::set<std::string>(out))
      if (auto o = by_path_.find(p); o != by_path_.end()) out.insert(sources_[o->second].includes.begin(), sources_[o->second].includes.end());
    for (const std::string& p : std::set<std::string>(out))
      if (p.ends_with(".hpp")) out.insert(twin(p, ".cpp"));
    return near_.emplace(s, std::move(out)).first->second;
  }
  // sees: source s can call `name` defined in `path`: its own, declared in
  // the file's header, or in a header it includes beside.
  bool sees(std::size_t s, const std::string& path, const std::string& name) {
    if (path == sources_[s].path || near(s).contains(twin(path, ".hpp"))) return true;
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    for (const std::string& p : near(s)) {
      if (!p.ends_with(".hpp") || !p.starts_with(folder)) continue;
      if (auto o = by_path_.find(p); o != by_path_.end() && sources_[o->second].declared.contains(name)) return true;
    }
    return false;
  }

  std::string mode() const {
    return std::string(counted_ ? "#" : "") + (as_given_ ? "!" : "") + (refusal_ ? "?" : "") + (later_ ? "~" : "") +
           (context_.empty() ? "" : context_ + "|");
  }

  // addresses_channel: a refusal whose reason names a parameter in
  // backticks ("view.theme: unknown theme `{}`"), starts with a command's
  // id ("file.findMissing: …") or with a parameter's name ("height is
  // required") answers a control-channel client that sent wrong
  // parameters; the window never sends those. A reason that stands first
  // and names a parameter or a command only in the advice after it ("no
  // previous photo", "nothing copied (photo.copyMetadata)", "… has no
  // folder: give `dir`") is one the window meets.
  static bool addresses_channel(std::string_view text) {
    if (text.starts_with("{}: ")) text.remove_prefix(4);  // the command's id filled in
    const std::size_t advice = std::min(text.find(": "), text.find(" ("));
    if (text.substr(0, advice).find('`') != std::string_view::npos) return true;
    const auto word_end = [&](std::size_t i) {
      while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) ++i;
      return i;
    };
    // a command's id first: "file.findMissing: …", "local.hide needs a path"
    const std::size_t first = word_end(0);
    if (first > 0 && first < text.size() && text[first] == '.') {
      const std::size_t second = word_end(first + 1);
      if (second > first + 1 && second < text.size() && (text[second] == ':' || text[second] == ' ')) return true;
    }
    // a parameter's name first: "height is required", "rect must be [x,y,width,height]",
    // "missing id"
    if (first == 0 || !(text[0] >= 'a' && text[0] <= 'z')) return false;
    const std::string_view rest = text.substr(first);
    if (text.starts_with("missing ")) return true;
    for (std::string_view tail : {" is required", " must be ", " values must ", " only applies ", " needs a "})
      if (rest.starts_with(tail)) return true;
    return false;
  }

  // per_language: a table of ten entries or rows, one per language (in the
  // order of Locale), written in the languages' own scripts: its texts are
  // the languages' own, chosen by the language.
  static bool per_language(const Source& src, const Init& in) {
    const Tokens& t = src.t;
    std::vector<Range> els = split(t, in.open + 1, in.close, false);
    if (els.size() == 1 && is(t[els[0].first], "{") && closing(t, els[0].first) + 1 == els[0].second)
      els = split(t, els[0].first + 1, els[0].second - 1, false);  // std::array's double braces
    if (els.size() != 10) return false;
    for (std::size_t i = in.open; i < in.close; ++i)
      if (t[i].kind == Kind::Str && std::any_of(t[i].text.begin(), t[i].text.end(), [](char c) { return (c & 0x80) != 0; }))
        return true;
    return false;
  }
  // switches_language: a function that picks its text by the language
  // (`case Locale::De: return "…";`, `if (l == Locale::Fr) t = "…";`): it
  // names three languages or more.
  static bool switches_language(const Source& src, const Function& f) {
    static constexpr std::array<std::string_view, 10> kLocales = {"En", "ZhHans", "ZhHant", "Ja", "PtBr",
                                                                  "Es", "De",     "Ru",     "Fr", "Uk"};
    const Tokens& t = src.t;
    std::set<std::string_view> named;
    for (std::size_t i = f.body + 1; i < f.end; ++i)
      if (t[i].kind == Kind::Id && is(t[i - 1], "::") &&
          std::find(kLocales.begin(), kLocales.end(), t[i].text) != kLocales.end())
        named.insert(t[i].text);
    return named.size() >= 3;
  }

  // east_asian: whether a literal holds Chinese or Japanese letters.
  static bool east_asian(std::string_view text) {
    for (unsigned char c : text)
      if (c >= 0xE3 && c <= 0xE9) return true;
    return false;
  }
  // language_choices: where a file chooses a text by the language itself
  // instead of asking the catalogs: a braced list of ten entries or rows
  // whose texts are in Chinese or Japanese (one entry per language; the
  // other languages' entries may hold no letters at all, as date templates
  // "{}年{}月" beside "{:02}.{}"), and a function that names three languages
  // or more.
  // filled_literals: a template given to `fill` as a literal builds an
  // English text wherever the result goes: drawn as it is (a picker's row),
  // or shown through the lookup of the text it fills, whose template the
  // catalogs must hold either way. One addressing a control-channel client
  // is none.
  void filled_literals(std::size_t s) {
    const Source& src = sources_[s];
    const auto& t = src.t;
    for (std::size_t i = 0; i + 2 < t.size(); ++i) {
      if (t[i].kind != Kind::Id || t[i].text != "fill" || !is(t[i + 1], "(") || t[i + 2].kind != Kind::Str) continue;
      if (i > 0 && (is(t[i - 1], ".") || is(t[i - 1], "->"))) continue;
      // the literal alone, then the parts
      if (i + 3 >= t.size() || !is(t[i + 3], ",")) continue;
      if (addresses_channel(t[i + 2].text) || t[i + 2].text.find("{}") == std::string::npos) continue;
      const bool was = as_given_;
      as_given_ = false;
      add(s, i + 2, src.path + ":fill");
      as_given_ = was;
    }
  }

  void language_choices(std::size_t s) {
    const Source& src = sources_[s];
    const Tokens& t = src.t;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (!is(t[i], "{")) continue;
      const std::size_t close = closing(t, i);
      std::vector<Range> els = split(t, i + 1, close, false);
      if (els.size() == 1 && is(t[els[0].first], "{") && closing(t, els[0].first) + 1 == els[0].second)
        els = split(t, els[0].first + 1, els[0].second - 1, false);  // std::array's double braces
      if (els.size() != 10) continue;
      bool east = false;
      for (std::size_t k = i; k < close; ++k)
        if (t[k].kind == Kind::Str) east = east || east_asian(t[k].text);
      // A list keyed by the languages themselves ({Locale::De, "Deutsch"})
      // holds their own names, not texts to translate.
      const bool keyed = std::any_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.begin() + static_cast<std::ptrdiff_t>(close),
                                     [](const Token& k) { return k.kind == Kind::Id && k.text == "Locale"; });
      if (!east || keyed) continue;
      // Named by the table's own name, else by the function it stands in.
      std::string name;
      std::size_t at = i;  // before the braces: `kName = {`, `kName{`, `kName[] = {`, `kName[10] = {`
      if (at >= 1 && is(t[at - 1], "=")) --at;
      if (at >= 1 && is(t[at - 1], "]")) {
        while (at >= 1 && !is(t[at - 1], "[")) --at;
        if (at >= 1) --at;
      }
      if (at >= 1 && t[at - 1].kind == Kind::Id && at != i) name = t[at - 1].text;
      else if (i >= 1 && t[i - 1].kind == Kind::Id) name = t[i - 1].text;
      else if (const Function* f = enclosing(src, i)) name = f->name + "()";
      else name = "line " + std::to_string(src.line(i));
      by_language_.insert(src.path + " " + name);
      i = close;
    }
    for (const Function& f : src.functions) {
      if (!switches_language(src, f)) continue;
      const bool own_texts = std::any_of(t.begin() + static_cast<std::ptrdiff_t>(f.body), t.begin() + static_cast<std::ptrdiff_t>(f.end), [](const Token& k) {
        return k.kind == Kind::Str && std::any_of(k.text.begin(), k.text.end(), [](char c) { return (c & 0x80) != 0; });
      });
      if (own_texts) by_language_.insert(src.path + " " + f.name + "()");
    }
  }

  // add: the literal at token i of source s is a text; one shown as it is
  // given (or a piece of a built text) is untranslated instead.
  void add(std::size_t s, std::size_t i, const std::string& where, bool piece = false) {
    const Source& src = sources_[s];
    const std::string text = context_.empty() ? src.t[i].text : context_ + "|" + src.t[i].text;
    if (refusal_ && addresses_channel(text)) return;
    const std::string at = src.path + ":" + std::to_string(src.line(i));
    if (as_given_ || piece) {
      untranslated_[text].insert(at + (piece ? " (a piece of a built text, " : " (shown as given by ") + where + ")");
      return;
    }
    texts_[text].insert(counted_ ? where + " " + std::string(kCounted) : where);
    written_[text].insert(at);
  }

  const Function* enclosing(const Source& src, std::size_t at) const {
    const Function* best = nullptr;
    for (const Function& f : src.functions)
      if (f.body <= at && at <= f.end && (best == nullptr || f.body > best->body)) best = &f;
    return best;
  }
  // local_of: the last declaration of `name` with a value before `at` in
  // the same function.
  const Local* local_of(const Source& src, const std::string& name, std::size_t at, const Function* f) const {
    const Local* best = nullptr;
    for (const Local& l : src.locals)
      if (l.name == name && l.from < at && (f == nullptr || (f->body < l.from && l.from < f->end)) &&
          (best == nullptr || l.from > best->from))
        best = &l;
    return f == nullptr ? nullptr : best;
  }
  const Walk* walk_of(const Source& src, const std::string& var, std::size_t at) const {
    const Walk* best = nullptr;
    for (const Walk& w : src.walks)
      if (w.var == var && w.from <= at && at <= w.to && (best == nullptr || w.from > best->from)) best = &w;
    return best;
  }

  void mark_wrapper(const Function& f, std::size_t index, const std::string& path, bool list = false,
                    std::optional<std::size_t> element = std::nullopt) {
    if (lookup_name(f.name)) return;  // the lookup itself, and local shorthands for it
    if ((as_given_ || later_) && returning_ > 0) return;  // a value handed back is not yet shown
    std::size_t defaults = f.defaults;
    if (auto d = declared_defaults_.find(f.name + "/" + std::to_string(f.params.size())); d != declared_defaults_.end())
      defaults = std::max(defaults, d->second);
    Wrapper w{index, f.params.size() - defaults, f.params.size(), path, counted_, list, element, as_given_, refusal_, later_,
              road_};
    if (wrappers_[f.name].insert(w).second) changed_ = true;
  }

  // Every call of the lookup or of a function that hands a parameter to it,
  // and every row built of a type whose member the kit translates
  // (ControlSpec{"id", "Label", …}).
  void calls_in(std::size_t s) {
    const Tokens& t = sources_[s].t;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
      for (const TranslatedRow& row : kTranslatedRows) {
        if (t[i].kind != Kind::Id || t[i].text != row.type) continue;
        std::size_t open = i + 1;
        if (open < t.size() && t[open].kind == Kind::Id) ++open;  // ControlSpec kName{…}
        if (open < t.size() && is(t[open], "=")) ++open;
        if (open >= t.size() || !is(t[open], "{")) continue;
        const std::vector<Range> cells = split(t, open + 1, closing(t, open), false);
        if (cells.size() > row.member && !(cells[0].second > cells[0].first && is(t[cells[0].first], "{")))
          resolve(s, cells[row.member].first, cells[row.member].second, open,
                  sources_[s].path + ":" + std::string(row.type) + "." + std::string(row.name), 0);
      }
      // A command's history label, which the History panel shows translated:
      // `args["label"] = json::Value("Edit Mask");`.
      if (t[i].kind == Kind::Str && t[i].text == "label" && i > 0 && is(t[i - 1], "[") && i + 3 < t.size() &&
          is(t[i + 1], "]") && is(t[i + 2], "=")) {
        later_ = true;
        resolve(s, i + 3, sources_[s].statement_end(i + 3), i, sources_[s].path + ":label", 0);
        later_ = false;
        continue;
      }
      if (t[i].kind != Kind::Id) continue;
      // A notice is shown translated (`r.notice = …;`, `plan.gpu_notice = …;`),
      // a text field's hint as it is given (`f.hint_text = …;`).
      if (i > 0 && (is(t[i - 1], ".") || is(t[i - 1], "->")) && is(t[i + 1], "=") &&
          (t[i].text.ends_with("notice") || t[i].text == "hint_text")) {
        as_given_ = t[i].text == "hint_text";
        later_ = true;
        resolve(s, i + 2, sources_[s].statement_end(i + 2), i, sources_[s].path + ":" + t[i].text, 0);
        as_given_ = later_ = false;
        continue;
      }
      const bool lookup = lookup_name(t[i].text);
      const auto w = wrappers_.find(t[i].text);
      const bool shown = std::any_of(kSinks.begin(), kSinks.end(), [&](const Sink& k) { return t[i].text == k.name; });
      if (!lookup && w == wrappers_.end() && !shown) continue;
      std::size_t p = i + 1;
      if (is(t[p], "<")) {  // template arguments
        int depth = 0;
        std::size_t j = p;
        for (; j < t.size() && j < p + 16; ++j) {
          if (is(t[j], "<")) ++depth;
          if (is(t[j], ">") && --depth == 0) break;
        }
        if (depth != 0) continue;
        p = j + 1;
      }
      if (p >= t.size() || !is(t[p], "(")) continue;
      if (i > 0 && t[i - 1].kind == Kind::Id && t[i - 1].text != "return" && t[i - 1].text != "else" &&
          t[i - 1].text != "case")
        continue;  // a declaration
      const std::size_t e = closing(t, p);
      const std::vector<Range> args = split(t, p + 1, e, false);
      if (args.empty()) continue;
      // argument, counted, shown as given, a refusal, shown translated later,
      // the history sink it reaches
      std::set<std::tuple<std::size_t, bool, bool, bool, bool, std::string>> which;
      std::vector<const Wrapper*> lists;
      const std::vector<const Sink*> sinks =
          shown ? sinks_of(t, i, args.size(), sources_[s].path) : std::vector<const Sink*>{};
      if (lookup) {
        which.insert({args.size() - 1, t[i].text == "tr_count", false, false, false, ""});
        // tr_ctx("key name", text): the catalogs hold the text under its context
        if (t[i].text == "tr_ctx" && args.size() == 2 && args[0].second - args[0].first == 1 &&
            t[args[0].first].kind == Kind::Str)
          context_ = t[args[0].first].text;
      } else if (!sinks.empty()) {
        const Function* within = enclosing(sources_[s], i);
        const auto parameter = [&](Range a) {
          return within != nullptr && a.second - a.first == 1 && t[a.first].kind == Kind::Id &&
                 std::find(within->params.begin(), within->params.end(), t[a.first].text) != within->params.end();
        };
        for (const Sink* sink : sinks) {
          for (std::size_t k = 0; k < args.size(); ++k) {
            if (sink->index == k || (sink->index == kEveryLiteral && args[k].second - args[k].first == 1 &&
                                     t[args[k].first].kind == Kind::Str))
              which.insert({k, false, sink->shows == Shows::AsGiven, sink->refusal, true, ""});
            // A step's name handed on by a parameter (`commit(undo, …)` in
            // `edit_each(…, "Flip", …)`): each caller's text is a step's name.
            else if (sink->index == kEveryLiteral && parameter(args[k]))
              which.insert({k, false, false, false, true, std::string(sink->name)});
          }
        }
      } else if (w != wrappers_.end()) {
        const std::string qualifier = i >= 2 && is(t[i - 1], "::") && t[i - 2].kind == Kind::Id ? t[i - 2].text : "";
        for (const Wrapper& x : w->second) {
          if (!(x.least <= args.size() && args.size() <= x.most && sees(s, x.path, t[i].text))) continue;
          if (x.as_given && !qualifier.empty() && !in_namespace(x.path, qualifier)) continue;
          if (x.list) lists.push_back(&x);
          else which.insert({x.index, x.counted, x.as_given, x.refusal, x.later, x.road});
        }
      }
      // A parameter some same-named function hands to a refusal is one.
      for (auto it = which.begin(); it != which.end();) {
        const auto& [k, counted, as_given, refusal, later, road] = *it;
        it = !refusal && which.contains({k, counted, as_given, true, later, road}) ? which.erase(it) : std::next(it);
      }
      const std::string where = sources_[s].path + ":" + t[i].text;
      for (const auto& [k, counted, as_given, refusal, later, road] : which) {
        if (k >= args.size()) continue;  // a parameter left to its default
        counted_ = counted;
        as_given_ = as_given;
        refusal_ = refusal;
        later_ = later;
        // Through a parameter, the caller's text is the sink's as its own
        // literal would be; the parameter itself marks this function.
        road_ = road;
        resolve(s, args[k].first, args[k].second, i, road.empty() ? where : sources_[s].path + ":" + road, 0);
      }
      road_.clear();
      refusal_ = false;
      for (const Wrapper* x : lists) {
        if (x->index >= args.size()) continue;
        counted_ = x->counted;
        as_given_ = x->as_given;
        refusal_ = x->refusal;
        later_ = x->later;
        list_argument(s, args[x->index], x->element, i, where);
      }
      counted_ = false;
      as_given_ = false;
      refusal_ = false;
      later_ = false;
      context_.clear();
    }
  }

  // list_argument: a list handed to a function that translates its entries
  // (or element `element` of its rows): a braced list written in the call,
  // or a table by its name.
  void list_argument(std::size_t s, Range arg, std::optional<std::size_t> element, std::size_t at,
                     const std::string& where) {
    const Tokens& t = sources_[s].t;
    if (arg.second <= arg.first) return;
    if (is(t[arg.first], "{") && closing(t, arg.first) + 1 == arg.second) {
      if (element) {
        rows(s, arg.first, arg.second - 1, *element, where);
      } else {
        for (Range el : split(t, arg.first + 1, arg.second - 1, false))
          if (el.second - el.first == 1 && t[el.first].kind == Kind::Str) add(s, el.first, where);
      }
    } else if (arg.second - arg.first == 1 && t[arg.first].kind == Kind::Id) {
      table(s, t[arg.first].text, element ? std::optional<std::string>("#" + std::to_string(*element)) : std::nullopt,
            where, at);
    }
  }

  // resolve: the texts an expression [a, b) of source s can hold.
  void resolve(std::size_t s, std::size_t a, std::size_t b, std::size_t at, const std::string& where, int depth) {
    if (depth > 8 || a >= b) return;
    const Source& src = sources_[s];
    const Tokens& t = src.t;
    // Literals at the expression's own level; pieces of a "+" or of a comparison are not texts.
    std::vector<std::size_t> top;
    for (std::size_t i = a; i < b; ++i) {
      top.push_back(i);
      if (is_open(t[i])) i = closing(t, i);
    }
    const auto joins = [&](std::size_t k) { return k < top.size() && (is(t[top[k]], "+") || is(t[top[k]], "+=")); };
    const auto compares = [&](std::size_t k) { return k < top.size() && (is(t[top[k]], "==") || is(t[top[k]], "!=")); };
    for (std::size_t k = 0; k < top.size(); ++k) {
      const std::size_t i = top[k];
      if (t[i].kind == Kind::Str && !(k > 0 && compares(k - 1)) && !compares(k + 1))
        add(s, i, where, (k > 0 && joins(k - 1)) || joins(k + 1));
      // a bracketed group that is no call: (cond ? "a" : "b")
      if (is(t[i], "(") && (k == 0 || (t[top[k - 1]].kind != Kind::Id && !is(t[top[k - 1]], ">"))))
        resolve(s, i + 1, closing(t, i), at, where, depth + 1);
    }
    // a choice: each branch of `cond ? x : y` on its own
    if (const std::size_t q = top_level(t, a, b, "?"); q < b) {
      std::size_t colon = b;
      int nested = 0;
      for (std::size_t i = q + 1; i < b; ++i) {
        if (is_open(t[i])) i = closing(t, i);
        else if (is(t[i], "?")) ++nested;
        else if (is(t[i], ":") && nested-- == 0) {
          colon = i;
          break;
        }
      }
      if (colon < b) {  // (a branch's own literals were taken above already)
        resolve(s, q + 1, colon, at, where, depth + 1);
        resolve(s, colon + 1, b, at, where, depth + 1);
        return;
      }
    }
    // std::string(x), std::move(x), json::Value(x) and *x stand for x
    while (b - a > 4 && (t[a].text == "std" || t[a].text == "json") && is(t[a + 1], "::") &&
           (t[a + 2].text == "string" || t[a + 2].text == "string_view" || t[a + 2].text == "move" ||
            t[a + 2].text == "Value") &&
           is(t[a + 3], "(") && closing(t, a + 3) == b - 1) {
      a += 4;
      --b;
    }
    while (a < b && (is(t[a], "*") || is(t[a], "&"))) ++a;
    if (a >= b) return;
    if (b - a == 1 && t[a].kind == Kind::Str && a > 0 && is(t[a - 1], "(")) {  // std::string("Label")
      add(s, a, where);
      return;
    }
    if (b - a == 1 && t[a].kind == Kind::Id) {
      const std::string& name = t[a].text;
      const Function* f = enclosing(src, at);
      const Walk* w = walk_of(src, name, at);
      const auto param = [&](const std::string& p) -> std::optional<std::size_t> {
        if (f == nullptr) return std::nullopt;
        const auto it = std::find(f->params.begin(), f->params.end(), p);
        if (it == f->params.end()) return std::nullopt;
        return static_cast<std::size_t>(it - f->params.begin());
      };
      if (w != nullptr && w->braced) {
        const auto [open, close] = *w->braced;
        if (w->element) {
          rows(s, open, close, *w->element, where);
        } else {
          for (Range el : split(t, open + 1, close, false)) resolve(s, el.first, el.second, at, where, depth + 1);
        }
      } else if (w != nullptr && param(w->table)) {
        mark_wrapper(*f, *param(w->table), src.path, true, w->element);  // a walk over a parameter
      } else if (w != nullptr) {
        table(s, w->table, w->element ? std::optional<std::string>("#" + std::to_string(*w->element)) : std::nullopt,
              where, at);
      } else if (f != nullptr && std::find(f->params.begin(), f->params.end(), name) != f->params.end()) {
        mark_wrapper(*f, static_cast<std::size_t>(std::find(f->params.begin(), f->params.end(), name) - f->params.begin()),
                     src.path);
      } else if (f != nullptr && local_of(src, name, at, f) != nullptr) {
        // every value the function gives the variable
        for (const Local& l : src.locals)
          if (l.name == name && f->body < l.from && l.from < f->end) resolve(s, l.from, l.to, l.from, where, depth + 1);
      } else {
        table(s, name, std::nullopt, where, at);
        constant(s, name, where);
      }
      return;
    }
    // a qualified name, then a call, an index or a member
    std::size_t k = a;
    while (k + 2 < b && t[k].kind == Kind::Id && is(t[k + 1], "::")) k += 2;
    if (t[k].kind == Kind::Id && k + 1 == b && k > a) constant(s, t[k].text, where);  // menus::TASK_NAME
    if (t[k].kind != Kind::Id || k + 1 >= b) return;
    const std::string& name = t[k].text;
    const std::size_t r = k + 1;
    if (is(t[r], "(")) {
      const std::size_t e = closing(t, r);
      if (e + 1 == b && lookup_name(name)) {
        if (!as_given_) returns(s, k >= a + 2 ? t[k - 2].text : std::string(), name, where, depth);
      } else if (e + 1 == b && name == "fill") {
        // a template filled in: its text is the template's
        if (const std::vector<Range> args = split(t, r + 1, e, false); !args.empty())
          resolve(s, args[0].first, args[0].second, at, where, depth + 1);
      } else if (e + 1 == b) {
        returns(s, k >= a + 2 ? t[k - 2].text : std::string(), name, where, depth);
      } else if (e + 2 < b && (is(t[e + 1], ".") || is(t[e + 1], "->"))) {
        member(s, t[e + 2].text, where);
      }
    } else if (is(t[r], "[")) {
      const std::size_t e = closing(t, r);
      std::optional<std::string> m;
      if (e + 2 < b && (is(t[e + 1], ".") || is(t[e + 1], "->"))) m = t[e + 2].text;
      table(s, name, m, where, at);
    } else if ((is(t[r], ".") || is(t[r], "->")) && r + 1 < b && t[r + 1].kind == Kind::Id) {
      const Walk* w = k == a ? walk_of(src, name, at) : nullptr;
      if (w != nullptr && !w->element && r + 2 == b) table(s, w->table, t[r + 1].text, where, at);
      else if (r + 2 == b || is(t[r + 2], ".")) member(s, t[r + 1].text, where);
      else if (is(t[r + 2], "(") && closing(t, r + 2) + 1 == b) returns(s, "", t[r + 1].text, where, depth);  // x.f()
    }
  }

  // constant: the literal a named text constant near source s holds
  // (`constexpr std::string_view FIND_TASK = "Find Missing Photos";`, or a
  // member's default `std::string title = "Notice";`; a function's own
  // variables are locals, found otherwise).
  void constant(std::size_t s, const std::string& name, const std::string& where) {
    for (const std::string& p : near(s)) {
      auto o = by_path_.find(p);
      if (o == by_path_.end()) continue;
      const Source& src = sources_[o->second];
      const Tokens& t = src.t;
      for (std::size_t i = 1; i + 3 < t.size(); ++i)
        if (t[i].kind == Kind::Id && t[i].text == name && is(t[i + 1], "=") && t[i + 2].kind == Kind::Str &&
            is(t[i + 3], ";") && (t[i - 1].kind == Kind::Id || is(t[i - 1], ">")) && enclosing(src, i) == nullptr &&
            !(as_given_ && !constant_declared(t, i)))
          add(o->second, i + 2, where + "<-" + name);
    }
  }

  // constant_declared: the name at token i is declared const or constexpr
  // (a member's default is another row's, not this name's).
  static bool constant_declared(const Tokens& t, std::size_t i) {
    for (std::size_t j = i; j-- > 0 && !is(t[j], ";") && !is(t[j], "{") && !is(t[j], "}");)
      if (t[j].text == "constexpr" || t[j].text == "const") return true;
    return false;
  }

  // returns: the literals a function's return statements give.
  void returns(std::size_t s, const std::string& qualifier, const std::string& name, const std::string& where, int depth) {
    if (!visited_.insert(mode() + "ret|" + sources_[s].path + "|" + qualifier + "|" + name).second) return;
    auto it = functions_.find(name);
    if (it == functions_.end()) return;
    for (auto [fs, fi] : it->second) {
      const Source& src = sources_[fs];
      if (!qualifier.empty()) {
        // namespaces are folders or files: ui::theme::name lives in widgets/theme.cpp
        if (!in_namespace(src.path, qualifier)) continue;
      } else if (!near(s).contains(src.path)) {
        continue;
      }
      const Function& f = src.functions[fi];
      if (switches_language(src, f)) continue;
      for (std::size_t i = f.body; i < f.end; ++i) {
        if (src.t[i].text != "return" || src.t[i].kind != Kind::Id) continue;
        std::size_t j = i + 1;
        int d = 0;
        for (; j < f.end && !(d == 0 && is(src.t[j], ";")); ++j) {
          if (is_open(src.t[j])) ++d;
          if (is_close(src.t[j])) --d;
        }
        ++returning_;
        resolve(fs, i + 1, j, i, where + "<-" + name, depth + 1);
        --returning_;
        i = j;
      }
    }
  }

  // The position of a member in a struct known near the table's file.
  std::optional<std::size_t> member_place(std::size_t s, const std::vector<std::string>& decl, const std::string& m) {
    if (m == "first") return 0;
    if (m == "second") return 1;
    if (m.starts_with("#")) return std::stoul(m.substr(1));
    for (const std::string& p : near(s)) {
      auto o = by_path_.find(p);
      if (o == by_path_.end()) continue;
      for (const auto& [type, members] : sources_[o->second].structs) {
        if (std::find(decl.begin(), decl.end(), type) == decl.end()) continue;
        if (auto at = std::find(members.begin(), members.end(), m); at != members.end())
          return static_cast<std::size_t>(at - members.begin());
      }
    }
    return std::nullopt;
  }

  // anonymous_member: the member's place in the unnamed struct a table is
  // declared with: `const struct { std::string_view id, text; } modes[] = {…}`.
  std::optional<std::size_t> anonymous_member(const Source& src, const Init& in, const std::string& m) const {
    const Tokens& t = src.t;
    if (in.decl == 0 || !is(t[in.decl - 1], "}")) return std::nullopt;
    std::size_t open = in.decl - 1;
    for (int depth = 0; open > 0; --open) {
      if (is_close(t[open])) ++depth;
      if (is_open(t[open]) && --depth == 0) break;
    }
    if (open == 0 || t[open - 1].text != "struct") return std::nullopt;
    const std::vector<std::string> members = src.members(open + 1, in.decl - 1);
    const auto at = std::find(members.begin(), members.end(), m);
    if (at == members.end()) return std::nullopt;
    return static_cast<std::size_t>(at - members.begin());
  }

  std::vector<std::string> decl_words(const Source& src, const Init& in) const {
    std::vector<std::string> out;
    for (std::size_t i = in.decl; i < in.open; ++i) out.push_back(src.t[i].text);
    return out;
  }

  // table: the entries of an initialised name near source s (the nearest
  // one before `at` when the file itself has several): plain texts, or the
  // given member of its rows.
  void table(std::size_t s, const std::string& name, const std::optional<std::string>& m, const std::string& where,
             std::size_t at) {
    std::vector<std::pair<std::size_t, const Init*>> found;
    for (const std::string& p : near(s)) {
      auto o = by_path_.find(p);
      if (o == by_path_.end()) continue;
      auto it = sources_[o->second].inits.find(name);
      if (it == sources_[o->second].inits.end()) continue;
      // Another file's table is seen only at namespace scope.
      for (const Init& in : it->second)
        if (o->second == s || in.global) found.push_back({o->second, &in});
    }
    std::vector<std::pair<std::size_t, const Init*>> mine;
    for (const auto& f : found)
      if (f.first == s && f.second->open < at) mine.push_back(f);
    if (!mine.empty())
      found = {*std::max_element(mine.begin(), mine.end(),
                                 [](const auto& x, const auto& y) { return x.second->open < y.second->open; })};
    std::string key = mode() + "tab|" + sources_[s].path + "|" + name + "|" + m.value_or("");
    for (const auto& f : found) key += "|" + std::to_string(f.first) + ":" + std::to_string(f.second->open);
    if (!visited_.insert(key).second) return;
    for (const auto& [fs, in] : found) {
      const Tokens& t = sources_[fs].t;
      if (per_language(sources_[fs], *in)) continue;
      const std::string here = where + "<-" + name + (m ? "." + *m : "");
      if (!m) {
        const std::vector<Range> els = split(t, in->open + 1, in->close, false);
        for (Range el : els) {
          if (el.second - el.first == 1 && t[el.first].kind == Kind::Str) {
            add(fs, el.first, here);
          } else if (els.size() == 1 && is(t[el.first], "{") && closing(t, el.first) + 1 == el.second) {
            for (Range inner : split(t, el.first + 1, el.second - 1, false))  // std::array's double braces
              if (inner.second - inner.first == 1 && t[inner.first].kind == Kind::Str) add(fs, inner.first, here);
          }
        }
        continue;
      }
      std::optional<std::size_t> place = anonymous_member(sources_[fs], *in, *m);
      if (!place) place = member_place(fs, decl_words(sources_[fs], *in), *m);
      if (place) rows(fs, in->open, in->close, *place, here);
    }
  }

  // rows: element `place` of each row of a braced table (rows may nest in
  // further braces, as std::array's do).
  void rows(std::size_t s, std::size_t open, std::size_t close, std::size_t place, const std::string& where) {
    const Tokens& t = sources_[s].t;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (!is(t[i], "{")) continue;
      const std::size_t e = closing(t, i);
      const std::vector<Range> inner = split(t, i + 1, e, false);
      const bool nested = !inner.empty() && std::all_of(inner.begin(), inner.end(), [&](Range r) {
        return r.second > r.first && is(t[r.first], "{") && closing(t, r.first) + 1 == r.second;
      });
      if (nested) {
        rows(s, i, e, place, where);
      } else if (place < inner.size()) {
        for (std::size_t k = inner[place].first; k < inner[place].second; ++k) {
          if (t[k].kind == Kind::Str) add(s, k, where);
          if (is_open(t[k])) k = closing(t, k);
        }
      }
      i = e;
    }
  }

  // member: a translated member of rows whose type is declared in the file
  // or its header: the tables of that type in files that see the type, and
  // designated initialisers of the member.
  void member(std::size_t s, const std::string& m, const std::string& where) {
    if (!visited_.insert(mode() + "mem|" + sources_[s].path + "|" + m).second) return;
    struct Def {
      std::string type, path;
      std::size_t place;
    };
    // What the file (or its twin) assigns to the member: `r.title = dialog.title();`.
    for (const std::string& p : {sources_[s].path, twin(sources_[s].path, ".hpp"), twin(sources_[s].path, ".cpp")}) {
      auto o = by_path_.find(p);
      if (o == by_path_.end()) continue;
      const Tokens& t = sources_[o->second].t;
      for (std::size_t i = 1; i + 2 < t.size(); ++i) {
        if (!(is(t[i - 1], ".") || is(t[i - 1], "->")) || t[i].text != m || !is(t[i + 1], "=")) continue;
        std::size_t e = i + 2;
        for (int depth = 0; e < t.size() && !(depth == 0 && (is(t[e], ";") || is(t[e], ",") || is(t[e], "}"))); ++e) {
          if (is_open(t[e])) ++depth;
          if (is_close(t[e])) --depth;
        }
        resolve(o->second, i + 2, e, i, where + "<-=" + m, 1);
      }
    }
    std::vector<Def> defs;
    for (const std::string& p : {sources_[s].path, twin(sources_[s].path, ".hpp"), twin(sources_[s].path, ".cpp")}) {
      auto o = by_path_.find(p);
      if (o == by_path_.end()) continue;
      for (const auto& [type, members] : sources_[o->second].structs)
        if (auto at = std::find(members.begin(), members.end(), m); at != members.end())
          defs.push_back({type, p, static_cast<std::size_t>(at - members.begin())});
    }
    for (const Def& d : defs) {
      for (std::size_t fs = 0; fs < sources_.size(); ++fs) {
        if (!near(fs).contains(d.path)) continue;
        const Source& src = sources_[fs];
        for (const auto& [name, list] : src.inits)
          for (const Init& in : list) {
            const auto words = decl_words(src, in);
            if (std::find(words.begin(), words.end(), d.type) != words.end() && !per_language(src, in))
              rows(fs, in.open, in.close, d.place, where + "<-" + d.type + "." + m);
          }
        const Tokens& t = src.t;
        for (std::size_t i = 1; i + 3 < t.size(); ++i)  // { .member = "text" }
          if (is(t[i], ".") && t[i + 1].text == m && is(t[i + 2], "=") && t[i + 3].kind == Kind::Str &&
              (is(t[i - 1], "{") || is(t[i - 1], ",")) && !(i + 4 < t.size() && is(t[i + 4], "+")))
            add(fs, i + 3, where + "<-." + m);
      }
    }
  }

  // label_tables: tables of (label, key) rows such as {"Thirds", "thirds"}:
  // the labels are what a choice shows, the keys what it stores. Such a
  // table often reaches the lookup through a list built from it, which the
  // scan does not follow; its labels are texts whatever the path.
  void label_tables(std::size_t s) {
    const Tokens& t = sources_[s].t;
    const auto single_literal = [&](Range r) { return r.second - r.first == 1 && t[r.first].kind == Kind::Str; };
    const auto key_like = [](const std::string& k) {
      return !k.empty() && k[0] >= 'a' && k[0] <= 'z' &&
             std::all_of(k.begin(), k.end(), [](char c) { return is_id_char(c) || c == '-'; });
    };
    const auto braced = [&](Range r) { return r.second > r.first && is(t[r.first], "{") && closing(t, r.first) + 1 == r.second; };
    for (const auto& [name, list] : sources_[s].inits)
      for (const Init& in : list) {
        std::vector<Range> rows_of = split(t, in.open + 1, in.close, false);
        if (rows_of.size() == 1 && braced(rows_of[0])) rows_of = split(t, rows_of[0].first + 1, rows_of[0].second - 1, false);
        if (rows_of.size() < 2) continue;
        std::vector<std::pair<std::string, std::string>> rows;
        std::vector<std::size_t> at;
        for (Range row : rows_of) {
          if (!braced(row)) break;
          const std::vector<Range> cells = split(t, row.first + 1, row.second - 1, false);
          if (cells.size() < 2 || !single_literal(cells[0]) || !single_literal(cells[1])) break;
          rows.emplace_back(t[cells[0].first].text, t[cells[1].first].text);
          at.push_back(cells[0].first);
        }
        if (rows.size() != rows_of.size()) continue;
        const bool keys = std::all_of(rows.begin(), rows.end(), [&](const auto& r) { return key_like(r.second); });
        const bool labels = std::any_of(rows.begin(), rows.end(), [](const auto& r) {
          return std::any_of(r.first.begin(), r.first.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == ' '; });
        });
        if (!keys || !labels) continue;
        for (std::size_t r : at) add(s, r, sources_[s].path + ":" + name + " (labels)");
      }
  }

  void translated_rows(std::size_t s) {
    const Source& src = sources_[s];
    for (const auto& [name, list] : src.inits)
      for (const Init& in : list) {
        const auto words = decl_words(src, in);
        for (const TranslatedRow& row : kTranslatedRows)
          if (std::find(words.begin(), words.end(), row.type) != words.end())
            rows(s, in.open, in.close, row.member, src.path + ":" + std::string(row.type) + "." + std::string(row.name));
      }
  }
};

}  // namespace

SourceFiles read_sources(const std::filesystem::path& root, const std::string& folder) {
  SourceFiles out;
  std::error_code ec;
  if (!std::filesystem::is_directory(root / folder, ec)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (!(name.ends_with(".cpp") || name.ends_with(".hpp")) || name.ends_with("_test.cpp")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out.push_back({std::filesystem::relative(entry.path(), root).generic_string(), text.str()});
  }
  std::sort(out.begin(), out.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return out;
}

ScanResult scan(const SourceFiles& files) { return Scan(files).run(); }

SourceTexts scan_texts(const SourceFiles& files) { return scan(files).texts; }

std::set<std::string> literals(const SourceFiles& files) {
  std::set<std::string> out;
  for (const SourceFile& f : files)
    for (const Token& t : lex(f.text))
      if (t.kind == Kind::Str) out.insert(t.text);
  return out;
}

}  // namespace ui::i18n
