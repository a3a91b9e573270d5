/*
 * Cuts XML text into events one call at a time, without building a tree or copying the input.
 * Reader::next looks at the byte at pos_ and either takes a reference or a run of text itself or
 * hands over to markup, which recognises the other tokens. pos_ moves only once a token is
 * complete, and the first failure is stored and returned from then on. Names and contents are
 * views into the input, so the input must outlive the events. Attributes later walks the content
 * of a tag event on its own, reporting faults without stopping the Reader.
 */
#include "meta/xml.hpp"

#include <unicode/utf8.h>

#include <cstdio>

namespace meta::xml {

namespace {

// The size is tested before the subtraction, which would otherwise wrap, and before compare, which
// throws when pos lies past the end.
bool starts_with_at(std::string_view s, std::size_t pos, std::string_view prefix) {
  return s.size() >= pos && s.size() - pos >= prefix.size() && s.compare(pos, prefix.size(), prefix) == 0;
}

std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }

// shown: a name as a message quotes it, control bytes written \xNN so that a
// NUL or a line break in a refused name stays visible.
std::string shown(std::string_view name) {
  std::string out = "`";
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // bytes. As unsigned values they are kept, so UTF-8 names stay readable.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      // Room for the backslash, the x, two digits and the closing NUL: a NUL byte is shown as
      // \x00.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "`";
}

// The gaps between the ranges are deliberate exclusions, such as the signs 0xD7 and 0xF7 among the
// Latin letters.
bool name_start(UChar32 c) {
  return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// Widens name_start with what may follow but not lead, so "a1" is a name and "1a" is not.
bool name_char(UChar32 c) {
  return name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// attribute_name_end: where the attribute name starting at pos ends (at
// white space, "=" or a quote), as Attributes reads it.
std::size_t attribute_name_end(std::string_view s, std::size_t pos) {
  while (pos < s.size() && !is_space(s[pos]) && s[pos] != '=' && s[pos] != '"' && s[pos] != '\'') ++pos;
  // Equal to the pos passed in when an "=" or a quote stands there, which callers see as an empty
  // name.
  return pos;
}

// bad_attribute_name: the first attribute in a tag's attribute text whose
// name is not an XML name, with its offset in that text. Other faults of
// the attribute text are left to Attributes.
std::optional<std::pair<std::string_view, std::size_t>> bad_attribute_name(std::string_view s) {
  // Each pass moves pos forward, so the loop ends. For the text a="x/" b/="1" the quoted value is
  // jumped over, and b/ is returned with offset 7.
  std::size_t pos = 0;
  auto skip_space = [&] {
    while (pos < s.size() && is_space(s[pos])) ++pos;
  };
  for (;;) {
    skip_space();
    if (pos >= s.size()) return std::nullopt;
    const std::size_t at = pos;
    pos = attribute_name_end(s, pos);
    const std::string_view name = s.substr(at, pos - at);
    if (!name.empty() && !is_name(name)) return std::pair{name, at};
    skip_space();
    if (pos < s.size() && s[pos] == '=') {
      ++pos;
      skip_space();
    }
    if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
      // The value is skipped as a whole, so that spaces or slashes inside it are not taken for
      // further names.
      const std::size_t close = s.find(s[pos], pos + 1);
      if (close == std::string_view::npos) return std::nullopt;
      pos = close + 1;
    } else if (name.empty()) {
      while (pos < s.size() && !is_space(s[pos])) ++pos;
    }
  }
}

}  // namespace

bool is_name(std::string_view name) {
  if (name.empty()) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  // U8_NEXT works with signed 32-bit indexes.
  const auto n = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  bool first = true;
  while (i < n) {
    UChar32 c = 0;
    // Moves i past one whole code point, and sets c to a negative value when the bytes are not
    // well-formed UTF-8.
    U8_NEXT(s, i, n, c);
    // Bytes that are not UTF-8 are the decoder's business, not a name rule's.
    if (c >= 0 && !(first ? name_start(c) : name_char(c))) return false;
    first = false;
  }
  return true;
}

std::string Error::message() const { return text + " at byte " + std::to_string(offset); }

std::string_view local_name(std::string_view name) {
  // A name without a colon is returned whole; one that ends in a colon gives an empty view.
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Only a view of the text is kept.
Reader::Reader(std::string_view input, Options options) : in_(input), opt_(options) {}

// Remembers the error before returning it; this is what makes a failure final for the Reader.
std::expected<Event, Error> Reader::fail(std::string text, std::size_t offset) {
  error_ = Error{std::move(text), offset};
  return std::unexpected(*error_);
}

std::expected<Event, Error> Reader::next() {
  if (error_) return std::unexpected(*error_);
  // Elements still open do not make the end an error: after "<a>" alone the caller gets Eof while
  // depth() is still 1.
  if (pos_ >= in_.size()) {
    Event ev;
    ev.kind = Kind::Eof;
    ev.start = ev.end = in_.size();
    return ev;
  }
  const std::size_t start = pos_;
  if (in_[pos_] == '<') return markup();
  if (in_[pos_] == '&') {
    // A "<" or a second "&" before the ";" means the reference was never finished. For "&amp;" at
    // byte 0 the event covers [0, 5) and its name is "amp".
    std::size_t i = pos_ + 1;
    while (i < in_.size() && in_[i] != ';' && in_[i] != '<' && in_[i] != '&') ++i;
    if (i >= in_.size() || in_[i] != ';') return fail("unterminated reference", start);
    Event ev;
    ev.kind = Kind::Reference;
    ev.start = start;
    ev.end = i + 1;
    ev.name = in_.substr(start + 1, i - start - 1);
    pos_ = ev.end;
    return ev;
  }
  // The first byte is neither "<" nor "&", so the run holds at least one byte and reading always
  // advances.
  std::size_t i = pos_;
  while (i < in_.size() && in_[i] != '<' && in_[i] != '&') ++i;
  Event ev;
  ev.kind = Kind::Text;
  ev.start = start;
  ev.end = i;
  ev.content = in_.substr(start, i - start);
  pos_ = i;
  return ev;
}

// Called with pos_ on a "<". The specific "<!" forms must be tried before the catch-all that
// refuses the rest, and a start tag is what remains when no other form fits.
std::expected<Event, Error> Reader::markup() {
  const std::size_t start = pos_;
  Event ev;
  ev.start = start;
  // With "<" as the last byte of the input this is NUL, which matches no form below and ends as an
  // unclosed tag.
  const char second = start + 1 < in_.size() ? in_[start + 1] : '\0';
  if (second == '?') {
    // The search starts after the opening, so the "?" of "<?>" cannot serve as the closing one
    // too.
    const std::size_t close = in_.find("?>", start + 2);
    if (close == std::string_view::npos) return fail("unclosed processing instruction", start);
    std::size_t t = start + 2;
    while (t < close && !is_space(in_[t])) ++t;
    ev.name = in_.substr(start + 2, t - start - 2);
    ev.content = in_.substr(t, close - t);
    // The whole target must be "xml" in lower case; "xml-stylesheet" is an ordinary instruction.
    ev.kind = ev.name == "xml" ? Kind::Declaration : Kind::Instruction;
    ev.end = close + 2;
    pos_ = ev.end;
    return ev;
  }
  if (second == '!' && starts_with_at(in_, start, "<!--")) {
    // Starting past the four opening bytes keeps "<!-->" from closing itself with its own hyphens.
    const std::size_t close = in_.find("-->", start + 4);
    if (close == std::string_view::npos) return fail("unclosed comment", start);
    ev.kind = Kind::Comment;
    ev.content = in_.substr(start + 4, close - start - 4);
    ev.end = close + 3;
    pos_ = ev.end;
    return ev;
  }
  if (second == '!' && starts_with_at(in_, start, "<![CDATA[")) {
    const std::size_t close = in_.find("]]>", start + 9);
    if (close == std::string_view::npos) return fail("unclosed CDATA section", start);
    ev.kind = Kind::CData;
    ev.content = in_.substr(start + 9, close - start - 9);
    ev.end = close + 3;
    pos_ = ev.end;
    return ev;
  }
  if (second == '!' && starts_with_at(in_, start, "<!DOCTYPE")) {
    // The internal subset may hold markup declarations with ">" inside
    // brackets and quotes; the declaration ends at the first ">" outside.
    std::size_t i = start + 9;
    int brackets = 0;
    char quote = 0;
    for (; i < in_.size(); ++i) {
      const char c = in_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        // A stray "]" must not take the count below zero, or no later ">" would be found at level
        // 0.
        if (brackets > 0) --brackets;
      } else if (c == '>' && brackets == 0) {
        break;
      }
    }
    if (i >= in_.size()) return fail("unclosed document type declaration", start);
    ev.kind = Kind::DocType;
    ev.content = in_.substr(start + 9, i - start - 9);
    ev.end = i + 1;
    pos_ = ev.end;
    return ev;
  }
  if (second == '!') return fail("unknown markup declaration", start);
  if (second == '/') {
    // White space is allowed between the name and ">", so "</a >" is accepted and "</a b>" is
    // malformed.
    std::size_t i = start + 2;
    while (i < in_.size() && !is_space(in_[i]) && in_[i] != '>') ++i;
    const std::string_view name = in_.substr(start + 2, i - start - 2);
    while (i < in_.size() && is_space(in_[i])) ++i;
    if (i >= in_.size()) return fail("unclosed end tag", start);
    if (in_[i] != '>') return fail("malformed end tag " + quoted(name), start);
    if (name.empty()) return fail("empty end tag name", start);
    if (!is_name(name)) return fail("malformed end tag " + shown(name), start);
    // Handled before open_ and depth_ are touched: back() needs a non-empty stack, and depth_ is
    // unsigned and would wrap.
    if (depth_ == 0) {
      if (opt_.unbalanced_end_is_error) return fail("unexpected end tag " + quoted(name), start);
      ev.kind = Kind::End;
      ev.name = name;
      ev.end = i + 1;
      pos_ = ev.end;
      return ev;
    }
    // open_ is filled only under this same option, and then holds one name for each level of
    // depth_.
    if (opt_.check_end_names) {
      if (open_.back() != name) {
        return fail("mismatched end tag: expected " + quoted(open_.back()) + ", found " + quoted(name), start);
      }
      open_.pop_back();
    }
    --depth_;
    ev.kind = Kind::End;
    ev.name = name;
    ev.end = i + 1;
    pos_ = ev.end;
    return ev;
  }
  // Start or empty-element tag: the tag ends at the first ">" outside quotes.
  std::size_t i = start + 1;
  // A ">" inside a quoted value does not end the tag, as in <a b="x>y">.
  char quote = 0;
  for (; i < in_.size(); ++i) {
    const char c = in_[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (i >= in_.size()) return fail("unclosed tag", start);
  std::string_view body = in_.substr(start + 1, i - start - 1);
  bool empty = false;
  // Only a slash directly before ">" makes the element empty. In "<a/ >" it stays part of the
  // name, which is_name then refuses.
  if (!body.empty() && body.back() == '/') {
    empty = true;
    body.remove_suffix(1);
  }
  std::size_t n = 0;
  while (n < body.size() && !is_space(body[n])) ++n;
  const std::string_view name = body.substr(0, n);
  if (name.empty()) return fail("empty tag name", start);
  if (!is_name(name)) return fail("malformed tag name " + shown(name), start);
  ev.kind = empty ? Kind::Empty : Kind::Start;
  ev.name = name;
  ev.content = body.substr(n);
  if (auto bad = bad_attribute_name(ev.content)) {
    // The content is a view into in_, so the pointer difference is its offset in the input. In <a
    // b/="1"> at byte 0 the content begins at 2 and the bad name 1 further on, giving 3.
    const std::size_t at = static_cast<std::size_t>(ev.content.data() - in_.data()) + bad->second;
    return fail("malformed attribute name " + shown(bad->first), at);
  }
  ev.end = i + 1;
  if (!empty) {
    // Tested before counting, so exactly max_depth elements may be open. Empty elements never
    // count.
    if (depth_ >= opt_.max_depth) return fail("elements nested too deeply", start);
    ++depth_;
    if (opt_.check_end_names) open_.push_back(name);
  }
  pos_ = ev.end;
  return ev;
}

// Errors carry base_, the offset given for the tag, rather than the attribute's own position.
std::optional<std::expected<Attribute, Error>> Attributes::next() {
  if (done_) return std::nullopt;
  const std::string_view s = text_;
  auto skip_space = [&] {
    while (pos_ < s.size() && is_space(s[pos_])) ++pos_;
  };
  auto skip_word = [&] {
    while (pos_ < s.size() && !is_space(s[pos_])) ++pos_;
  };
  skip_space();
  if (pos_ >= s.size()) {
    done_ = true;
    return std::nullopt;
  }
  const std::size_t name_at = pos_;
  pos_ = attribute_name_end(s, pos_);
  const std::string_view name = s.substr(name_at, pos_ - name_at);
  if (name.empty()) {
    // The byte here is "=" or a quote, so skipping the word always moves on and the next call
    // cannot meet the same spot.
    skip_word();
    return std::unexpected(Error{"malformed attribute", base_});
  }
  skip_space();
  // pos_ already stands at the next word, so the text a b="1" gives an error for a and then a
  // proper b.
  if (pos_ >= s.size() || s[pos_] != '=') {
    return std::unexpected(Error{"attribute " + quoted(name) + " has no value", base_});
  }
  ++pos_;
  skip_space();
  if (pos_ >= s.size() || (s[pos_] != '"' && s[pos_] != '\'')) {
    // The unquoted word is dropped, so that it is not read as the next attribute's name.
    skip_word();
    return std::unexpected(Error{"value of attribute " + quoted(name) + " is not quoted", base_});
  }
  const char q = s[pos_];
  const std::size_t close = s.find(q, pos_ + 1);
  if (close == std::string_view::npos) {
    // Without a closing quote the rest cannot be divided into attributes, so the walk ends after
    // this error.
    done_ = true;
    return std::unexpected(Error{"unclosed value of attribute " + quoted(name), base_});
  }
  Attribute a{name, s.substr(pos_ + 1, close - pos_ - 1)};
  // Moved past the value before the name is checked, so a bad name too lets the walk go on behind
  // it.
  pos_ = close + 1;
  if (!is_name(name)) return std::unexpected(Error{"malformed attribute name " + shown(name), base_});
  return a;
}

}  // namespace meta::xml
