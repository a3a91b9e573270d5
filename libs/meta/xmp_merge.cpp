/*
 * Edits XMP text by byte offsets instead of building and rewriting an XML tree. A single pass over
 * the parser's events records where descriptions, properties and language items begin and end.
 * Merging and splitting then both turn those offsets into a list of replacements, sort it, and
 * copy the untouched text between the replacements. The offsets refer to the exact text that was
 * scanned, so that text must not change before the edits are applied. Merging parses its own
 * output again before returning it, while splitting measures its result against the size limit.
 */
#include "meta/xmp_merge.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <variant>

#include "base/sha256.hpp"
#include "meta/internal/text.hpp"
#include "meta/xml.hpp"

namespace meta::xmp_merge {

namespace {

using xmp::XmpError;

namespace kind {
// An element with no role in the scan. It still takes a stack entry, so that its end tag pops the
// right one.
struct Other {};
struct Rdf {};
struct Desc {
  // Position in Scan::descs. An index stays valid when that vector grows, which a pointer would
  // not.
  std::size_t index;
};
struct Prop {
  std::string name;
  std::size_t desc;
  std::size_t start;
  std::optional<std::size_t> alt_end;
  std::vector<AltItem> alt_items;
};
// The rdf:Alt of the property open at stack level `prop`.
struct Alt {
  // Index into the stack of open elements. The property is an ancestor, so its entry is still
  // there when this element closes.
  std::size_t prop;
};
// An rdf:li of that rdf:Alt, its text beginning at `content`.
struct Li {
  std::size_t prop;
  std::string lang;
  std::size_t content;
  // Set once a child element opens inside the item. Such an item is left out of alt_items, which
  // holds plain text only.
  bool nested = false;
};
}  // namespace kind
using Kind = std::variant<kind::Other, kind::Rdf, kind::Desc, kind::Prop, kind::Alt, kind::Li>;

XmpError fail(std::string text) { return XmpError::xml(std::move(text)); }

// char_boundary tells whether an offset starts a UTF-8 character (or is the
// end of the text).
bool char_boundary(std::string_view s, std::size_t at) {
  // Continuation bytes have the form 10xxxxxx. In C3 A9, offset 0 is a boundary, but offset 1 is
  // not, because A9 & C0 is 80.
  if (at > s.size()) return false;
  if (at == s.size()) return true;
  return (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

// trimmed_start steps back over the spaces and tabs before an element on its
// line and over one line break (LF, or CR LF) before them.
std::size_t trimmed_start(std::string_view s, std::size_t at) {
  while (at > 0 && (s[at - 1] == ' ' || s[at - 1] == '\t')) --at;
  // With "x", CR, LF, two spaces and "<" at offset 5, the loop stops at 3 and these steps go on to
  // 1. Cutting from there takes the element's whole line and leaves no blank one behind.
  if (at > 0 && s[at - 1] == '\n') {
    --at;
    if (at > 0 && s[at - 1] == '\r') --at;
  }
  return at;
}

// same_lang compares language tags, ASCII case folded.
bool same_lang(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Replaces the bytes from start up to, but not including, end with text. An empty text deletes,
// and start equal to end inserts.
struct Edit {
  std::size_t start;
  std::size_t end;
  std::string text;
};

}  // namespace

const MergeRules& sidecar_rules() {
  // Built on the first call and then shared, so the returned reference stays valid. The four lists
  // follow the field order of MergeRules: owned, owned_if_present, kept, extras.
  static const MergeRules rules{
      {"xmp:Rating", "xmp:Label", "dc:title", "dc:description", "dc:rights", "dc:creator", "dc:subject",
       "Iptc4xmpCore:Location", "Iptc4xmpCore:AltTextAccessibility", "Iptc4xmpCore:ExtDescrAccessibility",
       "photoshop:City", "photoshop:State", "photoshop:Country", "xmpRights:Marked", "xmpRights:UsageTerms",
       "xmpRights:WebStatement", "zv:*", "lr:hierarchicalSubject"},
      {"exif:DateTimeOriginal", "photoshop:DateCreated", "exif:GPSLatitude", "exif:GPSLongitude", "tiff:Orientation"},
      {},
      {},
  };
  return rules;
}

bool is_meta_attr(std::string_view name) {
  // A prefix test, so that both the default declaration "xmlns" and the prefixed "xmlns:..." ones
  // count.
  if (name.starts_with("xmlns")) return true;
  static constexpr std::string_view names[] = {"rdf:ID",       "xml:lang",     "rdf:about",    "rdf:nodeID",
                                               "rdf:resource", "rdf:datatype", "rdf:parseType"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool matches(std::string_view pattern, std::string_view name) {
  // "zv:*" is compared as the prefix "zv:", colon included, so "zvx:a" does not match. A lone "*"
  // matches any name.
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

// Keeps two stacks in step: kinds has one entry for each open element, and scopes has one more at
// the bottom for the built-in xml prefix. What an element is depends on its canonical name and the
// kind of its direct parent, so an rdf:Alt deeper inside a property is not taken for the
// property's own.
std::expected<Scan, XmpError> scan(std::string_view text) {
  xml::Options opt;
  opt.check_end_names = true;
  // The reader lets a surplus end tag through, and the End branch below reports it when the stack
  // is empty.
  opt.unbalanced_end_is_error = false;
  xml::Reader reader(text, opt);
  std::vector<Kind> kinds;
  std::vector<xmp::Scope> scopes{xmp::Scope{{"xml", "http://www.w3.org/XML/1998/namespace"}}};
  std::size_t count = 0;
  bool rdf_closed = false;
  Scan out;
  for (;;) {
    auto ev = reader.next();
    if (!ev) return std::unexpected(fail(ev.error().message()));
    if (ev->kind == xml::Kind::Eof) break;
    if (ev->kind == xml::Kind::Start || ev->kind == xml::Kind::Empty) {
      ++count;
      // Tested before the element is pushed, so both limits bound the work and memory spent on the
      // input.
      if (count > xmp::MAX_ELEMENTS || kinds.size() > xmp::MAX_DEPTH) return std::unexpected(XmpError::too_large());
      std::vector<std::pair<std::string, std::string>> raw;
      xmp::Scope scope;
      xml::Attributes attrs(*ev);
      while (auto a = attrs.next()) {
        if (!*a) return std::unexpected(fail(a->error().message()));
        const std::string name((*a)->name);
        for (const auto& r : raw) {
          // Names are compared as written, prefix included, before any namespace is resolved.
          if (r.first == name) return std::unexpected(fail("repeated attribute " + name));
        }
        const std::string value = internal::lossy_utf8((*a)->value);
        if (name == "xmlns") {
          scope.emplace_back("", value);
        } else if (name.starts_with("xmlns:")) {
          scope.emplace_back(name.substr(6), value);
        }
        raw.emplace_back(name, value);
      }
      // Pushed before the names are resolved, because an element's own xmlns attributes also apply
      // to its own name and attributes.
      scopes.push_back(std::move(scope));
      const std::string cname = xmp::canonical(internal::lossy_utf8(ev->name), scopes);
      Kind k = kind::Other{};
      const Kind* top = kinds.empty() ? nullptr : &kinds.back();
      if (top && std::holds_alternative<kind::Rdf>(*top) && cname == "rdf:Description") {
        Desc d;
        d.raw_name = std::string(ev->name);
        for (auto& [n, v] : raw) d.attrs.push_back(Attr{n, xmp::canonical(n, scopes), v});
        d.start = ev->start;
        d.tag_end = ev->end;
        // Right for a self-closing description. For one with content, the End branch moves this to
        // the end of the closing tag.
        d.end = ev->end;
        d.self_closing = ev->kind == xml::Kind::Empty;
        out.descs.push_back(std::move(d));
        k = kind::Desc{out.descs.size() - 1};
      } else if (top && std::holds_alternative<kind::Desc>(*top)) {
        // A direct child of a description is a property whatever its name. This test comes before
        // the ones for rdf:Alt and rdf:li, which need other parents.
        k = kind::Prop{cname, std::get<kind::Desc>(*top).index, ev->start, std::nullopt, {}};
      } else if (top && std::holds_alternative<kind::Prop>(*top) && cname == "rdf:Alt") {
        k = kind::Alt{kinds.size() - 1};
      } else if (top && std::holds_alternative<kind::Alt>(*top) && cname == "rdf:li") {
        std::string lang;
        for (const auto& [n, v] : raw) {
          if (xmp::canonical(n, scopes) == "xml:lang") lang = v;
        }
        // The text begins where the start tag ends. It is cut from the source only at the end tag,
        // so entity references stay as written.
        k = kind::Li{std::get<kind::Alt>(*top).prop, std::move(lang), ev->end};
      } else if (top && std::holds_alternative<kind::Li>(*top)) {
        std::get<kind::Li>(kinds.back()).nested = true;
      } else if (cname == "rdf:RDF" && !rdf_closed) {
        // Once one rdf:RDF has closed, a later one is treated as an ordinary element, so its
        // descriptions are not collected and descs agrees with rdf_end.
        k = kind::Rdf{};
      }
      if (ev->kind == xml::Kind::Start) {
        kinds.push_back(std::move(k));
      } else {
        // No End branch work follows for an empty element here, so its scope is dropped at once
        // and an empty property is recorded now, without an rdf:Alt.
        scopes.pop_back();
        if (auto* p = std::get_if<kind::Prop>(&k)) out.descs[p->desc].props.push_back(Prop{p->name, p->start, ev->end, std::nullopt, {}});
      }
    } else if (ev->kind == xml::Kind::End) {
      if (kinds.empty()) return std::unexpected(fail("unbalanced end tag"));
      Kind k = std::move(kinds.back());
      kinds.pop_back();
      scopes.pop_back();
      if (std::holds_alternative<kind::Rdf>(k)) {
        if (!out.rdf_end) out.rdf_end = ev->start;
        rdf_closed = true;
      } else if (auto* d = std::get_if<kind::Desc>(&k)) {
        out.descs[d->index].end = ev->end;
      } else if (auto* p = std::get_if<kind::Prop>(&k)) {
        // Recorded at the end tag, when the full span and the language items are known. Properties
        // are siblings, so they still come out in document order.
        out.descs[p->desc].props.push_back(
            Prop{p->name, p->start, ev->end, p->alt_end, std::move(p->alt_items)});
      } else if (auto* a = std::get_if<kind::Alt>(&k)) {
        auto& prop = std::get<kind::Prop>(kinds[a->prop]);
        // Only the first rdf:Alt closed in a property sets the place where further languages can
        // be inserted.
        if (!prop.alt_end) prop.alt_end = ev->start;
      } else if (auto* li = std::get_if<kind::Li>(&k)) {
        if (!li->nested && !li->lang.empty()) {
          // The item's own entry is already popped, but its property lies lower in the stack and
          // is still open.
          std::get<kind::Prop>(kinds[li->prop])
              .alt_items.push_back(AltItem{std::move(li->lang), std::string(text.substr(li->content, ev->start - li->content))});
        }
      }
    }
  }
  if (!kinds.empty()) return std::unexpected(fail("unclosed element"));
  return out;
}

// Works in four stages: scan both packets, list the removals, build one new description, then
// apply the edits and compare the parsed result with the new packet. An error at any stage returns
// no text, so the caller's existing packet remains the one to keep.
std::expected<std::string, XmpError> merge_xmp(std::string_view existing, std::string_view new_packet,
                                               const MergeRules& rules) {
  bool bom = false;
  if (existing.starts_with("\xEF\xBB\xBF")) {
    bom = true;
    // Offsets from here on count from after the mark. It is put back in front of the result, not
    // through an edit.
    existing.remove_prefix(3);
  }
  if (auto r = xmp::parse_xmp(existing); !r) return std::unexpected(r.error());
  auto old_scan = scan(existing);
  if (!old_scan) return std::unexpected(old_scan.error());
  if (!old_scan->rdf_end) return std::unexpected(fail("no rdf:RDF element"));
  auto new_scan = scan(new_packet);
  if (!new_scan) return std::unexpected(new_scan.error());
  if (new_scan->descs.empty()) return std::unexpected(fail("the new packet has no rdf:Description"));
  // The properties to copy and the namespace declarations come from the first description of the
  // new packet alone.
  const Desc& n = new_scan->descs.front();

  std::set<std::string, std::less<>> new_names;
  for (const Prop& p : n.props) new_names.insert(p.name);
  auto matches_any = [](const std::vector<std::string>& patterns, std::string_view name) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return matches(p, name); });
  };
  auto kept_name = [&](std::string_view name) {
    return std::find(rules.kept.begin(), rules.kept.end(), name) != rules.kept.end();
  };
  auto extra_name = [&](std::string_view name) {
    return std::any_of(rules.extras.begin(), rules.extras.end(), [&](const MergeRules::Extra& e) { return e.name == name; });
  };
  // Decides what leaves the existing text. If the file has exif:GPSLatitude and the new packet
  // does not, the file's value stays, whereas dc:title goes either way. The kept list is asked
  // first and overrides the others.
  auto owned = [&](std::string_view name) {
    if (kept_name(name)) return false;
    if (extra_name(name) || matches_any(rules.owned, name)) return true;
    return matches_any(rules.owned_if_present, name) && new_names.count(name) > 0;
  };
  // Decides what is copied from the new packet and checked at the end. Presence needs no test,
  // since the names asked about come from that packet. Extras are not looked up here, as they are
  // written from the rules.
  auto either = [&](std::string_view name) {
    if (kept_name(name)) return false;
    return matches_any(rules.owned, name) || matches_any(rules.owned_if_present, name);
  };

  std::vector<Edit> edits;
  for (const Desc& d : old_scan->descs) {
    bool any_owned_attr = false, all_attrs = true;
    for (const Attr& a : d.attrs) {
      const bool meta = is_meta_attr(a.name);
      const bool own = !meta && owned(a.name);
      any_owned_attr |= own;
      all_attrs &= meta || own;
    }
    bool any_owned_prop = false, all_props = true;
    for (const Prop& p : d.props) {
      const bool own = owned(p.name);
      any_owned_prop |= own;
      all_props &= own;
    }
    if (!any_owned_attr && !any_owned_prop) continue;
    // Nothing but owned values and meta attributes would remain, so the description goes as a
    // whole. Both flags start true, so one holding only attributes also qualifies.
    if (all_attrs && all_props) {
      edits.push_back(Edit{trimmed_start(existing, d.start), d.end, {}});
      continue;
    }
    if (any_owned_attr) {
      // The start tag is rebuilt without the owned attributes, one attribute to a line. Names and
      // values are those of the source, so entity references are not escaped twice.
      std::string tag = "<" + d.raw_name;
      for (const Attr& a : d.attrs) {
        if (!is_meta_attr(a.name) && owned(a.name)) continue;
        tag += "\n    " + a.raw + "=\"";
        for (char c : a.value) {
          // A value that stood between apostrophes may hold a plain double quote, which would end
          // the attribute early now that double quotes surround it.
          if (c == '"') {
            tag += "&quot;";
          } else {
            tag.push_back(c);
          }
        }
        tag += '"';
      }
      tag += d.self_closing ? "/>" : ">";
      edits.push_back(Edit{d.start, d.tag_end, std::move(tag)});
    }
    for (const Prop& p : d.props) {
      // This cannot overlap the tag edit: stepping back over white space stops at the ">" of the
      // start tag or of the sibling before it.
      if (owned(p.name)) edits.push_back(Edit{trimmed_start(existing, p.start), p.end, {}});
    }
  }
  // Other languages of owned language alternatives stay: the program owns
  // only the x-default item. Whole removed descriptions count too.
  std::map<std::string, std::vector<AltItem>, std::less<>> kept;
  for (const Desc& d : old_scan->descs) {
    for (const Prop& p : d.props) {
      if (!owned(p.name)) continue;
      for (const AltItem& item : p.alt_items) {
        if (same_lang(item.lang, "x-default")) continue;
        auto& list = kept[p.name];
        // The first item of a language wins, so "de-DE" and a later "de-de" yield one entry.
        if (std::none_of(list.begin(), list.end(), [&](const AltItem& k) { return same_lang(k.lang, item.lang); }))
          list.push_back(item);
      }
    }
  }
  auto alt_lines = [](const std::vector<AltItem>& items, std::string_view indent) {
    std::string out;
    for (const AltItem& item : items) {
      out += "\n";
      out += indent;
      out += "<rdf:li xml:lang=\"";
      for (char c : item.lang) {
        if (c == '"') {
          out += "&quot;";
        } else {
          out.push_back(c);
        }
      }
      out += "\">" + item.text + "</rdf:li>";
    }
    return out;
  };

  std::string desc = "\n  <rdf:Description rdf:about=\"\"\n    xmlns:rdf=\"";
  // The table entry at index 1 is written as the namespace of the rdf prefix here and in
  // split_xmp, so its position in the table matters.
  desc += xmp::NAMESPACES[1].uri;
  desc += '"';
  for (const Attr& a : n.attrs) {
    // xmlns:rdf is already written above. A second one would be a repeated attribute, which scan
    // refuses.
    if (a.raw.starts_with("xmlns:") && a.raw != "xmlns:rdf") desc += "\n    " + a.raw + "=\"" + a.value + "\"";
  }
  for (const auto& [name, items] : kept) {
    // A kept alternative whose namespace the new packet does not declare.
    const std::string prefix = name.substr(0, name.find(':'));
    const std::string decl = "xmlns:" + prefix;
    // A prefix the new packet declares was copied above and must not be declared twice.
    if (std::any_of(n.attrs.begin(), n.attrs.end(), [&](const Attr& a) { return a.raw == decl; })) continue;
    for (const auto& ns : xmp::NAMESPACES) {
      if (ns.prefix == prefix) desc += "\n    " + decl + "=\"" + std::string(ns.uri) + "\"";
    }
  }
  for (const MergeRules::Extra& e : rules.extras) {
    const std::string decl = "xmlns:" + e.name.substr(0, e.name.find(':'));
    if (std::any_of(n.attrs.begin(), n.attrs.end(), [&](const Attr& a) { return a.raw == decl; })) continue;
    desc += "\n    " + decl + "=\"" + xmp::escape_text(e.uri) + "\"";
  }
  desc += ">";
  bool copied = false;
  std::set<std::string, std::less<>> extended;
  for (const Prop& p : n.props) {
    if (!either(p.name)) continue;
    if (!char_boundary(new_packet, p.start) || !char_boundary(new_packet, p.end) || p.start > p.end) {
      return std::unexpected(fail("bad property span"));
    }
    desc += "\n   ";
    auto k = kept.find(p.name);
    // Suppose the new title has x-default "C" and the file also had German "B". The text up to the
    // rdf:Alt end tag is copied, the "B" item is added, and the closing tags follow, giving "C"
    // and then "B".
    if (k != kept.end() && p.alt_end && *p.alt_end > p.start && *p.alt_end < p.end && char_boundary(new_packet, *p.alt_end)) {
      // The new x-default item, then the other languages of the file.
      const std::string_view head = internal::trim_end(new_packet.substr(p.start, *p.alt_end - p.start));
      desc.append(head);
      desc += alt_lines(k->second, "     ");
      desc += "\n    ";
      desc.append(new_packet.substr(*p.alt_end, p.end - *p.alt_end));
      // Remembered because this property now holds more values than the new packet's, and the
      // final comparison has to allow for that.
      extended.insert(p.name);
    } else {
      desc.append(new_packet.substr(p.start, p.end - p.start));
    }
    copied = true;
  }
  for (const MergeRules::Extra& e : rules.extras) {
    desc += "\n   <" + e.name + ">" + xmp::escape_text(e.value) + "</" + e.name + ">";
    copied = true;
  }
  for (const auto& [name, items] : kept) {
    if (new_names.count(name)) continue;
    // The program has no value any more: its x-default goes, the other
    // languages stay.
    desc += "\n   <" + name + ">\n    <rdf:Alt>" + alt_lines(items, "     ") + "\n    </rdf:Alt>\n   </" + name + ">";
    copied = true;
  }
  desc += "\n  </rdf:Description>";
  // With nothing to carry over, the description built above is dropped and only the removals are
  // made.
  if (copied) {
    // Inserting before the white space that precedes the end tag leaves that tag on its own line
    // with its indentation. If the last description was removed, its edit ends no later than this
    // point, so the two do not overlap.
    const std::size_t at = internal::trim_end(existing.substr(0, *old_scan->rdf_end)).size();
    edits.push_back(Edit{at, at, std::move(desc)});
  }

  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
  std::string result;
  result.reserve(existing.size() + 4096);
  if (bom) result += "\xEF\xBB\xBF";
  std::size_t cursor = 0;
  for (const Edit& e : edits) {
    // An edit may start exactly where the last one ended, but not before: its bytes would already
    // have been dropped or replaced.
    if (e.start < cursor) return std::unexpected(fail("overlapping edits"));
    if (e.start > existing.size() || e.end > existing.size() || !char_boundary(existing, cursor) ||
        !char_boundary(existing, e.start)) {
      return std::unexpected(fail("bad span"));
    }
    result.append(existing.substr(cursor, e.start - cursor));
    result += e.text;
    cursor = e.end;
  }
  if (!char_boundary(existing, cursor)) return std::unexpected(fail("bad span"));
  result.append(existing.substr(cursor));

  auto merged = xmp::parse_xmp(result);
  if (!merged) return std::unexpected(merged.error());
  auto fresh = xmp::parse_xmp(new_packet);
  if (!fresh) return std::unexpected(fresh.error());
  for (const auto& [path, texts] : fresh->props) {
    // The part before the first "/" is the property's name, which the rules are written for.
    // Without a "/", the whole path is the name.
    const std::string top = path.substr(0, path.find('/'));
    if (!either(top)) continue;
    auto it = merged->props.find(path);
    // A language alternative may hold the file's other languages after the
    // program's x-default.
    const bool same = it != merged->props.end() &&
                      (extended.count(path) ? it->second.size() >= texts.size() &&
                                                  std::equal(texts.begin(), texts.end(), it->second.begin())
                                            : it->second == texts);
    if (!same) {
      return std::unexpected(fail(path + " did not survive the merge"));
    }
  }
  return result;
}

constexpr std::string_view kXmpNote = "http://ns.adobe.com/xmp/note/";

// Moves whole properties, never parts of one. Failures of scanning and of fitting both give an
// empty optional, without a reason.
std::optional<SplitXmp> split_xmp(std::string_view packet, std::size_t most) {
  if (packet.size() <= most) return SplitXmp{std::string(packet), {}, {}};
  auto sc = scan(packet);
  if (!sc || sc->descs.empty()) return std::nullopt;
  // The properties, largest first; they move out until the rest fits
  // beside the note that names the extended part.
  struct Moved {
    std::size_t desc, prop, from, to;
  };
  std::vector<Moved> all;
  for (std::size_t d = 0; d < sc->descs.size(); ++d)
    for (std::size_t p = 0; p < sc->descs[d].props.size(); ++p) {
      const Prop& prop = sc->descs[d].props[p];
      all.push_back({d, p, trimmed_start(packet, prop.start), prop.end});
    }
  // Taking the largest first keeps the number of moved properties low. The lengths include the
  // white space before each property, since that is cut too, and equal lengths stay in document
  // order.
  std::stable_sort(all.begin(), all.end(), [](const Moved& a, const Moved& b) { return a.to - a.from > b.to - b.from; });
  // Only the length of this string is used, to reserve room for the note. The guid is known only
  // after the extended part has been built.
  const std::string note_attrs = std::string("\n    xmlns:xmpNote=\"") + std::string(kXmpNote) +
                                 "\"\n    xmpNote:HasExtendedXMP=\"" + std::string(32, '0') + "\"";
  std::size_t size = packet.size() + note_attrs.size();
  std::vector<Moved> moved;
  for (const Moved& m : all) {
    if (size <= most) break;
    // The note takes 112 bytes, so a packet of 1000 starts at 1112. With a limit of 700 and
    // properties of 300 and 250, the size falls to 812 and then 562, and the loop stops.
    size -= m.to - m.from;
    moved.push_back(m);
  }
  if (size > most) return std::nullopt;
  // Back to document order, so that the extended part lists the properties as the packet did.
  std::sort(moved.begin(), moved.end(), [](const Moved& a, const Moved& b) { return a.from < b.from; });

  // The extended XMP: one description declaring the namespaces of the
  // descriptions the properties came from.
  std::string ext = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"";
  ext += xmp::NAMESPACES[1].uri;
  ext += "\"><rdf:Description rdf:about=\"\"";
  std::set<std::string, std::less<>> declared{"xmlns:rdf"};
  for (const Moved& m : moved) {
    for (const Attr& a : sc->descs[m.desc].attrs) {
      // insert reports false for a prefix already declared, so one shared by several descriptions,
      // or by several properties of one, is written once.
      if (!a.raw.starts_with("xmlns:") || !declared.insert(a.raw).second) continue;
      ext += "\n    " + a.raw + "=\"" + a.value + "\"";
    }
  }
  ext += ">";
  for (const Moved& m : moved) {
    const Prop& prop = sc->descs[m.desc].props[m.prop];
    ext += "\n   ";
    ext.append(packet.substr(prop.start, prop.end - prop.start));
  }
  ext += "\n  </rdf:Description></rdf:RDF></x:xmpmeta>";
  SplitXmp out;
  // The digest covers exactly the bytes handed out as extended, so it must be taken after the last
  // append and before the move empties ext.
  out.guid = base::md5_hex(ext);
  out.extended = std::move(ext);

  // The standard packet: the rest, the note on its first description.
  const Desc& first = sc->descs.front();
  // Just before the ">" or "/>" that closes the start tag. With tag_end at 50, that is 49, or 48
  // for a self-closing tag.
  const std::size_t note_at = first.tag_end - (first.self_closing ? 2 : 1);
  std::vector<Edit> edits;
  for (const Moved& m : moved) edits.push_back(Edit{m.from, m.to, {}});
  edits.push_back(Edit{note_at, note_at,
                       std::string("\n    xmlns:xmpNote=\"") + std::string(kXmpNote) + "\"\n    xmpNote:HasExtendedXMP=\"" +
                           out.guid + "\""});
  // The edits must be in ascending order for the single copying pass below. The note lies inside
  // the start tag, ahead of the properties of that description.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
  std::size_t cursor = 0;
  for (const Edit& e : edits) {
    if (e.start < cursor) return std::nullopt;
    out.standard.append(packet.substr(cursor, e.start - cursor));
    out.standard += e.text;
    cursor = e.end;
  }
  out.standard.append(packet.substr(cursor));
  // Measures the finished text, as the earlier size was an estimate that assumed a guid of 32
  // characters.
  if (out.standard.size() > most) return std::nullopt;
  return out;
}

}  // namespace meta::xmp_merge
