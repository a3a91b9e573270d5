/*
 * Turns the text of an XMP packet into two views of its properties: a flat map from path to texts
 * and a tree of values. parse_tree first builds Nodes whose names are already rewritten to the
 * table's prefixes, which lets the later steps compare against literals such as `rdf:li`.
 * parse_xmp then finds the description nodes, runs collect_description for the flat view and
 * node_struct for the tree, and ends with map_views, which reads both.
 */
#include "meta/xmp.hpp"

#include <algorithm>

#include "meta/internal/text.hpp"
#include "meta/xml.hpp"

namespace meta::xmp {

// URIs are matched byte for byte, so a closing `/` or `#` counts. The prefixes are also the ones
// spelled out in the property paths and RDF names used by the reader, so changing one here would
// make those lookups miss.
const std::array<Namespace, 17> NAMESPACES = {{
    {"x", "adobe:ns:meta/"},
    {"rdf", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"},
    {"dc", "http://purl.org/dc/elements/1.1/"},
    {"xmp", "http://ns.adobe.com/xap/1.0/"},
    {"xmpRights", "http://ns.adobe.com/xap/1.0/rights/"},
    {"photoshop", "http://ns.adobe.com/photoshop/1.0/"},
    {"exif", "http://ns.adobe.com/exif/1.0/"},
    {"exifEX", "http://cipa.jp/exif/1.0/"},
    {"tiff", "http://ns.adobe.com/tiff/1.0/"},
    {"aux", "http://ns.adobe.com/exif/1.0/aux/"},
    {"lr", "http://ns.adobe.com/lightroom/1.0/"},
    {"Iptc4xmpCore", "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/"},
    {"zv", ZV_NAMESPACE},
    {"crs", "http://ns.adobe.com/camera-raw-settings/1.0/"},
    {"mwg-rs", "http://www.metadataworkinggroup.com/schemas/regions/"},
    {"stArea", "http://ns.adobe.com/xmp/sType/Area#"},
    {"stDim", "http://ns.adobe.com/xap/1.0/sType/Dimensions#"},
}};

namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// One element with canonical names. The text is all character data directly inside it, joined;
// where it stood between the children is not kept.
struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Node> children;
  std::string text;

  // Returns a pointer into this node, valid while the node is neither moved nor changed. With
  // duplicate names the first wins.
  const std::string* attr(std::string_view n) const {
    for (const auto& [k, v] : attributes) {
      if (k == n) return &v;
    }
    return nullptr;
  }
  // True when at least one attribute is a property and not RDF syntax: `exif:Fired` counts,
  // `rdf:parseType` does not.
  bool has_property_attr() const {
    return std::any_of(attributes.begin(), attributes.end(),
                       [](const auto& a) { return !is_rdf_meta_attr(a.first); });
  }
  const Node* child(std::string_view n) const {
    for (const Node& c : children) {
      if (c.name == n) return &c;
    }
    return nullptr;
  }
  const Node* container() const {
    for (const Node& c : children) {
      if (c.name == "rdf:Seq" || c.name == "rdf:Bag" || c.name == "rdf:Alt") return &c;
    }
    return nullptr;
  }
};

bool blank(std::string_view s) { return internal::trim(s).empty(); }

// Works with two stacks that grow on a start tag and shrink on an end tag together. Slot 0 of each
// stays: nodes[0] is a nameless root that collects the top-level elements, and scopes[0] holds the
// built-in binding.
std::expected<Node, XmpError> parse_tree(std::string_view text) {
  while (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  xml::Options opt;
  // End tags close the innermost open element whatever their name, so `<a><b></a></b>` still nests
  // b in a.
  opt.check_end_names = false;
  xml::Reader reader(text, opt);
  std::vector<Node> nodes(1);
  std::vector<Scope> scopes{Scope{{"xml", std::string(kXmlNamespace)}}};
  std::size_t count = 0;
  for (;;) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(XmpError::xml(ev.error().message(), ev.error().offset));
    switch (ev->kind) {
      case xml::Kind::Start:
      case xml::Kind::Empty: {
        ++count;
        // nodes also holds the root, so its size is the number of open elements plus one. With 64
        // open the size is 65 and the next element is refused, even an empty one.
        if (count > MAX_ELEMENTS || nodes.size() > MAX_DEPTH) return std::unexpected(XmpError::too_large());
        Scope scope;
        // Attributes wait here until the whole tag is read, because a declaration may follow the
        // attribute that uses its prefix.
        std::vector<std::pair<std::string, std::string>> raw;
        xml::Attributes attrs(*ev);
        while (auto a = attrs.next()) {
          // A malformed attribute is dropped on its own; the element and its other attributes
          // stay.
          if (!*a) continue;
          std::string name = internal::lossy_utf8((*a)->name);
          std::string value = resolve_references(internal::lossy_utf8((*a)->value));
          if (name == "xmlns") {
            // The default namespace is stored under an empty prefix, which is also what canonical
            // looks up for a name without a colon.
            scope.emplace_back("", std::move(value));
          } else if (name.starts_with("xmlns:")) {
            scope.emplace_back(name.substr(6), std::move(value));
          } else {
            raw.emplace_back(std::move(name), std::move(value));
          }
        }
        // Must come before the calls to canonical, since an element's declarations apply to its
        // own name and attributes.
        scopes.push_back(std::move(scope));
        Node node;
        node.name = canonical(internal::lossy_utf8(ev->name), scopes);
        node.attributes.reserve(raw.size());
        for (auto& [n, v] : raw) node.attributes.emplace_back(canonical(n, scopes), std::move(v));
        if (ev->kind == xml::Kind::Start) {
          nodes.push_back(std::move(node));
        } else {
          // An empty element has no end event, so its scope is removed at once.
          scopes.pop_back();
          nodes.back().children.push_back(std::move(node));
        }
        break;
      }
      case xml::Kind::End: {
        if (nodes.size() <= 1) break;
        Node done = std::move(nodes.back());
        nodes.pop_back();
        scopes.pop_back();
        nodes.back().children.push_back(std::move(done));
        break;
      }
      case xml::Kind::Text: {
        // Plain text is held to valid UTF-8 and fails the parse; names, attribute values and CDATA
        // are converted by lossy_utf8 instead.
        if (!internal::valid_utf8(ev->content)) {
          return std::unexpected(XmpError::xml(internal::utf8_error(ev->content), ev->start));
        }
        nodes.back().text.append(ev->content);
        break;
      }
      case xml::Kind::CData:
        nodes.back().text += internal::lossy_utf8(ev->content);
        break;
      case xml::Kind::Reference: {
        const std::string name = internal::lossy_utf8(ev->name);
        if (auto c = entity(name)) {
          internal::append_utf8(nodes.back().text, *c);
        } else {
          // A reference that entity can't resolve goes back into the text as it was written.
          nodes.back().text += "&" + name + ";";
        }
        break;
      }
      case xml::Kind::Eof: {
        // Elements left open at the end are closed from the innermost outwards, so a packet that
        // lacks its last end tags still gives a full tree.
        while (nodes.size() > 1) {
          Node done = std::move(nodes.back());
          nodes.pop_back();
          nodes.back().children.push_back(std::move(done));
        }
        return std::move(nodes.front());
      }
      default:
        break;
    }
  }
}

// Does not look inside a description it has found: one nested there is a structure value and is
// read with its property. The pointers lead into the tree, which must outlive them unchanged.
void find_descriptions(const Node& node, std::vector<const Node*>& out) {
  for (const Node& c : node.children) {
    if (c.name == "rdf:Description") {
      out.push_back(&c);
    } else {
      find_descriptions(c, out);
    }
  }
}

using Props = std::map<std::string, std::vector<std::string>, std::less<>>;

void collect_property(const Node& node, const std::string& prefix, Props& props);

// The prefix is empty at the top level and otherwise ends in `/`. Attributes are added before
// child elements, and a repeated name appends to its entry.
void collect_description(const Node& desc, const std::string& prefix, Props& props) {
  for (const auto& [name, value] : desc.attributes) {
    if (!is_rdf_meta_attr(name)) props[prefix + name].push_back(value);
  }
  for (const Node& child : desc.children) collect_property(child, prefix, props);
}

// The RDF forms are tried in a fixed order: list, parseType Resource, nested description, plain
// text, and last attributes alone. For example, `exif:Flash` with parseType Resource and a child
// `exif:Fired` gives the path `exif:Flash/exif:Fired`.
void collect_property(const Node& node, const std::string& prefix, Props& props) {
  const std::string path = prefix + node.name;
  if (const Node* list = node.container()) {
    std::vector<std::pair<bool, std::string>> items;
    for (const Node& li : list->children) {
      if (li.name != "rdf:li") continue;
      const std::string* res = li.attr("rdf:resource");
      const std::string* lang = li.attr("xml:lang");
      items.emplace_back(lang && *lang == "x-default", res ? *res : std::string(internal::trim(li.text)));
    }
    if (list->name == "rdf:Alt") {
      // Puts the default language first, so that XmpData::first returns it. The sort is stable:
      // de, x-default, fr becomes x-default, de, fr.
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first && !b.first; });
    }
    // Creates the entry even for a list without items, so a path can be present with no values.
    auto& entry = props[path];
    for (auto& it : items) entry.push_back(std::move(it.second));
    return;
  }
  const std::string sub = path + "/";
  if (const std::string* pt = node.attr("rdf:parseType"); pt && *pt == "Resource") {
    for (const Node& c : node.children) collect_property(c, sub, props);
    return;
  }
  if (const Node* d = node.child("rdf:Description")) {
    collect_description(*d, sub, props);
    return;
  }
  // What passes this test has property attributes, no children and no text, which is the short
  // form of a structure; its attributes become fields below.
  if (!node.has_property_attr() || !node.children.empty() || !blank(node.text)) {
    const std::string* res = node.attr("rdf:resource");
    props[path].push_back(res ? *res : std::string(internal::trim(node.text)));
    return;
  }
  for (const auto& [name, value] : node.attributes) {
    if (!is_rdf_meta_attr(name)) props[sub + name].push_back(value);
  }
}

XmpValue node_value(const Node& node);

// Assignment by name means a later duplicate replaces an earlier one and a child element replaces
// an attribute, whereas the flat view keeps both values.
XmpValue node_struct(const Node& node) {
  XmpValue::Struct s;
  for (const auto& [name, value] : node.attributes) {
    if (!is_rdf_meta_attr(name)) s[name] = XmpValue::text_value(value);
  }
  for (const Node& c : node.children) s[c.name] = node_value(c);
  return XmpValue::structure(std::move(s));
}

// Follows the list and description forms of collect_property, but recurses into each item, so
// items can be structures or lists themselves. List items stay in document order here; the default
// language is not moved. Any other children are taken as fields, with or without parseType.
XmpValue node_value(const Node& node) {
  if (!node.children.empty()) {
    if (const Node* list = node.container()) {
      XmpValue::Array items;
      for (const Node& li : list->children) {
        if (li.name == "rdf:li") items.push_back(node_value(li));
      }
      return XmpValue::array(std::move(items));
    }
    if (const Node* d = node.child("rdf:Description")) return node_struct(*d);
    return node_struct(node);
  }
  if (node.has_property_attr()) return node_struct(node);
  if (const std::string* res = node.attr("rdf:resource")) return XmpValue::text_value(*res);
  return XmpValue::text_value(std::string(internal::trim(node.text)));
}

}  // namespace

std::optional<std::string> XmpValue::text() const {
  if (const std::string* t = as_text()) return std::string(internal::trim(*t));
  if (const Array* a = as_array()) {
    if (a->empty()) return std::nullopt;
    return a->front().text();
  }
  return std::nullopt;
}

const XmpValue* XmpValue::field(std::string_view name) const {
  const Struct* s = as_struct();
  if (!s) return nullptr;
  auto it = s->find(name);
  return it == s->end() ? nullptr : &it->second;
}

std::string XmpError::message() const {
  if (kind_ == Kind::TooLarge) return "XMP packet too deeply nested or too large";
  return "XMP is not well-formed XML: " + detail_;
}

const std::string* XmpData::first(std::string_view path) const {
  auto it = props.find(path);
  if (it == props.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// Searches from the innermost scope outwards, and from the last declaration within a scope. With
// foo bound to the tiff URI, `foo:Make` becomes `tiff:Make`.
std::string canonical(std::string_view name, const std::vector<Scope>& scopes) {
  const std::size_t colon = name.find(':');
  const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
  const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
  if (prefix == "xml" || prefix == "xmlns") return std::string(name);
  for (auto s = scopes.rbegin(); s != scopes.rend(); ++s) {
    for (auto b = s->rbegin(); b != s->rend(); ++b) {
      if (b->first != prefix) continue;
      for (const Namespace& ns : NAMESPACES) {
        if (ns.uri == b->second) {
          std::string out(ns.prefix);
          out += ':';
          out += local;
          return out;
        }
      }
      // The nearest binding decides even when its URI is not in the table; going on outwards would
      // pick up a declaration that this one hides.
      return std::string(name);
    }
  }
  return std::string(name);
}

std::optional<char32_t> entity(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name.empty() || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checking after each digit keeps v below 2^32 before the next step, so the multiplication
    // can't overflow 64 bits however long the digits run. `#x41` gives 4 * 16 + 1 = 65.
    if (v > 0xFFFFFFFFULL) return std::nullopt;
  }
  // Surrogates and values above U+10FFFF are not characters and could not be encoded as UTF-8.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

bool is_rdf_meta_attr(std::string_view name) {
  static constexpr std::string_view names[] = {"rdf:about",    "rdf:ID",        "rdf:nodeID", "rdf:resource",
                                               "rdf:datatype", "rdf:parseType", "xml:lang"};
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return name.size() >= 5 && name.starts_with("xmlns");
}

// One pass, with the output never read again, so `&amp;lt;` becomes `&lt;` and not `<`. After an
// `&` that does not resolve, the scan moves on by one byte, so in `a & b &lt; c` the second
// reference is still found.
std::string resolve_references(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '&') {
      const std::size_t semi = value.find(';', i + 1);
      if (semi != std::string_view::npos) {
        if (auto c = entity(value.substr(i + 1, semi - i - 1))) {
          internal::append_utf8(out, *c);
          i = semi + 1;
          continue;
        }
      }
    }
    out.push_back(value[i]);
    ++i;
  }
  return out;
}

std::expected<XmpData, XmpError> parse_xmp(std::string_view text) {
  auto root = parse_tree(text);
  if (!root) return std::unexpected(root.error());
  // These point into root, which therefore has to stay in place until both views are built.
  std::vector<const Node*> descs;
  find_descriptions(*root, descs);
  XmpData data;
  for (const Node* d : descs) collect_description(*d, "", data.props);
  for (const Node* d : descs) {
    XmpValue s = node_struct(*d);
    // When several descriptions hold the same property, the last one wins in the tree, while props
    // gathers the values of all of them.
    for (auto& [k, v] : *s.as_struct()) data.tree[k] = v;
  }
  map_views(data);
  return data;
}

}  // namespace meta::xmp
