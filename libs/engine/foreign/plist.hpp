// XML property lists (Luminar looks and preset-pack descriptions) read into
// plain values. Only the element names of the property-list vocabulary are
// understood: no attributes, DTD, namespaces or CDATA; declarations and
// comments are passed over; <data> is read past, never decoded. The binary
// form is refused. Nesting is bounded (64 values open at once).
//
//   auto root = engine::preset_luminar::parse_plist(bytes);
//   if (root) if (const Plist* name = root->get("Name")) ...
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace engine::preset_luminar {

struct PlistData {
  bool operator==(const PlistData&) const = default;
};

struct Plist {
  using Dict = std::vector<std::pair<std::string, Plist>>;
  using Array = std::vector<Plist>;
  std::variant<Dict, Array, std::string, double, bool, PlistData> v;

  const Dict* dict() const { return std::get_if<Dict>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  const bool* boolean() const { return std::get_if<bool>(&v); }
  // num: the float of a Number; none for every other kind.
  std::optional<double> num() const;
  // get: the value of the first entry of a Dict with exactly this key.
  const Plist* get(std::string_view key) const;
  bool operator==(const Plist&) const = default;
};

inline constexpr std::size_t kPlistMaxDepth = 64;

// parse_plist: the first value of a document; what follows it is ignored.
std::expected<Plist, std::string> parse_plist(std::string_view bytes);

}  // namespace engine::preset_luminar
