/*
 * Reads Lua table text with a recursive-descent parser that makes one forward pass over a shared
 * cursor, pos_. document() drops an optional prefix, then value() counts the nesting depth and
 * value_inner() chooses a reader by the first byte; table() calls value() again for keys and
 * entries. The readers leave the cursor just behind what they consumed, and a step that tried a
 * name in vain puts it back. The first failure ends the parse and is passed up unchanged, except
 * for an unclosed long comment, whose error is dropped.
 */
#include "engine/foreign/lua_table.hpp"

#include <cmath>
#include <map>
#include <optional>

#include "base/decimal.hpp"
#include "engine/foreign/internal/text_read.hpp"

namespace engine::preset_import {

// The result points into this value's own field list, so it is valid only while that list is
// neither changed nor destroyed.
const Lua* Lua::field(std::string_view key) const {
  const LuaTable* t = if_table();
  if (!t) return nullptr;
  for (const auto& f : t->fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

namespace {

using Result = std::expected<Lua, std::string>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class LuaParser {
 public:
  explicit LuaParser(std::string_view text) : s_(text) {}

  Result document() {
    skip_ws();
    const std::size_t start = pos_;
    // A name is dropped only when it is "return" or has "=" behind it. In "name { a = 1 }" the
    // cursor goes back to the name, so that value() can read it as a call form.
    if (auto name = ident()) {
      if (*name != "return") {
        skip_ws();
        if (at('=')) {
          ++pos_;
        } else {
          pos_ = start;
        }
      }
    }
    return value();
  }

 private:
  // The offset is the cursor at the time of the call, not the start of the bad token: "{ 1..2 }"
  // reports byte 6, behind the whole run.
  std::unexpected<std::string> fail(std::string_view message) const {
    return std::unexpected(std::string(message) + " at byte " + std::to_string(pos_));
  }
  static std::unexpected<std::string> fail_plain(std::string_view message) {
    return std::unexpected(std::string(message));
  }
  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  void skip_ws() {
    while (true) {
      while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\f' ||
                                  s_[pos_] == '\r')) {
        ++pos_;
      }
      // Loops because a comment may be followed by more blanks and further comments.
      if (s_.substr(pos_, 2) != "--") return;
      pos_ += 2;
      // An unclosed long comment is no error: long_string() has already stepped over the opening
      // bracket when its search fails, so only "--[[" is skipped and the words behind it are read
      // as values. "{ --[[ open a b }" gives three nils.
      if (auto level = long_bracket_level()) {
        (void)long_string(*level);
      } else {
        const auto nl = s_.find('\n', pos_);
        pos_ = nl == std::string_view::npos ? s_.size() : nl;
      }
    }
  }

  // ident: the name at the position, or none (the position unchanged).
  std::optional<std::string_view> ident() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && is_ident(s_[pos_])) ++pos_;
    // A name may not start with a digit, though is_ident accepts digits further on.
    if (pos_ == start || is_digit(s_[start])) {
      pos_ = start;
      return std::nullopt;
    }
    return s_.substr(start, pos_ - start);
  }

  // The level is the number of "=" between the two brackets: for "[==[" i stops three places on
  // and 3 - 1 = 2. No level for "[1]" is what lets table() tell a key from a long string.
  std::optional<std::size_t> long_bracket_level() const {
    if (!at('[')) return std::nullopt;
    std::size_t i = pos_ + 1;
    while (i < s_.size() && s_[i] == '=') ++i;
    if (i < s_.size() && s_[i] == '[') return i - pos_ - 1;
    return std::nullopt;
  }

  std::expected<std::string, std::string> long_string(std::size_t level) {
    // The cursor must stand on an opening bracket of this level. It moves past the bracket before
    // the search, and stays there if the search fails.
    pos_ += level + 2;
    const std::string close = "]" + std::string(level, '=') + "]";
    // A closing bracket not found from one place is not found from any later
    // one: remembered, so that many unclosed comments cost one search.
    auto known = unclosed_.find(level);
    if (known != unclosed_.end() && known->second <= pos_) {
      return std::unexpected(std::string("unterminated long string"));
    }
    const auto end = s_.find(close, pos_);
    if (end == std::string_view::npos) {
      unclosed_[level] = pos_;
      return std::unexpected(std::string("unterminated long string"));
    }
    std::string_view content = s_.substr(pos_, end - pos_);
    // As in Lua, a line break directly behind the opening bracket is not part of the string.
    if (content.starts_with('\n')) content.remove_prefix(1);
    pos_ = end + close.size();
    return text_read::utf8_lossy(content);
  }

  Result value() {
    // Bounds the recursion. Scalars, keys, negated operands and call arguments take a level too:
    // 64 nested braces pass, but a number inside the innermost one fails.
    if (depth_ >= kLuaMaxDepth) return fail("Lua settings exceed nesting limit");
    ++depth_;
    Result r = value_inner();
    --depth_;
    return r;
  }

  Result value_inner() {
    skip_ws();
    if (pos_ >= s_.size()) return fail("unexpected end");
    const char c = s_[pos_];
    if (c == '"' || c == '\'') return quoted(c);
    // skip_ws() has already taken any "--" as a comment, so "--5" never gets here, while "- -5" is
    // negated twice and gives 5.
    if (c == '-') {
      ++pos_;
      skip_ws();
      auto operand = value();
      if (!operand) return operand;
      if (const double* d = operand->if_num()) return Lua{-*d};
      return fail("bad negation");
    }
    if (c == '[') {
      if (auto level = long_bracket_level()) {
        auto str = long_string(*level);
        if (!str) return std::unexpected(std::move(str.error()));
        return Lua{std::move(*str)};
      }
    }
    if (c == '{') return table();
    if (is_digit(c) || c == '.') return number();
    auto name = ident();
    if (!name) return fail("unexpected character");
    if (*name == "nil") return Lua{};
    if (*name == "true") return Lua{true};
    if (*name == "false") return Lua{false};
    skip_ws();
    // A call form stands for its argument: LOC "text" reads as "text". Going through value() keeps
    // chains of names within the depth limit.
    if (at('"') || at('\'') || at('{')) return value();
    if (at('(')) {
      ++pos_;
      auto inner = value();
      if (!inner) return inner;
      skip_ws();
      if (at(')')) ++pos_;
      return inner;
    }
    // Any other bare word is nil, since nothing is looked up.
    return Lua{};
  }

  Result quoted(char quote) {
    ++pos_;
    // Raw bytes are gathered first and turned into valid UTF-8 only at the end, so a character
    // spelled as several decimal escapes is complete before it is checked.
    std::string bytes;
    while (true) {
      if (pos_ >= s_.size()) {
        pos_ = s_.size();
        return fail("unterminated string");
      }
      const char b = s_[pos_];
      if (b == quote) {
        ++pos_;
        break;
      }
      if (b != '\\') {
        bytes.push_back(b);
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size()) return fail_plain("bad escape");
      const char e = s_[pos_ + 1];
      pos_ += 2;
      if (e == 'n' || e == '\n') {
        bytes.push_back('\n');
      } else if (e == 'r') {
        bytes.push_back('\r');
      } else if (e == 't') {
        bytes.push_back('\t');
      } else if (is_digit(e)) {
        int v = e - '0';
        // Takes at most three digits in all: "\0677" is byte 67, "C", and then a plain "7". Values
        // above 255 become byte 255, which is never valid UTF-8 and so ends up as the replacement
        // character.
        for (int k = 0; k < 2 && pos_ < s_.size() && is_digit(s_[pos_]); ++k) v = v * 10 + (s_[pos_++] - '0');
        bytes.push_back(static_cast<char>(v > 255 ? 255 : v));
      } else {
        bytes.push_back(e);
      }
    }
    return Lua{text_read::utf8_lossy(bytes)};
  }

  Result number() {
    if (s_.substr(pos_, 2) == "0x" || s_.substr(pos_, 2) == "0X") {
      pos_ += 2;
      const std::size_t start = pos_;
      while (pos_ < s_.size() && is_hex(s_[pos_])) ++pos_;
      std::string_view digits = s_.substr(start, pos_ - start);
      if (digits.empty()) return fail_plain("cannot parse integer from empty string");
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      // With leading zeros gone, 16 digits fit a signed 64-bit number only if the first is at most
      // 7. Testing this first keeps the sum below from overflowing.
      if (digits.size() > 16 || (digits.size() == 16 && digits.front() > '7')) {
        return fail_plain("number too large to fit in target type");
      }
      std::uint64_t v = 0;
      for (char h : digits) {
        // Setting bit 0x20 lowers a letter: "F" becomes "f", and "f" - "a" + 10 is 15.
        v = v * 16 + static_cast<std::uint64_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      return Lua{static_cast<double>(static_cast<std::int64_t>(v))};
    }
    const std::size_t start = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      // A sign belongs to the number only straight after an exponent letter; elsewhere it ends the
      // run.
      const bool sign = (c == '+' || c == '-') && pos_ > start && (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E');
      if (!(is_digit(c) || c == '.' || c == 'e' || c == 'E' || sign)) break;
      ++pos_;
    }
    const std::string_view run = s_.substr(start, pos_ - start);
    // integer part, fraction, exponent
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < run.size() && is_digit(run[i])) ++i, ++int_digits;
    if (i < run.size() && run[i] == '.') {
      ++i;
      while (i < run.size() && is_digit(run[i])) ++i, ++frac_digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
    bool ok = int_digits + frac_digits > 0;
    if (ok && i < run.size() && (run[i] == 'e' || run[i] == 'E')) {
      ++i;
      if (i < run.size() && (run[i] == '+' || run[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < run.size() && is_digit(run[i])) ++i, ++exp_digits;
      ok = exp_digits > 0;
    }
    // The whole run must be used up, so "1..2" is refused instead of being read as two numbers.
    if (!ok || i != run.size()) return fail("bad number");
    auto v = base::parse_decimal(run);
    if (!v) return fail("bad number");
    return Lua{*v};
  }

  Result table() {
    ++pos_;
    LuaTable t;
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail("unterminated table");
      const char c = s_[pos_];
      // Separators may repeat or be missing: "1 2,, 3" gives three values.
      if (c == ',' || c == ';') {
        ++pos_;
        continue;
      }
      if (c == '}') {
        ++pos_;
        break;
      }
      // A long bracket here starts a positional string, not a key.
      if (c == '[' && !long_bracket_level()) {
        ++pos_;
        auto key = value();
        if (!key) return key;
        skip_ws();
        if (!at(']')) return fail("expected ]");
        ++pos_;
        skip_ws();
        if (!at('=')) return fail("expected =");
        ++pos_;
        auto v = value();
        if (!v) return v;
        // Number keys are stored as text, so [1] and ["1"] give the same key. An entry with a key
        // of another type, such as [true], is parsed but left out.
        if (const double* d = key->if_num()) {
          t.fields.push_back(LuaField{crs::shortest(*d), std::move(*v)});
        } else if (const std::string* s = key->if_str()) {
          t.fields.push_back(LuaField{*s, std::move(*v)});
        }
        continue;
      }
      const std::size_t start = pos_;
      if (auto name = ident()) {
        skip_ws();
        // "a == 1" is not an assignment: the name is read again as a bare nil, and the next round
        // fails at the "=".
        if (at('=') && !(pos_ + 1 < s_.size() && s_[pos_ + 1] == '=')) {
          ++pos_;
          auto v = value();
          if (!v) return v;
          t.fields.push_back(LuaField{std::string(*name), std::move(*v)});
          continue;
        }
        pos_ = start;
      }
      auto v = value();
      if (!v) return v;
      t.array.push_back(std::move(*v));
    }
    return Lua{std::move(t)};
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::map<std::size_t, std::size_t> unclosed_;  // level → earliest failed search
};

}  // namespace

std::expected<Lua, std::string> parse_lua(std::string_view text) {
  if (text.size() > kLuaMaxBytes) return std::unexpected(std::string("Lua settings exceed 16 MiB"));
  return LuaParser(text).document();
}

}  // namespace engine::preset_import
