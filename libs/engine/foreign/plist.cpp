/*
 * Turns the text of an XML property list into a tree of Plist values, or into an error message.
 * The bytes are first cleaned to UTF-8 and stripped of byte order marks, then a recursive parser
 * walks them once from front to back. Each value starts with a tag whose name decides how the rest
 * is read, and containers come back to the same entry point for their children, which is where
 * nesting is limited. One position is shared by all steps and moves forward as tags and text are
 * consumed. The parser is lenient about attributes and unknown entities but stops at the first
 * structural error.
 */
#include "engine/foreign/plist.hpp"

#include <cstdint>
#include <cstdio>

#include "base/decimal.hpp"
#include "engine/foreign/internal/text_read.hpp"

namespace engine::preset_luminar {

// Integers and reals are both stored as double, so this answers for either; a boolean or a numeric
// string gives none.
std::optional<double> Plist::num() const {
  if (const double* d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

// A linear search in file order, so the first of two equal keys wins. The result is null for a
// missing key and for a value that is not a dictionary, and otherwise points into this value and
// lives no longer than it.
const Plist* Plist::get(std::string_view key) const {
  const Dict* d = dict();
  if (!d) return nullptr;
  for (const auto& [k, value] : *d) {
    if (k == key) return &value;
  }
  return nullptr;
}

namespace {

using Result = std::expected<Plist, std::string>;

// A tag reduced to its name and its slashes; attributes are dropped when it is read.
struct Tag {
  std::string name;
  bool closing = false;
  bool self_closing = false;
};

// debug_quoted: the text in double quotes with backslashes, quotes and
// control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Plain char may be signed; without the cast the bytes of a multi-byte character would be
    // negative and pass the test for control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (u < 0x20 || u == 0x7F) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Expects a valid code point, which reference() guarantees by refusing surrogates and anything
// above 0x10FFFF. For example 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// reference: the character of "#65", "#x41" (a leading "+" allowed), or none.
std::optional<std::uint32_t> reference(std::string_view e) {
  if (e.empty() || e.front() != '#') return std::nullopt;
  e.remove_prefix(1);
  int base = 10;
  if (!e.empty() && (e.front() == 'x' || e.front() == 'X')) {
    base = 16;
    e.remove_prefix(1);
  }
  if (!e.empty() && e.front() == '+') e.remove_prefix(1);
  // Catches a bare "#", "#x" or "#+", which would otherwise pass as character 0.
  if (e.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : e) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checked after each digit, so the 64-bit sum cannot wrap however many digits follow.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Decodes in one pass, so decoded text is never decoded again: "&amp;lt;" gives "&lt;". What is
// not a known entity or a valid reference stays as written.
std::string decode_entities(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    const auto semi = s.find(';', amp);
    if (semi == std::string_view::npos) {
      out.append(s.substr(amp));
      break;
    }
    const std::string_view e = s.substr(amp + 1, semi - amp - 1);
    std::optional<std::uint32_t> c;
    if (e == "amp") c = '&';
    if (e == "lt") c = '<';
    if (e == "gt") c = '>';
    if (e == "quot") c = '"';
    if (e == "apos") c = '\'';
    if (!c) c = reference(e);
    if (c) {
      append_utf8(out, *c);
      i = semi + 1;
    } else {
      out += '&';
      // Steps past the ampersand alone, not to the semicolon, because a real entity may lie
      // between them. In "a & b &lt;" the first ampersand pairs with the last semicolon and is
      // unknown; going on right after it still decodes the second to "a & b <".
      i = amp + 1;
    }
  }
  return out;
}

// Keeps a view of the text, so the text must outlive the parser; the values it returns own their
// strings.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Nested values must come through here and not through value_of(), or the depth would go
  // uncounted and deep input could exhaust the stack. The outer plist element counts as one level.
  Result value() {
    if (depth_ >= kPlistMaxDepth) return fail("nested too deeply");
    ++depth_;
    Result r = value_of();
    --depth_;
    return r;
  }

 private:
  std::unexpected<std::string> fail(std::string_view message) const {
    // The offset is where reading stopped, often just after the offending tag, and it counts bytes
    // of the cleaned text, not of the file.
    return std::unexpected("property list: " + std::string(message) + " at byte " + std::to_string(pos_));
  }

  void skip() {
    while (true) {
      while (std::size_t n = text_read::white_at(s_, pos_)) pos_ += n;
      const std::string_view rest = s_.substr(pos_);
      std::string_view end;
      if (rest.starts_with("<?")) {
        end = "?>";
      } else if (rest.starts_with("<!--")) {
        // Tested before the general declaration below, which would end a comment at the first
        // angle bracket inside it.
        end = "-->";
      } else if (rest.starts_with("<!")) {
        end = ">";
      } else {
        return;
      }
      const auto found = s_.find(end, pos_);
      // An unterminated construct swallows the rest of the input; the next tag() then reports that
      // it expected a tag.
      pos_ = found == std::string_view::npos ? s_.size() : found + end.size();
    }
  }

  std::expected<Tag, std::string> tag() {
    skip();
    if (pos_ >= s_.size() || s_[pos_] != '<') return fail("expected a tag");
    const auto gt = s_.find('>', pos_);
    if (gt == std::string_view::npos) return fail("unterminated tag");
    std::string_view inside = s_.substr(pos_ + 1, gt - pos_ - 1);
    pos_ = gt + 1;
    Tag t;
    t.closing = inside.starts_with('/');
    t.self_closing = inside.ends_with('/');
    while (inside.starts_with('/')) inside.remove_prefix(1);
    while (inside.ends_with('/')) inside.remove_suffix(1);
    std::size_t i = 0;
    while (std::size_t n = text_read::white_at(inside, i)) i += n;
    std::size_t j = i;
    while (j < inside.size() && text_read::white_at(inside, j) == 0) ++j;
    // The name ends at the first white space, so a plist tag with a version attribute is read
    // simply as plist.
    t.name = std::string(inside.substr(i, j - i));
    return t;
  }

  // Consumes the closing tag just when it matches exactly; otherwise the position stays at
  // whatever comes next, ready for tag(). At the end of input it returns false, and the container
  // loops end through the error from tag().
  bool peek_close(std::string_view name) {
    skip();
    const std::string close = "</" + std::string(name) + ">";
    if (s_.substr(pos_).starts_with(close)) {
      pos_ += close.size();
      return true;
    }
    return false;
  }

  std::expected<std::string, std::string> text(std::string_view name) {
    const std::string close = "</" + std::string(name) + ">";
    const auto end = s_.find(close, pos_);
    if (end == std::string_view::npos) return fail("missing " + close);
    // The end is searched in the raw text before entities are decoded, so an escaped closing tag
    // inside a string does not cut it short. White space is kept.
    const std::string_view content = s_.substr(pos_, end - pos_);
    pos_ = end + close.size();
    return decode_entities(content);
  }

  Result value_of() {
    auto t = tag();
    if (!t) return std::unexpected(std::move(t.error()));
    if (t->closing) return fail("unexpected </" + t->name + ">");
    const std::string& name = t->name;
    if (name == "dict") {
      Plist::Dict d;
      if (!t->self_closing) {
        while (!peek_close("dict")) {
          auto k = tag();
          if (!k) return std::unexpected(std::move(k.error()));
          if (k->name != "key" || k->closing) return fail("expected <key>");
          std::string key;
          if (!k->self_closing) {
            auto kt = text("key");
            if (!kt) return std::unexpected(std::move(kt.error()));
            key = std::move(*kt);
          }
          auto v = value();
          if (!v) return v;
          // Duplicate keys are all kept, in file order.
          d.emplace_back(std::move(key), std::move(*v));
        }
      }
      return Plist{std::move(d)};
    }
    if (name == "array") {
      Plist::Array a;
      if (!t->self_closing) {
        while (!peek_close("array")) {
          auto v = value();
          if (!v) return v;
          a.push_back(std::move(*v));
        }
      }
      return Plist{std::move(a)};
    }
    // Dates are not interpreted; they stay text like any string.
    if (name == "string" || name == "date") {
      if (t->self_closing) return Plist{std::string()};
      auto s = text(name);
      if (!s) return std::unexpected(std::move(s.error()));
      return Plist{std::move(*s)};
    }
    if (name == "integer" || name == "real") {
      std::string content;
      if (!t->self_closing) {
        auto s = text(name);
        if (!s) return std::unexpected(std::move(s.error()));
        content = std::move(*s);
      }
      // White space around a number is dropped, unlike in strings, which keep theirs.
      const std::string_view trimmed = text_read::trim_white(content);
      auto d = base::parse_decimal(trimmed);
      if (!d) return std::unexpected("property list: bad number " + debug_quoted(trimmed));
      return Plist{*d};
    }
    if (name == "true" || name == "false") {
      if (!t->self_closing) {
        // Any content between the opening and closing tag is skipped; the name alone decides the
        // value.
        auto s = text(name);
        if (!s) return std::unexpected(std::move(s.error()));
      }
      return Plist{name == "true"};
    }
    if (name == "data") {
      if (!t->self_closing) {
        auto s = text(name);
        if (!s) return std::unexpected(std::move(s.error()));
      }
      // The content is read just to get past it; the value records that there was data, not the
      // bytes.
      return Plist{PlistData{}};
    }
    if (name == "plist") {
      if (t->self_closing) return Plist{Plist::Dict{}};
      auto v = value();
      if (!v) return v;
      (void)peek_close("plist");
      return v;
    }
    return fail("unknown element <" + name + ">");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<Plist, std::string> parse_plist(std::string_view bytes) {
  // Binary lists are recognised by their first six bytes and refused before any text handling,
  // which gives a clearer message than a missing tag would.
  if (bytes.size() >= 6 && bytes.starts_with("bplist")) {
    return std::unexpected(std::string("binary property lists are not supported"));
  }
  std::string text = text_read::utf8_lossy(bytes);
  // Counts every leading mark, not just one, so that the parser starts at real content.
  std::size_t bom = 0;
  while (text.compare(bom, 3, "\xEF\xBB\xBF") == 0) bom += 3;
  text.erase(0, bom);
  // Just the first value is parsed; whatever follows it is not looked at.
  return Parser(text).value();
}

}  // namespace engine::preset_luminar
