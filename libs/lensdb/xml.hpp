// lensdb::xml: the small element tree the lens database files are read
// into, built on the program's XML tokenizer (meta::xml).
//
// The tree is lenient where the public database files need it (an end tag
// closes the innermost open element whatever its name; unclosed elements
// are closed at the end of input) and strict about size: at most 500,000
// elements and 32 levels of nesting per document.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lensdb/error.hpp"

namespace lensdb::xml {

inline constexpr std::uint64_t MAX_ELEMENTS = 500'000;
inline constexpr std::size_t MAX_DEPTH = 32;

struct Node {
  // name as written, prefix included; "#root" for the document node.
  std::string name;
  // attributes in document order (names as written, values unescaped).
  std::vector<std::pair<std::string, std::string>> attrs;
  // all character data, CDATA and resolved references directly inside.
  std::string text;
  std::vector<Node> children;

  // kids: the children named exactly `name`, in order.
  std::vector<const Node*> kids(std::string_view name) const;
  // first: the first child named `name`.
  const Node* first(std::string_view name) const;
  // attr: the value of the first attribute named `name`.
  std::optional<std::string_view> attr(std::string_view name) const;
};

// parse builds the tree of a document (text as UTF-8; invalid sequences
// become U+FFFD).
[[nodiscard]] std::expected<Node, Error> parse(std::string_view text);

// entity: the character (UTF-8) a reference name stands for: the five
// predefined names and numeric references "#123", "#x1F" (one leading "+"
// allowed before the digits) of Unicode scalar values.
std::optional<std::string> entity(std::string_view name);

// unescape replaces known references in an attribute value; an unknown one
// stays as written.
std::string unescape(std::string_view text);

}  // namespace lensdb::xml
