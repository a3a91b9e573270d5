// Textual XMP merge: the program's owned properties are cut out of an
// existing packet (often written by another application) and one new
// rdf:Description with the program's current values is inserted before the
// end of rdf:RDF. Everything else (foreign properties, namespaces, comments,
// the packet wrapper, indentation, line ends, a byte-order mark) is kept
// byte for byte. The result is proved by reading it back: every owned value
// of the new packet must be found unchanged.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meta/xmp.hpp"

namespace meta::xmp_merge {

// MergeRules: name patterns (a canonical name, or a prefix ending in "*").
struct MergeRules {
  // owned: removed from the existing text whether or not the new packet
  // has them.
  std::vector<std::string> owned;
  // owned_if_present: removed only when the new packet's first description
  // holds a property of that name.
  std::vector<std::string> owned_if_present;
  // kept: canonical names whose value in the existing text stands for the
  // program's (it says what the new packet says): neither removed nor
  // copied, whatever the two lists above say, so another program's form of
  // it (a list of creators, a text longer than the library keeps) stays
  // byte for byte.
  std::vector<std::string> kept;
  // Extra: a property of another namespace that the new description
  // carries beside the packet's (a mirror of one of its values that another
  // program reads): the existing one of that name is removed.
  struct Extra {
    std::string name;   // as written, prefix included
    std::string uri;    // the prefix's namespace
    std::string value;  // the text, escaped here
  };
  std::vector<Extra> extras;
};

// sidecar_rules are the rules of the program's sidecars: the rating, label,
// descriptive and rights properties, the keyword lists (dc:subject and
// lr:hierarchicalSubject, so keywords removed in the library do not come
// back) and every zv: property are owned; the capture date, the GPS
// latitude and longitude and the orientation only when the program has
// them.
const MergeRules& sidecar_rules();

struct Attr {
  std::string raw;    // the name as written
  std::string name;   // canonical
  std::string value;  // as written between the quotes
};

// AltItem: one rdf:li of a language alternative, its xml:lang and its text
// content as written (entity references kept).
struct AltItem {
  std::string lang;
  std::string text;
};

struct Prop {
  std::string name;  // canonical
  std::size_t start = 0;
  std::size_t end = 0;
  // For a property holding an rdf:Alt: the offset of the "<" of the
  // rdf:Alt end tag, and its text-only rdf:li items that carry a language.
  std::optional<std::size_t> alt_end;
  std::vector<AltItem> alt_items;
};

struct Desc {
  std::string raw_name;
  std::vector<Attr> attrs;
  std::vector<Prop> props;
  std::size_t start = 0;
  std::size_t tag_end = 0;
  std::size_t end = 0;
  bool self_closing = false;
};

struct Scan {
  // rdf_end: offset of the "<" of the end tag of the first closed rdf:RDF.
  std::optional<std::size_t> rdf_end;
  // descs: the rdf:Description children of that rdf:RDF.
  std::vector<Desc> descs;
};

// scan finds the descriptions and properties of a packet with their
// offsets.
[[nodiscard]] std::expected<Scan, xmp::XmpError> scan(std::string_view text);

// is_meta_attr: names beginning "xmlns", rdf:ID, xml:lang, rdf:about,
// rdf:nodeID, rdf:resource, rdf:datatype and rdf:parseType.
bool is_meta_attr(std::string_view name);

// matches tells whether a canonical name matches a pattern.
bool matches(std::string_view pattern, std::string_view name);

// merge_xmp merges the program's new packet into an existing one. Language
// alternatives of owned properties keep their other languages: only the
// x-default item is the program's.
[[nodiscard]] std::expected<std::string, xmp::XmpError> merge_xmp(std::string_view existing,
                                                                  std::string_view new_packet,
                                                                  const MergeRules& rules);

// SplitXmp: a packet as a JPEG carries it: the standard packet of the main
// APP1 segment and, when the packet does not fit one, the extended XMP
// (XMP Specification Part 3) of the properties moved out of it, named by
// `guid`, the MD5 of its bytes (32 upper-case hexadecimal digits), which the
// standard packet gives as xmpNote:HasExtendedXMP.
struct SplitXmp {
  std::string standard;
  std::string extended;  // empty: the packet fits
  std::string guid;
};
// split_xmp: the packet itself when it holds at most `most` bytes; else its
// largest properties move to the extended XMP until the standard packet
// fits. None when it cannot be made to fit (a packet that is not XMP, or
// whose bulk is not in properties that can move).
std::optional<SplitXmp> split_xmp(std::string_view packet, std::size_t most);

}  // namespace meta::xmp_merge
