/*
 * Turns the event stream of meta::xml::Reader into a tree of Node values. parse keeps the open
 * elements on a stack, and an element is attached to its parent only when it closes. References go
 * through entity in both text and attribute values, but parse drops unknown ones from text while
 * unescape keeps them. The lookups on Node hand out pointers and views into the tree, which must
 * outlive them.
 */
#include "lensdb/xml.hpp"

#include <charconv>
#include <limits>

#include "lensdb/internal/text.hpp"
#include "meta/xml.hpp"

namespace lensdb {

std::string Error::message() const {
  switch (kind_) {
    case Kind::Io:
      return "lens database: " + detail_;
    case Kind::InvalidXml:
      return "lens database: invalid XML: " + detail_;
    case Kind::TooLarge:
      return "lens database: file too large or too deeply nested";
  }
  return "lens database: error";
}

}  // namespace lensdb

namespace lensdb::xml {

using internal::utf8_lossy;

// The pointers lead into children, so they dangle once that vector is changed or destroyed.
std::vector<const Node*> Node::kids(std::string_view n) const {
  std::vector<const Node*> out;
  for (const Node& c : children) {
    if (c.name == n) out.push_back(&c);
  }
  return out;
}

const Node* Node::first(std::string_view n) const {
  for (const Node& c : children) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

std::optional<std::string_view> Node::attr(std::string_view n) const {
  for (const auto& [k, v] : attrs) {
    if (k == n) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string> entity(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name.empty() || name.front() != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  // Only a lower-case x selects hexadecimal. "#X41" stays in base 10 and fails the digit check
  // below.
  if (!digits.empty() && digits.front() == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  // std::from_chars accepts no leading plus, so one is removed here; a second one is refused as a
  // non-digit.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    const bool ok = base == 10 ? (c >= '0' && c <= '9')
                               : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!ok) return std::nullopt;
  }
  std::uint32_t code = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
  // Catches numbers beyond 32 bits, such as 4294967296, which would otherwise leave code at 0.
  if (res.ec != std::errc{} || res.ptr != digits.data() + digits.size()) return std::nullopt;
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  std::string out;
  internal::append_utf8(out, static_cast<char32_t>(code));
  return out;
}

// Works in one pass and never looks at its own output again, so "&amp;lt;" becomes "&lt;" and not
// a bare less-than sign.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    const std::size_t semi = text.find(';', i + 1);
    if (semi != std::string_view::npos) {
      if (auto ch = entity(text.substr(i + 1, semi - i - 1))) {
        out += *ch;
        i = semi + 1;
        continue;
      }
    }
    // Only the ampersand is passed over, not the text up to the semicolon, so a reference further
    // on is still found: in "&x &lt;" the second one is replaced.
    out += '&';
    ++i;
  }
  return out;
}

std::expected<Node, Error> parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  meta::xml::Options opt;
  opt.check_end_names = false;
  opt.unbalanced_end_is_error = true;
  // The reader's own depth limit is lifted so that the check against MAX_DEPTH below decides, and
  // reports the too-large error.
  opt.max_depth = std::numeric_limits<std::size_t>::max();
  meta::xml::Reader reader(text, opt);
  // The bottom entry is the document node and is never popped, so stack.back() is always valid and
  // the number of open elements is stack.size() - 1.
  std::vector<Node> stack(1);
  stack[0].name = "#root";
  std::uint64_t elements = 0;
  for (;;) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(Error::invalid_xml(ev.error().message()));
    switch (ev->kind) {
      case meta::xml::Kind::Start:
      case meta::xml::Kind::Empty: {
        // With 32 elements open the stack holds 33 entries, so one more is refused, even an empty
        // element that would never be pushed.
        if (elements + 1 > MAX_ELEMENTS || stack.size() > MAX_DEPTH) return std::unexpected(Error::too_large());
        ++elements;
        Node node;
        node.name = utf8_lossy(ev->name);
        meta::xml::Attributes attrs(*ev);
        while (auto a = attrs.next()) {
          if (!*a) continue;  // malformed attributes are left out
          // The value is made valid UTF-8 before its references are replaced.
          node.attrs.emplace_back(utf8_lossy((*a)->name), unescape(utf8_lossy((*a)->value)));
        }
        if (ev->kind == meta::xml::Kind::Empty) {
          stack.back().children.push_back(std::move(node));
        } else {
          stack.push_back(std::move(node));
        }
        break;
      }
      case meta::xml::Kind::End:
        if (stack.size() >= 2) {
          // The node is moved out before the pop, because only then is its parent at the back of
          // the stack. Siblings close in document order, so children keeps that order.
          Node done = std::move(stack.back());
          stack.pop_back();
          stack.back().children.push_back(std::move(done));
        }
        break;
      case meta::xml::Kind::Text:
      case meta::xml::Kind::CData:
        stack.back().text += utf8_lossy(ev->content);
        break;
      case meta::xml::Kind::Reference:
        if (auto ch = entity(ev->name)) stack.back().text += *ch;
        break;
      case meta::xml::Kind::Comment:
      case meta::xml::Kind::Declaration:
      case meta::xml::Kind::Instruction:
      case meta::xml::Kind::DocType:
        break;
      case meta::xml::Kind::Eof:
        // Closes what is still open from the innermost outwards, so each node is complete when it
        // moves into its parent.
        while (stack.size() >= 2) {
          Node done = std::move(stack.back());
          stack.pop_back();
          stack.back().children.push_back(std::move(done));
        }
        return std::move(stack.front());
    }
  }
}

}  // namespace lensdb::xml
