// XMP packets: the reader (an RDF/XML packet to canonical property paths, a
// value tree and a metadata record), the namespace table shared with the
// writer, and the byte-exact packet writer.
//
// Reading is lenient about RDF form (attributes or elements, structures in
// any RDF form, arrays of any kind, descriptions anywhere) and strict about
// size (200000 element tags, 64 open elements) and well-formedness. Property
// names are canonical: the table's prefix, ":", the local name, whatever
// prefix the packet declares; structure fields are joined with "/".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "meta/metadata.hpp"

namespace meta {

// parse_number reads a decimal number or a rational "a/b" (parts trimmed,
// b not zero); none for anything else and for results that are not finite.
std::optional<double> parse_number(std::string_view text);

}  // namespace meta

namespace meta::xmp {

struct Namespace {
  std::string_view prefix;
  std::string_view uri;
};

// ZV_NAMESPACE is the program's own namespace.
inline constexpr std::string_view ZV_NAMESPACE = "http://ns.kessimbra.com/zv/1.0/";

// NAMESPACES: the 17 known namespaces in their fixed order (x, rdf, dc, xmp,
// xmpRights, photoshop, exif, exifEX, tiff, aux, lr, Iptc4xmpCore, zv, crs,
// mwg-rs, stArea, stDim).
extern const std::array<Namespace, 17> NAMESPACES;

// XmpValue is a value of the structured view: a text, an array (one item
// per rdf:li) or a structure (fields by qualified name).
class XmpValue {
 public:
  using Array = std::vector<XmpValue>;
  using Struct = std::map<std::string, XmpValue, std::less<>>;

  XmpValue() : v_(std::string()) {}
  static XmpValue text_value(std::string t) { return XmpValue(Data(std::in_place_index<0>, std::move(t))); }
  static XmpValue array(Array a) { return XmpValue(Data(std::in_place_index<1>, std::move(a))); }
  static XmpValue structure(Struct s) { return XmpValue(Data(std::in_place_index<2>, std::move(s))); }

  bool is_text() const { return v_.index() == 0; }
  bool is_array() const { return v_.index() == 1; }
  bool is_struct() const { return v_.index() == 2; }
  const std::string* as_text() const { return std::get_if<0>(&v_); }
  const Array* as_array() const { return std::get_if<1>(&v_); }
  const Struct* as_struct() const { return std::get_if<2>(&v_); }

  // text: a Text trimmed of white space (possibly empty); an Array's first
  // item's text (none when empty); none for a Struct.
  std::optional<std::string> text() const;
  // field: the field of a Struct with exactly this name; none otherwise.
  const XmpValue* field(std::string_view name) const;

  bool operator==(const XmpValue&) const = default;

 private:
  using Data = std::variant<std::string, Array, Struct>;
  explicit XmpValue(Data d) : v_(std::move(d)) {}
  Data v_;
};

// XmpError: the packet is too large or not well-formed XML.
class XmpError {
 public:
  enum class Kind : std::uint8_t { TooLarge, Xml };
  static XmpError too_large() { return XmpError(Kind::TooLarge, {}); }
  static XmpError xml(std::string detail, std::optional<std::size_t> offset = std::nullopt) {
    return XmpError(Kind::Xml, std::move(detail), offset);
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // offset: the byte of the text (after any leading byte-order marks)
  // where reading stopped, when the XML reader named one.
  const std::optional<std::size_t>& offset() const { return offset_; }
  // message: "XMP packet too deeply nested or too large", or "XMP is not
  // well-formed XML: {detail}".
  std::string message() const;
  bool operator==(const XmpError&) const = default;

 private:
  XmpError(Kind k, std::string d, std::optional<std::size_t> offset = std::nullopt)
      : kind_(k), detail_(std::move(d)), offset_(offset) {}
  Kind kind_;
  std::string detail_;
  std::optional<std::size_t> offset_;
};

// XmpData is a parsed packet.
struct XmpData {
  Metadata metadata;
  // settings: the text of zv:settings (the program's develop settings).
  std::optional<std::string> settings;
  // props: the flat view, property path to its values in document order.
  std::map<std::string, std::vector<std::string>, std::less<>> props;
  // tree: the structured view of the top-level properties.
  std::map<std::string, XmpValue, std::less<>> tree;

  // first gives the first text of a props entry, or none.
  const std::string* first(std::string_view path) const;
};

// MAX_ELEMENTS and MAX_DEPTH are the limits of one parse.
inline constexpr std::size_t MAX_ELEMENTS = 200000;
inline constexpr std::size_t MAX_DEPTH = 64;

// parse_xmp reads a whole packet; never a partial result.
[[nodiscard]] std::expected<XmpData, XmpError> parse_xmp(std::string_view text);

// Scope is the namespace bindings (prefix, URI) declared on one element.
using Scope = std::vector<std::pair<std::string, std::string>>;

// canonical rewrites a qualified name to the table's prefix of its bound
// namespace; names with the prefixes xml and xmlns, unbound prefixes and
// foreign namespaces stay as they are.
std::string canonical(std::string_view name, const std::vector<Scope>& scopes);

// entity gives the character of a reference name (lt, gt, amp, quot, apos,
// #123, #x7B), or none.
std::optional<char32_t> entity(std::string_view name);

// is_rdf_meta_attr: rdf:about, rdf:ID, rdf:nodeID, rdf:resource,
// rdf:datatype, rdf:parseType, xml:lang and every name of five or more
// characters beginning "xmlns".
bool is_rdf_meta_attr(std::string_view name);

// resolve_references replaces the references in an attribute value that
// `entity` resolves; every other "&" stays as written.
std::string resolve_references(std::string_view value);

// parse_gps_coord reads "48,51.4N", "2,17,40.2E" or "48.85n" as signed
// decimal degrees.
std::optional<double> parse_gps_coord(std::string_view text);

// parse_regions reads the Metadata Working Group region structure (the tree
// value of mwg-rs:Regions).
std::vector<Region> parse_regions(const XmpValue& regions);

// map_views fills the metadata record and the settings text from the two
// views (the last stage of parse_xmp).
void map_views(XmpData& data);

// write_xmp writes the program's packet for a record; with settings it is
// write_xmp_zv(metadata, {{"settings", settings}}).
std::string write_xmp(const Metadata& metadata, const std::optional<std::string>& settings);

// write_xmp_zv writes the packet with the program's own values: each pair
// whose key is made of ASCII letters, digits and "_" becomes one zv:
// element, in list order; other pairs are skipped.
std::string write_xmp_zv(const Metadata& metadata, const std::vector<std::pair<std::string, std::string>>& extras);

// list_block: a list property as the writer writes it, its lines with
// their indentation and line ends (`lang`: language alternatives), so that
// a caller can find a packet's list and put another in its place.
std::string list_block(std::string_view name, std::string_view container, const std::vector<std::string>& items,
                       bool lang);

// escape_text: a text as XML content or an attribute value of a packet (the
// five entities; characters XML does not allow left out).
std::string escape_text(std::string_view text);

}  // namespace meta::xmp
